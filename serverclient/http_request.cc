// HTTPRequest: plain GET requests to content servers, bodies read into
// memory, and bodies streamed into a sink through one chunk buffer (the
// files they become are the sink's: inbox/partial_download.h).
//
// Every transfer is bounded (HttpGetOptions, set up in SendRequest): a
// connect time-out, a stall time-out, the low-speed bound and, on a thread
// with a RequestContext, its stop request.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "platform/http_transport.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "serverclient/http_request.h"
#include "settings/settings.h"

namespace doz {
namespace {

std::atomic<int64_t> g_stall_timeout_ms{HTTPRequest::kDefaultTimeoutMs};
std::atomic<int64_t> g_low_speed_window_ms{HTTPRequest::kLowSpeedSeconds * 1000};
thread_local RequestScope* t_scope = nullptr;

long long LL(int64_t v) { return static_cast<long long>(v); }

}  // namespace

HTTPRequest::HTTPRequest(RequestContext* context) : context_(context) {}
HTTPRequest::~HTTPRequest() { Close(); }

void HTTPRequest::SetStallTimeoutMsForTesting(int64_t ms) { g_stall_timeout_ms = ms; }
void HTTPRequest::SetLowSpeedWindowMsForTesting(int64_t ms) { g_low_speed_window_ms = ms; }

RequestScope::RequestScope(const std::atomic<bool>* stop, Heartbeat* heartbeat)
    : RequestContext(stop, heartbeat), previous_(t_scope) {
  t_scope = this;
}
RequestScope::~RequestScope() { t_scope = previous_; }
RequestScope* RequestScope::Current() { return t_scope; }

// fixed text: the old platform's names of its codes
const char* HTTPRequest::ErrorName(int code) {
  switch (code) {
    case kHttpErrTooManyOpenFiles: return "(Too many open files)";
    case kHttpErrOutOfMemory: return "(Not enough memory)";
    case 12001: return "(Out of handles)";
    case 12002: return "(Timeout)";
    case 12004: return "(Internal Error)";
    case 12005: return "(Invalid URL)";
    case 12006: return "(Unrecognized Scheme)";
    case 12007: return "(Service Name Not Resolved)";
    case 12008: return "(Protocol Not Found)";
    case 12013: return "(Incorrect User Name)";
    case 12014: return "(Incorrect Password)";
    case 12015: return "(Login Failure)";
    case 12016: return "(Invalid Operation)";
    case 12017: return "(Operation Canceled)";
    case 12020: return "(Not Proxy Request)";
    case 12023: return "(No Direct Access)";
    case 12026: return "(Request Pending)";
    case 12027: return "(Incorrect Format)";
    case 12028: return "(Item not found)";
    case 12029: return "(Cannot connect)";
    case 12030: return "(Connection Aborted)";
    case 12031: return "(Connection Reset)";
    case 12033: return "(Invalid Proxy Request)";
    case 12034: return "(Need UI)";
    case 12037: return "(Sec Cert Date Invalid)";
    case 12038: return "(Sec Cert CN Invalid)";
    case 12044: return "(Client Auth Cert Needed)";
    case 12045: return "(Invalid CA Cert)";
    case 12046: return "(Client Auth Not Setup)";
    case 12150: return "(HTTP Header Not Found)";
    case 12152: return "(Invalid HTTP Server Response)";
    case 12153: return "(Invalid HTTP Header)";
    case 12154: return "(Invalid Query Request)";
    case 12156: return "(Redirect Failed)";
    case 12159: return "(TCP/IP not installed)";
    default: return "(Error Not Found)";
  }
}

HttpGetOptions HTTPRequest::RequestOptions(std::vector<std::string> extra_headers) const {
  HttpGetOptions options;
  options.user_agent = kUserAgent;
  if (const auto& proxy = ProxySetting()) options.proxy = *proxy;
  options.connect_timeout_ms = kDefaultTimeoutMs;
  options.stall_timeout_ms = g_stall_timeout_ms.load();
  options.low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  options.low_speed_window_ms = g_low_speed_window_ms.load();
  options.cancel = context_ != nullptr ? context_->stop() : nullptr;
  options.max_header_bytes = kHeaderBufferSize - 1;
  options.read_ahead_bytes = kChunkSize;
  options.extra_headers = std::move(extra_headers);
  return options;
}

std::string HTTPRequest::RequestUrl(const std::string& server, const std::string& path) {
  std::string target = EncodeRequestTarget(path);
  if (target.empty() || target[0] != '/') target.insert(0, 1, '/');
  return "http://" + server + target;
}

std::string HTTPRequest::RequestKey(const std::string& server, const std::string& path,
                                    const std::vector<std::string>& headers) {
  std::string key = server + '\n' + path;
  for (const std::string& h : headers) key.append("\n").append(h);
  return key;
}

void HTTPRequest::Prestart(const std::string& server, const std::string& path,
                           std::vector<std::string> headers) {
  started_.reset();
  if (context_ != nullptr && (context_->StopRequested() || context_->IsSlow(server))) return;
  std::string key = RequestKey(server, path, headers);
  auto request = std::make_unique<HttpTransfer>();
  if (request->Prepare(RequestUrl(server, path), RequestOptions(std::move(headers))) != 0 ||
      request->Start() != 0) {
    return;  // Stream makes the request again, and says what fails
  }
  started_ = std::move(request);
  started_key_ = std::move(key);
}

int HTTPRequest::SendRequest(const std::string& server, const std::string& path) {
  return SendRequest(server, path, {});
}

int HTTPRequest::SendRequest(const std::string& server, const std::string& path,
                             std::vector<std::string> headers) {
  // Every request starts from nothing: a fresh session, connection and request.
  Close();
  header_text_.clear();
  result_.error = 0;
  result_.status = 0;
  server_ = server;

  Beat();
  if (context_ != nullptr && context_->StopRequested()) {
    result_.error = kHttpErrCancelled;
    return -1;  // the work is stopping: nothing new is sent
  }
  if (context_ != nullptr && context_->IsSlow(server)) {
    result_.error = kHttpErrTimeout;
    if (context_->FirstSkip(server)) {
      AppendToLogFormatted(kLogWarning,
                           "Server %s timed out earlier in this pass: no more requests to it until "
                           "the next pass (first skipped: %s%s).",
                           server.c_str(), server.c_str(), path.c_str());
    }
    return -1;
  }

  // A request started ahead for this server, path and headers is the one sent.
  std::unique_ptr<HttpTransfer> request;
  if (started_ && started_key_ == RequestKey(server, path, headers)) request = std::move(started_);
  started_.reset();
  int rc = 0;
  if (!request) {
    request = std::make_unique<HttpTransfer>();
    rc = request->Prepare(RequestUrl(server, path), RequestOptions(std::move(headers)));
  }
  if (rc != 0) {
    NoteError(rc);
    // fixed text: the old platform's step names, here and below
    if (rc == kHttpErrOutOfHandles || IsLocalShortage(rc)) {
      AppendToLogFormatted(kLogError, "InternetOpen error: %s", ErrorName(rc));
      StdOut(StrFormat("InternetOpen: %s\n", ErrorName(rc)));
    } else {
      AppendToLogFormatted(kLogError, "HttpOpenRequest error: %s", ErrorName(rc));
      StdOut(StrFormat("HttpOpenRequest: %s\n", ErrorName(rc)));
    }
    return -1;
  }
  request_ = std::move(request);

  rc = request_->Send();
  Beat();
  if (rc == kHttpErrHeadersTooLarge) {
    result_.error = rc;
    AppendToLogFormatted(kLogError, "HttpQueryInfo error: Response too large");
    StdOut("HttpQueryInfo: Response too large\n");
    return -1;
  }
  if (rc != 0) {
    NoteError(rc);
    AppendToLogFormatted(kLogError, "HttpSendRequest error to %s%s: %s", server.c_str(),
                         path.c_str(), ErrorName(rc));
    StdOut(StrFormat("HttpSendRequest to %s%s: %s\n", server.c_str(), path.c_str(),
                         ErrorName(rc)));
    return -1;
  }
  header_text_ = request_->raw_headers();
  result_.status = StatusCode();
  return 0;
}

void HTTPRequest::NoteError(int code) {
  result_.error = code;
  if (context_ == nullptr) return;
  if (code == kHttpErrTimeout) context_->MarkSlow(server_);
  if (IsLocalShortage(code)) {
    context_->NoteShortage(code == kHttpErrTooManyOpenFiles ? EMFILE : ENOMEM);
  }
}

int HTTPRequest::StatusCode() const {
  size_t at = header_text_.find("HTTP/");
  if (at == std::string::npos) return 0;
  // "HTTP/" major "." minor status, each number by the leading-integer rule.
  std::string_view p = std::string_view(header_text_).substr(at + 5);
  size_t used = 0;
  if (!ParseLeadingInt32(p, &used) || used >= p.size() || p[used] != '.') return 0;
  p.remove_prefix(used + 1);
  if (!ParseLeadingInt32(p, &used)) return 0;
  return ParseLeadingInt32(p.substr(used)).value_or(0);
}

std::string HTTPRequest::FirstHeaderLine() const {
  std::string line = CutTo(header_text_.substr(0, header_text_.find('\n')), 259);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> HTTPRequest::HeaderValue(std::string_view name) const {
  const std::string_view text(header_text_);
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(line, end - line);
    line = end + 1;
    if (l.size() <= name.size() || l[name.size()] != ':' ||
        !EqualsNoCase(l.substr(0, name.size()), name)) {
      continue;
    }
    return std::string(Trim(l.substr(name.size() + 1), " \t\r"));
  }
  return std::nullopt;
}

namespace {

// Writes `text` (the header, or its start) to
// <binary directory>http_response_dump_<stamp>.txt.
void WriteResponseDump(std::string_view text) {
  auto stamp = FormatFileStamp(0);
  std::string path = StrFormat("%shttp_response_dump_%s.txt", BinaryDir().c_str(),
                               stamp ? stamp->c_str() : "");
  DiskFile dump(path, true);
  // A diagnostic copy only: the request's own result is what counts.
  (void)dump.AppendLine(std::string(text));
}

// Where the value of the first header line named Content-Length starts in
// `text` (after its colon); npos when no line declares a length.
size_t LengthValueAt(std::string_view text) {
  // Only a header line named Content-Length (in any letter case) declares
  // the length; another header whose name merely ends in "Length" does not.
  static constexpr std::string_view kName = "Content-Length";
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find_first_of(std::string_view("\r\n\0", 3), line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(line, end - line);
    if (l.size() > kName.size() && EqualsNoCase(l.substr(0, kName.size()), kName)) {
      size_t colon = kName.size();
      while (colon < l.size() && (l[colon] == ' ' || l[colon] == '\t')) ++colon;
      if (colon < l.size() && l[colon] == ':') return line + colon + 1;
    }
    line = end + 1;
  }
  return std::string_view::npos;
}

// The length declared in the header `text`; none when none is.
std::optional<int64_t> DeclaredLengthIn(std::string_view text) {
  const size_t at = LengthValueAt(text);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at);
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  return LeadingInt64(value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3))));
}

