/*
 * Holds the process-wide route table behind a guarded shared pointer and resolves a path to its
 * routes. Find tries the exact routes first, then the pages for a path holding "cgi" or the
 * services for one holding "svc", and collects each route whose name occurs in the path. A caller
 * that keeps the pointer from CurrentRoutes still holds its table alive when SetRoutes or
 * ScopedRoutes swaps in another.
 */
#include "webserver/routes.h"

#include "base/guarded.h"

namespace doz {
namespace {

// Starts as an empty table, so CurrentRoutes never gives null before SetRoutes.
Guarded<std::shared_ptr<const RouteTable>> g_routes{std::make_shared<const RouteTable>()};

}  // namespace

RouteTable::Found RouteTable::Find(std::string_view path) const {
  Found found;
  for (const Route& r : exact_) {
    if (path == r.name) {
      found.kind = Kind::kExact;
      found.routes.push_back(&r);
      return found;
    }
  }
  // "cgi" is tested first, so a path holding both words is read as a page.
  if (path.find("cgi") != std::string_view::npos) {
    found.kind = Kind::kPage;
  } else if (path.find("svc") != std::string_view::npos) {
    found.kind = Kind::kService;
  } else {
    return found;
  }
  for (const Route& r : found.kind == Kind::kPage ? pages_ : services_) {
    if (path.find(r.name) != std::string_view::npos) found.routes.push_back(&r);
  }
  return found;
}

bool RouteTable::ChangesState(std::string_view path, const Query& query) const {
  return AnyChangesState(Find(path).routes, query);
}

bool AnyChangesState(const std::vector<const Route*>& routes, const Query& query) {
  for (const Route* r : routes) {
    // A route with no state rule counts as read-only.
    if (r->changes_state && r->changes_state(query)) return true;
  }
  return false;
}

void SetRoutes(RouteTable table) {
  g_routes.Exchange(std::make_shared<const RouteTable>(std::move(table)));
}

std::shared_ptr<const RouteTable> CurrentRoutes() { return g_routes.Get(); }

ScopedRoutes::ScopedRoutes(RouteTable table)
    : previous_(g_routes.Exchange(std::make_shared<const RouteTable>(std::move(table)))) {}

ScopedRoutes::~ScopedRoutes() { g_routes.Exchange(std::move(previous_)); }

}  // namespace doz
