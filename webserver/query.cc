/*
 * Splits the query text once into begin and end offsets at "&" and line feed, then serves pieces,
 * names and values as views into the stored text.
 */
#include "webserver/query.h"

#include <algorithm>

namespace doz {

Query::Query(std::string_view text) : text_(text) {
  size_t begin = 0;
  for (;;) {
    size_t end = text_.find_first_of("&\n", begin);
    if (end == std::string::npos) {
      // The last piece always runs to the end of the text, so "a=1&" gives two pieces, the second
      // one empty.
      pieces_.push_back({begin, text_.size()});
      break;
    }
    pieces_.push_back({begin, end});
    begin = end + 1;
  }
}

std::string_view Query::piece(size_t i) const {
  // at() throws std::out_of_range for an index past count().
  const Span& s = pieces_.at(i);
  return std::string_view(text_).substr(s.begin, s.end - s.begin);
}

std::string_view Query::name(size_t i) const {
  std::string_view p = piece(i);
  return p.substr(0, p.find('='));
}

std::string_view Query::value(size_t i) const {
  std::string_view p = piece(i);
  size_t eq = p.find('=');
  return eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
}

std::vector<std::string_view> Query::Pieces(size_t max_chars) const {
  std::vector<std::string_view> out;
  const size_t limit = std::min(max_chars, text_.size());
  for (const Span& s : pieces_) {
    // For "a=1&b=2" and max_chars 4, the second piece starts at the limit and is left out, giving
    // only "a=1"; with 5 it is cut to "b".
    if (s.begin > limit || (s.begin == limit && limit < text_.size())) break;
    out.push_back(std::string_view(text_).substr(s.begin, std::min(s.end, limit) - s.begin));
  }
  return out;
}

}  // namespace doz
