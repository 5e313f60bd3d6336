#include "webserver/dispatch.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "base/format.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

Answer Only(const Reply& reply) {
  Answer answer;
  answer.Add(reply);
  return answer;
}

// The access rules as they apply to one request: for another machine the
// password; for a change, the cross-site rule and, from this machine, the
// owner of the peer's socket or the password. Each refusal is the reply to
// send, with its line on the console.
class RequestAccess {
 public:
  RequestAccess(const ConsoleRequest& req, const RequestPeer& peer, ConsoleGate& gate)
      : req_(req), peer_(peer), gate_(gate), remote_(!net::IsLoopbackAddress(peer.address)) {}

  bool remote() const { return remote_; }

  // A request from another machine: the password.
  std::optional<Reply> RemoteRefusal() {
    const char* address = peer_.address.c_str();
    switch (gate_.Check(peer_.address, req_.authorization, peer_.now_ms)) {
      case ConsoleGate::Verdict::kAllowed:
        return std::nullopt;
      case ConsoleGate::Verdict::kNoPassword:
        ServerProgress(StrFormat("Refused %s: no console password is set\r\n", address));
        return NoPasswordReply();
      case ConsoleGate::Verdict::kAskPassword:
        ServerTrace(StrFormat("Asked %s for the console password\r\n", address));
        return AskPasswordReply();
      case ConsoleGate::Verdict::kWaitPlease:
        ServerProgress(StrFormat("Refused %s: too many wrong passwords\r\n", address));
        return WaitReply(gate_.WaitSeconds(peer_.address, peer_.now_ms));
    }
    return AskPasswordReply();
  }

  // A request that changes something (`kind` names its routes in the
  // console line): refused when it may come from another site; from this
  // machine, only for root, console_group or the password (other machines
  // have given the password before).
  std::optional<Reply> ChangeRefusal(bool changes, const char* kind) {
    if (!changes) return std::nullopt;
    if (IsCrossSiteRequest(req_)) {
      ServerProgress(StrFormat("Refused cross-site %s <%s> w/params <%s>\r\n", kind,
                               req_.path.c_str(), req_.query.c_str()));
      return InvalidRequestReply(req_.path, EACCES);
    }
    return remote_ ? std::nullopt : LocalRefusal();
  }

  // A request of this machine that changes something or names a store
  // file: the owner of the peer's socket, or the password.
  std::optional<Reply> LocalRefusal() {
    std::optional<uint32_t> uid;
    if (LocalPeerTrusted(peer_.socket, req_.user_agent, &uid)) return std::nullopt;
    const std::string who = uid ? StrFormat("%s (user %u)", peer_.address.c_str(), *uid)
                                : peer_.address + " (user unknown)";
    switch (gate_.CheckLocal(peer_.address, uid, req_.authorization, peer_.now_ms)) {
      case ConsoleGate::Verdict::kAllowed:
        return std::nullopt;
      case ConsoleGate::Verdict::kNoPassword:
        ServerProgress(StrFormat("Refused %s <%s>: no console password is set\r\n", who.c_str(),
                                 req_.path.c_str()));
        return LocalNoPasswordReply();
      case ConsoleGate::Verdict::kAskPassword:
        ServerTrace(StrFormat("Asked %s for the console password for <%s>\r\n", who.c_str(),
                              req_.path.c_str()));
        return AskPasswordReply();
      case ConsoleGate::Verdict::kWaitPlease:
        ServerProgress(StrFormat("Refused %s: too many wrong passwords\r\n", who.c_str()));
        return WaitReply(gate_.LocalWaitSeconds(uid, peer_.now_ms));
    }
    return AskPasswordReply();
  }

 private:
  const ConsoleRequest& req_;
  const RequestPeer& peer_;
  ConsoleGate& gate_;
  const bool remote_;
};

// Each route's reply, in table order.
Answer RunRoutes(const RouteTable::Found& found, const ConsoleRequest& req, const Query& query) {
  Answer answer;
  for (const Route* r : found.routes) {
    if (found.kind == RouteTable::Kind::kExact) {
      ServerTrace(StrFormat("Requested <%s>\r\n", req.path.c_str()));
    } else {
      ServerTrace(StrFormat("Requested %s <%s> w/params <%s>\r\n",  // fixed text
                            found.kind == RouteTable::Kind::kPage ? "CGI" : "SVC",
                            req.path.c_str(), req.query.c_str()));
    }
    answer.Add(r->handler(query));
  }
  return answer;
}

const char* KindName(RouteTable::Kind kind) {
  switch (kind) {
    case RouteTable::Kind::kExact: return "route";
    case RouteTable::Kind::kPage: return "CGI";
    case RouteTable::Kind::kService: return "SVC";
    case RouteTable::Kind::kNone: break;
  }
  return "file";
}

}  // namespace

Answer AnswerRequest(std::string_view request_text, const std::string& document_root,
                     const RequestPeer& peer) {
  ConsoleRequest req;
  if (!ParseRequest(request_text, &req)) return {};
  const std::shared_ptr<const RouteTable> table = CurrentRoutes();
  const RouteTable::Found found = table->Find(req.path);
  if (req.host_headers > 1 || !HostAllowed(req.host_header)) {
    ServerProgress(StrFormat("Refused request for host <%s> (%d Host headers) path <%s>\r\n",
                             req.host_header->c_str(), req.host_headers, req.path.c_str()));
    Reply refused = InvalidRequestReply(req.path, EACCES);
    // The routes monitoring reads (/metrics, the probes) say so in their
    // status, so a check that trusts the status never takes the refusal
    // for an answer.
    if (found.kind == RouteTable::Kind::kExact) refused.status = HttpStatus::kMisdirected;
    return Only(refused);
  }
  ConsoleGate own_gate;
  RequestAccess rules(req, peer, peer.gate != nullptr ? *peer.gate : own_gate);
  // The probes answer every machine without a password; they are routes,
  // never files. Another machine without the password learns states and
  // reasons from a fixed list only (Query::peer_reads_console); one that
  // sends credentials has them checked as anywhere else.
  const bool open_probe = found.kind == RouteTable::Kind::kExact && IsOpenProbePath(req.path);
  bool reads_console = true;
  if (rules.remote() && open_probe && !req.authorization) {
    reads_console = false;
  } else if (rules.remote()) {
    if (std::optional<Reply> refused = rules.RemoteRefusal()) return Only(*refused);
  }
  if (!req.has_target) return Only(InvalidRequestReply("", ENOENT));
  if (found.kind == RouteTable::Kind::kNone) {
    const FileRequest file = ResolveFile(req.path, document_root);
    // The store files hold every account's activation code.
    if (file.names_store_file() && !rules.remote()) {
      if (std::optional<Reply> refused = rules.LocalRefusal()) return Only(*refused);
    }
    return FileAnswer(file, rules.remote());
  }
  Query query(req.query);
  query.set_peer_reads_console(reads_console);
  if (std::optional<Reply> refused =
          rules.ChangeRefusal(AnyChangesState(found.routes, query), KindName(found.kind))) {
    return Only(*refused);
  }
  return RunRoutes(found, req, query);
}

}  // namespace doz
