// Raw response header texts of content servers: the status line and the
// declared body length, read without changing the text.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.h"
#include "eventlog/time_text.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "tests/fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  doz::fuzz::Sandbox::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  using fuzz::Check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  HTTPRequest req;
  req.SetHeaderTextForTesting(text);
  const int status = req.StatusCode();
  Check(status == 0 || text.find("HTTP/") != std::string::npos, "a status needs a status line");

  const std::optional<int64_t> length = req.DeclaredLength();
  Check(req.HeaderText() == text, "reading the length leaves the header text as it was");
  Check(req.StatusCode() == status, "reading the length leaves the status as it was");
  // Only a line named Content-Length (any letter case, blanks before the
  // colon allowed) declares the length; the first such line counts.
  size_t at = std::string::npos;
  for (size_t line = 0; line < text.size() && at == std::string::npos;) {
    size_t end = text.find_first_of(std::string_view("\r\n\0", 3), line);
    if (end == std::string::npos) end = text.size();
    const std::string_view l = std::string_view(text).substr(line, end - line);
    static constexpr std::string_view kName = "content-length";
    bool named = l.size() > kName.size();
    for (size_t i = 0; named && i < kName.size(); ++i) {
      named = std::tolower(static_cast<unsigned char>(l[i])) == kName[i];
    }
    if (named) {
      size_t colon = kName.size();
      while (colon < l.size() && (l[colon] == ' ' || l[colon] == '\t')) ++colon;
      if (colon < l.size() && l[colon] == ':') at = line + colon + 1;
    }
    line = end + 1;
  }
  if (at == std::string::npos) {
    Check(!length, "no line named Content-Length declares no length");
  } else {
    // The value: blanks skipped, up to the line's end, its leading number.
    size_t start = at;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    const size_t end = text.find_first_of(std::string_view("\r\n\0", 3), start);
    const std::string value = text.substr(start, end == std::string::npos ? end : end - start);
    Check(length == LeadingInt64(value), "the length is the first length line's number");
  }
  return 0;
}
