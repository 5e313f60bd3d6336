// One console request as the dispatcher reads it: the request line, the
// header forms recognised byte for byte, and the headers the access rules
// and the cross-site rule read in any case and spacing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doz {

enum RequestMethod : int { kMethodGet = 1, kMethodPost = 2, kMethodHead = 3, kMethodOther = 4 };

// One parsed request. Only the path, the query and the two cross-site
// headers decide the answer; the method is recorded but HEAD and POST are
// answered like GET.
struct ConsoleRequest {
  int64_t content_length = 0;
  int method = kMethodOther;
  std::optional<std::string> user_agent;
  std::optional<std::string> connection;
  std::optional<std::string> host;
  std::optional<std::string> accept;
  std::optional<std::string> accept_language;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
  // Read in any case and spacing for the access rules.
  std::optional<std::string> host_header;  // the last one
  int host_headers = 0;                      // how many there were
  std::optional<std::string> authorization;
  bool has_target = false;  // the request line had a space
  std::string path;         // request target up to "?"
  std::string query;        // after the first "?"
};

// Longest request target kept; a longer one is cut.
inline constexpr size_t kMaxTarget = 2067;

// Parses the request text (as handed over by the connection code, ending in
// CR LF CR). False when a line is empty before the end (a NUL byte in the
// text); nothing is answered then.
[[nodiscard]] bool ParseRequest(std::string_view text, ConsoleRequest* req);

// True when a handler must not run because the request may come from
// another site: Sec-Fetch-Site is "cross-site" or "same-site", or an Origin
// header does not name the Host header's host and port.
[[nodiscard]] bool IsCrossSiteRequest(const ConsoleRequest& req);

}  // namespace doz
