// The registration exchange of the account page: a register or unregister
// request to the network's primary registration server, and to its
// secondary when the primary gave no usable reply.
//
// A reply body with an error element is a server error, whatever its type
// says: the type shown is the number its text reads as when that is a
// positive number, and 400 otherwise (a type of "abc", "0" or none is still
// a refusal, never an acceptance). Otherwise an empty body, an HTML page (a
// web server's error page, in any letter case, whole or cut) or an answer
// whose status is not 200 is no usable reply: a registration server that
// could not handle the request has not accepted it. Anything else is
// accepted.
//
// The requests run without any lock (each may take a time-out of 40 s);
// the caller takes the account lock afterwards to apply the outcome.
#pragma once

#include <string>
#include <string_view>

namespace doz {

// The type of a server error whose type is no positive number.
inline constexpr int kRegistrationBadValue = 400;

enum class ReplyClass { kServerError, kNoUsableReply, kAccepted };

struct ServerReply {
  ReplyClass cls = ReplyClass::kNoUsableReply;
  int error_type = 0;  // a server error's type, always above 0
  std::string msg;
  std::string failure;  // no usable reply: why, in plain words
};

// How a reply body with this HTTP status counts.
[[nodiscard]] ServerReply ClassifyRegistrationReply(std::string_view body, int status);

enum class Outcome {
  kAccepted,
  kPrimaryError,
  kSecondaryError,
  kBothUnreachable,
  kSingleUnreachable,
};

struct Exchange {
  Outcome outcome = Outcome::kSingleUnreachable;
  int error_type = 0;
  std::string msg;
  bool asked_secondary = false;
  // Why the servers gave no usable reply, in plain words ("cannot connect
  // to 127.0.0.1:9001"; "; " between the two).
  std::string failures;
};

enum class Registration { kRegister, kUnregister };

// The exchange for serial number `sn`; `secondary` empty: none is asked.
[[nodiscard]] Exchange RunExchange(Registration request, const std::string& sn,
                                   const std::string& primary, const std::string& secondary);

}  // namespace doz
