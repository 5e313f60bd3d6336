// DESIGN: one thread owns the listener, every client connection and the
// HttpServer object; it waits, accepts, reads, parses, runs the console
// handlers and sends files, one request at a time. Other threads touch only
// the handshake (stop flag, started/stopped events) and the restart event,
// which are synchronised by themselves. A client whose header is not
// complete within the request time-out is closed, and the wait for a peer
// to close after its answer is bounded, so no client can hold the thread or
// all the slots.
#include <algorithm>
#include <vector>

#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "platform/format.h"
#include "service/version.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"
#include "webserver/dispatch.h"
#include "webserver/http_server.h"
#include "webserver/server_console.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

constexpr int kListenBacklog = 16;
constexpr size_t kRecvChunk = 1024;
constexpr size_t kDrainChunk = 8192;
constexpr int kMaxDrainRounds = 4096;

// The reply body goes straight to the connection; after one failed send
// the rest is skipped.
class SocketReplyWriter : public ReplyWriter {
 public:
  explicit SocketReplyWriter(net::Socket socket) : socket_(socket) {}
  bool Send(std::string_view bytes) override {
    if (failed_) return false;
    size_t sent = 0;
    if (net::Send(socket_, bytes, &sent) != 0 || sent != bytes.size()) failed_ = true;
    return !failed_;
  }

 private:
  net::Socket socket_;
  bool failed_ = false;
};

}  // namespace

WorkerHandshake& ServerHandshake() {
  static WorkerHandshake handshake;
  return handshake;
}

ManualResetEvent& ServerRestartEvent() {
  static ManualResetEvent restart;
  return restart;
}

HttpServer::HttpServer(std::string document_root, const ServerTimings& timings)
    : document_root_(std::move(document_root)), timings_(timings), scratch_(kDrainChunk, '\0') {
  for (Slot& s : slots_) s.request.reserve(kMaxRequestBytes + 1);
}

HttpServer::~HttpServer() { CloseAllConnections(); }

int HttpServer::OpenListener(int port) {
  net::Socket s = net::kNoSocket;
  int err = net::OpenTcpSocket(&s);
  if (err != 0) {
    ServerConsole(StrFormat("HTTP socket() error #%d\n", err));
  } else if ((err = net::BindAnyInterface(s, port)) != 0) {
    ServerConsole(StrFormat("HTTP bind() error #%d\n", err));
    net::Close(s);
  } else if ((err = net::Listen(s, kListenBacklog)) != 0) {
    ServerConsole(StrFormat("HTTP listen() error #%d\n", err));
    net::Close(s);
  } else {
    slots_[0].socket = s;
    return 0;
  }
  AppendToLogFormatted(kLogError, "Error opening %s connection: %d", kServiceName, err);
  return -1;
}

bool HttpServer::PollConnections(net::Socket* socket, std::string* request) {
  int64_t now = net::MonotonicMs();
  int64_t wait_ms = timings_.poll_timeout_ms;
  for (int i = 1; i < kSlots; ++i) {
    if (slots_[i].socket == net::kNoSocket) continue;
    if (now >= slots_[i].deadline_ms) {
      ServerConsole(StrFormat("httpserver: connection #%d timed out\n", i));
      FreeSlot(i, now);
    } else {
      wait_ms = std::min(wait_ms, slots_[i].deadline_ms - now);
    }
  }

  std::vector<net::PollItem> items;
  std::vector<int> slot_of;
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].socket == net::kNoSocket) continue;
    items.push_back({slots_[i].socket, false});
    slot_of.push_back(i);
  }
  if (items.empty()) return false;
  int ready = 0;
  int err = net::PollReadable(&items, static_cast<int>(std::max<int64_t>(wait_ms, 0)), &ready);
  if (err != 0) {
    ServerConsole(StrFormat("HTTP select returned %d\n", err));
    return false;
  }
  if (ready == 0) return false;

  for (size_t k = 0; k < items.size(); ++k) {
    if (!items[k].readable) continue;
    int i = slot_of[k];
    if (i == 0) {
      AcceptConnection();
      continue;
    }
    if (slots_[i].socket != items[k].socket) continue;
    size_t got = 0;
    int rc = net::Recv(slots_[i].socket, scratch_.data(), kRecvChunk, &got);
    if (rc != 0 || got == 0) {
      if (rc == 0) ServerConsole(StrFormat("httpserver: connection #%d hung up\n", i));
      FreeSlot(i, net::MonotonicMs());
      continue;
    }
    if (TakeBytes(i, std::string_view(scratch_.data(), got), socket, request)) return true;
  }
  return false;
}

