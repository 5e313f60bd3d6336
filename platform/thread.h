// The program's threads. Every thread the program starts comes from here
// (scripts/check-platform refuses std::thread, std::jthread, std::async and
// pthread_create anywhere else), so there is one place that decides how a
// thread starts, and each one carries a name the system shows (ps -L,
// top -H, /proc/<pid>/task/<tid>/comm, a debugger): which thread spins or
// hangs is read off without a guess.
//
//   Thread reader = StartThread("meta reader", [this] { Run(); });
//   ...
//   reader.Join();  // or let it go: the destructor joins
//
//   StartDetachedThread("inbox", InboxThread);  // as long as the process
//
// A thread that cannot be started throws std::system_error, as
// std::thread does: the caller has nothing sensible to do without it.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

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

}  // namespace doz
