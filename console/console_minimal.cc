// Minimal console handlers: each sends a small well-formed reply and changes
// nothing, except that xaccount starts a forced inbox download on
// "cmd=forceload". The full handlers replace this file.
#include <cctype>
#include <string>

#include "console/console.h"
#include "eventlog/eventlog.h"
#include "inbox/inbox.h"

namespace doz {
namespace {

// Each XML reply begins with this head, which names content.xsl as the stylesheet and opens the
// <xml> root that the handler closes.
constexpr char kXmlHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
    "<xml>\r\n";

// Compares only the first prefix.size() bytes, ignoring ASCII case; the unsigned char cast keeps
// std::tolower defined for bytes above 127.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int xmlout(ReplyWriter& out, std::string_view query) {
  out.SendFormatted("%s    <content>\r\n        <files>\r\n        </files>\r\n    </content>\r\n</xml>\r\n",
                    kXmlHead);
  return 0;
}

int xconfig(ReplyWriter& out, std::string_view query) {
  out.SendFormatted("%s    <settings>\r\n    </settings>\r\n</xml>\r\n", kXmlHead);
  return 0;
}

int xaccount(ReplyWriter& out, std::string_view query) {
  // Only the start of the query is matched, so "CMD=ForceLoad&x=1" sets the flag and
  // "a=1&cmd=forceload" does not; the reply is the same either way.
  if (StartsWithNoCase(query, "cmd=forceload")) ForceFlag().store(true);
  out.SendFormatted("%s    <accounts>\r\n    </accounts>\r\n</xml>\r\n", kXmlHead);
  return 0;
}

int xlogs(ReplyWriter& out, std::string_view query) {
  out.SendFormatted("%s    <log>\r\n    </log>\r\n</xml>\r\n", kXmlHead);
  return 0;
}

int xconnection(ReplyWriter& out, std::string_view query) {
  // When FormatLogTime yields no text, the date field is sent empty.
  std::string now = FormatLogTime(0).value_or("");
  out.SendFormatted("{ \"date\" : \"%s\" }", now.c_str());
  return 0;
}

// Both services answer "0" whatever the query holds.
int xgetnetowrk(ReplyWriter& out, std::string_view query) {
  out.Send("{ \"valid\" : \"0\" }");
  return 0;
}

int xsetaccountpath(ReplyWriter& out, std::string_view query) {
  out.Send("{ \"valid\" : \"0\" }");
  return 0;
}

}  // namespace doz
