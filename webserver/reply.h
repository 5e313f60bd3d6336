// What goes back on a console connection.
//
// A handler returns a Reply: its status, content type, extra header lines
// and the whole body. The dispatcher (webserver/dispatch.h) turns each
// request into an Answer: the bytes to send, which are whole replies, each
// its header followed by its body, or a file's header, followed then by
// the open file itself, which the connection reads and sends as the peer
// takes the bytes. Answer::Add and Answer::SetFile are the one place where a
// header is written, so every header declares its body's length.
//
// The header's form, line ends included, is fixed: LF after the status
// line, the type, the length, each extra line and the nosniff line, CR LF
// after "Connection: close", then CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace doz {

// The statuses the console answers with.
enum class HttpStatus {
  kOk = 200,
  kUnauthorized = 401,     // the password is asked for
  kForbidden = 403,        // a password is needed and none is set
  kMisdirected = 421,      // the Host header names no name of this station (monitoring routes)
  kTooManyRequests = 429,  // too many wrong passwords
  kUnavailable = 503,      // a probe: something is wrong
};

// One reply, built whole before anything of it is sent.
struct [[nodiscard]] Reply {
  HttpStatus status = HttpStatus::kOk;
  const char* type = "text/html";  // the Content-Type (a literal)
  std::string extra_lines;         // each "Name: value\n", after Content-Length
  std::string body;

  static Reply Xml(std::string body) { return {HttpStatus::kOk, "text/xml", {}, std::move(body)}; }
  static Reply Json(std::string body, HttpStatus status = HttpStatus::kOk) {
    return {status, "application/json", {}, std::move(body)};
  }
  static Reply Html(std::string body, HttpStatus status = HttpStatus::kOk) {
    return {status, "text/html", {}, std::move(body)};
  }
};

// The response header for a body of `length` bytes.
std::string ResponseHeader(std::string_view type, int64_t length,
                           std::string_view extra_lines = {},
                           HttpStatus status = HttpStatus::kOk);

// A file sent after its header, as the peer takes the bytes.
struct FileBody {
  std::unique_ptr<File> file;
  int64_t size = 0;    // what the header declared: no more than this is sent
  std::string shown;   // the request path, for the progress lines
};

// What one request is answered with. Nothing at all (no bytes, no file):
// the connection is closed without an answer.
struct [[nodiscard]] Answer {
  std::string bytes;              // whole replies, or a file's header
  std::optional<FileBody> file;   // sent after `bytes`
  size_t head_size = 0;           // of the first header in `bytes`

  // Appends the reply, its header first.
  void Add(const Reply& reply);
  // The file's header; the file follows it. The last part of an answer.
  void SetFile(std::string_view type, std::string_view extra_lines, FileBody body);
};

// The header and body of a reply, as they go out (tests and tools).
std::string ReplyBytes(const Reply& reply);

// The whole answer as a peer receives it, the file read at once (tests
// and tools).
std::string AnswerText(Answer answer);

}  // namespace doz
