// Minimal services handler: a small well-formed reply; the full handler replaces it.
#include <string>

#include "console/console.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"

namespace doz {

int xconnection(ReplyWriter& out, std::string_view query) {
  std::string now = FormatLogTime(0).value_or("");
  out.SendFormatted("{ \"date\" : \"%s\" }", now.c_str());
  return 0;
}

int xgetnetowrk(ReplyWriter& out, std::string_view query) {
  out.Send("{ \"valid\" : \"0\" }");
  return 0;
}

int xsetaccountpath(ReplyWriter& out, std::string_view query) {
  out.Send("{ \"valid\" : \"0\" }");
  return 0;
}

}  // namespace doz
