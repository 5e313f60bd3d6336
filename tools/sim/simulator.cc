// DESIGN: one accept thread owns the listening socket. It polls the socket
// and an eventfd (the wake-up) with a short timeout, opens or closes the
// listener as the global "refuse" fault asks, and starts one thread per
// accepted connection. A connection thread reads one request, decides the
// answer under the state lock (so the effects of a request, such as a
// confirmation, are visible before the request appears in the log), logs it,
// and sends the answer outside the lock with the transport faults applied.
// Every wait is bounded and also ends when `stopping` is set: reading the
// request (10 s), sending (30 s without progress), stalls (their own bound
// and any fault change), bandwidth pauses. Stop sets `stopping`, wakes the
// accept thread and joins it; the accept thread joins every connection
// thread before it returns.
#include "tools/sim/simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "tools/sim/internal.h"

namespace doz::sim {
namespace {

using Clock = std::chrono::steady_clock;
using internal::ErrorXml;

// The poll timeout that bounds each idle round of the accept, read and send loops, so they notice
// `stopping` and fault changes quickly.
constexpr int kPollMs = 100;
constexpr int64_t kReadRequestMs = 10000;
// A request head that grows past this without its blank line is dropped, and the connection is
// closed.
constexpr size_t kMaxRequestBytes = 65536;
// A send that makes no progress for this long gives up on the connection.
constexpr int64_t kSendStuckMs = 30000;
// The largest piece handed to send() at once, and the size of each file read.
constexpr size_t kChunkBytes = 65536;
// How long SetGlobalFault and ClearFaults wait for the accept thread to open or close the
// listener.
constexpr int kListenerSwitchMs = 2000;
constexpr size_t kMaxConnections = 128;  // more at once are reset at once

// Refusal types sent in <error><type>.
constexpr int kTypeBadParameter = 400;
constexpr int kTypeBadToken = 401;
constexpr int kTypeNotRegistered = 403;
constexpr int kTypeNoSuchItem = 404;
constexpr int kTypeOtherWorkstation = 409;
// The <type> values in refusals; Endpoint and HTTP status are chosen separately in CheckRequest.
constexpr int kTypeUnknownSerial = 410;

// The default clock: whole seconds since the epoch. SetClock can replace it.
int64_t SystemNow() { return static_cast<int64_t>(::time(nullptr)); }

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An answer before the transport faults: a status, a body held in memory
// or a file streamed from disk.
struct Reply {
  int status = 200;
  std::string content_type = "text/xml; charset=utf-8";
  std::string body;
  std::string file_path;  // when set, streamed instead of `body`
  // Used instead of body.size() when file_path is set.
  int64_t file_size = 0;
  std::string version;     // a getfile answer's ETag; empty: none is sent
  int64_t from = 0;        // the body starts at this byte (a 206 answer)
  bool ranges_answered = false;  // "Accept-Ranges: bytes" rather than "none"
};

// The value of request header `name`, empty when absent.
std::string RequestHeader(const std::string& request, const char* name) {
  // Scans each line after the request line for `name` followed directly by ':', ignoring case.
  // Spaces and tabs after the colon are skipped, and the rest of the line is returned: "range:
  // bytes=5-" gives "bytes=5-". The size test keeps request[at + 2 + n] in range.
  const size_t n = std::strlen(name);
  for (size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) {
    if (request.size() - at - 2 > n && strncasecmp(request.c_str() + at + 2, name, n) == 0 &&
        request[at + 2 + n] == ':') {
      size_t start = request.find_first_not_of(" \t", at + 3 + n);
      size_t end = request.find("\r\n", at + 2);
      if (start == std::string::npos || start >= end) return std::string();
      return request.substr(start, end - start);
    }
  }
  return std::string();
}

Reply XmlReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Refusal(int http_status, int type, const std::string& msg) {
  return XmlReply(http_status, ErrorXml(type, msg));
}

// One to eight hex digits, uppercase only: "1A2B" passes, "1a2b" and "123456789" fail.
bool IsMachineId(const std::string& id) {
  if (id.empty() || id.size() > 8) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
}

// Exactly `count` decimal digits, so AllDigits(file, file.size()) means "digits only" once
// emptiness is checked separately.
bool AllDigits(const std::string& text, size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c));
         });
}

bool EqualsNoCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Paths match without regard to case. Only "sys=1" exactly turns an inbox request into a system
// inbox request; any other path is kOther.
Endpoint Classify(const std::string& path, const std::string& query) {
  if (EqualsNoCase(path, "/pub/inbox.aspx")) {
    return QueryValue(query, "sys") == std::optional<std::string>("1") ? Endpoint::kSystemInbox
                                                                        : Endpoint::kInbox;
  }
  if (EqualsNoCase(path, "/pub/getfile.aspx")) return Endpoint::kGetFile;
  if (EqualsNoCase(path, "/pub/confirm.aspx")) return Endpoint::kConfirm;
  if (EqualsNoCase(path, "/pub/logevent.aspx")) return Endpoint::kLogEvent;
  if (EqualsNoCase(path, "/pub/register.aspx")) return Endpoint::kRegister;
  if (EqualsNoCase(path, "/pub/unregister.aspx")) return Endpoint::kUnregister;
  return Endpoint::kOther;
}

