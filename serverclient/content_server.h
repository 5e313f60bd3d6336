// The requests to content servers that more than one part of the program
// makes: asking an account's two servers in turn, and receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "serverclient/http_request.h"

namespace doz {

// How an inbox request went, for the console: the HTTP status of the
// answer whose body was returned, or why the last server asked gave none,
// in plain words (FailureInWords).
struct InboxAnswer {
  std::string server;  // the server of that answer or failure
  int status = 0;
  int error = 0;       // HttpResult::error of that failure; 0 when none
  std::string failure;
  // A request could not be made because this machine ran short of
  // descriptors or memory (HttpResult::error a local shortage): no server
  // is to blame for the missing answer.
  bool local_shortage = false;
};

// Asks `first`, then `second` for the inbox at `path` (an empty server is
// not asked): the body of the first that answered with one, none when
// neither did. Each request (level 0) and each failure (level 2) is logged;
// a request this machine could not make is logged as that, not as the
// server's failure.
[[nodiscard]] std::optional<std::string> RequestInbox(const std::string& first,
                                                      const std::string& second,
                                                      const std::string& path,
                                                      InboxAnswer* answer = nullptr);

// Sends the receipt of delivery `file_id` to `first`, then (if that did not
// answer 200) to `second`, bounded by `context`. Empty servers are not
// asked; false when none answered 200.
[[nodiscard]] bool SendConfirmation(const std::string& first, const std::string& second,
                                    const std::string& serial, int32_t file_id,
                                    RequestContext* context = RequestScope::Current());
// The same in two steps, for receipts sent side by side: the request path
// (stamped now; empty when the time cannot be told), then the receipt, whose
// request to `first` may have been started ahead (HTTPRequest::Prestart of
// `first` and `path`; null when not).
[[nodiscard]] std::string ConfirmationPath(const std::string& serial, int32_t file_id);
[[nodiscard]] bool SendConfirmationAt(const std::string& first, const std::string& second,
                                      const std::string& path, HTTPRequest* started,
                                      RequestContext* context);

}  // namespace doz
