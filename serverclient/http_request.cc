// HTTPRequest: plain GET requests to content servers, bodies read into
// memory, and file downloads streamed to disk through one chunk buffer.
//
// A download is complete only when the body arrived whole (every declared
// byte, or without a declared length at least the size the inbox announced;
// no read, write, stall or drip failure) and is on disk; only then is it
// moved from its partial name (PartialPath) to its final name, replacing a
// held file in one rename. A file under its final name is always whole.
//
// Every transfer is bounded (HttpGetOptions, set up in SendRequest): a
// connect time-out, a stall time-out, the low-speed bound and, on a thread
// with a RequestScope, its stop request.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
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
#include "serverclient/transfer_observer.h"
#include "settings/settings.h"

namespace doz {
namespace {

std::atomic<int64_t> g_stall_timeout_ms{HTTPRequest::kDefaultTimeoutMs};
std::atomic<int64_t> g_low_speed_window_ms{HTTPRequest::kLowSpeedSeconds * 1000};
thread_local RequestScope* t_scope = nullptr;

long long LL(int64_t v) { return static_cast<long long>(v); }

constexpr int64_t kMiB = 1'048'576;

}  // namespace

HTTPRequest::HTTPRequest() = default;
HTTPRequest::~HTTPRequest() { Close(); }

void HTTPRequest::SetStallTimeoutMsForTesting(int64_t ms) { g_stall_timeout_ms = ms; }
void HTTPRequest::SetLowSpeedWindowMsForTesting(int64_t ms) { g_low_speed_window_ms = ms; }

RequestScope::RequestScope(const std::atomic<bool>* stop) : stop_(stop), previous_(t_scope) {
  t_scope = this;
}
RequestScope::~RequestScope() { t_scope = previous_; }
RequestScope* RequestScope::Current() { return t_scope; }

void LogFailures::Failure(const std::string& logged, const std::string&) const {
  if (!logged.empty()) AppendToLogFormatted(kLogError, "%s", logged.c_str());
}

void PrintFailures::Failure(const std::string&, const std::string& printed) const {
  if (!printed.empty()) StdOut(printed);
}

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
  RequestScope* scope = RequestScope::Current();
  HttpGetOptions options;
  options.user_agent = kUserAgent;
  if (const auto& proxy = ProxySetting()) options.proxy = *proxy;
  options.connect_timeout_ms = kDefaultTimeoutMs;
  options.stall_timeout_ms = g_stall_timeout_ms.load();
  options.low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  options.low_speed_window_ms = g_low_speed_window_ms.load();
  options.cancel = scope != nullptr ? scope->stop() : nullptr;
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

bool HTTPRequest::HeldPartial(const DownloadTarget& target, int64_t* held, std::string* version) {
  FileInfo info;
  *held = 0;
  version->clear();
  if (env().Stat(target.partial_path, &info) != 0 || info.is_dir || info.size <= 0 ||
      env().GetFileTag(target.partial_path, kResumeTag, version) != 0 || version->empty()) {
    version->clear();
    return false;
  }
  *held = info.size;
  return true;
}

void HTTPRequest::Prestart(const std::string& server, const std::string& path,
                           const DownloadTarget& target) {
  started_.reset();
  RequestScope* scope = RequestScope::Current();
  if (scope != nullptr && (scope->StopRequested() || scope->IsSlow(server))) return;
  std::vector<std::string> headers;
  if (HeldPartial(target, &started_held_, &started_version_)) {
    headers = {StrFormat("Range: bytes=%lld-", LL(started_held_)),
               "If-Range: " + started_version_};
  }
  auto request = std::make_unique<HttpTransfer>();
  if (request->Prepare(RequestUrl(server, path), RequestOptions(std::move(headers))) != 0 ||
      request->Start() != 0) {
    return;  // Download makes the request again, and says what fails
  }
  started_ = std::move(request);
  started_key_ = server + '\n' + path;
}

int HTTPRequest::SendRequest(const std::string& server, const std::string& path) {
  // Every request starts from nothing: a fresh session, connection and request.
  Close();
  header_text_.clear();
  declared_length_ = -1;
  result_.error = 0;
  result_.status = 0;
  server_ = server;

  RequestScope* scope = RequestScope::Current();
  if (scope != nullptr && scope->StopRequested()) {
    result_.error = kHttpErrCancelled;
    return -1;  // the thread is stopping: nothing new is sent
  }
  if (scope != nullptr && scope->IsSlow(server)) {
    result_.error = kHttpErrTimeout;
    if (scope->FirstSkip(server)) {
      AppendToLogFormatted(kLogWarning,
                           "Server %s timed out earlier in this pass: no more requests to it until "
                           "the next pass (first skipped: %s%s).",
                           server.c_str(), server.c_str(), path.c_str());
    }
    return -1;
  }

  // A request started ahead for this server and path is the one sent.
  if (started_ && started_key_ == server + '\n' + path) {
    request_ = std::move(started_);
    request_headers_.clear();
  }
  started_.reset();
  int rc = 0;
  auto request = std::move(request_);
  if (!request) {
    request = std::make_unique<HttpTransfer>();
    rc = request->Prepare(RequestUrl(server, path), RequestOptions(std::move(request_headers_)));
    request_headers_.clear();
  }
  if (rc != 0) {
    NoteError(rc);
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
  RequestScope* scope = RequestScope::Current();
  if (code == kHttpErrTimeout && scope != nullptr) scope->MarkSlow(server_);
  if (IsLocalShortage(code) && scope != nullptr) {
    scope->NoteShortage(code == kHttpErrTooManyOpenFiles ? EMFILE : ENOMEM);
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

std::string HTTPRequest::ResumeVersion() const {
  // A weak ETag may not stand in If-Range.
  if (auto tag = HeaderValue("ETag"); tag && tag->size() >= 2 && tag->front() == '"') return *tag;
  if (auto modified = HeaderValue("Last-Modified"); modified && !modified->empty()) return *modified;
  return std::string();
}

namespace {

// "bytes START-END/TOTAL" of a Content-Range header.
struct ByteRange {
  int64_t start = -1, end = -1, total = -1;
};

std::optional<ByteRange> ParseContentRange(std::string_view v) {
  if (v.size() < 6 || !EqualsNoCase(v.substr(0, 6), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto number = [&v](char stop) -> std::optional<int64_t> {
    size_t at = v.find(stop);
    if (at == 0 || at == std::string_view::npos) return std::nullopt;
    int64_t n = 0;
    for (char c : v.substr(0, at)) {
      if (c < '0' || c > '9' || n > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    v.remove_prefix(at + 1);
    return n;
  };
  ByteRange r;
  auto start = number('-');
  auto end = start ? number('/') : std::nullopt;
  if (!end) return std::nullopt;
  v = Trim(v);
  std::string total(v);
  total += '\n';
  v = total;
  auto size = number('\n');
  if (!size || *end < *start || *end >= *size) return std::nullopt;
  r.start = *start;
  r.end = *end;
  r.total = *size;
  return r;
}

}  // namespace

void HTTPRequest::WriteResponseDump() {
  auto stamp = FormatFileStamp(0);
  std::string path = StrFormat("%shttp_response_dump_%s.txt", BinaryDir().c_str(),
                               stamp ? stamp->c_str() : "");
  DiskFile dump(path, true);
  dump.AppendLine(header_text_);
}

int64_t HTTPRequest::GetContentLength() {
  declared_length_ = -1;
  // Only a header line named Content-Length (in any letter case) declares
  // the length; another header whose name merely ends in "Length" does not.
  static constexpr std::string_view kName = "Content-Length";
  const std::string_view text(header_text_);
  size_t value_at = std::string_view::npos;
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find_first_of(std::string_view("\r\n\0", 3), line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(line, end - line);
    if (l.size() > kName.size() && EqualsNoCase(l.substr(0, kName.size()), kName)) {
      size_t colon = kName.size();
      while (colon < l.size() && (l[colon] == ' ' || l[colon] == '\t')) ++colon;
      if (colon < l.size() && l[colon] == ':') {
        value_at = line + colon + 1;
        break;
      }
    }
    line = end + 1;
  }
  if (value_at == std::string_view::npos) {
    AppendToLogFormatted(kLogWarning,
                         "Content-Length: parameter missing, reading to the end of the "
                         "connection (but all bets are off...)");
    WriteResponseDump();
    return kAssumedBodySize;
  }
  size_t start = value_at;
  while (start < header_text_.size() && (header_text_[start] == ' ' || header_text_[start] == '\t'))
    ++start;
  size_t end = header_text_.find_first_of(std::string_view("\r\n\0", 3), start);
  if (end != std::string::npos) header_text_.resize(end);
  const int64_t declared = LeadingInt64(std::string_view(header_text_).substr(start));
  // A declared length of 0, -1 or less announces no body that can be read.
  if (declared <= 0) {
    AppendToLogFormatted(kLogError,
                         "Zedra Says Content-Length: ZERO BYTES. That can't be right. Dumping "
                         "http response...");
    WriteResponseDump();
    return -1;
  }
  declared_length_ = declared;
  return declared == std::numeric_limits<int64_t>::max() ? declared : declared + 1;
}

int64_t HTTPRequest::GetResponse(const std::string& server, const std::string& path) {
  if (SendRequest(server, path) == -1) return 0;
  if (!request_) {
    StdOut("HTTP Request failed\n");
    return 0;
  }
  if (GetContentLength() == -1) return 0;
  auto refuse = [&] {
    AppendToLogFormatted(kLogWarning, "Reply from %s%s refused: it is larger than %lld bytes.",
                         server.c_str(), path.c_str(), LL(kMaxReplyBytes));
    Close();
    return 0;
  };
  const bool declared = declared_length_ >= 0;
  if (declared && declared_length_ > kMaxReplyBytes) return refuse();
  // The body is read whole: to the declared length, or to the close. With
  // a declared length the buffer is made once at its size; without one the
  // bytes gather in pieces that are joined once at the end, so the reply
  // never sits in a buffer much larger than itself.
  constexpr size_t kPieceBytes = 1'048'576;
  try {
    std::vector<std::string> pieces;
    int64_t total = 0;
    if (declared) body_.reserve(static_cast<size_t>(declared_length_));
    std::vector<char> chunk(kChunkSize);
    for (;;) {
      size_t want = chunk.size();
      if (declared) want = std::min<size_t>(want, static_cast<size_t>(declared_length_ - total));
      if (want == 0) break;
      size_t got = 0;
      int rc = request_->Read(chunk.data(), want, &got);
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
  SendRequest(server, path);
  if (!request_) {
    StdOut("HTTP Request failed\n");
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

int HTTPRequest::Close() {
  request_.reset();
  std::string().swap(body_);
  return 0;
}

bool HTTPRequest::RoomFor(const DownloadTarget& target, int64_t bytes,
                          const DownloadLimits& limits) {
  if (limits.min_free_bytes <= 0) return true;
  int64_t free_bytes = 0;
  if (env().FreeSpace(target.directory, &free_bytes) != 0) return true;  // cannot tell: the write will
  const int64_t need = std::max<int64_t>(bytes, 0);
  if (free_bytes - need >= limits.min_free_bytes) return true;
  result_.disk_error = ENOSPC;
  result_.kept_free = true;
  AppendToLogFormatted(kLogWarning,
                       "Not enough free space for '%s' (%lld bytes): %lld MiB free in '%s', "
                       "%lld MiB must stay free (min_free_mb). Tried again on the next pass.",
                       target.name.c_str(), LL(need), LL(free_bytes / kMiB),
                       target.directory.c_str(), LL(limits.min_free_bytes / kMiB));
  return false;
}

namespace {

// Opens the partial download: the held file to continue, or a new file
// (O_EXCL, so nothing another user put at the name is written through). A
// symbolic link found where the partial file belongs is removed, never
// followed, and said; any other leftover there is replaced.
int OpenPartialFile(const std::string& temp, bool resume, std::unique_ptr<File>* file) {
  int err = env().OpenFile(temp, resume ? OpenMode::kReadWrite : OpenMode::kCreateNew, file);
  if (err != ELOOP && (resume || err != EEXIST)) return err;
  FileInfo info;
  if (env().Stat(temp, &info) == 0 && info.is_link) {
    AppendToLogFormatted(kLogWarning,
                         "Removed a symbolic link found at '%s', where a partial download "
                         "belongs. Links there are never followed.",
                         temp.c_str());
  }
  if (int rc = env().Unlink(temp); rc != 0 && rc != ENOENT) return rc;
  if (resume) return err;  // the held bytes are gone: the next attempt starts over
  return env().OpenFile(temp, OpenMode::kCreateNew, file);
}

}  // namespace

bool HTTPRequest::StreamBodyTo(const DownloadTarget& target, const DownloadLimits& limits,
                               const DownloadSink& sink, int64_t resume_from,
                               const std::string& version) {
  const std::string& temp = target.partial_path;
  const std::string& name = target.name;
  int64_t& received = result_.received;
  received = 0;
  std::vector<char> chunk;
  try {
    chunk.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    sink.Failure(StrFormat("Internet memory allocation error: %s(%d)", ErrorName(ENOMEM), ENOMEM),
                 StrFormat("Internet memory allocation err #%ld\n", static_cast<long>(ENOMEM)));
    return false;
  }

  std::unique_ptr<File> file;
  bool failed = false;
  int disk_error = 0;
  auto write_failed = [&](int err) {
    disk_error = err;
    sink.Failure(StrFormat("GetFile Internet WriteFile err (%d)", err),
                 StrFormat("Internet WriteFile err #%ld\n", static_cast<long>(err)));
    failed = true;
  };
  bool transfer_cut = false;
  constexpr int64_t kWritebackBytes = 8 * kMiB;
  int64_t written_back = 0;
  for (;;) {
    size_t got = 0;
    int rc = request_->Read(chunk.data(), chunk.size(), &got);
    if (rc != 0) {
      transfer_cut = true;
      NoteError(rc);
      sink.Failure(StrFormat("GetFile InternetReadFile: %s(%d)", ErrorName(rc), rc),
                   StrFormat("InternetReadFile: %s\n", ErrorName(rc)));
      failed = true;
      break;
    }
    if (got == 0) break;
    if (!file) {
      int err = OpenPartialFile(temp, resume_from > 0, &file);
      if (err == 0 && resume_from > 0) err = file->Seek(resume_from, SEEK_SET);
      // The version goes with the bytes, so a cut download can be resumed;
      // a file system that keeps no tags only loses that.
      if (err == 0 && (!version.empty() || resume_from > 0)) file->SetTag(kResumeTag, version);
      if (err != 0) {
        file.reset();
        disk_error = err;
        if (RequestScope* scope = RequestScope::Current(); scope && IsResourceShortage(err)) {
          scope->NoteShortage(err);
        }
        sink.Failure(StrFormat("GetFile CreateFile Error (%d)", err),
                     StrFormat("CreateFile Error #%ld\n", static_cast<long>(err)));
        failed = true;
        break;
      }
    }
    int err = file->Write(chunk.data(), got);
    if (err != 0) {
      write_failed(err);
      break;
    }
    received += static_cast<int64_t>(got);
    if (limits.observer != nullptr) {
      limits.observer->Bytes(resume_from + received, result_.expected);
    }
    // The disk takes the bytes while more arrive, so the sync before the
    // rename (and a later resume's) finds little left to write.
    if (received - written_back >= kWritebackBytes) {
      file->StartWriteback(resume_from + written_back, received - written_back);
      written_back = received;
    }
  }
  if (file && !failed) {
    // A whole file keeps no resume tag. The bytes must be on disk before the
    // file may take its final name.
    if (!version.empty() || resume_from > 0) file->SetTag(kResumeTag, "");
    int err = limits.caller_syncs ? 0 : file->Sync();
    int close_err = file->Close();
    if (err == 0) err = close_err;
    if (err != 0) write_failed(err);
  }
  const bool short_of_declared = declared_length_ >= 0 && received != declared_length_;
  const bool short_of_expected =
      declared_length_ < 0 && limits.expected_size > 0 && received < limits.expected_size;
  if (!failed && (short_of_declared || short_of_expected)) failed = true;
  if (!failed) {
    received += resume_from;
    return received > 0;
  }

  // A cut transfer of a file whose version the server named is kept for
  // the next attempt (flushed, so what it holds is what it says).
  // (A resumed one that was cut before its first byte keeps what it held.)
  const bool keep = transfer_cut && disk_error == 0 && !version.empty() &&
                    (file ? file->Sync() == 0 && file->Close() == 0 : resume_from > 0);
  if (keep) {
    result_.kept_partial = true;
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld of %lld bytes held. Kept to be resumed.",
                         name.c_str(), LL(resume_from + received),
                         LL(declared_length_ >= 0 ? resume_from + declared_length_
                                                  : limits.expected_size));
    return false;
  }
  if (file) {
    file.reset();
    env().Unlink(temp);
  }
  if (disk_error != 0) {
    result_.disk_error = disk_error;
    AppendToLogFormatted(kLogError,
                         "%sDownload of %s failed writing '%s' (%d) after %lld bytes. Nothing "
                         "kept.",
                         DiskFullPrefix(disk_error), name.c_str(), temp.c_str(), disk_error,
                         LL(received));
  } else if (declared_length_ >= 0) {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld of %lld bytes received. Nothing kept.",
                         name.c_str(), LL(received), LL(declared_length_));
  } else if (limits.expected_size > 0) {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld of %lld bytes received, length not "
                         "declared, size from the inbox. Nothing kept.",
                         name.c_str(), LL(received), LL(limits.expected_size));
  } else {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld bytes received, length not declared. "
                         "Nothing kept.",
                         name.c_str(), LL(received));
  }
  return false;
}

const HttpResult& HTTPRequest::Download(const std::string& server, const std::string& path,
                                        const DownloadTarget& target,
                                        const DownloadLimits& limits, const DownloadSink& sink) {
  result_ = HttpResult{};
  result_.expected = std::max<int64_t>(limits.expected_size, 0);
  if (limits.observer != nullptr) limits.observer->Begin(server, result_.expected);
  // A partial file kept from a cut download, with the version it is of
  // (as found when the request was started ahead, when it was).
  int64_t held = 0;
  std::string held_version;
  if (started_ && started_key_ == server + '\n' + path) {
    held = started_held_;
    held_version = started_version_;
  } else if (HeldPartial(target, &held, &held_version)) {
    request_headers_ = {StrFormat("Range: bytes=%lld-", LL(held)), "If-Range: " + held_version};
  }
  const int rc = SendRequest(server, path);
  if (rc == -1) {
    sink.Failure(StrFormat("HTTPRequest to %s%s failed.", server.c_str(), path.c_str()), "");
    // A request this machine could not make fails from every server alike;
    // told as the local error it is (logged by SendRequest).
    if (IsLocalShortage(result_.error)) {
      result_.disk_error = result_.error == kHttpErrTooManyOpenFiles ? EMFILE : ENOMEM;
    }
  }
  if (!request_) {
    sink.Failure(StrFormat("HTTPRequest to %s%s failed did not return a request.", server.c_str(),
                           path.c_str()),
                 "");
  } else if (rc == 0) {
    // Read before GetContentLength, which cuts the header text.
    const std::string version = ResumeVersion();
    const std::string content_range = HeaderValue("Content-Range").value_or("");
    bool go = false;
    const int status = StatusCode();
    const bool usable = status == 200 || (held > 0 && status == 206);
    if (sink.StatusFirst()) {
      if (!usable) {
        sink.Failure(StrFormat("GetFile HTTPResponse from %s%s: %s", server.c_str(), path.c_str(),
                               FirstHeaderLine().c_str()),
                     "");
      } else {
        go = GetContentLength() != -1;
      }
    } else if (GetContentLength() != -1) {
      if (!usable) {
        sink.Failure("", StrFormat("\n%s \n(for %s%s)\n", FirstHeaderLine().c_str(),
                                   server.c_str(), path.c_str()));
      } else {
        go = true;
      }
    }
    // A server that refuses the range (416), or no longer has the file,
    // makes the held bytes useless.
    if (held > 0 && status >= 400 && status < 500) env().Unlink(target.partial_path);
    // The rest of the held bytes: the answer must continue them exactly and
    // run to the file's end; anything else is not trusted, and the held
    // bytes are dropped so the next attempt starts over.
    int64_t resume_from = 0;
    if (go && status == 206) {
      const auto range = ParseContentRange(content_range);
      if (!range || range->start != held || range->end + 1 != range->total ||
          declared_length_ != range->end - range->start + 1) {
        AppendToLogFormatted(kLogError,
                             "Download of %s: the server's partial answer does not continue the "
                             "%lld bytes held. They are dropped; the next attempt starts over.",
                             target.name.c_str(), LL(held));
        env().Unlink(target.partial_path);
        go = false;
      } else {
        resume_from = held;
        result_.resumed_from = held;
        AppendToLogFormatted(kLogInfo, "Download of %s resumed at %lld of %lld bytes.",
                             target.name.c_str(), LL(held), LL(range->total));
      }
    }
    // A whole answer starts over on a fresh file (without the held one's tag).
    if (go && held > 0 && resume_from == 0) env().Unlink(target.partial_path);
    const int64_t need = declared_length_ >= 0 ? declared_length_ : limits.expected_size;
    // The whole file's size, held bytes included, for the observer.
    if (go) result_.expected = need > 0 ? resume_from + need : 0;
    if (go && RoomFor(target, need, limits)) {
      const size_t slash = target.partial_path.rfind('/');
      if (slash != std::string::npos) env().MkDirs(target.partial_path.substr(0, slash + 1));
      result_.complete = StreamBodyTo(target, limits, sink, resume_from, version);
    }
  }
  Close();
  if (limits.observer != nullptr) limits.observer->End(result_);
  return result_;
}

std::string LocalShortageInWords(int error) {
  return StrFormat("this machine ran short (%s), not the server", SystemErrorText(error).c_str());
}

std::string FailureInWords(const std::string& server, const HttpResult& r) {
  if (r.complete) return std::string();
  if (r.kept_free) return "not enough free disk space (min_free_mb would not stay free)";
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
  if (r.expected > 0 && r.received < r.expected) {
    return StrFormat("%s sent %lld of %lld bytes", s, LL(r.received), LL(r.expected));
  }
  if (r.received == 0) return StrFormat("%s sent no file", s);
  return StrFormat("the download from %s did not complete", s);
}

}  // namespace doz
