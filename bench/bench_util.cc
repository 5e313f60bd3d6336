/*
 * Provides tools for the benchmark driver on Linux: temporary directories and files, child
 * processes run under a timeout with their peak memory and output, a minimal loopback HTTP file
 * server with a one-shot client, and readers of /proc. RunChild and Background both start children
 * through one fork-and-exec routine, which applies environment changes and redirects the standard
 * streams. FileServer runs an accept thread that starts a detached thread per connection. Its
 * atomics stopping_ and active_ let Stop end the accept loop and then wait for open connections to
 * finish.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace doz::bench {

WorkDir::WorkDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* t = getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = base + "/dozbench.XXXXXX";
  // mkdtemp fills in the six X's and creates the directory. On failure path_ stays empty, which
  // ok() reports and the destructor skips.
  if (char* made = mkdtemp(tmpl.data())) path_ = std::string(made) + "/";
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // The error_code overload stops a removal failure from throwing inside the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteTestFile(const std::string& path, int64_t bytes) {
  std::string block(1 << 20, '\0');
  // Every byte is 'A' plus 0..52, that is 'A' through 'u', so no byte is zero.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 53);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The loop stops early when a write fails. A final partial block takes only the bytes left: 2.5
  // MiB is two full blocks plus 512 KiB.
  for (int64_t left = bytes; out && left > 0;) {
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, block.size()));
    out.write(block.data(), n);
    left -= n;
  }
  out.close();
  return static_cast<bool>(out);
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

EnvChanges NoProxy() {
  return {{"http_proxy", "\x01"}, {"HTTP_PROXY", "\x01"}, {"all_proxy", "\x01"},
          {"ALL_PROXY", "\x01"},  {"no_proxy", "*"}};
}

namespace {

// fork + exec with the environment changes; the child's output goes to
// `out_fd` (or /dev/null when it is -1).
pid_t Spawn(const std::vector<std::string>& argv, const EnvChanges& env, int out_fd) {
  // The pointers are taken before fork and used by execv, which needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  // The parent gets the child's pid, or -1 when fork fails; only the child continues past this
  // line.
  if (pid != 0) return pid;
  for (const auto& [name, value] : env) {
    if (value == "\x01") {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  int fd = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
  }
  // Standard input comes from /dev/null, so the child cannot read the driver's terminal.
  int in = open("/dev/null", O_RDONLY);
  if (in >= 0) {
    dup2(in, 0);
    if (in > 0) close(in);
  }
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives fork and exec. Clearing it lets signals sent later by Stop reach the
  // child.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails, so RunChild reports exit code 127.
  _exit(127);
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const EnvChanges& env, double timeout_s,
                     bool capture) {
  ChildResult r;
  char tmpl[] = "/tmp/dozbench-out.XXXXXX";
  int out_fd = -1;
  if (capture) {
    // Unlinked at once: the file lives only through out_fd and leaves no name in /tmp.
    out_fd = mkstemp(tmpl);
    if (out_fd >= 0) unlink(tmpl);
  }
  double start = NowSeconds();
  pid_t pid = Spawn(argv, env, out_fd);
  if (pid < 0) {
    if (out_fd >= 0) close(out_fd);
    return r;
  }
  r.started = true;
  // A watchdog kills the child when it runs past its time.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  // The predicate covers spurious wakeups and a notify sent before the watchdog starts waiting.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return finished; })) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
  });
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.seconds = NowSeconds() - start;
  {
    std::lock_guard<std::mutex> lock(mu);
    // finished is set under the mutex, so the watchdog cannot test the predicate between this
    // store and the notify and then sleep for the full timeout.
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  r.max_rss_kb = usage.ru_maxrss;
  // A child ended by a signal, including the watchdog's SIGKILL, keeps exit_code -1.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (out_fd >= 0) {
    // The child wrote through the shared descriptor, which left its offset at the end, so it is
    // rewound before reading.
    lseek(out_fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(out_fd);
  }
  return r;
}

Background::~Background() { Stop(SIGKILL, 5); }

bool Background::Start(const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::string& output_path) {
  // The O_CLOEXEC flag is not copied by dup2, so the child still writes to the file through
  // descriptors 1 and 2. An open failure leaves fd at -1, and output then goes to /dev/null.
  int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, env, fd);
  if (fd >= 0) close(fd);
  return pid_ > 0;
}

bool Background::Stop(int sig, double timeout_s) {
  if (pid_ <= 0) return false;
  kill(pid_, sig);
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs, so polling continues until it returns the
  // pid.
  bool ended = WaitFor(timeout_s, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // With pid_ at -1, a second Stop, such as the destructor's, returns false at once.
  pid_ = -1;
  return ended;
}

long ProcessRssKb(pid_t pid, bool peak) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = peak ? "VmHWM:" : "VmRSS:";
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test. strtol skips the blanks after the key and stops at "
    // kB".
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the kernel pick a port, and getsockname reads it back. The socket is
  // then closed, so the port is free only at that moment.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

FileServer::FileServer(std::string root) : root_(std::move(root)) {}
FileServer::~FileServer() { Stop(); }

void FileServer::Route(const std::string& path, const std::string& name) {
  routes_.emplace_back(path, name);
}

bool FileServer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // port_ is set before the accept thread starts, so host() is valid once Start returns true.
  thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FileServer::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  // Connection threads are detached, so Stop can only wait, up to 30 s, for active_ to reach zero.
  // Each Serve checks stopping_ to end early.
  WaitFor(30, [this] { return active_.load() == 0; });
}

std::string FileServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void FileServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // active_ is raised before the thread starts, so Stop cannot see zero while a connection is
    // being handed off.
    ++active_;
    std::thread([this, fd] {
      Serve(fd);
      --active_;
    }).detach();
  }
}

void FileServer::Serve(int fd) {
  std::string request;
  char buf[4096];
  // Reading ends at the blank line after the headers, at 16 KiB, after 5 s without data, when the
  // client closes, or when the server stops.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET /name?query HTTP/1.1": the file is the name, one plain file of the root.
  std::string name;
  if (request.rfind("GET /", 0) == 0) {
    // Worked example: in "GET /a.bin?x=1 HTTP/1.1" the '?' is at 10, so name is "a.bin".
    size_t end = request.find_first_of(" ?", 5);
    name = request.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    for (const auto& [path, file] : routes_) {
      if ("/" + name == path) name = file;
    }
  }
  int file = -1;
  struct stat st {};
  // Refusing '/' and ".." keeps the open to files directly in root_. root_ must end with '/' for
  // the concatenation to form a path.
  if (!name.empty() && name.find('/') == std::string::npos && name != "..") {
    file = open((root_ + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0 && fstat(file, &st) != 0) {
      close(file);
      file = -1;
    }
  }
  std::string head =
      file < 0 ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
               : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
  ++(file < 0 ? refused_ : served_);
  bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  if (ok && file >= 0) {
    off_t offset = 0;
    while (offset < st.st_size && !stopping_) {
      ssize_t n = sendfile(fd, file, &offset, static_cast<size_t>(st.st_size - offset));
      if (n <= 0) break;
    }
  }
  if (file >= 0) close(file);
  // Half-closing the write side marks the end of the body while the client's close can still be
  // read.
  shutdown(fd, SHUT_WR);
  // Wait (bounded) for the client to close, so the connection ends cleanly.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) > 0) {
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  close(fd);
}

long long FetchOnce(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  // Header bytes are counted too, so total is the size of the whole response. Ten seconds without
  // data counts as failure.
  long long total = 0;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      total = -1;
      break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) total = -1;
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total;
}

Machine DescribeMachine() {
  Machine m;
  m.cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::ifstream cpu("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      m.cpu_model = colon == std::string::npos ? line : line.substr(colon + 2);
      break;
    }
  }
  utsname u{};
  if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
  std::ifstream mem("/proc/meminfo");
  while (std::getline(mem, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      // 9 is the length of "MemTotal:". The value is in kB and is shown as whole MiB: 2097152 kB
      // gives 2048 MiB.
      long kb = std::strtol(line.c_str() + 9, nullptr, 10);
      m.memory = std::to_string(kb / 1024) + " MiB";
      break;
    }
  }
  return m;
}

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // end > start skips empty PATH entries, such as one between "::", instead of trying "/name".
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace doz::bench
