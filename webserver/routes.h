// The routes of the web server: the handlers it runs for console requests.
// The web server knows no handler of its own; the service host gives it the
// table the console builds (SetRoutes(ConsoleRoutes()) before the server
// thread starts).
//
// An exact route answers one path only (such as "/metrics", which holds
// neither of the words below) and comes before the other kinds. Else a path
// containing "cgi" names a page, one containing "svc" a service; the
// handlers whose names the path holds then run in table order, each reply
// after the one before. Every route carries its state rule: whether a query
// makes its handler change anything (settings, accounts, the log, content
// directories). Changing requests are refused when they come from another
// site; read-only ones are always answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/query.h"
#include "webserver/reply.h"

namespace doz {

// A handler returns its whole reply: status, type and body; the dispatcher
// writes the header, which declares the body's length.
using RouteHandler = std::function<Reply(const Query& query)>;
using StateRule = std::function<bool(const Query& query)>;

struct Route {
  std::string name;  // matched anywhere in the path, e.g. "xconfig"; an
                     // exact route's whole path, e.g. "/metrics"
  RouteHandler handler;
  StateRule changes_state;
};

class RouteTable {
 public:
  enum class Kind { kNone, kExact, kPage, kService };

  RouteTable() = default;
  RouteTable(std::vector<Route> pages, std::vector<Route> services)
      : pages_(std::move(pages)), services_(std::move(services)) {}

  void AddPage(Route route) { pages_.push_back(std::move(route)); }
  void AddService(Route route) { services_.push_back(std::move(route)); }
  void AddExact(Route route) { exact_.push_back(std::move(route)); }

  // The routes a path names, and their kind: its exact route (compared
  // whole, with case); else for a path containing "cgi" the pages, else for
  // one containing "svc" the services, whose names the path holds, in table
  // order (none when it holds no name); else kNone: the path is a file.
  struct Found {
    Kind kind = Kind::kNone;
    std::vector<const Route*> routes;
  };
  Found Find(std::string_view path) const;
  // True when a route the path names changes something for this query.
  bool ChangesState(std::string_view path, const Query& query) const;

 private:
  std::vector<Route> pages_;
  std::vector<Route> services_;
  std::vector<Route> exact_;
};

// True when one of the routes changes something for this query.
bool AnyChangesState(const std::vector<const Route*>& routes, const Query& query);

// The table the web server answers with (empty until set). A request uses
// the table that was current when it arrived, all through.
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
