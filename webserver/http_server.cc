// The connections of the web server (see http_server.h). Only the server
// thread touches an HttpServer; the published listening address and the
// peer address for tests are the exceptions, under their lock.
#include "webserver/http_server.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "webserver/dispatch.h"
#include "webserver/server_progress.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

constexpr size_t kRecvChunk = 1024;
constexpr size_t kDrainChunk = 8192;
constexpr size_t kFileChunk = 65536;
// Bytes one connection may send in one round before the others get theirs.
constexpr size_t kSendPerRound = 256 * 1024;
constexpr int kMaxAcceptsPerRound = 64;
constexpr char kTooMany[] = "Too many connections on server, closing connection\n\r";  // fixed text

Mutex g_address_mutex;
std::string g_listening_address GUARDED_BY(g_address_mutex);
std::optional<std::string> g_test_peer_address GUARDED_BY(g_address_mutex);

// accept() errors that concern one connection only (it was reset or its
// network went away before it was taken).
bool IsConnectionError(int err) {
  switch (err) {
    case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EINTR:
      return true;
    default:
      return false;
  }
}

const char* AcceptFailureText(int err) {
  switch (err) {
    case EMFILE: return "Too many open files";
    case ENFILE: return "Too many open files in the system";
    case ENOMEM: case ENOBUFS: return "Not enough memory";
    default: return "accept() failed";
  }
}

void PublishListeningAddress(const std::string& address) {
  MutexLock lock(g_address_mutex);
  g_listening_address = address;
}

std::string PeerAddressOf(std::string real) {
  MutexLock lock(g_address_mutex);
  return g_test_peer_address ? *g_test_peer_address : std::move(real);
}

}  // namespace

std::string ConsoleListeningAddress() {
  MutexLock lock(g_address_mutex);
  return g_listening_address;
}

ScopedPeerAddressForTesting::ScopedPeerAddressForTesting(std::string address) {
  MutexLock lock(g_address_mutex);
  g_test_peer_address = std::move(address);
}

ScopedPeerAddressForTesting::~ScopedPeerAddressForTesting() {
  MutexLock lock(g_address_mutex);
  g_test_peer_address.reset();
}

HttpServer::HttpServer(std::string document_root, const ServerTimings& timings)
    : document_root_(std::move(document_root)), timings_(timings), scratch_(kDrainChunk, '\0') {
  for (Slot& s : slots_) s.request.reserve(kMaxRequestBytes + 1);
}

HttpServer::~HttpServer() { CloseAllConnections(); }

int OpenListeningSocket(int port, const std::string& address, net::Socket* out,
                        ListenerFailure* failure) {
  ListenerFailure f;
  f.port = port;
  f.address = address;
  net::Socket s = net::kNoSocket;
  if (port < 1 || port > 65535) {
    f.step = "bind";
    f.error = EINVAL;
  } else if ((f.error = net::OpenTcpSocketFor(f.address, &s)) != 0) {
    // An address that is no IP address is refused before a socket exists;
    // it is the bind that cannot be done.
    f.step = f.error == EINVAL ? "bind" : "socket";
  } else if ((f.error = net::BindAddress(s, f.address, port)) != 0) {
    f.step = "bind";
    (void)net::Close(s);  // the descriptor is freed either way
  } else if ((f.error = net::Listen(s, HttpServer::kListenBacklog)) != 0 ||
             (f.error = net::SetNonBlocking(s)) != 0) {
    f.step = "listen";
    (void)net::Close(s);  // the descriptor is freed either way
  } else {
    *out = s;
    return 0;
  }
  if (failure != nullptr) *failure = std::move(f);
  return -1;
}

int HttpServer::OpenListener(int port, ListenerFailure* failure) {
  owner_.AssertOnOwnerThread();
  net::Socket s = net::kNoSocket;
  const int rc = OpenListeningSocket(
      port, Settings().ReadText("console_address", kMaxConsoleSettingChars), &s, failure);
  if (rc == 0) AdoptListener(s);
  return rc;
}

void HttpServer::AdoptListener(net::Socket s) {
  owner_.AssertOnOwnerThread();
  listener_ = s;
  if (net::LocalAddress(s, &bound_address_) != 0) {
    bound_address_ = Settings().ReadText("console_address", kMaxConsoleSettingChars);
  }
  PublishListeningAddress(bound_address_);
}

int HttpServer::ActiveConnections() const {
  owner_.AssertOnOwnerThread();
  int n = 0;
  for (int i = 1; i < kSlots; ++i) n += slots_[i].state != State::kEmpty;
  return n;
}

