// The query of a console request, parsed once by the dispatcher. The rule
// that decides whether a request changes anything and the handler that then
// runs both read this one parsed form, so they cannot split it differently.
//
// A query is split into parameters at "&" and line feed, before any
// decoding (so an encoded "%26" stays inside its value). A parameter's name
// is its text up to the first "=", its value the text after it (both raw;
// UrlDecode decodes a value).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace doz {

class Query {
 public:
  Query() = default;
  // Implicit: a query is its text (handler tests pass plain strings).
  Query(std::string_view text);  // NOLINT(google-explicit-constructor)
  Query(const std::string& text) : Query(std::string_view(text)) {}  // NOLINT
  Query(const char* text) : Query(std::string_view(text)) {}         // NOLINT

  // The whole query text, as received.
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }

  // The parameters ("name=value" pieces) in order; an empty query has one
  // empty piece.
  size_t count() const { return pieces_.size(); }
  std::string_view piece(size_t i) const;
  std::string_view name(size_t i) const;
  // The raw value after the first "="; empty when the piece has none.
  std::string_view value(size_t i) const;

  // The pieces that start within the first `max_chars` characters of the
  // text, the last one cut at that limit: what a handler that reads only
  // that much of a query sees.
  std::vector<std::string_view> Pieces(size_t max_chars = std::string::npos) const;

  // Whether the peer may read the console: this machine, or another one
  // that gave the password. Only the open probes are answered otherwise
  // (webserver/access.h), and they then tell no names, addresses or server
  // texts. Set by the dispatcher; a query made from its text alone may.
  bool peer_reads_console() const { return peer_reads_console_; }
  void set_peer_reads_console(bool reads) { peer_reads_console_ = reads; }

 private:
  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };
  std::string text_;
  std::vector<Span> pieces_;  // offsets into text_, so copies stay valid
  bool peer_reads_console_ = true;
};

}  // namespace doz
