/*
 * Sends a register or unregister request for one serial number to the primary registration server
 * and, only when that gives no usable reply, to the secondary, then folds the answer into one
 * Exchange. AskServer makes a single request and hands its body and status to
 * ClassifyRegistrationReply; a kNoUsableReply class is the only one that triggers the fallback.
 * RunExchange logs each request path before sending it.
 */
#include "console/registration.h"

#include <cstdint>
#include <optional>

#include "base/escape.h"
#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "xml/xml.h"

namespace doz {
namespace {

// A server error or an accepted reply is returned as it is. Only a reply with no usable answer
// gets a failure text, chosen in this order: a transport error or non-200 status, then an empty
// body, then anything else, such as an HTML page.
ServerReply AskServer(const std::string& server, const std::string& path) {
  HTTPRequest request;
  (void)request.GetResponse(server, path);  // the body, status and result are read below
  std::string body(request.Response());
  int status = request.StatusCode();
  const HttpResult result = request.result();
  // Body, status and result are copied out before Close, so the checks below do not read from the
  // closed request.
  request.Close();
  ServerReply reply = ClassifyRegistrationReply(body, status);
  if (reply.cls != ReplyClass::kNoUsableReply) return reply;
  // A status of 0 with no transport error falls through to the body checks.
  if (result.error != 0 || (status != 0 && status != 200)) {
    reply.failure = FailureInWords(server, result);
  } else if (body.empty()) {
    reply.failure = StrFormat("server %s sent an empty answer", server.c_str());
  } else {
    reply.failure =
        StrFormat("server %s answered with a web page, not a registration answer", server.c_str());
  }
  return reply;
}

}  // namespace

ServerReply ClassifyRegistrationReply(std::string_view body, int status) {
  ServerReply reply;
  XmlNode doc = XmlNode::Parse(body);
  if (std::optional<XmlNode> error = doc.FindNextChild("error")) {
    reply.cls = ReplyClass::kServerError;
    reply.error_type = kRegistrationBadValue;
    // The search for type and the search for msg each start from their own copy of the error
    // element, so the first search cannot affect the second.
    XmlNode for_type = *error;
    if (std::optional<XmlNode> type = for_type.FindNextChild("type")) {
      std::optional<int32_t> number = ParseStrictInt32(type->Text());
      // A type of "7" gives 7. A type of "0", "-3" or "abc", or no type at all, leaves
      // kRegistrationBadValue.
      if (number && *number > 0) reply.error_type = *number;
    }
    XmlNode for_msg = *error;
    if (std::optional<XmlNode> msg = for_msg.FindNextChild("msg")) reply.msg = msg->Text();
    return reply;
  }
  // This test runs only after the error check, so an error element still counts as a server error
  // even with status 500 or inside an HTML page.
  if (body.empty() || FindNoCase(body, "<html") != std::string_view::npos || status != 200) {
    reply.cls = ReplyClass::kNoUsableReply;
    return reply;
  }
  reply.cls = ReplyClass::kAccepted;
  return reply;
}

Exchange RunExchange(Registration request, const std::string& sn, const std::string& primary,
                     const std::string& secondary) {
  const bool reg = request == Registration::kRegister;
  // The serial number as a query value, so a stray "&" or "#" cannot change the request.
  const std::string sn_text = PercentEncode(sn, IsUnreservedUrlByte);
  const std::string id = MachineId();
  const std::string token = RequestToken();
  // fixed text: the request paths and their log lines
  const std::string path = StrFormat(reg ? "/pub/register.aspx?sn=%s&id=%s&token=%s"
                                         : "/pub/unregister.aspx?sn=%s&id=%s&token=%s",
                                     sn_text.c_str(), id.c_str(), token.c_str());
  AppendToLogFormatted(kLogTrace,
                       reg ? "xaccount register request: %s%s"
                           : "xaccount unregister request: %s%s",
                       primary.c_str(), path.c_str());

  Exchange ex;
  ServerReply reply = AskServer(primary, path);
  if (reply.cls == ReplyClass::kNoUsableReply) {
    ex.failures = reply.failure;
    // With no secondary, the primary's failure alone is reported, as kSingleUnreachable.
    if (secondary.empty()) {
      ex.outcome = Outcome::kSingleUnreachable;
      return ex;
    }
    ex.asked_secondary = true;
    AppendToLogFormatted(kLogTrace,
                         reg ? "xaccount second registration request: %s%s"  // fixed text
                             : "xaccount second unregistration request: %s%s",
                         secondary.c_str(), path.c_str());
    reply = AskServer(secondary, path);
    if (reply.cls == ReplyClass::kNoUsableReply) {
      // Both failures are kept, joined with "; ", so the operator sees why each server failed.
      ex.failures += "; " + reply.failure;
      ex.outcome = Outcome::kBothUnreachable;
      return ex;
    }
  }
  ex.error_type = reply.error_type;
  ex.msg = reply.msg;
  if (reply.cls == ReplyClass::kAccepted) {
    ex.outcome = Outcome::kAccepted;
  } else {
    // A server error is attributed to the server that answered last: the secondary whenever it was
    // asked.
    ex.outcome = ex.asked_secondary ? Outcome::kSecondaryError : Outcome::kPrimaryError;
  }
  return ex;
}

}  // namespace doz
