// Raw response header texts of content servers: the status line and the
// declared body length.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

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

  const int64_t length = req.GetContentLength();
  Check(length == -1 || length == HTTPRequest::kAssumedBodySize || length >= 2,
        "a content length is -1, the assumed size, or the declared length + 1");
  const std::string& cut = req.HeaderText();
  Check(text.compare(0, cut.size(), cut) == 0, "the header text is only ever cut");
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
    Check(length == HTTPRequest::kAssumedBodySize && cut == text, "no length, nothing cut");
  } else {
    Check(cut.size() >= at, "the cut keeps the length header");
    Check(cut.find_first_of(std::string_view("\r\n\0", 3), at) == std::string::npos,
          "the text is cut at the end of the length value");
    // A status line before the length header is kept whole.
    size_t status_at = text.find("HTTP/");
    size_t line_end = status_at == std::string::npos ? 0 : text.find('\n', status_at);
    if (status_at == std::string::npos || (line_end != std::string::npos && line_end < at)) {
      Check(req.StatusCode() == status, "the cut keeps the status");
    }
  }
  return 0;
}