// ResponseHead::CheckLength of the header `text`, whose declared length is
// `declared`.
BodyLength CheckLengthOf(std::string_view text, std::optional<int64_t> declared) {
  BodyLength length;
  length.declared = declared;
  if (!length.declared) {
    // fixed text
    AppendToLogFormatted(kLogWarning,
                         "Content-Length: parameter missing, reading to the end of the "
                         "connection (but all bets are off...)");
    WriteResponseDump(text);
    length.readable = true;
    return length;
  }
  // A declared length of 0, -1 or less announces no body that can be read.
  if (*length.declared <= 0) {
    // fixed text
    AppendToLogFormatted(kLogError,
                         "Zedra Says Content-Length: ZERO BYTES. That can't be right. Dumping "
                         "http response...");
    // The header up to the end of the length's value.
    const size_t start = std::min(text.find_first_not_of(" \t", LengthValueAt(text)), text.size());
    const size_t end = text.find_first_of(std::string_view("\r\n\0", 3), start);
    WriteResponseDump(text.substr(0, end));
    return length;
  }
  length.readable = true;
  return length;
}

}  // namespace

std::optional<int64_t> HTTPRequest::DeclaredLength() const {
  return DeclaredLengthIn(header_text_);
}

BodyLength HTTPRequest::CheckBodyLength() { return CheckLengthOf(header_text_, DeclaredLength()); }

