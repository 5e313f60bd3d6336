// Request parsing, the response header, static and content files, and the
// dispatch of console requests to their handlers.
//
// The URL space: a path containing "cgi" goes to the page routes (XML),
// else one containing "svc" to the service routes (JSON), else
// "/content/<serial>[s]/<name>" is a file of an account's content directory
// (the "s" selects the account's network folder), else a file under the WWW
// directory ("/" is "/index.html"). Every answer the console gives carries
// status 200, but an exact route's (webserver/routes.h), which names its
// own (the probes /healthz and /livez answer 503 while something is
// wrong); the access rules (webserver/access.h) refuse with 401, 403 or
// 429.
//
// Every answer carries "X-Content-Type-Options: nosniff", so a browser
// never takes a file for another type than the one named. Content files
// (delivered by the content servers, so not the console's own) carry
// "Content-Security-Policy: sandbox" as well and are never sent as a type
// a browser runs: only audio, video, images and plain text keep their
// type; HTML, XML and every other or unknown kind go out as
// "application/octet-stream" with "Content-Disposition: attachment".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "webserver/access.h"
#include "webserver/query.h"
#include "webserver/routes.h"
#include "webserver/webserver.h"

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
// Longest file path opened, and longest serial segment of a content path.
inline constexpr size_t kMaxFilePath = 259;
inline constexpr size_t kMaxSerialSegment = 31;

// Parses the request text (as handed over by the connection code, ending in
// CR LF CR). False when a line is empty before the end (a NUL byte in the
// text); nothing is answered then.
bool ParseRequest(std::string_view text, ConsoleRequest* req);

// The response header; no type means "text/html", length 0 sends no
// Content-Length. `extra_lines` (each "Name: value\n") follow the length.
// Exact line ends: LF after the status, type, length, extra and nosniff
// lines, CR LF after "Connection: close", then CR LF. `status` is 200 or
// 503.
std::string ResponseHeader(const char* type, int64_t length, std::string_view extra_lines = {},
                           int status = 200);
void SendHeader(ReplyWriter& out, const char* type, int64_t length);

// How a content file goes out: its type and the header lines it adds.
struct ContentFileHead {
  const char* type;
  const char* extra_lines;
};
ContentFileHead ContentFileHeadFor(std::string_view path);

// The progress lines at the end of a file reply: `sent` of `size` bytes went
// out; `send_failed` when the peer stopped taking them.
void ReportFileSent(const std::string& shown, int64_t sent, int64_t size, bool send_failed);

// The page sent for a file that cannot be served, naming the request path
// and an errno value.
void SendInvalidRequest(ReplyWriter& out, std::string_view shown_path, int error);

// Sends the file named by the request path with the header for `type`.
// False when no file was sent. For a request from another machine the
// store files are refused as missing (this machine's requests for them
// have passed the access rules before).
bool SendFile(ReplyWriter& out, std::string_view path, const char* type,
              const std::string& document_root, bool remote_peer = false);

// The document root followed by the path as received; absent when the path
// contains "..".
std::optional<std::string> MakeWwwPath(const std::string& document_root, std::string_view path);

// Content type from the extension (at most 4 characters, without case);
// "*/*" when unknown.
const char* MimeTypeFor(std::string_view path);

// True when a handler must not run because the request may come from
// another site: Sec-Fetch-Site is "cross-site" or "same-site", or an Origin
// header does not name the Host header's host and port.
bool IsCrossSiteRequest(const ConsoleRequest& req);

// Where a request came from: the peer's address as the socket layer gives
// it, the gate that keeps the password failures (none: a fresh one for
// this request), and the connection's socket, whose other end's owner
// decides what a peer of this machine may change (none: nobody's, so
// changes need the password).
struct RequestPeer {
  std::string address = "127.0.0.1";
  ConsoleGate* gate = nullptr;
  int64_t now_ms = 0;  // monotonic clock, for the gate
  net::Socket socket = net::kNoSocket;
};

// Answers one complete request text on `out` (everything but closing the
// connection): the access rules, then the route (webserver/routes.h) or the
// file the path names.
void AnswerRequest(ReplyWriter& out, std::string_view request_text,
                   const std::string& document_root, const RequestPeer& peer = RequestPeer());

}  // namespace doz
