// Small pieces the benchmark driver is built from: a work directory, child
// processes with timing and peak memory, a loopback file server, medians
// and a description of the machine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/verdict.h"

namespace doz::bench {

// A fresh directory (under `parent`, else $TMPDIR or /tmp), removed with
// everything in it.
class WorkDir {
 public:
  explicit WorkDir(const std::string& parent = "");
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ok() const { return !path_.empty(); }
  // The directory, ending with '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
// Writes `bytes` bytes of a repeating non-zero pattern (so no file system
// can store it sparse); false when the file cannot be written.
bool WriteTestFile(const std::string& path, int64_t bytes);

double NowSeconds();  // a steady clock

// Environment changes for a child: name=value; a value of "\x01" unsets.
using EnvChanges = std::vector<std::pair<std::string, std::string>>;
// The proxy variables unset, so loopback requests go straight out.
EnvChanges NoProxy();

// A finished child process.
struct ChildResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;     // -1 when it did not exit normally
  double seconds = 0;     // from fork to exit
  long max_rss_kb = 0;    // peak resident set size (from the kernel's accounting)
  std::string output;     // standard output (and error) when captured
};

// Runs argv[0] (a path) and waits for it, at most `timeout_s` seconds
// (then it is killed). Output goes to /dev/null unless `capture`.
ChildResult RunChild(const std::vector<std::string>& argv, const EnvChanges& env, double timeout_s,
                     bool capture = false);

// A long-running child: started, then signalled and reaped.
class Background {
 public:
  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Start(const std::vector<std::string>& argv, const EnvChanges& env,
             const std::string& output_path = "/dev/null");
  // Sends `sig`, waits at most `timeout_s`, then kills. True when it ended
  // by itself after the signal.
  bool Stop(int sig, double timeout_s);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The resident set size of a process in KiB (VmRSS), or its peak (VmHWM);
// -1 when it cannot be read.
long ProcessRssKb(pid_t pid, bool peak = false);

// Polls `done` every 10 ms for at most `timeout_s`.
template <typename Pred>
bool WaitFor(double timeout_s, Pred done) {
  double until = NowSeconds() + timeout_s;
  while (NowSeconds() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A free TCP port on 127.0.0.1 at the moment of the call.
int FreeLoopbackPort();

// Serves the files of one directory on 127.0.0.1 as plain HTTP/1.1 (GET,
// Content-Length, Connection: close, the body sent with sendfile), one
// thread per connection. It stands for a content server's file transfer
// and does as little work as a server can.
class FileServer {
 public:
  explicit FileServer(std::string root);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  // Answers GET `path` (the query ignored) with the file `name` of the
  // root; before Start only.
  void Route(const std::string& path, const std::string& name);
  bool Start();
  void Stop();
  std::string host() const;  // "127.0.0.1:<port>"
  // The requests answered with a file, and those answered 404.
  int served() const { return served_; }
  int refused() const { return refused_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string root_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> served_{0}, refused_{0};
  std::vector<std::pair<std::string, std::string>> routes_;  // set before Start
  std::thread thread_;
};

// Sends GET `target` to 127.0.0.1:`port` and reads until the server closes;
// the response's byte count, -1 on failure.
long long FetchOnce(int port, const std::string& target);

// nproc, CPU model, kernel and memory, for the report.
struct Machine {
  int cpus = 0;
  std::string cpu_model, kernel, memory;
};
Machine DescribeMachine();

// The path of a program found on PATH; empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace doz::bench