// One serial number's state: its registration, the machine it is bound to, and what its inbox
// lists.
struct Account {
  bool registered = false;
  std::string machine_id;
  std::vector<Delivery> deliveries;
  std::vector<Revocation> revocations;
};

// SO_LINGER with a zero timeout makes close() send a reset instead of an orderly end.
void ResetConnection(int fd) {
  struct linger hard_close {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard_close, sizeof(hard_close));
  close(fd);
}

}  // namespace

// Lock order is simple: only mu exists. Connection threads take it for short decisions and release
// it before any socket wait.
struct Simulator::Impl {
  // State shared by the caller's thread, the accept thread and the
  // connection threads. Everything below up to `listener_open` is guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // log growth, fault changes, listener state, stop
  std::map<std::string, Account> accounts;
  NetworkSettings network;
  std::map<Endpoint, Fault> faults;
  std::optional<Fault> global_fault;
  // Stalls wait on cv until this differs from the value they saw at the start of their request.
  uint64_t fault_epoch = 0;  // bumped on every fault change; ends stalls
  bool check_token = true;
  Ranges ranges = Ranges::kNone;
  int64_t request_delay_ms = 0;
  bool keep_alive = false;
  std::function<int64_t()> clock = SystemNow;
  std::vector<LoggedRequest> log;
  std::function<void(const LoggedRequest&)> observer;
  // The next id AddDelivery hands out when a delivery comes without one; it is kept above every id
  // stored so far.
  int next_id = 1001;
  bool listener_open = false;

  std::atomic<bool> stopping{false};  // set under mu as well, so cv waiters see it
  std::atomic<int> port{0};
  bool running = false;  // Start/Stop, caller's thread only

  // Owned by the accept thread while it runs.
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread accept_thread;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  int accepted = 0;  // connections accepted so far

  // The clock is read under mu because SetClock may replace it from another thread.
  int64_t Now() const {
    std::lock_guard<std::mutex> lock(mu);
    return clock();
  }

  // Writing to the eventfd makes it readable, so the accept thread's poll returns at once instead
  // of after kPollMs.
  void Wake() {
    uint64_t one = 1;
    if (wake_fd >= 0) {
      ssize_t n = write(wake_fd, &one, sizeof(one));
      (void)n;
    }
  }

  // Waits up to `ms` unless `stopping` is set or `until` becomes true.
  template <typename Pred>
  void WaitMs(int64_t ms, Pred until) {
    // The predicate runs with mu held. Only a cv notification or the timeout re-checks it, and a
    // negative `ms` is treated as zero.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                [&] { return stopping.load() || until(); });
  }

  // Binds to the loopback address only. Port 0 lets the system choose, and Start reads the choice
  // back. SO_REUSEADDR lets the listener reopen on the same port after a refusal closed it.
  static int OpenListener(int wanted_port, std::string* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (error) *error = StrFormat("socket: %s", strerror(errno));
      return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(wanted_port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
      if (error) *error = StrFormat("bind/listen on 127.0.0.1:%d: %s", wanted_port, strerror(errno));
      close(fd);
      return -1;
    }
    return fd;
  }

  bool GlobalRefuse() const { return global_fault && global_fault->refuse; }  // mu held

