#include "base/mutex.h"
#include "webserver/routes.h"


namespace doz {
namespace {

Mutex g_routes_mutex;
std::shared_ptr<const RouteTable> g_routes GUARDED_BY(g_routes_mutex);

std::shared_ptr<const RouteTable> Exchange(std::shared_ptr<const RouteTable> table) {
  MutexLock lock(g_routes_mutex);
  g_routes.swap(table);
  return table;
}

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

bool RouteTable::ChangesState(std::string_view path, const Query& query) const {
  for (const Route* r : Matching(path)) {
    if (r->changes_state && r->changes_state(query)) return true;
  }
  return false;
}

void SetRoutes(RouteTable table) {
  Exchange(std::make_shared<const RouteTable>(std::move(table)));
}

std::shared_ptr<const RouteTable> CurrentRoutes() {
  MutexLock lock(g_routes_mutex);
  if (!g_routes) g_routes = std::make_shared<const RouteTable>();
  return g_routes;
}

ScopedRoutes::ScopedRoutes(RouteTable table)
    : previous_(Exchange(std::make_shared<const RouteTable>(std::move(table)))) {}

ScopedRoutes::~ScopedRoutes() { Exchange(std::move(previous_)); }

}  // namespace doz
