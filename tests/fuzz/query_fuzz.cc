// The query texts of console requests: UrlDecode, the rules
// that decide whether a query changes state, and the escaping of values
// put into XML and JSON answers.
#include <algorithm>
#include <string>

#include "console/console.h"
#include "console/reply_text.h"
#include "tests/fuzz/fuzz_sandbox.h"
#include "webserver/dispatch.h"
#include "webserver/webserver.h"

namespace doz::fuzz {
namespace {

// Writes every byte as '%' and two lowercase hex digits, even letters and digits, so the output is
// three times the input; the byte 0xA7 becomes "%a7".
std::string PercentEncodeAll(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

void CheckUrlDecode(std::string_view query, size_t max_chars) {
  std::string decoded = UrlDecode(query, max_chars);
  Check(decoded.size() <= max_chars, "UrlDecode keeps to its limit");
  Check(decoded.size() <= query.size(), "UrlDecode never grows a text");
  // Only texts with no '%' or '+' are held to the identity check, cut to the first max_chars
  // bytes.
  if (query.find_first_of("%+") == std::string_view::npos) {
    Check(decoded == query.substr(0, std::min(query.size(), max_chars)),
          "a text without escapes decodes to itself");
  }
  // Every byte, escaped, decodes back to itself.
  std::string_view sample = query.substr(0, 256);
  // The sample is at most 256 bytes, so its encoding is at most 768 characters.
  Check(UrlDecode(PercentEncodeAll(sample)) == sample, "escapes of every byte decode back");
}

void CheckEscapes(std::string_view text) {
  std::string xml = XmlEscape(text);
  Check(xml.find_first_of("<>\"'") == std::string::npos, "XML escaping leaves no markup");
  // Each search starts one past the last '&', so every '&' is checked once.
  for (size_t at = xml.find('&'); at != std::string::npos; at = xml.find('&', at + 1)) {
    std::string_view rest = std::string_view(xml).substr(at);
    Check(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
              rest.starts_with("&quot;") || rest.starts_with("&apos;"),
          "every & in escaped XML starts an entity");
  }
  for (char c : xml) {
    auto u = static_cast<unsigned char>(c);
    Check(u >= 0x20 || c == '\t' || c == '\r' || c == '\n', "escaped XML holds no control byte");
  }
  std::string json = JsonEscape(text);
  for (size_t i = 0; i < json.size(); ++i) {
    auto u = static_cast<unsigned char>(json[i]);
    Check(u >= 0x20, "a JSON string holds no control byte");
    // A backslash and the character after it are stepped over together, so the quote in \" is not
    // taken for a bare quote.
    if (json[i] == '\\') {
      Check(i + 1 < json.size(), "a JSON escape is complete");
      ++i;  // the escaped character
    } else {
      Check(json[i] != '"', "a JSON string holds no bare quote");
    }
  }
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  fuzz::Bytes bytes(data, size);
  // The limit runs from 0 to 2,040 in steps of 8: a first byte of 3 gives 24, and an empty input
  // gives 0.
  const size_t max_chars = bytes.Take() * 8;
  bytes.Take();  // a byte older inputs carry; nothing reads it now
  const std::string_view query = bytes.Rest();

  fuzz::CheckUrlDecode(query, max_chars);
  fuzz::CheckEscapes(query);
  // The decoded text is checked too, since %xx escapes in the query can decode to markup or
  // control bytes.
  fuzz::CheckEscapes(UrlDecode(query));
  static const RouteTable routes = ConsoleRoutes();
  for (const char* path : {"/xconfig_cgi", "/xaccount_cgi", "/xlogs_cgi", "/xmlout_cgi",
                           "/xsetaccountpath_svc", "/xconnection_svc", "/index.html"}) {
    // The result is not checked; each path is only run against the query.
    routes.ChangesState(path, query);
  }
  return 0;
}