  // Each round it reads the refusal state under mu, opens or closes the listener to match,
  // publishes listener_open, and polls for a wake-up or a new connection. When `stopping` is seen,
  // it closes the listener and joins every connection thread.
  void AcceptLoop() {
    for (;;) {
      bool want_open;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
        want_open = !GlobalRefuse();
      }
      // Socket calls run outside mu; only this thread touches listen_fd while it runs.
      if (want_open && listen_fd < 0) {
        listen_fd = OpenListener(port.load(), nullptr);  // on failure: tried again next round
      } else if (!want_open && listen_fd >= 0) {
        close(listen_fd);
        listen_fd = -1;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // SetGlobalFault and ClearFaults wait on cv for this to match the refusal they set.
        listener_open = listen_fd >= 0;
        cv.notify_all();
      }
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      // While the listener is closed, only the eventfd is polled. The timeout brings the loop back
      // to check `stopping` and the fault even when no wake-up comes.
      int n = poll(fds, listen_fd >= 0 ? 2 : 1, kPollMs);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        // Reading drains the eventfd counter, so it does not stay readable and spin the loop.
        ssize_t got = read(wake_fd, &count, sizeof(count));
        (void)got;
      }
      if (n > 0 && listen_fd >= 0 && (fds[1].revents & POLLIN)) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Past kMaxConnections live threads, a new connection is reset at once rather than queued.
        if (fd >= 0 && connections.size() >= kMaxConnections) {
          ResetConnection(fd);
        } else if (fd >= 0) {
          // Each answer's head and body go out as written, not held back
          // for the client's acknowledgement of the previous answer.
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
          auto done = std::make_shared<std::atomic<bool>>(false);
          // Connection numbers count from 1 in accept order and are logged with each request.
          const int number = ++accepted;
          connections.push_back({std::thread([this, fd, done, number] {
                                   Serve(fd, number);
                                   done->store(true);
                                 }),
                                 done});
        }
      }
      // Finished threads are joined every round, so `connections` holds only live ones and the cap
      // above counts them.
      ReapConnections(false);
    }
    if (listen_fd >= 0) close(listen_fd);
    listen_fd = -1;
    {
      std::lock_guard<std::mutex> lock(mu);
      listener_open = false;
    }
    // Joining every thread ends, because every wait in Serve is bounded and also ends once
    // `stopping` is set.
    ReapConnections(true);
  }

  // Joins and removes finished connection threads, or all of them when `all` is set, which blocks
  // until each one returns.
  void ReapConnections(bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads up to the blank line that ends the request header.
  // Reads one request's head into `request`; `pending` holds what was read
  // past the previous one on this connection and keeps what is read past
  // this one.
  bool ReadRequest(int fd, std::string* pending, std::string* request) {
    // Returns false, leaving the close to the caller, when stopping, when over kMaxRequestBytes,
    // after kReadRequestMs, or when the peer closes or errs. Example: with pending "GET /a
    // HTTP/1.1\r\n\r\nGET /b", the request takes everything up to the blank line and pending keeps
    // "GET /b".
    auto start = Clock::now();
    char buf[4096];
    size_t end;
    while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
      if (stopping || pending->size() > kMaxRequestBytes || MsSince(start) > kReadRequestMs) {
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      pending->append(buf, static_cast<size_t>(n));
    }
    *request = pending->substr(0, end + 4);
    pending->erase(0, end + 4);
    return true;
  }

  // Sends all of data[0..size) unless stopped or stuck; the bandwidth cap
  // spreads it out over time. `sent_total` counts body bytes across calls.
  bool SendAll(int fd, const char* data, size_t size, int64_t bytes_per_second,
               Clock::time_point body_start, int64_t* sent_total) {
    // With a cap, each piece is at most a tenth of bytes_per_second and at least 1. The send waits
    // until sent_total is due. Example: at 1000 B/s with 500 bytes sent, the next piece is due 500
    // ms after body_start; at 300 ms it waits 200 ms more.
    size_t done = 0;
    auto last_progress = Clock::now();
    while (done < size) {
      if (stopping) return false;
      size_t piece = std::min(size - done, kChunkBytes);
      if (bytes_per_second > 0) {
        piece = std::min<size_t>(piece, static_cast<size_t>(std::max<int64_t>(bytes_per_second / 10, 1)));
        int64_t due_ms = *sent_total * 1000 / bytes_per_second;
        int64_t wait = due_ms - MsSince(body_start);
        if (wait > 0) {
          // The predicate is never true, so only `stopping` or the timeout ends this pause; fault
          // changes do not.
          WaitMs(wait, [] { return false; });
          continue;
        }
      }
      pollfd p{fd, POLLOUT, 0};
      // Only time since the last progress counts toward kSendStuckMs, so a slow but moving client
      // is not cut off.
      if (poll(&p, 1, kPollMs) <= 0) {
        if (MsSince(last_progress) > kSendStuckMs) return false;
        continue;
      }
      // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a signal that
      // would end the process.
      ssize_t n = send(fd, data + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
      *sent_total += n;
      last_progress = Clock::now();
    }
    return true;
  }

  // The fault for one request of `e`, counting down a limited one. mu held.
  Fault TakeFault(Endpoint e) {
    // Returns the fault as it was before this request and counts a positive `times` down by one. A
    // limited fault is erased when it reaches zero, while one that starts at zero or below is
    // never counted down. Example: times 2 serves two requests and is then gone. An endpoint fault
    // wins over the global one, which it leaves untouched.
    auto take = [](Fault* f) {
      Fault copy = *f;
      if (f->times > 0) --f->times;
      return copy;
    };
    auto it = faults.find(e);
    if (it != faults.end()) {
      Fault f = take(&it->second);
      if (it->second.times == 0 && f.times > 0) faults.erase(it);
      return f;
    }
    if (global_fault) {
      Fault f = take(&*global_fault);
      f.refuse = false;  // the listener carries a global refusal
      if (global_fault->times == 0 && f.times > 0) global_fault.reset();
      return f;
    }
    // No fault on either level: a default-constructed Fault.
    return Fault{};
  }

  // --- Answers. Each runs with mu held; `apply` is false when a fault
  // --- replaces the answer, so the request takes no effect.

  // The checks every request with a token makes. nullopt when they pass.
  std::optional<Reply> CheckRequest(const std::string& query, Endpoint e, Account** account) {
    // Content requests are refused with a status the client treats as a
    // failure; inbox and registration refusals come as a normal page whose
    // error element the client reads.
    const bool page = e == Endpoint::kInbox || e == Endpoint::kRegister || e == Endpoint::kUnregister;
    // Page endpoints answer every refusal with 200. The others use 400 for a bad parameter and 403
    // for a bad token, an unknown serial or a missing registration.
    const int refuse_status = page ? 200 : 403;
    std::string sn = QueryValue(query, "sn").value_or("");
    // The checks run in a fixed order: serial, machine id (except for logevent), token, account,
    // registration. The first failure decides the refusal.
    if (sn.empty()) return Refusal(page ? 200 : 400, kTypeBadParameter, "Missing serial number.");
    if (e != Endpoint::kLogEvent) {
      std::string id = QueryValue(query, "id").value_or("");
      if (!IsMachineId(id)) {
        return Refusal(page ? 200 : 400, kTypeBadParameter,
                       StrFormat("Invalid machine id '%s'.", id.c_str()));
      }
    }
    if (check_token) {
      std::string token = QueryValue(query, "token").value_or("");
      // The expected token comes from the simulator's clock, so a test's clock decides which token
      // passes. An empty expected token refuses every request.
      std::string expected = RequestTokenFor(clock());
      if (expected.empty() || token != expected) {
        return Refusal(refuse_status, kTypeBadToken, "Invalid request token.");
      }
    }
    auto it = accounts.find(sn);
    if (it == accounts.end()) {
      return Refusal(refuse_status, kTypeUnknownSerial,
                     StrFormat("Unknown serial number %s.", sn.c_str()));
    }
    *account = &it->second;
    // Register and unregister are exempt, since they act on the registration itself.
    if (!it->second.registered && e != Endpoint::kRegister && e != Endpoint::kUnregister) {
      return Refusal(refuse_status, kTypeNotRegistered,
                     StrFormat("Serial number %s is not registered.", sn.c_str()));
    }
    return std::nullopt;
  }

  Reply Answer(Endpoint e, const std::string& query, bool apply) {
    // An unknown path gets an HTML 404 page rather than an XML refusal.
    if (e == Endpoint::kOther) {
      Reply r;
      r.status = 404;
      r.content_type = "text/html";
      r.body = internal::HtmlErrorPage(404);
      return r;
    }
    // The system inbox needs only a registered serial; the machine id and token are not checked.
    if (e == Endpoint::kSystemInbox) {
      std::string sn = QueryValue(query, "sn").value_or("");
      auto it = accounts.find(sn);
      if (it == accounts.end() || !it->second.registered) {
        return XmlReply(200, ErrorXml(kTypeNotRegistered,
                                      StrFormat("Serial number %s is not registered.", sn.c_str())));
      }
      return XmlReply(200, internal::SystemInboxXml(network, StrFormat("127.0.0.1:%d", port.load())));
    }

    Account* account = nullptr;
    if (auto refusal = CheckRequest(query, e, &account)) return *refusal;
    const std::string sn = QueryValue(query, "sn").value_or("");

    switch (e) {
      case Endpoint::kInbox:
        return XmlReply(200, internal::InboxXml(account->deliveries, account->revocations));

      case Endpoint::kGetFile: {
        std::string name = QueryValue(query, "file").value_or("");
        // Matched by the exact fname the inbox lists; a delivery marked unavailable is refused as
        // if absent.
        auto it = std::find_if(account->deliveries.begin(), account->deliveries.end(),
                               [&](const Delivery& d) { return d.fname == name; });
        if (it == account->deliveries.end() || !it->available) {
          return Refusal(404, kTypeNoSuchItem, StrFormat("No file '%s'.", name.c_str()));
        }
        Reply r;
        r.content_type = "application/octet-stream";
        if (it->content_path.empty()) {
          r.body = it->content;
          // The ETag is sent only when ranges are offered, and it changes with the content or its
          // length.
          if (ranges != Ranges::kNone) {
            r.version = StrFormat("\"%zx-%zx\"", std::hash<std::string>()(it->content),
                                  it->content.size());
          }
          return r;
        }
        std::error_code ec;
        // The file's size is read at request time, so a file changed on disk after loading is
        // served as it now is.
        auto size = std::filesystem::file_size(it->content_path, ec);
        if (ec) return Refusal(404, kTypeNoSuchItem, StrFormat("No file '%s'.", name.c_str()));
        r.file_path = it->content_path;
        r.file_size = static_cast<int64_t>(size);
        // This ETag combines the path, the size and the last write time, so rewriting the file
        // changes it.
        if (ranges != Ranges::kNone) {
          auto written = std::filesystem::last_write_time(it->content_path, ec);
          r.version = StrFormat("\"%zx-%llx-%llx\"", std::hash<std::string>()(it->content_path),
                                static_cast<unsigned long long>(size),
                                static_cast<unsigned long long>(
                                    written.time_since_epoch().count()));
        }
        return r;
      }

      case Endpoint::kConfirm: {
        std::string file = QueryValue(query, "file").value_or("");
        std::string ts = QueryValue(query, "ts").value_or("");
        // The confirmation needs a 14-digit ts, status exactly "0" and a file made only of digits.
        // That number is taken as a delivery id, not a name.
        if (!AllDigits(ts, 14) || QueryValue(query, "status") != std::optional<std::string>("0") ||
            file.empty() || !AllDigits(file, file.size())) {
          return Refusal(400, kTypeBadParameter, "Malformed confirmation.");
        }
        int id = std::atoi(file.c_str());
        auto it = std::find_if(account->deliveries.begin(), account->deliveries.end(),
                               [&](const Delivery& d) { return d.id == id; });
        if (it == account->deliveries.end()) {
          return Refusal(404, kTypeNoSuchItem, StrFormat("No delivery %d.", id));
        }
        // A confirmed delivery gets status 1, unless a fault replaced the answer.
        if (apply) it->status = 1;
        return XmlReply(200, internal::ResultXml("confirm", sn));
      }

      case Endpoint::kLogEvent: {
        std::string ts = QueryValue(query, "ts").value_or("");
        if (!AllDigits(ts, 14)) return Refusal(400, kTypeBadParameter, "Malformed time stamp.");
        return XmlReply(200, internal::ResultXml("logevent", sn));
      }

      case Endpoint::kRegister: {
        std::string id = QueryValue(query, "id").value_or("");
        // A serial whose stored machine id is empty, as AddAccount leaves it, accepts any machine.
        // Registering again from the same machine succeeds.
        if (account->registered && !account->machine_id.empty() && account->machine_id != id) {
          return XmlReply(200, ErrorXml(kTypeOtherWorkstation,
                                        StrFormat("Serial number %s is registered to another "
                                                  "workstation.",
                                                  sn.c_str())));
        }
        if (apply) {
          account->registered = true;
          account->machine_id = id;
        }
        return XmlReply(200, internal::ResultXml("register", sn));
      }

      case Endpoint::kUnregister: {
        if (!account->registered) {
          return XmlReply(200, ErrorXml(kTypeNotRegistered,
                                        StrFormat("Serial number %s is not registered.", sn.c_str())));
        }
        if (apply) {
          account->registered = false;
          account->machine_id.clear();
        }
        return XmlReply(200, internal::ResultXml("unregister", sn));
      }

      default:
        return Refusal(404, kTypeNoSuchItem, "Not found.");
    }
  }

  // Answers the requests of one connection: one, or with keep_alive each
  // that follows a whole plain answer.
  void Serve(int fd, int connection) {
    // `pending` carries bytes read past one request into the next. Serve returns only after the
    // socket is closed, either here or inside ServeOne.
    std::string pending;
    for (;;) {
      std::string request;
      if (!ReadRequest(fd, &pending, &request)) {
        close(fd);
        return;
      }
      if (!ServeOne(fd, connection, request)) return;  // closed
    }
  }

  // True when the connection stays open for the next request.
  bool ServeOne(int fd, int connection, const std::string& request) {
    LoggedRequest entry;
    entry.connection = connection;
    std::string method, target;
    {
      size_t sp1 = request.find(' ');
      size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
      size_t eol = request.find("\r\n");
      // A request line without two spaces is logged with method "?" and an empty path, which is
      // answered 405.
      if (sp1 == std::string::npos || sp2 == std::string::npos || sp2 > eol) {
        method = "?";
      } else {
        method = request.substr(0, sp1);
        target = request.substr(sp1 + 1, sp2 - sp1 - 1);
      }
    }
    size_t q = target.find('?');
    entry.path = target.substr(0, q);
    entry.query = q == std::string::npos ? "" : target.substr(q + 1);
    entry.endpoint = Classify(entry.path, entry.query);
    entry.serial = QueryValue(entry.query, "sn").value_or("");
    entry.range = RequestHeader(request, "Range");
    entry.if_range = RequestHeader(request, "If-Range");
    int64_t delay_ms = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      delay_ms = request_delay_ms;
    }
    // The delay is waited outside mu, so other connections and the caller are not held up. Only
    // `stopping` ends it early.
    if (delay_ms > 0) WaitMs(delay_ms, [] { return false; });

    Fault fault;
    Reply reply;
    uint64_t epoch;
    std::function<void(const LoggedRequest&)> observer_copy;
    {
      std::lock_guard<std::mutex> lock(mu);
      entry.time = clock();
      // The fault, epoch and observer are all taken in the same locked step as the answer, so one
      // request sees one consistent state.
      fault = TakeFault(entry.endpoint);
      epoch = fault_epoch;
      observer_copy = observer;
      const bool stall_first = fault.stall && fault.cut_after_bytes < 0;
      // `replaced` marks faults whose answer is not the real one. Answer still builds the reply,
      // so the refusal checks run, but with apply false its effects are skipped.
      const bool replaced = (fault.status != 0 && fault.status != 200) || fault.html_error_page ||
                            fault.refuse || stall_first || fault.error_type.has_value();
      // Any method other than GET gets 405 and changes nothing.
      if (method != "GET") {
        reply.status = 405;
        reply.content_type = "text/html";
        reply.body = internal::HtmlErrorPage(405);
      } else if (!fault.refuse && !stall_first) {
        reply = Answer(entry.endpoint, entry.query, !replaced);
      }
      // An error_type fault swaps the answer for a 200 error page with that type.
      if (fault.error_type && method == "GET" && !fault.refuse && !stall_first) {
        reply = XmlReply(200, ErrorXml(*fault.error_type, "Refused by the simulator."));
      }
      if (fault.html_error_page) {
        // The HTML error page takes the fault's status, or 500 when none is set, and drops any
        // file to stream.
        reply.status = fault.status != 0 ? fault.status : 500;
        reply.content_type = "text/html";
        reply.body = internal::HtmlErrorPage(reply.status);
        reply.file_path.clear();
      } else if (fault.status != 0) {
        reply.status = fault.status;
      }
      // "Range: bytes=N-" on a file whose version the If-Range names.
      if (ranges == Ranges::kAnswer && reply.status == 200 && !reply.version.empty() &&
          entry.range.rfind("bytes=", 0) == 0 && entry.range.back() == '-' &&
          (entry.if_range.empty() || entry.if_range == reply.version)) {
        // Example: a 1000-byte file with "bytes=400-" gives a 206 from byte 400. "bytes=0-" stays
        // a whole 200, and "bytes=1000-" gives an empty 416 without an ETag.
        const int64_t size =
            reply.file_path.empty() ? static_cast<int64_t>(reply.body.size()) : reply.file_size;
        const int64_t from = std::atoll(entry.range.c_str() + 6);
        if (from > 0 && from < size) {
          reply.status = 206;
          reply.from = from;
        } else if (from >= size) {
          reply = XmlReply(416, "");
        }
      }
      reply.ranges_answered = ranges == Ranges::kAnswer;
      // Status 0 in the log marks a request that got no HTTP answer at all.
      entry.status = fault.refuse || stall_first ? 0 : reply.status;
      log.push_back(entry);
      cv.notify_all();
    }
    // Before the answer goes out, so that what the observer changes (a test's
    // clock, for one) is in place by the time the client reads the answer.
    if (observer_copy) observer_copy(entry);

    // A per-request refusal resets this connection only; the listener stays open.
    if (fault.refuse) {
      ResetConnection(fd);
      return false;
    }
    // A stall before the answer sends nothing. It waits stall_ms, or until any fault change or
    // stop, then closes.
    if (fault.stall && fault.cut_after_bytes < 0) {
      WaitMs(fault.stall_ms, [&] { return fault_epoch != epoch; });
      close(fd);
      return false;
    }
    // Only a whole answer of declared length, with no fault in it, leaves
    // the connection open (HTTP/1.1, and the client did not ask to close).
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      keep = keep_alive && !GlobalRefuse();
    }
    const std::string asked = RequestHeader(request, "Connection");
    const size_t line_end = request.find("\r\n");
    // The request line must end in "HTTP/1.1". Any fault that alters the status, length, headers
    // or timing closes the connection after the answer.
    keep = keep && method == "GET" && strcasecmp(asked.c_str(), "close") != 0 &&
           line_end != std::string::npos && line_end >= 8 &&
           request.compare(line_end - 8, 8, "HTTP/1.1") == 0 && fault.status == 0 &&
           !fault.omit_content_length && !fault.declare_zero_length &&
           fault.cut_after_bytes < 0 && !fault.stall && !fault.html_error_page &&
           fault.extra_headers.empty();
    // The connection stays open only if the whole answer went out and keeping was allowed.
    if (SendReply(fd, reply, fault, epoch, keep) && keep) return true;
    shutdown(fd, SHUT_WR);
    close(fd);
    return false;
  }

  // Sends the answer; true when all of it went out. The caller closes the
  // connection unless it keeps it.
  bool SendReply(int fd, const Reply& reply, const Fault& fault, uint64_t epoch, bool keep) {
    // Padding adds blank bytes that the declared length counts. Example: a 1000-byte body from
    // byte 400 with no padding gives Content-Length 600 and Content-Range "bytes 400-999/1000".
    const int64_t pad = std::max<int64_t>(fault.pad_body_bytes, 0);
    const int64_t whole =
        reply.file_path.empty() ? static_cast<int64_t>(reply.body.size()) : reply.file_size;
    const int64_t body_size = whole - reply.from + pad;
    std::string head = StrFormat("HTTP/1.1 %d %s\r\nContent-Type: %s\r\n", reply.status,
                                 internal::ReasonPhrase(reply.status), reply.content_type.c_str());
    if (!reply.version.empty()) {
      head += "ETag: " + reply.version + "\r\n";
      head += reply.ranges_answered ? "Accept-Ranges: bytes\r\n" : "Accept-Ranges: none\r\n";
    }
    if (reply.status == 206) {
      head += StrFormat("Content-Range: bytes %lld-%lld/%lld\r\n", static_cast<long long>(reply.from),
                        static_cast<long long>(whole - 1), static_cast<long long>(whole));
    }
    head += fault.extra_headers;
    if (fault.declare_zero_length) {
      head += "Content-Length: 0\r\n";
    } else if (!fault.omit_content_length) {
      head += StrFormat("Content-Length: %lld\r\n", static_cast<long long>(body_size));
    }
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

    int64_t unused = 0;
    // The head is sent without the bandwidth cap, and its bytes are not counted in `sent`.
    bool ok = SendAll(fd, head.data(), head.size(), 0, Clock::now(), &unused);
    // Zero-length and cut faults lower the number of body bytes actually sent, whatever length the
    // head declared.
    int64_t limit = fault.declare_zero_length ? 0 : body_size;
    if (fault.cut_after_bytes >= 0) limit = std::min(limit, fault.cut_after_bytes);

    int64_t sent = 0;
    auto body_start = Clock::now();
    // Sends the next piece of the body, within the limit.
    auto send_piece = [&](const char* data, size_t size) {
      // Each piece is trimmed to what is left below `limit`. The lambda returns false once the
      // limit is reached or a send fails, and that stops the pieces after it.
      size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), limit - sent));
      if (ok && size > 0) ok = SendAll(fd, data, size, fault.bytes_per_second, body_start, &sent);
      return ok && sent < limit;
    };
    auto send_pad = [&] {
      // One buffer of blanks, at most kChunkBytes long, is reused for the whole padding; with no
      // padding the loop does not run.
      const std::string blanks(std::min<int64_t>(std::max<int64_t>(pad, 1), kChunkBytes), ' ');
      for (int64_t left = pad; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunkBytes));
        if (!send_piece(blanks.data(), n)) return false;
        left -= static_cast<int64_t>(n);
      }
      return true;
    };
    if (ok && limit > 0) {
      if (reply.file_path.empty()) {
        // Padding in an in-memory body goes just before the last "</files>", or at the end when
        // there is none.
        size_t insert_at = reply.body.rfind("</files>");
        if (insert_at == std::string::npos) insert_at = reply.body.size();
        const size_t from = static_cast<size_t>(reply.from);
        if (from > 0) {
          send_piece(reply.body.data() + from, reply.body.size() - from);
        } else if (send_piece(reply.body.data(), insert_at) && send_pad()) {
          send_piece(reply.body.data() + insert_at, reply.body.size() - insert_at);
        }
      } else {
        std::ifstream in(reply.file_path, std::ios::binary);
        if (reply.from > 0) in.seekg(reply.from);
        std::vector<char> chunk(kChunkBytes);
        bool more = true;
        while (more && in) {
          in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          size_t got = static_cast<size_t>(in.gcount());
          if (got == 0) break;
          more = send_piece(chunk.data(), got);
        }
        // Padding follows the file only if the limit was not already reached inside it.
        if (more) send_pad();
      }
    }
    // A stall that follows a cut holds the connection open after the partial body until stall_ms
    // passes, a fault changes, or the simulator stops.
    if (ok && fault.stall && fault.cut_after_bytes >= 0) {
      WaitMs(fault.stall_ms, [&] { return fault_epoch != epoch; });
    }
    // Sends that fell short of `limit` report failure, so the caller closes the connection.
    return ok && sent == limit;
  }

  // Every fault change passes through here with mu held; the new epoch ends any stall waiting on
  // the old one.
  void ChangeFaults() {  // mu held
    ++fault_epoch;
    cv.notify_all();
  }
};

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() { Stop(); }

