// The routes of the web server: the handlers it runs for console requests.
// The web server knows no handler of its own; the service host gives it the
// table the console builds (SetRoutes(ConsoleRoutes()) before the server
// thread starts).
//
// A path containing "cgi" names a page (an XML answer), else one containing
// "svc" a service (a JSON answer); the handlers whose names the path holds
// then run in table order. An exact route answers one path only (such as
// "/metrics", which holds neither), with the content type it names and the
// HTTP status its handler returns (200 or 503; 0 means 200); it comes
// before the other kinds. Every route carries its state rule: whether a
// query makes its handler change anything (settings, accounts, the log,
// content directories). Changing requests are refused when they come from
// another site; read-only ones are always answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/query.h"

namespace doz {

class ReplyWriter;

// A handler writes the whole reply body; the dispatcher sends it after the
// response header, which declares its length. The result is ignored, but
// an exact route's, which is the reply's status.
using RouteHandler = std::function<int(ReplyWriter& out, const Query& query)>;
using StateRule = std::function<bool(const Query& query)>;

struct Route {
  std::string name;        // matched anywhere in the path, e.g. "xconfig"; an
                           // exact route's whole path, e.g. "/metrics"
  RouteHandler handler;
  StateRule changes_state;
  const char* type = nullptr;  // an exact route's content type
};

class RouteTable {
 public:
  enum class Kind { kNone, kPage, kService };

  RouteTable() = default;
  RouteTable(std::vector<Route> pages, std::vector<Route> services)
      : pages_(std::move(pages)), services_(std::move(services)) {}

  void AddPage(Route route) { pages_.push_back(std::move(route)); }
  void AddService(Route route) { services_.push_back(std::move(route)); }
  void AddExact(Route route) { exact_.push_back(std::move(route)); }
  // The exact route for this path (compared whole, with case); null when none.
  const Route* Exact(std::string_view path) const;

  // kPage for a path containing "cgi", else kService for one containing
  // "svc", else kNone (a file).
  static Kind KindOf(std::string_view path);
  // The routes of the path's kind whose names the path holds, in table order.
  std::vector<const Route*> Matching(std::string_view path) const;
  // True when one of them changes something for this query.
  bool ChangesState(std::string_view path, const Query& query) const;

 private:
  std::vector<Route> pages_;
  std::vector<Route> services_;
  std::vector<Route> exact_;
};

// The table the web server answers with (empty until set). A request uses
// the table that was current when it arrived.
void SetRoutes(RouteTable table);
std::shared_ptr<const RouteTable> CurrentRoutes();

// Puts `table` in place of the current one for its lifetime (tests).
class ScopedRoutes {
 public:
  explicit ScopedRoutes(RouteTable table);
  ScopedRoutes(std::vector<Route> pages, std::vector<Route> services)
      : ScopedRoutes(RouteTable(std::move(pages), std::move(services))) {}
  ~ScopedRoutes();
  ScopedRoutes(const ScopedRoutes&) = delete;
  ScopedRoutes& operator=(const ScopedRoutes&) = delete;

 private:
  std::shared_ptr<const RouteTable> previous_;
};

}  // namespace doz
