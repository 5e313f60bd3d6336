/*
 * Runs the scripted server. The constructor binds a loopback socket to a port the kernel chooses
 * and starts Run on a thread, which polls the listening socket together with the read end of a
 * wake pipe. Serve handles each accepted connection to the end before the next accept, and
 * afterwards answered_ is raised under mutex_ with a notify that wakes WaitForAnswered. The
 * destructor writes one byte to the pipe; every wait in Run, Serve and WaitReadable also watches
 * the pipe, so the thread leaves soon and can be joined. The test thread shares script_,
 * default_reply_, requests_ and answered_ with the server thread through mutex_.
 */
#include "tests/helpers/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace doz::testing {
namespace {

// A request head larger than this, or one that takes longer than this to
// arrive, is answered as it stands.
constexpr size_t kMaxRequestHead = 1 << 20;
constexpr int kRequestTimeoutMs = 5000;

}  // namespace

std::string HttpReply(int status, std::string_view reason, std::string_view body,
                      const std::vector<std::string>& extra_headers, bool with_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  // The length counts body bytes: body "hello" gives "Content-Length: 5".
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

RawHttpServer::RawHttpServer() {
  // Set before the thread exists, so no lock is taken here.
  default_reply_.bytes = HttpReply(404, "Not Found", "");
  // Made before the socket because every poll of the thread watches it; non-blocking so the
  // destructor's write cannot block.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back which port it took.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: errno " << errno;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts only once listening worked; otherwise thread_ is not joinable and the
  // destructor only closes descriptors.
  thread_ = std::thread([this] { Run(); });
}

RawHttpServer::~RawHttpServer() {
  // Nothing ever reads this byte, so the pipe stays readable and every later poll on it wakes at
  // once too.
  if (wake_pipe_[1] >= 0) {
    char c = 'x';
    [[maybe_unused]] ssize_t w = ::write(wake_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawHttpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void RawHttpServer::Push(RawReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void RawHttpServer::SetDefault(RawReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The predicate is checked before waiting, so a count already reached returns true at once; false
// means the timeout passed first.
bool RawHttpServer::WaitForAnswered(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return answered_ >= count; });
}

bool RawHttpServer::WaitReadable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  // A timeout, a poll error or a readable wake pipe all give false; the pipe wins even when fd is
  // readable as well.
  if (n <= 0 || (fds[1].revents & POLLIN)) return false;
  return true;
}

void RawHttpServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    // Non-blocking, so recv and send in Serve never hang and do their waiting through poll.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted after the close, and also when Serve gave up early, so a waiter woken here finds
    // that connection already closed.
    ++answered_;
    changed_.notify_all();
  }
}

void RawHttpServer::Serve(int fd) {
  std::string head;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  // Ends at the first blank line, past 1 MiB, at the deadline, or when the client closes; a recv
  // may read past the blank line, so any bytes after it are recorded with the head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // left is worked out again on each pass, so the 5 s bound covers the whole head rather than
    // each recv.
    if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    head.append(buf, static_cast<size_t>(r));
  }

  RawReply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The head is recorded even when empty, and the reply is taken under the same lock, so the nth
    // recorded request pairs with the nth pushed reply.
    requests_.push_back(head);
    if (script_.empty()) {
      reply = default_reply_;
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }

  if (reply.delay_ms > 0) {
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    // poll returns 0 only on timeout; a readable pipe or an error drops the connection without
    // sending anything.
    if (::poll(&wake, 1, reply.delay_ms) != 0) return;  // the server stops
  }
  // cut_at defaults to SIZE_MAX, so min gives the full size; cut_at 10 on a 40-byte reply sends 10
  // bytes.
  size_t total = std::min(reply.cut_at, reply.bytes.size());
  size_t sent = 0;
  while (sent < total) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Waits up to 5 s for buffer space before each send; a reader that never drains, or the wake
    // pipe, ends the reply there.
    if (::poll(fds, 2, kRequestTimeoutMs) <= 0 || (fds[1].revents & POLLIN)) return;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; send returns an error instead and the
    // connection is dropped.
    ssize_t w = ::send(fd, reply.bytes.data() + sent, total - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;  // the client has gone
    }
    sent += static_cast<size_t>(w);
  }
  // Stall: stay silent until the time is up, the client hangs up, or the
  // server stops.
  auto stall_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.stall_ms);
  // With stall_ms 0, left is at most 0 on the first pass and the function returns at once.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    stall_end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) return;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    // Whatever the client sends during the stall is read and dropped; a return of 0 is its orderly
    // close.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace doz::testing
