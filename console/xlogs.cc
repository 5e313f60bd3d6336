// Minimal xlogs handler: a small well-formed reply; the full handler replaces it.
#include <string>

#include "console/console.h"
#include "console/reply_text.h"

namespace doz {

int xlogs(ReplyWriter& out, std::string_view query) {
  out.SendFormatted("%s    <log>\r\n    </log>\r\n</xml>\r\n", kConsoleXmlHead);
  return 0;
}

}  // namespace doz