void HttpServer::Poll(int64_t max_wait_ms) {
  owner_.AssertOnOwnerThread();
  int64_t now = env().MonotonicMs();
  ExpireDeadlines(now);
  std::vector<net::PollItem> items;
  std::vector<Watched> watched;
  const int64_t wait_ms = std::max<int64_t>(Watch(now, max_wait_ms, &items, &watched), 0);
  if (items.empty()) {
    env().SleepMs(wait_ms);
    return;
  }
  int ready = 0;
  int err = net::PollReadable(&items, static_cast<int>(wait_ms), &ready);
  if (err != 0) {
    ServerProgress(StrFormat("HTTP select returned %d\n", err));  // fixed text
    return;
  }
  if (ready == 0) return;
  Serve(items, watched, env().MonotonicMs());
}

int64_t HttpServer::Watch(int64_t now, int64_t max_wait_ms, std::vector<net::PollItem>* items,
                          std::vector<Watched>* watched) const {
  int64_t wait_ms = std::min<int64_t>(timings_.poll_timeout_ms, max_wait_ms);
  if (listener_ != net::kNoSocket) {
    if (now >= accept_paused_until_ms_) {
      items->push_back({listener_});
      watched->push_back({Kind::kListener, 0, listener_});
    } else {
      // Out of descriptors or memory a moment ago: the listener rests, the
      // connections already open are served.
      wait_ms = std::min(wait_ms, accept_paused_until_ms_ - now);
    }
  }
  for (int i = 1; i < kSlots; ++i) {
    const Slot& s = slots_[i];
    if (s.state == State::kEmpty) continue;
    net::PollItem item{s.socket};
    item.want_write = s.state == State::kWriting;
    item.want_read = s.state == State::kReading;
    items->push_back(item);
    watched->push_back({Kind::kSlot, static_cast<size_t>(i), s.socket});
    wait_ms = std::min(wait_ms, s.deadline_ms - now);
  }
  for (size_t k = 0; k < closing_.size(); ++k) {
    items->push_back({closing_[k].socket});
    watched->push_back({Kind::kClosing, k, closing_[k].socket});
    wait_ms = std::min(wait_ms, closing_[k].deadline_ms - now);
  }
  return wait_ms;
}

void HttpServer::Serve(const std::vector<net::PollItem>& items,
                       const std::vector<Watched>& watched, int64_t now) {
  // Closing connections first (by index, from the back, so removals keep
  // the earlier indexes valid); then the slots in ascending order, so two
  // requests completed in one round are answered lowest slot first; then
  // new connections, which wait for the next round.
  for (size_t k = items.size(); k-- > 0;) {
    if (watched[k].kind != Kind::kClosing || !items[k].readable) continue;
    if (watched[k].index < closing_.size() &&
        closing_[watched[k].index].socket == watched[k].socket) {
      DrainClosing(watched[k].index);
    }
  }
  bool listener_ready = false;
  for (size_t k = 0; k < items.size(); ++k) {
    const Watched& w = watched[k];
    if (w.kind == Kind::kListener) {
      listener_ready = items[k].readable;
      continue;
    }
    if (w.kind != Kind::kSlot) continue;
    int i = static_cast<int>(w.index);
    if (slots_[i].socket != w.socket) continue;
    if (slots_[i].state == State::kReading && items[k].readable) {
      Read(i, now);
    } else if (slots_[i].state == State::kWriting && (items[k].writable || items[k].readable)) {
      // Writable, or hung up or failed (seen as readable): the send tells.
      Write(i, now);
    }
  }
  if (listener_ready) AcceptPending();
}

void HttpServer::ExpireDeadlines(int64_t now) {
  for (int i = 1; i < kSlots; ++i) {
    Slot& s = slots_[i];
    if (s.state == State::kEmpty || now < s.deadline_ms) continue;
    if (s.state == State::kReading) {
      ServerTrace(StrFormat("httpserver: connection #%d timed out\n", i));
      StartClosing(i, now);
    } else {
      ServerTrace(StrFormat("httpserver: connection #%d took nothing for %lld s, dropped\n", i,
                           static_cast<long long>(timings_.send_stall_ms / 1000)));
      Drop(i, true);
    }
  }
  std::erase_if(closing_, [now](const Closing& c) {
    if (now < c.deadline_ms) return false;
    (void)net::Close(c.socket);  // the descriptor is freed either way
    return true;
  });
}

