// HTTPRequest: plain GET requests to content servers, bodies read into
// memory, and file downloads streamed to disk through one chunk buffer.
//
// A download is complete only when the body arrived whole (every declared
// byte, no read, write or stall failure) and is on disk; only then is it
// moved to its final name. A file under its final name is always whole.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "eventlog/eventlog.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/format.h"
#include "platform/http_transport.h"
#include "serverclient/scan_number.h"
#include "serverclient/serverclient.h"
#include "settings/settings.h"

namespace doz {
namespace {

std::atomic<int64_t> g_stall_timeout_ms{HTTPRequest::kDefaultTimeoutMs};

constexpr char kUpgradePrefix[] = "upgrade_dozurav_";

long long LL(int64_t v) { return static_cast<long long>(v); }

// The lines both download operations write once the transfer is over; true
// when the file arrived whole.
bool LogDownloadOutcome(const std::string& name, int64_t received, bool complete) {
  if (received == 0) {
    std::string msg =
        StrFormat("Error downloading '%s'. The content server does not have this file.",
                  name.c_str());
    AppendToLogFormatted(kLogWarning, "%s", msg.c_str());
    ConsoleOut(msg + "\n");
    return false;
  }
  if (!complete) return false;
  AppendToLogFormatted(kLogInfo, "Downloaded %lld bytes of file %s.", LL(received), name.c_str());
  return true;
}

}  // namespace

HTTPRequest::HTTPRequest() = default;
HTTPRequest::~HTTPRequest() { Close(); }

void HTTPRequest::SetStallTimeoutMsForTesting(int64_t ms) { g_stall_timeout_ms = ms; }

const char* HTTPRequest::ErrorName(int code) {
  switch (code) {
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

int HTTPRequest::SendRequest(const std::string& server, const std::string& path) {
  // Every request starts from nothing: a fresh session, connection and request.
  Close();
  header_text_.clear();
  declared_length_ = -1;
  last_error_ = 0;

  HttpGetOptions options;
  options.user_agent = kUserAgent;
  if (const auto& proxy = ProxySetting()) options.proxy = *proxy;
  options.connect_timeout_ms = kDefaultTimeoutMs;
  options.stall_timeout_ms = g_stall_timeout_ms.load();
  options.max_header_bytes = kHeaderBufferSize - 1;
  options.read_ahead_bytes = kChunkSize;

  std::string target = EncodeRequestTarget(path);
  if (target.empty() || target[0] != '/') target.insert(0, 1, '/');
  auto request = std::make_unique<HttpTransfer>();
  int rc = request->Prepare("http://" + server + target, options);
  if (rc != 0) {
    last_error_ = rc;
    if (rc == kHttpErrOutOfHandles) {
      AppendToLogFormatted(kLogError, "InternetOpen error: %s", ErrorName(rc));
      ConsoleOut(StrFormat("InternetOpen: %s\n", ErrorName(rc)));
    } else {
      AppendToLogFormatted(kLogError, "HttpOpenRequest error: %s", ErrorName(rc));
      ConsoleOut(StrFormat("HttpOpenRequest: %s\n", ErrorName(rc)));
    }
    return -1;
  }
  request_ = std::move(request);

  rc = request_->Send();
  if (rc == kHttpErrHeadersTooLarge) {
    last_error_ = rc;
    AppendToLogFormatted(kLogError, "HttpQueryInfo error: Response too large");
    ConsoleOut("HttpQueryInfo: Response too large\n");
    return -1;
  }
  if (rc != 0) {
    last_error_ = rc;
    AppendToLogFormatted(kLogError, "HttpSendRequest error to %s%s: %s", server.c_str(),
                         path.c_str(), ErrorName(rc));
    ConsoleOut(StrFormat("HttpSendRequest to %s%s: %s\n", server.c_str(), path.c_str(),
                         ErrorName(rc)));
    return -1;
  }
  header_text_ = request_->raw_headers();
  return 0;
}

int HTTPRequest::StatusCode() const {
  size_t at = header_text_.find("HTTP/");
  const char* p = header_text_.c_str() + (at == std::string::npos ? 0 : at);
  if (std::strncmp(p, "HTTP/", 5) != 0) return 0;
  p += 5;
  int major = 0, minor = 0, status = 0;
  if (!scan::ReadInt(&p, &major) || *p++ != '.' || !scan::ReadInt(&p, &minor)) return 0;
  return scan::ReadInt(&p, &status) ? status : 0;
}

std::string HTTPRequest::FirstHeaderLine() const {
  std::string line = CutTo(header_text_.substr(0, header_text_.find('\n')), 259);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void HTTPRequest::WriteResponseDump() {
  auto stamp = FormatFileStamp(0);
  std::string path = StrFormat("%shttp_response_dump_%s.txt", BinaryDir().c_str(),
                               stamp ? stamp->c_str() : "");
  DiskFile dump(path, true);
  dump.AppendLine(header_text_);
}

int64_t HTTPRequest::GetContentLength() {
  declared_length_ = -1;
  size_t at = header_text_.find("Length:");
  if (at == std::string::npos) at = header_text_.find("length:");
  if (at == std::string::npos) {
    AppendToLogFormatted(kLogWarning,
                         "Content-Length: parameter missing, assigning %d bytes (but all bets "
                         "are off...)",
                         static_cast<int>(kAssumedBodySize));
    WriteResponseDump();
    return kAssumedBodySize;
  }
  size_t start = at + 7;
  while (start < header_text_.size() && (header_text_[start] == ' ' || header_text_[start] == '\t'))
    ++start;
  size_t end = header_text_.find_first_of(std::string_view("\r\n\0", 3), start);
  if (end != std::string::npos) header_text_.resize(end);
  const char* p = header_text_.c_str() + start;
  int64_t declared = 0;
  if (!scan::ReadInt64(&p, &declared)) declared = 0;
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
    ConsoleOut("HTTP Request failed\n");
    return 0;
  }
  int64_t size = GetContentLength();
  if (size == -1) return 0;
  // At most size - 1 bytes are kept; anything the server sends beyond that
  // is never read. The buffer grows with what arrives, so a large declared
  // length costs nothing until the bytes are there.
  const size_t limit = static_cast<size_t>(
      std::min<int64_t>(size - 1, static_cast<int64_t>(std::numeric_limits<size_t>::max() / 2)));
  try {
    body_.reserve(std::min<size_t>(limit, kChunkSize));
    std::vector<char> chunk(kChunkSize);
    while (body_.size() < limit) {
      size_t want = std::min(chunk.size(), limit - body_.size());
      size_t got = 0;
      int rc = request_->Read(chunk.data(), want, &got);
      if (rc != 0) {
        // A body cut short is not a response: the caller sees a failure.
        last_error_ = rc;
        ConsoleOut(StrFormat("InternetReadFile: %s\n", ErrorName(rc)));
        body_.clear();
        return 0;
      }
      if (got == 0) break;
      body_.append(chunk.data(), got);
    }
  } catch (const std::bad_alloc&) {
    body_.clear();
    return 0;
  }
  return static_cast<int64_t>(body_.size());
}

size_t HTTPRequest::CopyResponse(char* dest, size_t count) const {
  if (dest == nullptr || count == 0) return 0;
  size_t n = std::min(count, body_.size());
  std::memcpy(dest, body_.data(), n);
  return n;
}

bool HTTPRequest::CheckRequest(const std::string& server, const std::string& path) {
  SendRequest(server, path);
  if (!request_) {
    ConsoleOut("HTTP Request failed\n");
    return false;
  }
  return StatusCode() == 200;
}

int HTTPRequest::Close() {
  request_.reset();
  std::string().swap(body_);
  return 0;
}

bool HTTPRequest::StreamBodyTo(const std::string& temp, const std::string& name,
                               DownloadMode mode, int64_t* received) {
  const bool log = mode == DownloadMode::kLogErrors;
  *received = 0;
  std::vector<char> chunk;
  try {
    chunk.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    if (log) {
      AppendToLogFormatted(kLogError, "Internet memory allocation error: %s(%d)",
                           ErrorName(ENOMEM), ENOMEM);
    } else {
      ConsoleOut(StrFormat("Internet memory allocation err #%ld\n", static_cast<long>(ENOMEM)));
    }
    return false;
  }

  std::unique_ptr<File> file;
  bool failed = false;
  for (;;) {
    size_t got = 0;
    int rc = request_->Read(chunk.data(), chunk.size(), &got);
    if (rc != 0) {
      last_error_ = rc;
      if (log) {
        AppendToLogFormatted(kLogError, "GetFile InternetReadFile: %s(%d)", ErrorName(rc), rc);
      } else {
        ConsoleOut(StrFormat("InternetReadFile: %s\n", ErrorName(rc)));
      }
      failed = true;
      break;
    }
    if (got == 0) break;
    if (!file) {
      int err = env().OpenFile(temp, OpenMode::kCreateTruncate, &file);
      if (err != 0) {
        file.reset();
        if (log) {
          AppendToLogFormatted(kLogError, "GetFile CreateFile Error (%d)", err);
        } else {
          ConsoleOut(StrFormat("CreateFile Error #%ld\n", static_cast<long>(err)));
        }
        failed = true;
        break;
      }
    }
    int err = file->Write(chunk.data(), got);
    if (err != 0) {
      if (log) {
        AppendToLogFormatted(kLogError, "GetFile Internet WriteFile err (%d)", err);
      } else {
        ConsoleOut(StrFormat("Internet WriteFile err #%ld\n", static_cast<long>(err)));
      }
      failed = true;
      break;
    }
    *received += static_cast<int64_t>(got);
  }
  if (file && !failed) {
    // The bytes must be on disk before the file may take its final name.
    int err = file->Sync();
    int close_err = file->Close();
    if (err == 0) err = close_err;
    if (err != 0) {
      if (log) {
        AppendToLogFormatted(kLogError, "GetFile Internet WriteFile err (%d)", err);
      } else {
        ConsoleOut(StrFormat("Internet WriteFile err #%ld\n", static_cast<long>(err)));
      }
      failed = true;
    }
  }
  if (!failed && declared_length_ >= 0 && *received != declared_length_) failed = true;
  if (!failed) return *received > 0;

  if (file) {
    file.reset();
    env().Unlink(temp);
  }
  if (declared_length_ >= 0) {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld of %lld bytes received. Nothing kept.",
                         name.c_str(), LL(*received), LL(declared_length_));
  } else {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld bytes received, length not declared. "
                         "Nothing kept.",
                         name.c_str(), LL(*received));
  }
  return false;
}

bool HTTPRequest::GetFile(const std::string& server, const std::string& path,
                          const std::string& directory, const std::string& name) {
  const std::string final_path = directory + name;
  const std::string temp = directory + "TEMP/" + name;
  env().MkDirs(directory);
  env().MkDirs(directory + "TEMP/");
  env().MkDirs(directory + "META/");

  int64_t received = 0;
  bool complete = false;
  int rc = SendRequest(server, path);
  if (rc == -1) {
    AppendToLogFormatted(kLogError, "HTTPRequest to %s%s failed.", server.c_str(), path.c_str());
  }
  if (!request_) {
    AppendToLogFormatted(kLogError, "HTTPRequest to %s%s failed did not return a request.",
                         server.c_str(), path.c_str());
  }
  if (rc == 0 && request_) {
    if (StatusCode() != 200) {
      AppendToLogFormatted(kLogError, "GetFile HTTPResponse from %s%s: %s", server.c_str(),
                           path.c_str(), FirstHeaderLine().c_str());
    } else if (GetContentLength() != -1) {
      complete = StreamBodyTo(temp, name, DownloadMode::kLogErrors, &received);
    }
  }
  Close();

  int move_err = complete ? env().Rename(temp, final_path) : 0;
  if (!LogDownloadOutcome(name, received, complete)) return false;
  if (move_err == 0) return true;

  AppendToLogFormatted(kLogWarning,
                       "Error: GetFile_Move failed (%d). Switching inbox file system modes.",
                       move_err);
  Settings().WriteText("move_content_mode", "false");
  return GetFileInPlace(server, path, directory, name);
}

bool HTTPRequest::GetFileInPlace(const std::string& server, const std::string& path,
                                 const std::string& directory, const std::string& name) {
  const std::string final_path = directory + name;
  const std::string temp = directory + "~" + name;
  env().MkDirs(directory);

  int64_t received = 0;
  bool complete = false;
  int rc = SendRequest(server, path);
  if (rc == 0 && !request_) ConsoleOut("HTTP Request failed\n");
  if (rc == 0 && request_ && GetContentLength() != -1) {
    if (StatusCode() != 200) {
      ConsoleOut(StrFormat("\n%s \n(for %s%s)\n", FirstHeaderLine().c_str(), server.c_str(),
                           path.c_str()));
    } else {
      complete = StreamBodyTo(temp, name, DownloadMode::kPrintErrors, &received);
    }
  }
  Close();

  int move_err = complete ? env().Rename(temp, final_path) : 0;
  if (!LogDownloadOutcome(name, received, complete)) return false;
  if (move_err == 0) return true;

  std::string msg;
  if (name.compare(0, std::strlen(kUpgradePrefix), kUpgradePrefix) == 0) {
    msg = StrFormat(
        "Error getting %s update from %s. Update downloaded but not renamed. Check your file "
        "system.",
        name.c_str(), server.c_str());
  } else {
    msg = StrFormat(
        "Error downloading '%s'. Content downloaded but not renamed. Check your file system. "
        "(%d)",
        name.c_str(), move_err);
  }
  AppendToLogFormatted(kLogWarning, "%s", msg.c_str());
  ConsoleOut(msg + "\n");
  return false;
}

}  // namespace doz
