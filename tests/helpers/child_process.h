// Runs a program of the project as a child process for end-to-end tests:
// chosen environment changes, standard output and error into a file,
// signals, and a bounded wait. The child is killed if still running when
// the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace doz::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `env_changes`: name=value pairs to set; a value of "\x01" unsets the name.
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& env_changes,
             const std::string& output_path);
  bool Signal(int sig);
  // True when the child ended within `timeout_ms`; *status is its wait status.
  bool WaitExit(int timeout_ms, int* status);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Polls `done` every 20 ms for at most `timeout_ms`; true when it became true.
template <typename Pred>
bool WaitUntil(int timeout_ms, Pred done);

}  // namespace doz::testing

#include <chrono>
#include <thread>

template <typename Pred>
bool doz::testing::WaitUntil(int timeout_ms, Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}
