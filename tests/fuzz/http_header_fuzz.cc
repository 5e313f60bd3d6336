// Raw response header texts of content servers: the status line and the
// declared body length.
#include <cstdint>
#include <string>
#include <string_view>

#include "serverclient/serverclient.h"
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
  size_t at = text.find("Length:");
  if (at == std::string::npos) at = text.find("length:");
  if (at == std::string::npos) {
    Check(length == HTTPRequest::kAssumedBodySize && cut == text, "no length, nothing cut");
  } else {
    Check(cut.size() >= at + 7, "the cut keeps the length header");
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
