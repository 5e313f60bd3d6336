#include "webserver/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <memory>

#include "base/escape.h"
#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "platform/net.h"
#include "webserver/content_lookup.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

constexpr std::string_view kContentPrefix = "/content/";
constexpr size_t kFileChunk = 8192;

// The header forms recognised byte for byte, and where each value goes.
struct HeaderForm {
  std::string_view start;
  std::optional<std::string> ConsoleRequest::*field;
};
constexpr HeaderForm kHeaderForms[] = {
    {"Connection: ", &ConsoleRequest::connection},
    {"connection: ", &ConsoleRequest::connection},
    {"Host: ", &ConsoleRequest::host},
    {"User-Agent: ", &ConsoleRequest::user_agent},
    {"user-agent: ", &ConsoleRequest::user_agent},
    {"Accept: ", &ConsoleRequest::accept},
    {"accept: ", &ConsoleRequest::accept},
    {"Accept-Language: ", &ConsoleRequest::accept_language},
    {"accept-language: ", &ConsoleRequest::accept_language},
};

void ParseRequestLine(std::string_view line, ConsoleRequest* req) {
  if (line.starts_with("GET ")) {
    req->method = kMethodGet;
  } else if (line.starts_with("POST ")) {
    req->method = kMethodPost;
  } else if (line.starts_with("HEAD ")) {
    req->method = kMethodHead;
  } else {
    req->method = kMethodOther;
  }
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  req->has_target = true;
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (target.size() > kMaxTarget) target = target.substr(0, kMaxTarget);
  size_t question = target.find('?');
  if (question == std::string_view::npos) {
    req->path = std::string(target);
    req->query.clear();
  } else {
    req->path = std::string(target.substr(0, question));
    req->query = std::string(target.substr(question + 1));
  }
  if (req->path.size() < 2) req->path = "/index.html";
}

void ParseHeaderLine(std::string_view line, ConsoleRequest* req) {
  if (line.starts_with("Content-Length: ") || line.starts_with("content-length: ")) {
    req->content_length = LeadingInt64(line.substr(16));
  }
  for (const HeaderForm& form : kHeaderForms) {
    if (line.starts_with(form.start)) req->*form.field = std::string(line.substr(form.start.size()));
  }
  // The headers of the cross-site check and the access rules are read in
  // any case and spacing, so the checks cannot be stepped around by
  // spelling.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsNoCase(name, "Origin")) req->origin = std::string(value);
  if (EqualsNoCase(name, "Sec-Fetch-Site")) req->sec_fetch_site = std::string(value);
  if (EqualsNoCase(name, "Host")) {
    req->host_header = std::string(value);
    ++req->host_headers;
  }
  if (EqualsNoCase(name, "Authorization")) req->authorization = std::string(value);
}

// Host and port of "host", "host:port" or "[v6]:port"; -1 when the port is
// not a number.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view text, int default_port) {
  HostPort hp;
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  hp.host = AsciiLower(host);
  if (port.empty()) {
    hp.port = default_port;
  } else {
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      hp.port = hp.port * 10 + (c - '0');
    }
  }
  return hp;
}

bool OriginMatchesHost(std::string_view origin, const std::optional<std::string>& host) {
  if (!host) return false;
  int default_port;
  if (StartsWithNoCase(origin, "http://")) {
    origin.remove_prefix(7);
    default_port = 80;
  } else if (StartsWithNoCase(origin, "https://")) {
    origin.remove_prefix(8);
    default_port = 443;
  } else {
    return false;  // "null" and anything else that names no web origin
  }
  origin = origin.substr(0, origin.find('/'));
  auto from_origin = SplitHostPort(origin, default_port);
  auto from_host = SplitHostPort(Trim(*host), 80);
  return from_origin && from_host && from_origin->host == from_host->host &&
         from_origin->port == from_host->port;
}

// The query is parsed once, by the caller: the state rules and the
// handlers read that one form.
// The type of a page's answer: XML, but HTML for the page that follows the
// server to a new port (asked for with "basePortChanged=true"). A port that
// was refused is answered with the settings document, which stays XML.
const char* PageType(const ConsoleRequest& req, std::string_view body) {
  if (req.query.find("basePortChanged=true") == std::string::npos) return "text/xml";
  return body.starts_with("<?xml") ? "text/xml" : "text/html";
}