BodyLength ResponseHead::CheckLength() const { return CheckLengthOf(text, length); }

int64_t HTTPRequest::GetResponse(const std::string& server, const std::string& path) {
  if (SendRequest(server, path) == -1) return 0;
  if (!request_) {
    StdOut("HTTP Request failed\n");  // fixed text
    return 0;
  }
  const BodyLength length = CheckBodyLength();
  if (!length.readable) return 0;
  auto refuse = [&] {
    AppendToLogFormatted(kLogWarning, "Reply from %s%s refused: it is larger than %lld bytes.",
                         server.c_str(), path.c_str(), LL(kMaxReplyBytes));
    Close();
    return 0;
  };
  const bool declared = length.declared.has_value();
  const int64_t declared_length = length.declared.value_or(0);
  if (declared && declared_length > kMaxReplyBytes) return refuse();
  // The body is read whole: to the declared length, or to the close. With
  // a declared length the buffer is made once at its size; without one the
  // bytes gather in pieces that are joined once at the end, so the reply
  // never sits in a buffer much larger than itself.
  constexpr size_t kPieceBytes = 1'048'576;
  try {
    std::vector<std::string> pieces;
    int64_t total = 0;
    if (declared) body_.reserve(static_cast<size_t>(declared_length));
    std::vector<char> chunk(kChunkSize);
    for (;;) {
      size_t want = chunk.size();
      if (declared) want = std::min<size_t>(want, static_cast<size_t>(declared_length - total));
      if (want == 0) break;
      size_t got = 0;
      int rc = request_->Read(chunk.data(), want, &got);
      Beat();
      if (rc != 0) {
        // A body cut short is not a response: the caller sees a failure.
        NoteError(rc);
        StdOut(StrFormat("InternetReadFile: %s\n", ErrorName(rc)));
        Close();
        return 0;
      }
      if (got == 0) break;
      total += static_cast<int64_t>(got);
      if (total > kMaxReplyBytes) return refuse();
      if (declared) {
        body_.append(chunk.data(), got);
        continue;
      }
      if (pieces.empty() || pieces.back().size() + got > kPieceBytes) {
        pieces.emplace_back();
        pieces.back().reserve(kPieceBytes);
      }
      pieces.back().append(chunk.data(), got);
    }
    if (!declared) {
      body_.reserve(static_cast<size_t>(total));
      for (std::string& piece : pieces) {
        body_ += piece;
        std::string().swap(piece);
      }
    }
  } catch (const std::bad_alloc&) {
    AppendToLogFormatted(kLogError, "Out of memory reading the reply from %s%s.", server.c_str(),
                         path.c_str());
    Close();
    return 0;
  }
  return static_cast<int64_t>(body_.size());
}

