// Minimal xaccount handler: a small well-formed reply; the full handler replaces it.
#include <string>

#include "console/console.h"
#include "console/reply_text.h"
#include "inbox/inbox.h"

namespace doz {

int xaccount(ReplyWriter& out, std::string_view query) {
  if (StartsWithNoCase(query, "cmd=forceload")) ForceFlag().store(true);
  out.SendFormatted("%s    <accounts>\r\n    </accounts>\r\n</xml>\r\n", kConsoleXmlHead);
  return 0;
}

}  // namespace doz
