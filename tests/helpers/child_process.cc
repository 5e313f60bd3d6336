/*
 * Forks and runs a program with chosen environment changes, sending its standard output and error
 * to a file, then keeps the child's pid so the test can signal it, wait for it with a deadline, or
 * have it killed and reaped when the object is destroyed. A pid_ above zero marks a child not yet
 * reaped; WaitExit sets it to -1 once waitpid reports the exit.
 */
#include "tests/helpers/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace doz::testing {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env_changes,
                         const std::string& output_path) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which stay valid in the child until execv copies them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    for (const auto& [name, value] : env_changes) {
      // "\x01" marks a name to remove rather than a value to set.
      if (value == "\x01") {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // A blocked-signal mask survives exec, so it is cleared here; otherwise signals sent through
    // Signal could stay pending in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the parent's atexit handlers and stdio flushes
    // copied into the child, and 127 tells the waiter that the program never ran.
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool ChildProcess::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool ChildProcess::WaitExit(int timeout_ms, int* status) {
  if (pid_ <= 0) return false;
  bool ended = WaitUntil(timeout_ms, [&] {
    pid_t r = ::waitpid(pid_, status, WNOHANG);
    // With WNOHANG, waitpid returns 0 while the child still runs, so the poll keeps going.
    return r == pid_;
  });
  if (ended) pid_ = -1;
  return ended;
}

}  // namespace doz::testing