std::string HTTPRequest::TakeResponse() {
  std::string out = std::move(body_);
  body_.clear();
  return out;
}

bool HTTPRequest::CheckRequest(const std::string& server, const std::string& path) {
  // A request sent whose answer failed leaves request_ set: the status
  // below (0) says so.
  (void)SendRequest(server, path);
  if (!request_) {
    StdOut("HTTP Request failed\n");  // fixed text
    return false;
  }
  const bool ok = StatusCode() == 200;
  // A short body that is declared is read and dropped: a transfer closed
  // before its body arrived closes its connection too, so the next request
  // (the next receipt of a pass) would need a new one.
  constexpr int64_t kDrainBytes = 4096;
  const std::optional<std::string> length = HeaderValue("Content-Length");
  const std::optional<int64_t> declared = length ? ParseStrictInt64(*length) : std::nullopt;
  if (ok && declared && *declared <= kDrainBytes) {
    char sink[kDrainBytes];
    for (int64_t left = *declared; left > 0;) {
      size_t got = 0;
      if (request_->Read(sink, static_cast<size_t>(left), &got) != 0 || got == 0) break;
      left -= static_cast<int64_t>(got);
    }
  }
  return ok;
}

void HTTPRequest::Close() {
  request_.reset();
  std::string().swap(body_);
}

