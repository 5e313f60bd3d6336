/*
 * Builds the console's table of routes, each with the handler it calls and a rule telling whether
 * a query changes state.
 */
#include "console/console.h"

namespace doz {
namespace {

// These fixed rules serve handlers that either never change state or always do.
bool NeverChangesState(const Query&) { return false; }
bool AlwaysChangesState(const Query&) { return true; }

}  // namespace

// When a handler gains a command that changes anything, its rule here must
// name that command.
RouteTable ConsoleRoutes() {
  RouteTable routes;
  routes.AddPage({"xmlout", xmlout, NeverChangesState});
  routes.AddPage({"xconfig", xconfig, XconfigChangesState});
  routes.AddPage({"xaccount", xaccount, XaccountChangesState});
  routes.AddPage({"xlogs", xlogs, XlogsChangesState});
  routes.AddService({"xconnection", xconnection, NeverChangesState});
  routes.AddService({"xgetnetowrk", xgetnetowrk, NeverChangesState});
  routes.AddService({"xsetaccountpath", xsetaccountpath, AlwaysChangesState});
  routes.AddService({"xstatus", xstatus, NeverChangesState});
  routes.AddService({"xlogview", xlogview, NeverChangesState});
  routes.AddExact({"/metrics", xmetrics, NeverChangesState});
  routes.AddExact({"/livez", xlivez, NeverChangesState});
  routes.AddExact({"/healthz", xhealthz, NeverChangesState});
  return routes;
}

}  // namespace doz