void HttpServer::AcceptPending() {
  for (int n = 0; n < kMaxAcceptsPerRound && listener_ != net::kNoSocket; ++n) {
    net::Socket s = net::kNoSocket;
    std::string peer;
    int err = net::Accept(listener_, &s, &peer, /*non_blocking=*/true);
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (IsConnectionError(err)) {
      // That connection failed before it was taken: the next may be fine.
      ServerProgress(StrFormat("httpserver: accept() failed (error %d)\n", err));
      continue;
    }
    if (err != 0) {
      // Out of descriptors or memory (or worse): the pending connection
      // stays queued, so the listener stays readable and polling it again at
      // once would spin. It rests a moment instead, and the failure is told
      // once until a connection is accepted again.
      accept_paused_until_ms_ = env().MonotonicMs() + kAcceptPauseMs;
      if (!accept_failing_) {
        accept_failing_ = true;
        ServerProgress(StrFormat("httpserver: accept() failed (error %d), pausing\n", err));
        AppendToLogFormatted(kLogError,
                             "The console cannot take new connections: %s (error %d). It tries "
                             "again every %lld ms.",
                             AcceptFailureText(err), err, static_cast<long long>(kAcceptPauseMs));
      }
      return;
    }
    if (accept_failing_) {
      accept_failing_ = false;
      AppendToLogFormatted(kLogInfo, "The console takes new connections again.");
    }
    // The clock read after the accept: a connection that arrived after the
    // round's reading would otherwise be older than the slots it competes
    // with.
    Accept(s, PeerAddressOf(std::move(peer)), env().MonotonicMs());
  }
}

int HttpServer::TakeoverVictim(int64_t now) const {
  int victim = 0;
  for (int i = 1; i < kSlots; ++i) {
    const Slot& s = slots_[i];
    if (s.state != State::kReading || now - s.accepted_ms < timings_.takeover_ms) continue;
    if (victim == 0 || s.accepted_ms < slots_[victim].accepted_ms) victim = i;
  }
  return victim;
}

void HttpServer::Accept(net::Socket s, std::string peer, int64_t now) {
  int free_slot = 0;
  for (int i = 1; i < kSlots && free_slot == 0; ++i) {
    if (slots_[i].state == State::kEmpty) free_slot = i;
  }
  if (free_slot == 0) {
    int victim = TakeoverVictim(now);
    if (victim == 0) {
      ServerProgress("httpserver: connection limit reached on server\n");  // fixed text
      size_t sent = 0;
      (void)net::SendSome(s, kTooMany, &sent);  // the connection closes whatever went out
      StartClosingSocket(s, now);
      return;
    }
    ServerTrace(StrFormat(
        "httpserver: connection #%d gave its slot to a new connection (request incomplete "
        "after %lld s)\n",
        victim, static_cast<long long>((now - slots_[victim].accepted_ms) / 1000)));
    StartClosing(victim, now);
    free_slot = victim;
  }
  Slot& slot = slots_[free_slot];
  slot.state = State::kReading;
  slot.socket = s;
  slot.peer = std::move(peer);
  slot.request.clear();
  slot.accepted_ms = now;
  slot.deadline_ms = now + timings_.request_timeout_ms;
  ServerTrace(StrFormat("httpserver: new connection #%d from %s\n",  // fixed text
                        free_slot, slot.peer.c_str()));
}

HttpServer::Collect HttpServer::CollectRequestBytes(std::string* buffer,
                                                    std::string_view bytes) {
  std::string& buf = *buffer;
  for (char c : bytes) {
    if (c == '\n' && buf.size() >= 3 && buf.compare(buf.size() - 3, 3, "\r\n\r") == 0) {
      return Collect::kComplete;
    }
    if (c == '\b') {
      if (!buf.empty()) buf.pop_back();
      continue;
    }
    if (buf.size() >= kMaxRequestBytes) return Collect::kTooLong;
    buf.push_back(c);
  }
  return Collect::kIncomplete;
}

void HttpServer::Read(int i, int64_t now) {
  Slot& slot = slots_[i];
  size_t got = 0;
  int rc = net::Recv(slot.socket, scratch_.data(), kRecvChunk, &got);
  if (rc == EAGAIN || rc == EWOULDBLOCK) return;
  if (rc != 0 || got == 0) {
    if (rc == 0) ServerTrace(StrFormat("httpserver: connection #%d hung up\n", i));  // fixed text
    (void)net::Close(slot.socket);  // the descriptor is freed either way
    ResetSlot(i);
    return;
  }
  switch (CollectRequestBytes(&slot.request, std::string_view(scratch_.data(), got))) {
    case Collect::kIncomplete:
      return;
    case Collect::kComplete:
      Respond(i, now);
      return;
    case Collect::kTooLong:
      ServerProgress(StrFormat("httpserver: connection #%d request too long, closing\n", i));
      StartClosing(i, now);
      return;
  }
}

void HttpServer::Respond(int i, int64_t now) {
  Slot& slot = slots_[i];
  std::string request = std::move(slot.request);
  slot.request.clear();
  Answer answer = AnswerRequest(request, document_root_,
                                RequestPeer{slot.peer, &gate_, now, slot.socket});
  slot.state = State::kWriting;
  slot.out = std::move(answer.bytes);
  slot.out_pos = 0;
  slot.stream_sent = 0;
  slot.head_size = answer.head_size;
  slot.file.reset();
  if (answer.file) {
    const int64_t size = answer.file->size;
    slot.file = std::make_unique<StreamedFile>(
        StreamedFile{std::move(*answer.file), static_cast<int64_t>(slot.out.size()), size});
  }
  slot.deadline_ms = env().MonotonicMs() + timings_.send_stall_ms;
  Write(i, env().MonotonicMs());
}