void HttpServer::AcceptConnection() {
  int free_slot = 0;
  for (int i = 1; i < kSlots && free_slot == 0; ++i) {
    if (slots_[i].socket == net::kNoSocket) free_slot = i;
  }
  net::Socket s = net::kNoSocket;
  std::string peer;
  if (net::Accept(slots_[0].socket, &s, &peer) != 0) {
    ServerConsole("httpserver: accept() failed\n");
    return;
  }
  if (free_slot == 0) {
    ServerConsole("httpserver: connection limit reached on server\n");
    SendText(s, "Too many connections on server, closing connection\n");
    DrainAndClose(s, net::MonotonicMs());
    return;
  }
  Slot& slot = slots_[free_slot];
  slot.socket = s;
  slot.request.clear();
  slot.deadline_ms = net::MonotonicMs() + timings_.request_timeout_ms;
  if (net::SetLinger(s, true, 1) != 0) ServerConsole("Could not set socket to SO_LINGER mode.");
  ServerConsole(StrFormat("httpserver: new connection #%d from %s\n", free_slot, peer.c_str()));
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

bool HttpServer::TakeBytes(int i, std::string_view bytes, net::Socket* socket,
                           std::string* request) {
  std::string& buf = slots_[i].request;
  switch (CollectRequestBytes(&buf, bytes)) {
    case Collect::kIncomplete:
      return false;
    case Collect::kComplete:
      *socket = slots_[i].socket;
      *request = buf;
      buf.clear();
      return true;
    case Collect::kTooLong:
      ServerConsole(StrFormat("httpserver: connection #%d request too long, closing\n", i));
      FreeSlot(i, net::MonotonicMs());
      return false;
  }
  return false;
}

void HttpServer::FreeSlot(int i, int64_t drain_until_ms) {
  Slot& slot = slots_[i];
  if (slot.socket == net::kNoSocket) return;
  if (i == 0) {
    net::Close(slot.socket);
  } else {
    DrainAndClose(slot.socket, drain_until_ms);
  }
  slot.socket = net::kNoSocket;
  slot.request.clear();
  slot.deadline_ms = 0;
}

void HttpServer::DrainAndClose(net::Socket s, int64_t drain_until_ms) {
  net::ShutdownSend(s);
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    int64_t left = drain_until_ms - net::MonotonicMs();
    if (left < 0) {
      if (round > 0) break;
      left = 0;
    }
    std::vector<net::PollItem> item{{s, false}};
    int ready = 0;
    if (net::PollReadable(&item, static_cast<int>(left), &ready) != 0 || ready == 0) break;
    size_t got = 0;
    if (net::Recv(s, scratch_.data(), scratch_.size(), &got) != 0 || got == 0) break;
  }
  net::Close(s);
}

int HttpServer::CloseConnection(net::Socket socket) {
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].socket == socket) {
      FreeSlot(i, net::MonotonicMs() + timings_.drain_ms);
      return 0;
    }
  }
  return 1;
}

void HttpServer::CloseAllConnections() {
  int64_t drain_until = net::MonotonicMs() + timings_.drain_ms;
  for (int i = 0; i < kSlots; ++i) FreeSlot(i, drain_until);
}

void HttpServer::SendText(net::Socket socket, std::string_view text) {
  size_t sent = 0;
  net::Send(socket, text, &sent);
  if (!text.empty() && text.back() == '\n') net::Send(socket, "\r", &sent);
}

int DispatchRequest(HttpServer& server, net::Socket socket, std::string_view request) {
  SocketReplyWriter out(socket);
  AnswerRequest(out, request, server.document_root());
  server.CloseConnection(socket);
  return 1;
}

int RunWebServer(WorkerHandshake& handshake, ManualResetEvent& restart,
                 const std::string& document_root, const ServerTimings& timings) {
  Settings settings;
  HttpServer server(document_root, timings);
  handshake.started.Set();
  restart.Reset();
  bool listening = false;
  while (!handshake.stop.load()) {
    if (!listening) {
      ServerConsole("WinSock 2.0 Initialized\n");
      int port = settings.ReadInt("baseport", SettingDefaultInt("baseport"));
      if (server.OpenListener(port) != 0) {
        ServerConsole("HTTP Socket Error\n");
        env().SleepMs(timings.retry_ms);
        continue;
      }
      listening = true;
      ServerConsole(StrFormat("HTTP Server open on port %d @ %s\n", port, document_root.c_str()));
    }
    // The restart event is only ever set by a handler on this thread, so it
    // is checked, not waited for: the poll below is the loop's only wait, and
    // a burst of requests is served without a pause between them.
    if (!restart.IsSet()) {
      net::Socket socket = net::kNoSocket;
      std::string request;
      if (server.PollConnections(&socket, &request)) DispatchRequest(server, socket, request);
      continue;
    }
    // The port has changed: the reply that changed it has gone out; close
    // everything and listen again on the port the settings now hold.
    env().SleepMs(timings.restart_delay_ms);
    listening = false;
    server.CloseAllConnections();
    restart.Reset();
  }
  server.CloseAllConnections();
  handshake.stopped.Set();
  return 0;
}

void WebServerThread() {
  RunWebServer(ServerHandshake(), ServerRestartEvent(), WwwDir(), ServerTimings{});
}

}  // namespace doz
