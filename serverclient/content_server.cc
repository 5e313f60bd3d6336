/*
 * Fetches the inbox from a first server and, if that fails, from a second, and builds and sends
 * the confirmation request for a file. Each call tries the servers in order and stops at the first
 * that answers. An InboxAnswer records which server was tried last and why it failed.
 */
#include "serverclient/content_server.h"

#include <algorithm>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "platform/http_transport.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"

namespace doz {

std::optional<std::string> RequestInbox(const std::string& first, const std::string& second,
                                        const std::string& path, InboxAnswer* answer) {
  HTTPRequest request;
  InboxAnswer local;
  // Callers that pass no answer still get the loop's bookkeeping, which is written into a local
  // that is then dropped.
  InboxAnswer& a = answer != nullptr ? *answer : local;
  for (const std::string* server : {&first, &second}) {
    if (server->empty()) continue;
    AppendToLogFormatted(kLogTrace, "Inbox Request: %s%s", server->c_str(), path.c_str());
    a.server = *server;
    // The reply is handed over, not copied: a large one is held once.
    const bool got = request.GetResponse(*server, path) > 0;
    a.status = request.result().status;
    a.error = request.result().error;
    if (got) {
      a.failure.clear();
      return request.TakeResponse();
    }
    a.failure = FailureInWords(*server, request.result());
    // A reply with no transport error and status 200 or 0 still failed here, so the text says the
    // answer was unusable instead of quoting the status.
    if (request.result().error == 0 && (a.status == 200 || a.status == 0)) {
      a.failure = StrFormat("server %s gave no usable answer", server->c_str());
    }
    // A local shortage is flagged and logged as a request that was not made. In either case the
    // next server is tried.
    if (IsLocalShortage(request.result().error)) {
      a.local_shortage = true;
      AppendToLogFormatted(kLogWarning, "Inbox request to server '%s' not made: %s.",
                           server->c_str(), a.failure.c_str());
      continue;
    }
    AppendToLogFormatted(kLogWarning, "Inbox server '%s' request failed.", server->c_str());
  }
  return std::nullopt;
}

std::string ConfirmationPath(const std::string& serial, int32_t file_id) {
  std::string ts = FormatUtcStamp(CurrentTime());
  // If the clock gives no stamp, the path is empty, and SendConfirmationAt refuses to send it.
  if (ts.empty()) return std::string();
  // Separators are stripped from the stamp, so a time such as hh:mm:ss becomes hhmmss in the
  // query.
  std::erase_if(ts, [](char c) { return c == ' ' || c == ':' || c == '-'; });
  // fixed text: the server's interface
  return StrFormat("/pub/confirm.aspx?sn=%s&file=%d&ts=%s&status=%d&id=%s&token=%s",
                   serial.c_str(), file_id, ts.c_str(), 0, MachineId().c_str(),
                   RequestToken().c_str());
}

bool SendConfirmationAt(const std::string& first, const std::string& second,
                        const std::string& path, HTTPRequest* started, RequestContext* context) {
  if (first.empty() || path.empty()) return false;
  HTTPRequest own(context);
  HTTPRequest& request = started != nullptr ? *started : own;
  // A request the caller has already started is reused for both tries. The second server is asked
  // only when the first check returns false.
  if (request.CheckRequest(first, path)) return true;
  return !second.empty() && request.CheckRequest(second, path);
}

bool SendConfirmation(const std::string& first, const std::string& second,
                      const std::string& serial, int32_t file_id, RequestContext* context) {
  if (first.empty()) return false;
  return SendConfirmationAt(first, second, ConfirmationPath(serial, file_id), nullptr, context);
}

}  // namespace doz