void HttpServer::Write(int i, int64_t now) {
  Slot& slot = slots_[i];
  size_t this_round = 0;
  while (this_round < kSendPerRound) {
    if (slot.out_pos == slot.out.size()) {
      slot.out.clear();
      slot.out_pos = 0;
      if (slot.file) ReadFileChunk(slot);
      if (slot.out.empty()) {
        StartClosing(i, now);
        return;
      }
    }
    size_t sent = 0;
    int rc = net::SendSome(slot.socket, std::string_view(slot.out).substr(slot.out_pos), &sent);
    if (rc != 0) {
      if (slot.stream_sent < static_cast<int64_t>(slot.head_size)) {
        ServerProgress("Headers send failed.");  // fixed text
      }
      Drop(i, true);
      return;
    }
    if (sent == 0) return;  // the socket is full: wait until it can take more
    slot.out_pos += sent;
    slot.stream_sent += static_cast<int64_t>(sent);
    slot.deadline_ms = now + timings_.send_stall_ms;
    this_round += sent;
  }
}

void HttpServer::ReadFileChunk(Slot& slot) {
  StreamedFile& f = *slot.file;
  const size_t want = static_cast<size_t>(std::min<int64_t>(f.left, kFileChunk));
  slot.out.resize(want);
  size_t got = 0;
  if (want > 0 && f.body.file->Read(slot.out.data(), want, &got) != 0) got = 0;
  slot.out.resize(got);
  f.left -= static_cast<int64_t>(got);
  if (got > 0) return;
  // The whole declared length is out, or the file ended (or failed) early:
  // the connection closes, and the peer sees the body fall short.
  (void)f.body.file->Close();  // read only: nothing to lose
  ReportFileSent(f.body.shown, slot.stream_sent - f.start, f.body.size, false);
  slot.file.reset();
}

void HttpServer::StartClosing(int i, int64_t now) {
  net::Socket s = slots_[i].socket;
  ResetSlot(i);
  StartClosingSocket(s, now);
}

void HttpServer::StartClosingSocket(net::Socket s, int64_t now) {
  (void)net::ShutdownSend(s);  // a peer gone already needs no end
  if (closing_.size() >= kMaxClosing) {
    (void)net::Close(closing_.front().socket);  // the descriptor is freed either way
    closing_.erase(closing_.begin());
  }
  closing_.push_back({s, now + timings_.drain_ms});
}


void HttpServer::Drop(int i, bool send_failed) {
  Slot& slot = slots_[i];
  if (slot.file) {
    StreamedFile& f = *slot.file;
    (void)f.body.file->Close();  // read only: nothing to lose
    ReportFileSent(f.body.shown, std::max<int64_t>(0, slot.stream_sent - f.start), f.body.size,
                   send_failed);
  }
  (void)net::Abort(slot.socket);  // the descriptor is freed either way
  ResetSlot(i);
}

void HttpServer::ResetSlot(int i) {
  Slot& slot = slots_[i];
  slot.state = State::kEmpty;
  slot.socket = net::kNoSocket;
  slot.peer.clear();
  slot.request.clear();
  slot.out.clear();
  slot.out.shrink_to_fit();
  slot.out_pos = 0;
  slot.stream_sent = 0;
  slot.head_size = 0;
  slot.file.reset();
  slot.accepted_ms = 0;
  slot.deadline_ms = 0;
}

void HttpServer::DrainClosing(size_t k) {
  size_t got = 0;
  int rc = net::Recv(closing_[k].socket, scratch_.data(), scratch_.size(), &got);
  if (rc == EAGAIN || rc == EWOULDBLOCK) return;
  if (rc != 0 || got == 0) {
    (void)net::Close(closing_[k].socket);  // the descriptor is freed either way
    closing_.erase(closing_.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

void HttpServer::CloseAllConnections() {
  owner_.AssertOnOwnerThread();
  if (listener_ != net::kNoSocket) {
    (void)net::Close(listener_);  // the descriptor is freed either way
    listener_ = net::kNoSocket;
    bound_address_.clear();
    PublishListeningAddress("");
  }
  for (int i = 1; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    if (slot.state == State::kEmpty) continue;
    if (slot.file) (void)slot.file->body.file->Close();  // read only: nothing to lose
    (void)net::Close(slot.socket);  // the descriptor is freed either way
    ResetSlot(i);
  }
  // The descriptors are freed either way.
  for (const Closing& c : closing_) (void)net::Close(c.socket);
  closing_.clear();
}

}  // namespace doz