Streamed HTTPRequest::Stream(const std::string& server, const std::string& path,
                             std::vector<std::string> headers, BodySink& sink) {
  result_ = HttpResult{};
  Streamed end = Streamed::kEnded;
  if (SendRequest(server, path, std::move(headers)) == -1) {
    // A request this machine could not make fails from every server alike;
    // told as the local error it is (logged by SendRequest).
    if (IsLocalShortage(result_.error)) {
      result_.disk_error = result_.error == kHttpErrTooManyOpenFiles ? EMFILE : ENOMEM;
    }
    end = request_ ? Streamed::kNoAnswer : Streamed::kNotMade;
  } else if (const int taken = sink.Head(Head()); taken != 0) {
    if (taken != BodySink::kLeaveBody) result_.disk_error = taken;
    end = Streamed::kLeft;
  } else {
    end = StreamBody(sink);
  }
  Close();
  return end;
}

ResponseHead HTTPRequest::Head() const {
  ResponseHead head;
  head.status = StatusCode();
  head.status_line = FirstHeaderLine();
  head.length = DeclaredLength();
  head.etag = HeaderValue("ETag").value_or("");
  head.last_modified = HeaderValue("Last-Modified").value_or("");
  head.content_range = HeaderValue("Content-Range").value_or("");
  head.text = header_text_;
  return head;
}

Streamed HTTPRequest::StreamBody(BodySink& sink) {
  std::vector<char> chunk;
  try {
    chunk.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    return Streamed::kNoMemory;
  }
  for (;;) {
    size_t got = 0;
    const int rc = request_->Read(chunk.data(), chunk.size(), &got);
    Beat();
    if (rc != 0) {
      NoteError(rc);
      return Streamed::kCut;
    }
    if (got == 0) break;
    if (const int err = sink.Write(chunk.data(), got); err != 0) {
      result_.disk_error = err;
      return Streamed::kNotTaken;
    }
    result_.received += static_cast<int64_t>(got);
  }
  result_.disk_error = sink.End();
  return Streamed::kEnded;
}

std::string LocalShortageInWords(int error) {
  return StrFormat("this machine ran short (%s), not the server", SystemErrorText(error).c_str());
}

std::string FailureInWords(const std::string& server, const HttpResult& r) {
  switch (r.disk_error) {
    case 0:
      break;
    case ENOSPC:
      return "disk full";
    case EDQUOT:
      return "disk quota exceeded";
    case EROFS:
      return "the content folder is on a read-only file system";
    case EACCES:
    case EPERM:
      return "no permission to write in the content folder";
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return LocalShortageInWords(r.disk_error);
    default:
      return StrFormat("cannot write the file (error %d)", r.disk_error);
  }
  const char* s = server.c_str();
  switch (r.error) {
    case 0:
      break;
    case kHttpErrCannotConnect:
      return StrFormat("cannot connect to %s", s);
    case kHttpErrNameNotResolved:
      return StrFormat("cannot find the server %s (its name does not resolve)", s);
    case kHttpErrTimeout:
      return StrFormat("%s did not answer in time", s);
    case kHttpErrConnectionAborted:
      return StrFormat("%s closed the connection before the end", s);
    case kHttpErrInvalidServerResponse:
      return StrFormat("%s answered something that is not HTTP", s);
    case kHttpErrCancelled:
      return "stopped: the service is stopping";
    case kHttpErrHeadersTooLarge:
      return StrFormat("%s sent headers that are too large", s);
    case kHttpErrTooManyOpenFiles:
      return LocalShortageInWords(EMFILE);
    case kHttpErrOutOfMemory:
      return LocalShortageInWords(ENOMEM);
    default:
      return StrFormat("the request to %s failed %s", s, HTTPRequest::ErrorName(r.error));
  }
  if (r.status != 0 && r.status != 200) return StrFormat("server %s answered %d", s, r.status);
  return std::string();
}

}  // namespace doz