// The listener is opened here, before the thread starts, so a bind error reaches the caller. With
// port 0, getsockname supplies the port that was actually chosen.
bool Simulator::Start(int port, std::string* error) {
  Impl& s = *impl_;
  if (s.running) {
    if (error) *error = "already running";
    return false;
  }
  int fd = Impl::OpenListener(port, error);
  if (fd < 0) return false;
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (error) *error = StrFormat("getsockname: %s", strerror(errno));
    close(fd);
    return false;
  }
  s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) {
    if (error) *error = StrFormat("eventfd: %s", strerror(errno));
    close(fd);
    return false;
  }
  s.port = ntohs(addr.sin_port);
  s.listen_fd = fd;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = false;
    // listener_open is true before the accept thread exists, matching the listener just opened.
    s.listener_open = true;
  }
  s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
  s.running = true;
  return true;
}

// `stopping` is set under mu and notified, so cv waiters see it. The eventfd write ends the accept
// thread's poll. The eventfd is closed only after the join, since that thread polls it.
void Simulator::Stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
  }
  s.Wake();
  s.accept_thread.join();
  close(s.wake_fd);
  s.wake_fd = -1;
  s.running = false;
}

int Simulator::port() const { return impl_->port.load(); }
std::string Simulator::host() const { return StrFormat("127.0.0.1:%d", port()); }
std::string Simulator::url() const { return StrFormat("http://127.0.0.1:%d/", port()); }

