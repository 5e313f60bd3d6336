// Who owns a file, or runs the program at the other end of a local
// connection: a user or group as the system names it, compared and shown,
// never computed with. Linux: a user or group id ("1000"); Windows: a
// security identifier ("S-1-5-18").
#pragma once

#include <string>
#include <utility>

namespace doz {

class Principal {
 public:
  Principal() = default;  // unknown
  explicit Principal(std::string id) : id_(std::move(id)) {}

  bool known() const { return !id_.empty(); }
  // The system's text for it ("1000", "S-1-5-32-544"); empty when unknown.
  const std::string& id() const { return id_; }

  friend bool operator==(const Principal& a, const Principal& b) { return a.id_ == b.id_; }
  friend bool operator<(const Principal& a, const Principal& b) { return a.id_ < b.id_; }

 private:
  std::string id_;
};

}  // namespace doz
