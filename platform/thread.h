// The program's threads. Every thread the program starts comes from here
// (scripts/check-platform refuses std::thread, std::jthread, std::async and
// pthread_create anywhere else), so there is one place that decides how a
// thread starts, and each one carries a name the system shows (ps -L,
// top -H, /proc/<pid>/task/<tid>/comm, a debugger): which thread spins or
// hangs is read off without a guess.
//
// Three tools, from the plainest up:
//
//   Thread reader = StartThread("meta reader", [this] { Run(); });
//   reader.Join();  // or let it go: the destructor joins
//
//   StartDetachedThread("inbox", InboxThread);  // as long as the process
//
//   SerialWorker closer("file releaser");      // work handed to a thread
//   closer.Post([files] { ... });              // of its own, in order
//   std::future<int> rc = syncer.Ask([dirs] { return ...; });
//
// and a check of who calls an object one thread owns (OwnerThread).
//
// StartThread throws std::system_error when no thread can be had, as
// std::thread does; a SerialWorker then runs its jobs on the thread that
// hands them over instead.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace doz {

// A thread its owner waits for: Join(), or the destructor, returns once
// its body has returned. Moved, not copied; assigning a new thread joins
// the one held before.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    Join();
    thread_ = std::move(other.thread_);
    return *this;
  }

  bool joinable() const { return thread_.joinable(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  friend Thread StartThread(std::string_view name, std::function<void()> body);
  explicit Thread(std::thread thread) : thread_(std::move(thread)) {}

  std::thread thread_;
};

// Runs `body` on a new thread named `name` (the system keeps its first 15
// characters). Dropping the result would wait for the thread at once.
[[nodiscard]] Thread StartThread(std::string_view name, std::function<void()> body);

// The same for a thread nobody waits for: a worker that lasts as long as
// the process, or a helper that ends on its own.
void StartDetachedThread(std::string_view name, std::function<void()> body);

// ---- Who calls ------------------------------------------------------------------

// Whether the checks of who calls (OwnerThread) are on. Off in the shipped
// program, where a check costs one load; on in debug builds (built without
// NDEBUG), and turned on by every test program before its first test
// (tests/helpers/test_main.cc calls TurnOnThreadChecks), whatever the
// build.
namespace thread_internal {
extern std::atomic<bool> g_checks_on;
}  // namespace thread_internal
inline bool ThreadChecksOn() {
  return thread_internal::g_checks_on.load(std::memory_order_relaxed);
}
void TurnOnThreadChecks();
// A rule a hand-over between threads depends on was found broken (by a
// check that runs while ThreadChecksOn): writes "dozurav: <what>" to
// standard error and aborts.
[[noreturn]] void ContractBroken(const char* what);

// The thread that owns an object which only one thread may use (the inbox
// thread's record cache and placement, the web server thread's server): the
// thread that made it. The object checks each call on entry, so a call
// from any other thread is found where it is made, not by the corruption it
// causes later:
//
//   void MetaCache::Find(...) { owner_.AssertOnOwnerThread(); ... }
//
// With the checks on (ThreadChecksOn), a call from another thread writes a
// line naming the object to standard error and aborts.
class OwnerThread {
 public:
  // Owned by the calling thread; `what` names the object in the line.
  explicit OwnerThread(const char* what) : owner_(std::this_thread::get_id()), what_(what) {}

  void AssertOnOwnerThread() const {
    if (ThreadChecksOn() && std::this_thread::get_id() != owner_) Failed();
  }

 private:
  [[noreturn]] void Failed() const;

  const std::thread::id owner_;
  const char* const what_;
};

// ---- Handing work to a thread ----------------------------------------------------

// A thread of its own that runs the jobs handed to it one at a time, in
// the order they were handed over: the one way the program hands work from
// a thread to another (a group's sync, the receipts, closing replaced
// files, reading a folder ahead).
//
//   - Lazy: the thread starts with the first job, so a worker that is
//     handed nothing costs nothing.
//   - Drained: the destructor waits until every job handed over has run,
//     then ends the thread. A long job that should stop early is told so
//     by its owner before the worker goes (its own flag).
//   - Inline when no thread can be had: StartThread failed, so the job runs
//     on the calling thread, inside Post, and Post returns once it has run.
//     A job that only makes sense beside its owner (reading ahead) asks
//     OnWorkerThread().
//   - Immutable hand-over: a job is a lambda whose captures are copies (or
//     shared pointers to what is const for both sides); nothing it reads is
//     changed by the thread that handed it over. What a job learns comes
//     back through the future of Ask, or through a lock of the owner's.
//
// Post, Ask and Drain are called by the worker's owner, one thread.
class SerialWorker {
 public:
  using Job = std::function<void()>;

  // `name`: the thread's name (at most 15 characters are shown).
  explicit SerialWorker(std::string name);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Hands `job` over: it runs after every job handed over before it.
  void Post(Job job) EXCLUDES(mu_);
  // The same, for a job with a result: its future holds it once the job ran
  // (at once when the job ran inline).
  template <typename F>
  std::future<std::invoke_result_t<F&>> Ask(F job) {
    using Result = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> answer = task->get_future();
    Post([task] { (*task)(); });
    return answer;
  }
  // Waits until every job handed over so far has run.
  void Drain() EXCLUDES(mu_);

  // True on a worker's thread, inside a job: false for a job run inline.
  static bool OnWorkerThread();
  // Tests only: while set, no worker can start its thread (as when the
  // system has none to give), so every job runs inline.
  static void RefuseThreadsForTesting(bool refuse);

 private:
  void Run() EXCLUDES(mu_);

  const std::string name_;
  const OwnerThread owner_{"a serial worker"};
  Mutex mu_;
  CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;    // a job is running on the thread
  bool ending_ GUARDED_BY(mu_) = false;  // the destructor waits for the thread
  Thread thread_;                        // the owner's: started by Post
};

}  // namespace doz