void Simulator::AddAccount(const std::string& serial, bool registered) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->accounts[serial].registered = registered;
}

bool Simulator::IsRegistered(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  return it != impl_->accounts.end() && it->second.registered;
}

std::string Simulator::RegisteredMachineId(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  return it == impl_->accounts.end() ? "" : it->second.machine_id;
}

int Simulator::AddDelivery(const std::string& serial, Delivery delivery) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Example: with next_id 1001, a delivery with id 0 gets 1001. A delivery given id 2000 moves
  // next_id to 2001.
  if (delivery.id == 0) delivery.id = impl_->next_id++;
  impl_->next_id = std::max(impl_->next_id, delivery.id + 1);
  int id = delivery.id;
  impl_->accounts[serial].deliveries.push_back(std::move(delivery));
  return id;
}

bool Simulator::LoadDeliveries(const std::string& serial, const std::string& dir,
                               const std::string& description, std::string* error) {
  std::vector<Delivery> loaded;
  std::string reason;
  // The directory is read without holding mu. Each delivery is then added under its own lock, so
  // deliveries loaded earlier stay if a later one cannot be read.
  if (!internal::DeliveriesFromDirectory(dir, description, impl_->Now(), &loaded, &reason)) {
    if (error) *error = reason;
    return false;
  }
  for (Delivery& d : loaded) AddDelivery(serial, std::move(d));
  return true;
}

