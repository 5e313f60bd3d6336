/*
 * Parses the raw text of a console request into a ConsoleRequest and decides whether the request
 * is cross-site. ParseRequest walks the lines, hands the first to ParseRequestLine, and hands
 * every line, the first included, to ParseHeaderLine. ParseHeaderLine fills the exact-spelling
 * fields from a table of member pointers and the access fields by name in any case.
 * IsCrossSiteRequest then reads Sec-Fetch-Site, Origin and the last Host header, and compares
 * origin and host as a lowercased host and a port through SplitHostPort.
 */
#include "webserver/request.h"

#include "base/number.h"
#include "base/text.h"

namespace doz {
namespace {

// The header forms recognised byte for byte, and where each value goes.
struct HeaderForm {
  std::string_view start;
  // A pointer to the member that receives the text after `start`, applied with ->*.
  std::optional<std::string> ConsoleRequest::*field;
};
// Only the spellings listed are matched, so "HOST: x" fills no field here, though host_header
// still catches it by name below.
constexpr HeaderForm kHeaderForms[] = {
    {"Connection: ", &ConsoleRequest::connection},
    {"connection: ", &ConsoleRequest::connection},
    {"Host: ", &ConsoleRequest::host},
    {"User-Agent: ", &ConsoleRequest::user_agent},
    {"user-agent: ", &ConsoleRequest::user_agent},
    {"Accept: ", &ConsoleRequest::accept},
    {"accept: ", &ConsoleRequest::accept},
    {"Accept-Language: ", &ConsoleRequest::accept_language},
    {"accept-language: ", &ConsoleRequest::accept_language},
};

void ParseRequestLine(std::string_view line, ConsoleRequest* req) {
  if (line.starts_with("GET ")) {
    req->method = kMethodGet;
  } else if (line.starts_with("POST ")) {
    req->method = kMethodPost;
  } else if (line.starts_with("HEAD ")) {
    req->method = kMethodHead;
  } else {
    req->method = kMethodOther;
  }
  // Any first line with a space gives a target, whatever its method.
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  req->has_target = true;
  std::string_view target = line.substr(space + 1);
  // The target ends at the next space: "GET /a?b HTTP/1.1" gives the path "/a" and the query "b".
  target = target.substr(0, target.find(' '));
  // The cut comes before the split at "?", so a long path can leave the query empty.
  if (target.size() > kMaxTarget) target = target.substr(0, kMaxTarget);
  size_t question = target.find('?');
  if (question == std::string_view::npos) {
    req->path = std::string(target);
    req->query.clear();
  } else {
    req->path = std::string(target.substr(0, question));
    req->query = std::string(target.substr(question + 1));
  }
  // A target of "/" or "" becomes "/index.html".
  if (req->path.size() < 2) req->path = "/index.html";
}

void ParseHeaderLine(std::string_view line, ConsoleRequest* req) {
  if (line.starts_with("Content-Length: ") || line.starts_with("content-length: ")) {
    // Both prefixes are 16 characters long, so one offset serves both.
    req->content_length = LeadingInt64(line.substr(16));
  }
  for (const HeaderForm& form : kHeaderForms) {
    if (line.starts_with(form.start)) req->*form.field = std::string(line.substr(form.start.size()));
  }
  // The headers of the cross-site check and the access rules are read in
  // any case and spacing, so the checks cannot be stepped around by
  // spelling.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsNoCase(name, "Origin")) req->origin = std::string(value);
  if (EqualsNoCase(name, "Sec-Fetch-Site")) req->sec_fetch_site = std::string(value);
  if (EqualsNoCase(name, "Host")) {
    req->host_header = std::string(value);
    // Each Host header is counted, and only the last one is kept.
    ++req->host_headers;
  }
  if (EqualsNoCase(name, "Authorization")) req->authorization = std::string(value);
}

// Host and port of "host", "host:port" or "[v6]:port"; -1 when the port is
// not a number.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view text, int default_port) {
  HostPort hp;
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Brackets stay in the host: "[::1]:8080" gives "[::1]" and 8080.
    host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  hp.host = AsciiLower(host);
  if (port.empty()) {
    hp.port = default_port;
  } else {
    // More than five digits is refused before parsing, so the cast to int cannot overflow; "99999"
    // still passes.
    const std::optional<int64_t> number = port.size() <= 5 ? ParseDigits(port) : std::nullopt;
    if (!number) return std::nullopt;
    hp.port = static_cast<int>(*number);
  }
  return hp;
}

bool OriginMatchesHost(std::string_view origin, const std::optional<std::string>& host) {
  if (!host) return false;
  int default_port;
  if (StartsWithNoCase(origin, "http://")) {
    origin.remove_prefix(7);
    default_port = 80;
  } else if (StartsWithNoCase(origin, "https://")) {
    origin.remove_prefix(8);
    default_port = 443;
  } else {
    return false;  // "null" and anything else that names no web origin
  }
  origin = origin.substr(0, origin.find('/'));
  auto from_origin = SplitHostPort(origin, default_port);
  // A Host header without a port counts as port 80.
  auto from_host = SplitHostPort(Trim(*host), 80);
  return from_origin && from_host && from_origin->host == from_host->host &&
         from_origin->port == from_host->port;
}

}  // namespace

bool ParseRequest(std::string_view text, ConsoleRequest* req) {
  const size_t n = text.size();
  size_t pos = 0;
  bool first = true;
  for (;;) {
    while (pos < n && (text[pos] == '\r' || text[pos] == '\n' || text[pos] == ' ')) ++pos;
    if (pos >= n) return true;
    size_t start = pos;
    while (pos < n && text[pos] != '\r' && text[pos] != '\n') ++pos;
    // A trailing line with no CR or LF after it is not parsed, and the request counts as parsed.
    if (pos >= n) return true;
    std::string_view line = text.substr(start, pos - start);
    line = line.substr(0, line.find('\0'));
    // The request line also goes through ParseHeaderLine, which matches no header form on it
    // unless it contains a colon.
    if (first) {
      ParseRequestLine(line, req);
      first = false;
    }
    ParseHeaderLine(line, req);
    if (line.empty()) return false;
  }
}

bool IsCrossSiteRequest(const ConsoleRequest& req) {
  if (req.sec_fetch_site && (EqualsNoCase(*req.sec_fetch_site, "cross-site") ||
                             EqualsNoCase(*req.sec_fetch_site, "same-site"))) {
    return true;
  }
  // With no Origin the request is not cross-site by this rule; with an Origin and no Host header
  // it is.
  return req.origin && !OriginMatchesHost(*req.origin, req.host_header);
}

}  // namespace doz
