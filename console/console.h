// The console's built-in handlers. The web server's dispatcher calls each
// through its route with the writer of the reply body and the request's
// parsed query, after it has sent the response header (see
// webserver/routes.h). The result is ignored by the dispatcher.
//
// Page handlers (paths containing "cgi"), answered as XML (the settings
// page's answer to "basePortChanged=true" as "text/html" when it is the page
// that follows the server to the new port, not the settings document):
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
// Exact paths (each handler returns the reply's HTTP status):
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

#include "webserver/query.h"
#include "webserver/routes.h"
#include "webserver/webserver.h"

namespace doz {

// The calling convention of every console handler.
using ConsoleHandlerFn = int (*)(ReplyWriter& out, const Query& query);

// The console's routes, each handler with its state rule; the service host
// gives them to the web server (SetRoutes).
RouteTable ConsoleRoutes();

int xmlout(ReplyWriter& out, const Query& query);
int xconfig(ReplyWriter& out, const Query& query);
int xaccount(ReplyWriter& out, const Query& query);
int xlogs(ReplyWriter& out, const Query& query);
int xconnection(ReplyWriter& out, const Query& query);
int xgetnetowrk(ReplyWriter& out, const Query& query);
int xsetaccountpath(ReplyWriter& out, const Query& query);
int xstatus(ReplyWriter& out, const Query& query);
int xlogview(ReplyWriter& out, const Query& query);
int xmetrics(ReplyWriter& out, const Query& query);
int xlivez(ReplyWriter& out, const Query& query);
int xhealthz(ReplyWriter& out, const Query& query);

// The state rules: true when the handler would change settings, accounts,
// the log or a content directory for this query.
bool XconfigChangesState(const Query& query);   // anything but "cmd=get"
bool XaccountChangesState(const Query& query);  // forced download, add, delete
bool XlogsChangesState(const Query& query);     // "purge=true"

}  // namespace doz
