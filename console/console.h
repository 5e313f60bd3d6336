// The console's built-in handlers. The web server's dispatcher calls each
// through its route with the request's parsed query; the handler returns
// its whole reply (status, type, body: webserver/reply.h) and the
// dispatcher sends it after the header, which declares its length (see
// webserver/routes.h).
//
// Page handlers (paths containing "cgi"), answered as XML ("text/xml"; the
// settings page's port change as "text/html": the page that follows the
// server to the new port):
//   xmlout   content listing
//   xconfig  settings page
//   xaccount account management
//   xlogs    log view
// Services (paths containing "svc"), answered as JSON:
//   xconnection      the service is alive, and its clock
//   xgetnetowrk      network look-up by code
//   xsetaccountpath  change an account's content directory
//   xstatus          what the client is doing: account health, transfers,
//                    the queue, the next pass, storage (docs/status.md)
//   xlogview         a page of the event log, filtered (docs/status.md)
// Exact paths:
//   /metrics         the status in the Prometheus text format
//   /livez           200 while both worker threads make progress, else 503
//                    naming the stalled one (console/health.h)
//   /healthz         200 while they do and no account's latest cycle
//                    failed, else 503 with the reasons and the accounts
//   The two probes answer other machines without the password.
//
// Every handler reads the query the dispatcher parsed once (Query). Each
// handler that can change anything has a state rule beside it that reads
// that same parsed query the way the handler does; a command that changes
// anything must make its rule say so, so requests from other sites cannot
// run it (the web server refuses them).
#pragma once

#include <string>

#include "webserver/query.h"
#include "webserver/reply.h"
#include "webserver/routes.h"
#include "webserver/webserver.h"

namespace doz {

// The calling convention of every console handler.
using ConsoleHandlerFn = Reply (*)(const Query& query);

// The console's routes, each handler with its state rule; the service host
// gives them to the web server (SetRoutes).
RouteTable ConsoleRoutes();

Reply xmlout(const Query& query);
Reply xconfig(const Query& query);
Reply xaccount(const Query& query);
Reply xlogs(const Query& query);
Reply xconnection(const Query& query);
Reply xgetnetowrk(const Query& query);
Reply xsetaccountpath(const Query& query);
Reply xstatus(const Query& query);
Reply xlogview(const Query& query);
Reply xmetrics(const Query& query);
Reply xlivez(const Query& query);
Reply xhealthz(const Query& query);

// The content listing the console keeps between requests (kept across
// restarts in WWW/listing.dat): the service host opens its file at the start,
// before anything changes the content folders, saves it every 10 minutes
// while it changes (`due_only`) and at the stop, after the workers stopped.
void OpenContentListing();
void SaveContentListing(bool due_only);
// A text that changes whenever the content folders may have changed; the
// status shows it (content_version) so the content page asks for the
// listing again only then.
std::string ContentListingVersion();

// The state rules: true when the handler would change settings, accounts,
// the log or a content directory for this query.
bool XconfigChangesState(const Query& query);   // anything but "cmd=get"
bool XaccountChangesState(const Query& query);  // forced download, add, delete
bool XlogsChangesState(const Query& query);     // "purge=true"

}  // namespace doz
