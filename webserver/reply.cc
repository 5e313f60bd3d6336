/*
 * Writes the fixed HTTP response header and gathers replies and files into an Answer. Add and
 * SetFile each append a header followed by a body or a file, and record the first header's size in
 * head_size. ReplyBytes and AnswerText flatten an Answer into one string, and AnswerText reads any
 * file in chunks of 8192 bytes.
 */
#include "webserver/reply.h"

#include <algorithm>

#include "base/format.h"

namespace doz {
namespace {

// The status line after "HTTP/1.1 ".
std::string_view StatusLineText(HttpStatus status) {
  // fixed text
  switch (status) {
    case HttpStatus::kOk: return "200 OK";
    case HttpStatus::kUnauthorized: return "401 Unauthorized";
    case HttpStatus::kForbidden: return "403 Forbidden";
    case HttpStatus::kMisdirected: return "421 Misdirected Request";
    case HttpStatus::kTooManyRequests: return "429 Too Many Requests";
    case HttpStatus::kUnavailable: return "503 Service Unavailable";
  }
  // Reached only for a value outside the enumerators, such as an int cast to HttpStatus; it is
  // answered as 200.
  return "200 OK";
}

}  // namespace

std::string ResponseHeader(std::string_view type, int64_t length, std::string_view extra_lines,
                           HttpStatus status) {
  // fixed text: the header's form
  std::string header = "HTTP/1.1 ";
  header += StatusLineText(status);
  header += "\nContent-Type: ";
  header += type;
  // The cast matches %lld whatever type int64_t is on the platform.
  header += StrFormat("\nContent-Length: %lld\n", static_cast<long long>(length));
  header += extra_lines;
  // Only this last line ends in CR LF, followed by the blank CR LF that ends the header.
  header += "X-Content-Type-Options: nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n";
  return header;
}

void Answer::Add(const Reply& reply) {
  const size_t before = bytes.size();
  bytes += ResponseHeader(reply.type, static_cast<int64_t>(reply.body.size()), reply.extra_lines,
                          reply.status);
  // head_size is set only when this header starts the bytes, so later replies leave it at the end
  // of the first header.
  if (before == 0) head_size = bytes.size();
  bytes += reply.body;
}

void Answer::SetFile(std::string_view type, std::string_view extra_lines, FileBody body) {
  const size_t before = bytes.size();
  // A file header always carries status 200, the default of ResponseHeader.
  bytes += ResponseHeader(type, body.size, extra_lines);
  if (before == 0) head_size = bytes.size();
  file = std::move(body);
}

std::string ReplyBytes(const Reply& reply) {
  Answer answer;
  answer.Add(reply);
  return std::move(answer.bytes);
}

std::string AnswerText(Answer answer) {
  std::string text = std::move(answer.bytes);
  if (!answer.file) return text;
  std::string chunk(8192, '\0');
  int64_t left = answer.file->size;
  while (left > 0) {
    size_t got = 0;
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    // A read error or a read of 0 bytes ends the loop, so the text can be shorter than the size
    // the header declared.
    if (answer.file->file->Read(chunk.data(), want, &got) != 0 || got == 0) break;
    text.append(chunk.data(), got);
    left -= static_cast<int64_t>(got);
  }
  (void)answer.file->file->Close();  // read only: nothing to lose
  return text;
}

}  // namespace doz
