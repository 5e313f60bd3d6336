#include "webserver/routes.h"

#include "base/guarded.h"

namespace doz {
namespace {

Guarded<std::shared_ptr<const RouteTable>> g_routes{std::make_shared<const RouteTable>()};

}  // namespace

RouteTable::Kind RouteTable::KindOf(std::string_view path) {
  if (path.find("cgi") != std::string_view::npos) return Kind::kPage;
  if (path.find("svc") != std::string_view::npos) return Kind::kService;
  return Kind::kNone;
}

std::vector<const Route*> RouteTable::Matching(std::string_view path) const {
  std::vector<const Route*> found;
  const Kind kind = KindOf(path);
  if (kind == Kind::kNone) return found;
  for (const Route& r : kind == Kind::kPage ? pages_ : services_) {
    if (path.find(r.name) != std::string_view::npos) found.push_back(&r);
  }
  return found;
}

const Route* RouteTable::Exact(std::string_view path) const {
  for (const Route& r : exact_) {
    if (path == r.name) return &r;
  }
  return nullptr;
}

bool RouteTable::ChangesState(std::string_view path, const Query& query) const {
  for (const Route* r : Matching(path)) {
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
