// A console connection's bytes, as a browser (or anything else) sends them:
// request collection in arbitrary pieces, ParseRequest, and the answer the
// dispatcher gives.
//
// However the stream is cut into reads, the same request is collected; a
// collected request is never longer than the buffer limit and ends in
// CR LF CR; an answer is nothing or starts with the response header; a
// request from another machine (one seed in three plays one), with no
// console password set, gets nothing but the refusal or the Invalid
// Request page of the host check, so no handler runs and no file goes out;
// and no path can make the server touch a file outside its directories
// (the sandbox stops the run if one does).
#include <string>

#include "base/escape.h"
#include "tests/fuzz/fuzz_sandbox.h"
#include "webserver/content_lookup.h"
#include "webserver/dispatch.h"
#include "webserver/http_server.h"
#include "webserver/webserver.h"

namespace doz::fuzz {
namespace {

// Collects the stream in reads of the sizes a tiny generator seeded with
// `seed` gives (1 to 1,024 bytes, as the server reads at most 1,024).
HttpServer::Collect CollectInPieces(std::string_view stream, uint8_t seed, std::string* request) {
  request->clear();
  uint32_t state = 0x9E3779B9u ^ seed;
  size_t pos = 0;
  while (pos < stream.size()) {
    state = state * 1664525u + 1013904223u;
    size_t piece = seed == 0 ? stream.size() : 1 + (state >> 16) % (seed < 128 ? 8 : 1024);
    piece = std::min(piece, stream.size() - pos);
    HttpServer::Collect result = HttpServer::CollectRequestBytes(request, stream.substr(pos, piece));
    if (result != HttpServer::Collect::kIncomplete) return result;
    pos += piece;
  }
  return HttpServer::Collect::kIncomplete;
}

// A handler that decodes its query the way the console handlers do.
Reply DecodingHandler(const Query& query) {
  std::string body;
  for (std::string_view key : {"cmd=", "sn=", "path=", "port="}) {
    for (std::string_view piece : query.Pieces()) {
      if (piece.starts_with(key)) body += UrlDecode(piece.substr(key.size()), 259);
    }
  }
  return Reply::Xml(std::move(body));
}

// True when the text is whole replies, one after another: each a header
// whose Content-Length counts exactly the bytes up to the next header or
// the end.
bool WholeReplies(std::string_view text) {
  constexpr std::string_view kLength = "\nContent-Length: ";
  while (!text.empty()) {
    const size_t end = text.find("\r\n\r\n");
    const size_t at = text.substr(0, end).find(kLength);
    if (end == std::string_view::npos || at == std::string_view::npos) return false;
    const std::string_view digits = text.substr(at + kLength.size());
    size_t length = 0;
    for (size_t i = 0; i < digits.size() && digits[i] != '\n'; ++i) {
      if (digits[i] < '0' || digits[i] > '9') return false;
      length = length * 10 + static_cast<size_t>(digits[i] - '0');
    }
    if (text.size() - end - 4 < length) return false;
    text.remove_prefix(end + 4 + length);
  }
  return true;
}

bool ChangesWhenAsked(const Query& query) {
  return query.text().find("set") != std::string::npos;
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace doz;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  fuzz::Sandbox::WriteRaw(box.Path("WWW/index.html"), "<html>console</html>\n");
  fuzz::Sandbox::WriteRaw(box.Path("DATA/Spot One.mp3"), "main folder");
  fuzz::Sandbox::WriteRaw(box.Path("DATA/NET/Spot One.mp3"), "network folder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  using fuzz::Check;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  static ScopedRoutes tables(
      {{"xconfig", fuzz::DecodingHandler, fuzz::ChangesWhenAsked},
       {"xaccount", fuzz::DecodingHandler, fuzz::ChangesWhenAsked}},
      {{"xsetaccountpath", fuzz::DecodingHandler, [](const Query&) { return true; }}});
  static ScopedContentLookupForTesting accounts(
      [data_dir = box.Path("DATA/")](const std::string& serial) -> std::optional<ContentAccount> {
        if (serial == "1") return ContentAccount{data_dir, "NET"};
        if (serial == "2") return ContentAccount{data_dir, ".."};
        return std::nullopt;
      });

  fuzz::Bytes bytes(data, size);
  const uint8_t seed = bytes.Take();
  const std::string_view stream = bytes.Rest();

  std::string whole, pieces;
  HttpServer::Collect at_once = fuzz::CollectInPieces(stream, 0, &whole);
  HttpServer::Collect in_pieces = fuzz::CollectInPieces(stream, seed, &pieces);
  Check(at_once == in_pieces, "the outcome does not depend on how the bytes arrive");
  if (at_once != HttpServer::Collect::kComplete) return 0;
  Check(whole == pieces, "the request does not depend on how the bytes arrive");
  Check(whole.size() <= HttpServer::kMaxRequestBytes, "a request fits the buffer");
  Check(whole.size() >= 3 && whole.compare(whole.size() - 3, 3, "\r\n\r") == 0,
        "a request ends in CR LF CR");

  ConsoleRequest req;
  if (ParseRequest(whole, &req)) {
    Check(req.path.size() <= kMaxTarget, "the path keeps to its limit");
    Check(!req.has_target || !req.path.empty(), "a target gives a path");
  }
  const bool remote = seed % 3 == 2;
  const std::string out =
      AnswerText(AnswerRequest(whole, box.Path("WWW/"),
                               RequestPeer{remote ? "198.18.7.2" : "127.0.0.1", nullptr, 0}));
  Check(out.empty() || out.starts_with("HTTP/1.1 200 OK\n") ||
            out.starts_with("HTTP/1.1 403 Forbidden\n"),
        "an answer starts with the response header");
  // Every header declares its body's length: the answer is replies (a path
  // may name two handlers), each a header and exactly that many bytes.
  Check(fuzz::WholeReplies(out), "every header declares its body's length");
  // This machine's peer here has no socket, so no owner: a change or a
  // store file gets the page that says how to let a local user in.
  if (!remote && out.starts_with("HTTP/1.1 403 Forbidden\n")) {
    Check(out == ReplyBytes(LocalNoPasswordReply()),
          "this machine is refused only for want of a password");
  }
  if (remote && out.starts_with("HTTP/1.1 200 OK\n")) {
    Check(out.find("<H1>Invalid Request ") != std::string::npos &&
              out.ends_with(". Error 13.</H1>\n</BODY>\n</HTML>\n"),
          "another machine gets only the refusals without a password");
  }
  return 0;
}
