// Minimal xmlout handler: a small well-formed reply; the full handler replaces it.
#include <string>

#include "console/console.h"
#include "console/reply_text.h"

namespace doz {

int xmlout(ReplyWriter& out, std::string_view query) {
  out.SendFormatted("%s    <content>\r\n        <files>\r\n        </files>\r\n    </content>\r\n</xml>\r\n",
                    kConsoleXmlHead);
  return 0;
}

}  // namespace doz
