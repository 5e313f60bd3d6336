#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace doz {
namespace thread_internal {
#ifdef NDEBUG
std::atomic<bool> g_checks_on{false};
#else
std::atomic<bool> g_checks_on{true};
#endif
}  // namespace thread_internal

namespace {

constexpr size_t kNameLimit = 15;  // the kernel's, without the terminating zero

std::atomic<bool> g_refuse_workers{false};
thread_local bool t_on_worker = false;

std::thread Start(std::string_view name, std::function<void()> body) {
  return std::thread([name = std::string(name.substr(0, kNameLimit)), body = std::move(body)] {
    // Named by itself, so no race with the thread that started it; a
    // thread without its name works the same.
    NameThisThread(name);
    body();
  });
}

}  // namespace

Thread StartThread(std::string_view name, std::function<void()> body) {
  return Thread(Start(name, std::move(body)));
}

void StartDetachedThread(std::string_view name, std::function<void()> body) {
  Start(name, std::move(body)).detach();
}

void TurnOnThreadChecks() { thread_internal::g_checks_on.store(true); }

void ContractBroken(const char* what) {
  // Written directly: the event log takes locks the caller may hold.
  std::fprintf(stderr, "dozurav: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void OwnerThread::Failed() const {
  const std::string what = std::string(what_) + " was called from a thread that does not own it";
  ContractBroken(what.c_str());
}

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {}

SerialWorker::~SerialWorker() {
  {
    MutexLock lock(mu_);
    ending_ = true;
    cv_.NotifyAll();
  }
  thread_.Join();
}

void SerialWorker::Post(Job job) {
  owner_.AssertOnOwnerThread();
  if (!thread_.joinable()) {
    try {
      if (g_refuse_workers.load()) throw std::system_error(EAGAIN, std::generic_category());
      thread_ = StartThread(name_, [this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: nothing was handed over before (the queue
      // only fills once the thread runs), so the job runs here, in order.
      job();
      return;
    }
  }
  MutexLock lock(mu_);
  queue_.push_back(std::move(job));
  cv_.NotifyAll();
}

void SerialWorker::Drain() {
  owner_.AssertOnOwnerThread();
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
}

void SerialWorker::Run() {
  t_on_worker = true;
  for (;;) {
    Job job;
    {
      MutexLock lock(mu_);
      busy_ = false;
      cv_.NotifyAll();
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;  // ending, and every job has run
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    job();
  }
}

bool SerialWorker::OnWorkerThread() { return t_on_worker; }

void SerialWorker::RefuseThreadsForTesting(bool refuse) { g_refuse_workers.store(refuse); }

}  // namespace doz
