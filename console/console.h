// The console's built-in handlers. The web server's dispatcher calls each
// with the writer of the reply body and the raw query text of the request,
// after it has sent the response header (see webserver/webserver.h). The
// result is ignored by the dispatcher.
//
// Page handlers (paths containing "cgi"), answered as XML ("text/html" when
// the query contains "basePortChanged=true"):
//   xmlout   content listing
//   xconfig  settings page
//   xaccount account management
//   xlogs    log view
// Services (paths containing "svc"), answered as JSON:
//   xconnection      the service is alive, and its clock
//   xgetnetowrk      network look-up by code
//   xsetaccountpath  change an account's content directory
//
// A command that changes anything must also be named by its handler's
// state rule in webserver/dispatch.cc, so requests from other sites cannot
// run it.
#pragma once

#include <string_view>

#include "webserver/webserver.h"

namespace doz {

int xmlout(ReplyWriter& out, std::string_view query);
int xconfig(ReplyWriter& out, std::string_view query);
int xaccount(ReplyWriter& out, std::string_view query);
int xlogs(ReplyWriter& out, std::string_view query);
int xconnection(ReplyWriter& out, std::string_view query);
int xgetnetowrk(ReplyWriter& out, std::string_view query);
int xsetaccountpath(ReplyWriter& out, std::string_view query);

}  // namespace doz