std::vector<Delivery> Simulator::Deliveries(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  return it == impl_->accounts.end() ? std::vector<Delivery>{} : it->second.deliveries;
}

std::optional<int> Simulator::DeliveryStatus(const std::string& serial, int id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  if (it == impl_->accounts.end()) return std::nullopt;
  for (const Delivery& d : it->second.deliveries) {
    if (d.id == id) return d.status;
  }
  return std::nullopt;
}

void Simulator::SetDeliveryStatus(const std::string& serial, int id, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  if (it == impl_->accounts.end()) return;
  for (Delivery& d : it->second.deliveries) {
    if (d.id == id) d.status = status;
  }
}

void Simulator::RemoveDelivery(const std::string& serial, int id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  if (it == impl_->accounts.end()) return;
  auto& list = it->second.deliveries;
  list.erase(std::remove_if(list.begin(), list.end(), [id](const Delivery& d) { return d.id == id; }),
             list.end());
}

void Simulator::AddRevocation(const std::string& serial, Revocation revocation) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->accounts[serial].revocations.push_back(std::move(revocation));
}

void Simulator::ClearRevocations(const std::string& serial) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->accounts.find(serial);
  if (it != impl_->accounts.end()) it->second.revocations.clear();
}

void Simulator::SetNetwork(NetworkSettings settings) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->network = std::move(settings);
}