// `type` null: a page's answer, typed by PageType.
void RunRoutes(ReplyWriter& out, const ConsoleRequest& req, const Query& query,
               const RouteTable& routes, const char* kind, const char* type) {
  for (const Route* r : routes.Matching(req.path)) {
    ServerTrace(StrFormat("Requested %s <%s> w/params <%s>\r\n", kind, req.path.c_str(),
                          req.query.c_str()));
    // The whole reply is made before its header, so the header can declare
    // its length: the browser then knows the reply is complete without
    // waiting for the connection to close.
    StringReplyWriter body;
    r->handler(body, query);
    SendHeader(out, type != nullptr ? type : PageType(req, body.text()),
               static_cast<int64_t>(body.text().size()));
    out.Send(body.text());
  }
}

bool HasDotDotSegment(std::string_view path) {
  while (true) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool HasControlCharacter(std::string_view path) {
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void SayNoValidPath() {
  ServerProgress(
      "Send file could not contruct a valid path for requested file (file not found).");
}

// The file a content path names, or the errno to answer with; 0 with no
// path when nothing at all may be answered.
struct ContentTarget {
  std::string file_path;
  std::string base;  // the content folder the file must lie in
  std::string rel;   // the file's path inside it
  std::string shown_path;
  int error = 0;
  bool silent = false;
};

ContentTarget ResolveContentPath(std::string_view path) {
  ContentTarget t;
  std::string_view after = path.substr(kContentPrefix.size());
  size_t slash = after.find('/');
  std::string_view segment = after.substr(0, slash);
  t.shown_path = std::string(path.substr(0, kContentPrefix.size() + segment.size()));
  if (segment.size() > kMaxSerialSegment) {
    t.error = ENAMETOOLONG;
    return t;
  }
  if (slash == std::string_view::npos) {
    t.error = ENOENT;
    return t;
  }
  std::string rest = UrlDecode(after.substr(slash + 1));
  if (HasDotDotSegment(rest)) {
    t.silent = true;
    return t;
  }
  std::string serial(segment);
  bool network_folder = !serial.empty() && serial.back() == 's';
  if (network_folder) serial.pop_back();
  std::optional<ContentAccount> account = LookUpContentAccount(serial);
  if (!account) {
    t.error = ENOENT;
    return t;
  }
  ContentFolder folder(account->contentpath);
  if (network_folder) {
    std::optional<ContentFolder> sub = folder.NetworkFolder(account->network);
    if (!sub) {
      t.error = ENOENT;
      return t;
    }
    folder = *sub;
  }
  t.file_path = folder.File(rest);
  t.base = folder.dir();
  t.rel = std::move(rest);
  return t;
}

class FileSender {
 public:
  FileSender(ReplyWriter& out, std::string shown) : out_(out), shown_(std::move(shown)) {}

  // The file `rel` inside the folder `base`, opened without leaving it and
  // without following any link: a link is answered like a missing file.
  bool Send(const std::string& base, const std::string& rel, const char* type,
            std::string_view extra_lines) {
    std::unique_ptr<File> file;
    int rc = env().OpenFileBeneath(base, rel, &file);
    FileInfo info;
    int stat_rc = rc == 0 ? file->Info(&info) : rc;
    if (rc != 0) {
      SendInvalidRequest(out_, shown_, rc);
      return false;
    }
    int64_t size = stat_rc == 0 ? info.size : 0;
    ServerTrace(StrFormat("*opened: '%s' / %lld bytes / MIME %s.\n", shown_.c_str(),
                         static_cast<long long>(size), type));
    if (!out_.Send(ResponseHeader(type, size, extra_lines))) ServerProgress("Headers send failed.");
    out_.SendFileBody(std::move(file), size, shown_);
    return true;
  }

 private:
  ReplyWriter& out_;
  std::string shown_;
};

struct MimeEntry {
  std::string_view ext;
  const char* type;
};
constexpr MimeEntry kMimeTable[] = {
    {"css", "text/css"},        {"xsl", "text/xml"},         {"js", "application/javascript"},
    {"avi", "video/x-msvideo"}, {"htm", "text/html"},        {"html", "text/html"},
    {"xml", "text/xml"},        {"jpe", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},      {"bmp", "image/bmp"},        {"gif", "image/gif"},
    {"png", "image/png"},       {"tiff", "image/tiff"},      {"mov", "video/quicktime"},
    {"mpe", "video/mpeg"},      {"mpeg", "video/mpeg"},      {"mpg", "video/mpeg"},
    {"s48", "video/mpeg"},      {"txt", "text/plain"},       {"wav", "audio/x-wav"},
    {"asf", "video/asf"},
    {"au", "audio/basic"},      {"mp4", "audio/mpeg"},       {"mpa", "audio/mpeg"},
    {"mp2", "audio/mpeg"},      {"mp3", "audio/mpeg"},       {"m4a", "audio/mpeg"},
};

}  // namespace

bool ReplyWriter::SendFormatted(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = StrFormatV(fmt, args);
  va_end(args);
  return Send(text);
}

void ReplyWriter::SendFileBody(std::unique_ptr<File> file, int64_t size, std::string shown) {
  std::string chunk(kFileChunk, '\0');
  int64_t sent = 0;
  bool failed = false;
  for (;;) {
    size_t got = 0;
    if (file->Read(chunk.data(), chunk.size(), &got) != 0 || got == 0) break;
    if (!Send(std::string_view(chunk.data(), got))) {
      failed = true;
      break;
    }
    sent += static_cast<int64_t>(got);
  }
  file->Close();
  ReportFileSent(shown, sent, size, failed);
}

void ReportFileSent(const std::string& shown, int64_t sent, int64_t size, bool send_failed) {
  if (send_failed) ServerProgress("HERE IS THE ERROR CONDITION... WTF???\n");
  if (sent != size) ServerTrace("*****");
  ServerTrace(StrFormat("*sent: '%s' (%lld of %lld)\n\n", shown.c_str(),
                       static_cast<long long>(sent), static_cast<long long>(size)));
}

bool ParseRequest(std::string_view text, ConsoleRequest* req) {
  const size_t n = text.size();
  size_t pos = 0;
  bool first = true;
  for (;;) {
    while (pos < n && (text[pos] == '\r' || text[pos] == '\n' || text[pos] == ' ')) ++pos;
    if (pos >= n) return true;
    size_t start = pos;
    while (pos < n && text[pos] != '\r' && text[pos] != '\n') ++pos;
    if (pos >= n) return true;
    std::string_view line = text.substr(start, pos - start);
    line = line.substr(0, line.find('\0'));
    if (first) {
      ParseRequestLine(line, req);
      first = false;
    }
    ParseHeaderLine(line, req);
    if (line.empty()) return false;
  }
}

std::string ResponseHeader(const char* type, int64_t length, std::string_view extra_lines,
                           int status) {
  const char* status_line = status == 503 ? "503 Service Unavailable" : "200 OK";
  std::string header =
      StrFormat("HTTP/1.1 %s\nContent-Type: %s\n", status_line, type ? type : "text/html");
  if (length != 0) header += StrFormat("Content-Length: %lld\n", static_cast<long long>(length));
  header += extra_lines;
  header += "X-Content-Type-Options: nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n";
  return header;
}

ContentFileHead ContentFileHeadFor(std::string_view path) {
  static constexpr char kSandbox[] = "Content-Security-Policy: sandbox\n";
  static constexpr char kAttachment[] =
      "Content-Security-Policy: sandbox\nContent-Disposition: attachment\n";
  const char* type = MimeTypeFor(path);
  std::string_view t = type;
  if (t.starts_with("audio/") || t.starts_with("video/") || t.starts_with("image/") ||
      t == "text/plain") {
    return {type, kSandbox};
  }
  return {"application/octet-stream", kAttachment};
}

void SendHeader(ReplyWriter& out, const char* type, int64_t length) {
  if (!out.Send(ResponseHeader(type, length))) ServerProgress("Headers send failed.");
}

void SendInvalidRequest(ReplyWriter& out, std::string_view shown_path, int error) {
  // The path comes from the request: it is shown as text, never as markup.
  const std::string shown = EscapeMarkup(shown_path, Markup::kHtml);
  SendHeader(out, nullptr, 0);
  out.SendFormatted("<HTML>\n<BODY>\n<H1>Invalid Request %s. Error %d.</H1>\n</BODY>\n</HTML>\n",
                    shown.c_str(), error);
}

std::optional<std::string> MakeWwwPath(const std::string& document_root, std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  return document_root + std::string(path);
}

const char* MimeTypeFor(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "*/*";
  const std::string ext = AsciiLower(path.substr(dot + 1, 4));
  for (const MimeEntry& e : kMimeTable) {
    if (e.ext == ext) return e.type;
  }
  return "*/*";
}

namespace {

// The file a request path names, before it is opened.
struct FileRequest {
  std::string file_path, shown;
  std::string base, rel;  // the folder the file must lie in, and its path inside it
  const char* type = nullptr;
  std::string_view extra_lines;
  int error = 0;        // answered with the Invalid Request page
  bool silent = false;  // nothing at all is answered
  bool ok() const { return error == 0 && !silent; }
  bool names_store_file() const {
    return ok() && IsStoreFileName(std::string_view(file_path).substr(file_path.rfind('/') + 1));
  }
};

FileRequest ResolveFile(std::string_view path, const char* type,
                        const std::string& document_root) {
  FileRequest f;
  f.type = type;
  if (path.starts_with(kContentPrefix)) {
    ContentFileHead head = ContentFileHeadFor(path);
    f.type = head.type;
    f.extra_lines = head.extra_lines;
    ContentTarget t = ResolveContentPath(path);
    f.shown = std::move(t.shown_path);
    f.silent = t.silent;
    f.error = t.error;
    if (!f.ok()) return f;
    f.file_path = std::move(t.file_path);
    f.base = std::move(t.base);
    f.rel = std::move(t.rel);
  } else {
    std::optional<std::string> www = MakeWwwPath(document_root, path);
    if (!www) {
      f.silent = true;
      return f;
    }
    f.file_path = std::move(*www);
    f.shown = std::string(path);
    f.base = document_root;
    const size_t start = path.find_first_not_of('/');
    f.rel = std::string(path.substr(start == std::string_view::npos ? path.size() : start));
  }
  if (HasControlCharacter(f.file_path)) {
    f.error = EINVAL;
  } else if (f.file_path.size() > kMaxFilePath) {
    f.error = ENAMETOOLONG;
  }
  return f;
}

bool SendResolvedFile(ReplyWriter& out, const FileRequest& f, bool remote_peer) {
  if (f.silent) {
    SayNoValidPath();
    return false;
  }
  if (f.error != 0) {
    SendInvalidRequest(out, f.shown, f.error);
    return false;
  }
  // Another machine never gets the store files (they hold every account's
  // activation code), by whatever path it names them.
  if (remote_peer && f.names_store_file()) {
    SendInvalidRequest(out, f.shown, ENOENT);
    return false;
  }
  return FileSender(out, f.shown).Send(f.base, f.rel, f.type, f.extra_lines);
}

// A request of this machine that changes something or names a store file:
// true when it may go on; otherwise the refusal has been sent.
bool AdmitLocal(ReplyWriter& out, const ConsoleRequest& req, const RequestPeer& peer,
                ConsoleGate& gate) {
  std::optional<uint32_t> uid;
  if (LocalPeerTrusted(peer.socket, req.user_agent, &uid)) return true;
  const std::string who =
      uid ? StrFormat("%s (user %u)", peer.address.c_str(), *uid) : peer.address + " (user unknown)";
  switch (gate.CheckLocal(peer.address, uid, req.authorization, peer.now_ms)) {
    case ConsoleGate::Verdict::kAllowed:
      return true;
    case ConsoleGate::Verdict::kNoPassword:
      ServerProgress(StrFormat("Refused %s <%s>: no console password is set\r\n", who.c_str(),
                              req.path.c_str()));
      out.Send(LocalNoPasswordReply());
      return false;
    case ConsoleGate::Verdict::kAskPassword:
      ServerTrace(StrFormat("Asked %s for the console password for <%s>\r\n", who.c_str(),
                           req.path.c_str()));
      out.Send(AskPasswordReply());
      return false;
    case ConsoleGate::Verdict::kWaitPlease:
      ServerProgress(StrFormat("Refused %s: too many wrong passwords\r\n", who.c_str()));
      out.Send(WaitReply(gate.LocalWaitSeconds(uid, peer.now_ms)));
      return false;
  }
  return false;
}

}  // namespace

bool SendFile(ReplyWriter& out, std::string_view path, const char* type,
              const std::string& document_root, bool remote_peer) {
  return SendResolvedFile(out, ResolveFile(path, type, document_root), remote_peer);
}

bool IsCrossSiteRequest(const ConsoleRequest& req) {
  if (req.sec_fetch_site && (EqualsNoCase(*req.sec_fetch_site, "cross-site") ||
                             EqualsNoCase(*req.sec_fetch_site, "same-site"))) {
    return true;
  }
  return req.origin && !OriginMatchesHost(*req.origin, req.host_header);
}

void AnswerRequest(ReplyWriter& out, std::string_view request_text,
                   const std::string& document_root, const RequestPeer& peer) {
  ConsoleRequest req;
  if (!ParseRequest(request_text, &req)) return;
  if (req.host_headers > 1 || !HostAllowed(req.host_header)) {
    ServerProgress(StrFormat("Refused request for host <%s> (%d Host headers) path <%s>\r\n",
                            req.host_header->c_str(), req.host_headers, req.path.c_str()));
    SendInvalidRequest(out, req.path, EACCES);
    return;
  }
  ConsoleGate own_gate;
  ConsoleGate& gate = peer.gate != nullptr ? *peer.gate : own_gate;
  const std::shared_ptr<const RouteTable> routes = CurrentRoutes();
  const bool remote = !net::IsLoopbackAddress(peer.address);
  // The probes answer every machine without a password (they tell states
  // and serials only); they are routes, never files.
  const bool open_probe = IsOpenProbePath(req.path) && routes->Exact(req.path) != nullptr;
  if (remote && !open_probe) {
    switch (gate.Check(peer.address, req.authorization, peer.now_ms)) {
      case ConsoleGate::Verdict::kAllowed:
        break;
      case ConsoleGate::Verdict::kNoPassword:
        ServerProgress(StrFormat("Refused %s: no console password is set\r\n", peer.address.c_str()));
        out.Send(NoPasswordReply());
        return;
      case ConsoleGate::Verdict::kAskPassword:
        ServerTrace(StrFormat("Asked %s for the console password\r\n", peer.address.c_str()));
        out.Send(AskPasswordReply());
        return;
      case ConsoleGate::Verdict::kWaitPlease:
        ServerProgress(StrFormat("Refused %s: too many wrong passwords\r\n", peer.address.c_str()));
        out.Send(WaitReply(gate.WaitSeconds(peer.address, peer.now_ms)));
        return;
    }
  }
  if (!req.has_target) {
    SendInvalidRequest(out, "", ENOENT);
    return;
  }
  // A request that changes something: refused when it may come from another
  // site; from this machine, only for root, console_group or the password
  // (other machines have given the password above).
  auto may_change = [&](bool changes, const char* kind) {
    if (!changes) return true;
    if (IsCrossSiteRequest(req)) {
      ServerProgress(StrFormat("Refused cross-site %s <%s> w/params <%s>\r\n", kind,
                              req.path.c_str(), req.query.c_str()));
      SendInvalidRequest(out, req.path, EACCES);
      return false;
    }
    return remote || AdmitLocal(out, req, peer, gate);
  };
  if (const Route* exact = routes->Exact(req.path)) {
    const Query query(req.query);
    if (!may_change(exact->changes_state && exact->changes_state(query), "route")) return;
    ServerTrace(StrFormat("Requested <%s>\r\n", req.path.c_str()));
    // The handler names the status; the header, with the body's length,
    // goes out before the body.
    StringReplyWriter body;
    const int status = exact->handler(body, query);
    if (!out.Send(ResponseHeader(exact->type, static_cast<int64_t>(body.text().size()), {},
                                 status == 0 ? 200 : status))) {
      ServerProgress("Headers send failed.");
    }
    out.Send(body.text());
    return;
  }
  switch (RouteTable::KindOf(req.path)) {
    case RouteTable::Kind::kPage: {
      const Query query(req.query);
      if (!may_change(routes->ChangesState(req.path, query), "CGI")) return;
      RunRoutes(out, req, query, *routes, "CGI", nullptr);
      return;
    }
    case RouteTable::Kind::kService: {
      const Query query(req.query);
      if (!may_change(routes->ChangesState(req.path, query), "SVC")) return;
      RunRoutes(out, req, query, *routes, "SVC", "application/json");
      return;
    }
    case RouteTable::Kind::kNone: {
      const FileRequest file = ResolveFile(req.path, MimeTypeFor(req.path), document_root);
      // The store files hold every account's activation code.
      if (file.names_store_file() && !remote && !AdmitLocal(out, req, peer, gate)) return;
      SendResolvedFile(out, file, remote);
      return;
    }
  }
}

}  // namespace doz