NetworkSettings Simulator::network() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->network;
}

void Simulator::SetFault(Endpoint endpoint, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[endpoint] = fault;
  impl_->ChangeFaults();
}

void Simulator::SetGlobalFault(Fault fault) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  // The new fault replaces the old one completely, including any count left on it.
  s.global_fault = fault;
  s.ChangeFaults();
  if (!s.running) return;
  // The accept thread opens or closes the listener; wait until it has, so
  // the caller's next connection sees the new state.
  lock.unlock();
  s.Wake();
  lock.lock();
  // The wait ends when the listener matches the new refusal, on stop, or after kListenerSwitchMs,
  // whichever comes first.
  s.cv.wait_for(lock, std::chrono::milliseconds(kListenerSwitchMs),
                [&] { return s.stopping.load() || s.listener_open == !fault.refuse; });
}

void Simulator::ClearFaults() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  bool was_refusing = s.GlobalRefuse();
  s.faults.clear();
  s.global_fault.reset();
  s.ChangeFaults();
  // Only a global refusal closed the listener, so only then is there a reopening to wait for.
  if (!s.running || !was_refusing) return;
  lock.unlock();
  s.Wake();
  lock.lock();
  s.cv.wait_for(lock, std::chrono::milliseconds(kListenerSwitchMs),
                [&] { return s.stopping.load() || s.listener_open; });
}

void Simulator::SetRanges(Ranges ranges) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->ranges = ranges;
}

void Simulator::SetKeepAlive(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keep_alive = keep;
}

void Simulator::SetRequestDelayMs(int64_t ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->request_delay_ms = ms;
}

void Simulator::SetCheckToken(bool check) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->check_token = check;
}

void Simulator::SetClock(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // An empty function restores the system clock.
  impl_->clock = now ? std::move(now) : SystemNow;
}

std::vector<LoggedRequest> Simulator::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

int Simulator::CountRequests(Endpoint endpoint) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                         [&](const LoggedRequest& r) { return r.endpoint == endpoint; }));
}

// Woken by each logged request, it counts the log entries for `endpoint`. It returns false if
// `count` is not reached within timeout_ms.
bool Simulator::WaitForRequests(Endpoint endpoint, int count, int timeout_ms) const {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::count_if(s.log.begin(), s.log.end(),
                         [&](const LoggedRequest& r) { return r.endpoint == endpoint; }) >= count;
  });
}

void Simulator::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

// The observer is called without mu held, from the connection thread, before the answer is sent.
// So it may call back into the simulator.
void Simulator::SetRequestObserver(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->observer = std::move(observer);
}

}  // namespace doz::sim
