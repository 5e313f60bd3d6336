// xaccount: the accounts page. Lists the live accounts, starts a forced
// inbox download, sends a first visit on to the content listing, and adds or
// deletes an account after registering or unregistering it with the
// network's registration server.
//
// The registration requests run without the account lock (they may take a
// time-out of 40 s each, and the inbox thread must not wait for them); the
// lock is taken afterwards to add or remove the account, and the list
// operations themselves re-check what another thread may have changed
// meanwhile (an account added twice is refused as a duplicate, one removed
// already is not removed again).
//
// A registration server that gave no usable reply is named with the reason
// in plain words ("cannot connect to 127.0.0.1:9001") in the result
// object's "cause" member, beside its message, and in a line under the
// log's.
//
// Every value written into the XML answer is XML-escaped, and every value
// written into the JSON result object is JSON-escaped (and the object as a
// whole XML-escaped inside its element), so the answer is well-formed
// whatever a server message, a path or a name holds.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "console/console.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "store/store.h"
#include "xml/xml.h"

namespace doz {
namespace {

constexpr size_t kMaxQueryChars = 2068;
// A parameter value holds at most this many characters.
constexpr size_t kMaxValueChars = 1023;
// The prefix people see before a serial number ("QRVP-").
constexpr size_t kSerialPrefixChars = 5;

// Result types of the answer's success or error block.
constexpr int kResultNone = 0;
constexpr int kResultSuccess = 200;
constexpr int kResultBadValue = 400;
constexpr int kResultExists = 403;
constexpr int kResultUnreachable = 404;

constexpr char kRedirectDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
    "<xml>\r\n"
    "<redirect>"
    "<location>xmlout_cgi?filterIndex=0&amp;filter=*.mp2&amp;filter=*.mp3&amp;filter=*.wav&amp;"
    "filter=*.wma&amp;filter=*.aiff&amp;filter=*.m4a&amp;filter=*.mp4&amp;filter=*.m4p&amp;"
    "filter=*.aac&amp;filter=*.mid&amp;sort=title&amp;order=up</location>"
    "</redirect>"
    "</xml>\r\n";

struct Result {
  int type = kResultNone;
  std::string json;  // the result object, JSON text
  // The block is a success block only for a change that was made; a
  // failure shows an error block whatever its type reads.
  bool success = false;
};

// The value of the parameter `name` (exact, case-sensitive): the first
// piece "name=value" within the query's first kMaxQueryChars characters,
// its value URL-decoded and cut at kMaxValueChars. Empty when absent. The
// query was split before decoding, so an encoded "&" ("%26") stays inside
// its value.
std::string QueryParam(const Query& query, std::string_view name, bool* too_long = nullptr) {
  for (std::string_view piece : query.Pieces(kMaxQueryChars)) {
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      std::string value = UrlDecode(piece.substr(name.size() + 1), kMaxValueChars + 1);
      if (too_long != nullptr) *too_long = value.size() > kMaxValueChars;
      return CutTo(std::move(value), kMaxValueChars);
    }
  }
  return std::string();
}

// The command: the first parameter, compared by prefix without case.
enum class Command { kList, kForceLoad, kFirstVisit, kMake, kDelete };

Command CommandOf(std::string_view first) {
  if (StartsWithNoCase(first, "cmd=forceload")) return Command::kForceLoad;
  if (StartsWithNoCase(first, "first=true")) return Command::kFirstVisit;
  if (StartsWithNoCase(first, "cmd=make")) return Command::kMake;
  if (StartsWithNoCase(first, "cmd=delete")) return Command::kDelete;
  return Command::kList;
}

std::string_view FirstParameter(const Query& query) { return query.Pieces(kMaxQueryChars).front(); }

// The serial number without the prefix people see.
std::string SerialNumber(const std::string& serial_value) {
  return serial_value.size() > kSerialPrefixChars ? serial_value.substr(kSerialPrefixChars)
                                                  : std::string();
}

// True when the text can be stored in accounts.xml and read back as it is:
// no "</" (which would end the element early) and no control character.
bool Storable(std::string_view text) {
  if (text.find("</") != std::string_view::npos) return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// `cause`, when given, says in plain words why no registration server
// answered ("cannot connect to 127.0.0.1:9001"), beside the message.
std::string FailureObject(const std::string& operation, const std::string& msg,
                          const std::string& resolution, const std::string& cause = "") {
  return StrFormat(
      "{ \"valid\" : \"0\", \"operation\" : \"%s\", \"msg\" : \"%s\" , \"resolution\" : %s%s }",
      JsonEscape(operation).c_str(), JsonEscape(msg).c_str(), resolution.c_str(),
      cause.empty() ? "" : (", \"cause\" : " + JsonString(cause)).c_str());
}

std::string DefaultContentPath() {
  std::string path = Settings().ReadText("final_file_path", kMaxPathKey);
  return path.empty() ? DataDir() : path;
}

// ---- The registration exchange ----

enum class ReplyClass { kServerError, kNoUsableReply, kAccepted };

struct ServerReply {
  ReplyClass cls = ReplyClass::kNoUsableReply;
  int error_type = 0;  // a server error's type, always above 0 (kResultBadValue
                       // when its text is no positive number)
  std::string msg;
  std::string failure;  // no usable reply: why, in plain words
};

// A body with an error element is a server error, whatever its type says:
// the type shown is the number its text reads as when that is a positive
// number, and 400 otherwise (a type of "abc", "0" or none is still a
// refusal, never an acceptance). Otherwise an empty body,
// an HTML page (a web server's error page, in any letter case, whole or
// cut) or an answer whose status is not 200 is no usable reply: a
// registration server that could not handle the request has not accepted
// it. Anything else is accepted.
ServerReply Classify(std::string_view body, int status) {
  ServerReply reply;
  XmlNode doc = XmlNode::Parse(body);
  if (std::optional<XmlNode> error = doc.FindNextChild("error")) {
    reply.cls = ReplyClass::kServerError;
    reply.error_type = kResultBadValue;
    XmlNode for_type = *error;
    if (std::optional<XmlNode> type = for_type.FindNextChild("type")) {
      std::optional<int32_t> number = ParseStrictInt32(type->Text());
      if (number && *number > 0) reply.error_type = *number;
    }
    XmlNode for_msg = *error;
    if (std::optional<XmlNode> msg = for_msg.FindNextChild("msg")) reply.msg = msg->Text();
    return reply;
  }
  if (body.empty() || FindNoCase(body, "<html") != std::string_view::npos || status != 200) {
    reply.cls = ReplyClass::kNoUsableReply;
    return reply;
  }
  reply.cls = ReplyClass::kAccepted;
  return reply;
}

ServerReply AskServer(const std::string& server, const std::string& path) {
  HTTPRequest request;
  request.GetResponse(server, path);
  std::string body(request.Response());
  int status = request.StatusCode();
  const HttpResult result = request.result();
  request.Close();
  ServerReply reply = Classify(body, status);
  if (reply.cls != ReplyClass::kNoUsableReply) return reply;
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
  std::string failures;  // why the servers gave no usable reply ("; " between them)
};

enum class Request { kRegister, kUnregister };

Exchange RunExchange(Request request, const std::string& sn, const std::string& primary,
                     const std::string& secondary) {
  const bool reg = request == Request::kRegister;
  // The serial number as a query value, so a stray "&" or "#" cannot change the request.
  const std::string sn_text = PercentEncode(sn, IsUnreservedUrlByte);
  const std::string id = MachineId();
  const std::string token = RequestToken();
  std::string path = reg ? StrFormat("/pub/register.aspx?sn=%s&id=%s&token=%s", sn_text.c_str(),
                                     id.c_str(), token.c_str())
                         : StrFormat("/pub/unregister.aspx?sn=%s&id=%s&token=%s", sn_text.c_str(),
                                     id.c_str(), token.c_str());
  Exchange ex;
  if (reg) {
    AppendToLogFormatted(kLogTrace, "xaccount register request: %s%s", primary.c_str(),
                         path.c_str());
  } else {
    AppendToLogFormatted(kLogTrace, "xaccount unregister request: %s%s", primary.c_str(),
                         path.c_str());
  }
  ServerReply reply = AskServer(primary, path);
  if (reply.cls == ReplyClass::kNoUsableReply) {
    ex.failures = reply.failure;
    if (secondary.empty()) {
      ex.outcome = Outcome::kSingleUnreachable;
      return ex;
    }
    ex.asked_secondary = true;
    if (reg) {
      AppendToLogFormatted(kLogTrace, "xaccount second registration request: %s%s",
                           secondary.c_str(), path.c_str());
    } else {
      AppendToLogFormatted(kLogTrace, "xaccount second unregistration request: %s%s",
                           secondary.c_str(), path.c_str());
    }
    reply = AskServer(secondary, path);
    if (reply.cls == ReplyClass::kNoUsableReply) {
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
    ex.outcome = ex.asked_secondary ? Outcome::kSecondaryError : Outcome::kPrimaryError;
  }
  return ex;
}

// ---- The documents ----

void SendAccountList(ReplyWriter& out, const Result& result) {
  out.Send(kConsoleXmlHead);
  out.Send("    <accounts>\r\n");
  out.SendFormatted("    <defaultpath>%s</defaultpath>", XmlEscape(DefaultContentPath()).c_str());
  std::vector<AccountRecord> accounts;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    accounts = list.Snapshot();
  }
  for (const AccountRecord& a : accounts) {
    // "            <name>value</name>\r\n"
    auto element = [&out](std::string_view name, std::string_view prefix, const TextField& field) {
      out.Send(StrFormat("            <%.*s>", static_cast<int>(name.size()), name.data()) +
               std::string(prefix) + XmlEscape(field.view()) +
               StrFormat("</%.*s>\r\n", static_cast<int>(name.size()), name.data()));
    };
    out.Send("        <account>\r\n");
    element("network", "", a.network);
    element("serial", "QRVP-", a.serial);
    element("server1", "", a.server1);
    element("server2", "", a.server2);
    element("code", "", a.code);
    element("contentpath", "", a.contentpath);
    element("registrationdate", "", a.registrationdate);
    element("lastdownload", "", a.lastdownload);
    element("lastfilecount", "", a.lastfilecount);
    element("nextdownload", "", a.nextdownload);
    out.Send("        </account>\r\n");
  }
  out.Send("    </accounts>\r\n");
  if (result.type != kResultNone) {
    const bool success = result.success;
    out.Send(success ? "    <success>\r\n" : "    <error>\r\n");
    out.SendFormatted("\t\t<type>%d</type>\r\n", result.type);
    out.SendFormatted("\t\t<json>%s</json>\r\n", XmlEscape(result.json).c_str());
    out.Send(success ? "\t  </success>\r\n" : "\t  </error>\r\n");
  }
  out.Send("</xml>\r\n");
}

// ---- The commands ----

struct AccountValues {
  std::string serial, primary, secondary, code, network;
};

// The five values of an add ("Add") or a delete (the row suffix). When
// `unstorable` is given, it receives why the first value that cannot be
// stored is refused (empty when all can).
AccountValues ReadValues(const Query& query, const std::string& suffix,
                         std::string* unstorable) {
  struct Field {
    const char* key;
    const char* what;
    std::string AccountValues::*value;
  };
  static constexpr Field kFields[] = {
      {"serial", "serial number", &AccountValues::serial},
      {"primaryserver", "primary server", &AccountValues::primary},
      {"secondaryserver", "secondary server", &AccountValues::secondary},
      {"code", "activation code", &AccountValues::code},
      {"network", "network name", &AccountValues::network},
  };
  AccountValues v;
  for (const Field& f : kFields) {
    bool too_long = false;
    v.*f.value = QueryParam(query, std::string(f.key) + suffix, &too_long);
    if (unstorable != nullptr && unstorable->empty()) {
      if (too_long) {
        *unstorable = StrFormat("The %s is longer than %zu characters.", f.what, kMaxValueChars);
      } else if (!Storable(v.*f.value)) {
        *unstorable = StrFormat("The %s contains characters that cannot be stored.", f.what);
      }
    }
  }
  return v;
}

// The resolution list for registration servers that did not answer: check
// the connection (`port_note` after the program's name), then ask about
// `regarding` (JSON text).
std::string ConnectionAdvice(std::string_view port_note, const std::string& regarding) {
  return "[ \"Test that your workstation is properly connected to the Internet.\", \"Ensure "
         "that there are no antivirus or firewall programs interfering with Vedad eza Zazizud" +
         std::string(port_note) + ".\", \"If properly connected, contact Affiliate Relations "
         "regarding " + regarding + ".\" ]";
}

std::string BothServers(const AccountValues& v) {
  return StrFormat("the registration servers '%s'(primary) and '%s'(secondary)",
                   JsonEscape(v.primary).c_str(), JsonEscape(v.secondary).c_str());
}

Result AddAccount(const Query& query) {
  std::string unstorable;
  AccountValues v = ReadValues(query, "Add", &unstorable);
  std::string sn = SerialNumber(v.serial);
  Result result;
  const std::string operation =
      StrFormat("Register a new account with activation code '%s'.", v.code.c_str());

  if (!unstorable.empty()) {
    // Nothing is registered or stored for values the store cannot keep.
    result.type = kResultBadValue;
    result.json = FailureObject(
        operation, unstorable,
        "[ \"Enter the account values again without control characters or the sequence '</'.\" ]");
    AppendToLogFormatted(kLogWarning, "Failed to register a new account: %s", unstorable.c_str());
    return result;
  }
  // Without a serial number, a code and a primary server there is nothing
  // to register: the page shows the plain list.
  if (sn.empty() || v.code.empty() || v.primary.empty()) return result;

  Exchange ex = RunExchange(Request::kRegister, sn, v.primary, v.secondary);
  const char* code = v.code.c_str();
  switch (ex.outcome) {
    case Outcome::kAccepted:
      break;
    case Outcome::kPrimaryError:
    case Outcome::kSecondaryError:
      result.type = ex.error_type;
      result.json = FailureObject(
          operation, "Invalid activation code: " + ex.msg,
          ex.outcome == Outcome::kPrimaryError
              ? "[ \"Ensure that you didn't mistype the activation code.\", \"Confirm that your "
                "activation code isn't currently registered to another workstation.\", \"Contact "
                "Affiliate Relations regarding this activation code.\" ]"
              : "[ \"Ensure that you didn't mistype the activation code.\", \"Confirm that your "
                "activation code isn't currently registered to another workstation.\", \"If you "
                "are sure that this activation code should be valid, contact Affiliate "
                "Relations.\" ]");
      AppendToLogFormatted(kLogWarning, "Failed to register account with activation code %s: %s",
                           code, ex.msg.c_str());
      break;
    case Outcome::kBothUnreachable:
      result.type = kResultUnreachable;
      result.json = FailureObject(
          operation, "Primary and secondary registration sites not found.",
          ConnectionAdvice("", BothServers(v)), ex.failures);
      AppendToLogFormatted(kLogWarning,
                           "Failed to register account with activation code %s: No response from "
                           "primary and secondary registration servers.",
                           code);
      AppendToLogFormatted(kLogWarning, "\t%s", ex.failures.c_str());
      break;
    case Outcome::kSingleUnreachable:
      result.type = kResultUnreachable;
      result.json = FailureObject(
          operation, "Registration site not found.",
          ConnectionAdvice(" on port 80", "the registration server '" + JsonEscape(v.primary) + "'"),
          ex.failures);
      AppendToLogFormatted(kLogWarning,
                           "Failed to register account with activation code %s: No response from "
                           "registration server.",
                           code);
      AppendToLogFormatted(kLogWarning, "\t%s", ex.failures.c_str());
      break;
  }
  // Only an accepted registration adds the account.
  if (ex.outcome != Outcome::kAccepted) return result;

  const std::string contentpath = DefaultContentPath();
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  AddAccountResult added = list.Add({
      .network = v.network,
      .serial = sn,
      .server1 = v.primary,
      .server2 = v.secondary,
      .code = v.code,
      .contentpath = contentpath,
      .registrationdate = FormatLogTime(0).value_or(""),
      .lastdownload = "never",
      .lastfilecount = "n/a",
      .nextdownload = "n/a",
      .failedinboxcount = "0",
      .failedfilecount = "0",
      .totalaccountpayload = "0",
  });
  if (added == kAccountAdded) {
    const std::string& answered = ex.asked_secondary ? v.secondary : v.primary;
    AppendToLogFormatted(kLogConfigChange, "Registered new account %s for server %s.",
                         v.serial.c_str(), answered.c_str());
    SaveAccountStore(list, false);
    BackUpAccounts();
    result.type = kResultSuccess;
    result.success = true;
    result.json = StrFormat(
        "{ \"valid\" : \"1\",  \"msg\" : \"You have successfully added a new account (%s) on the "
        "%s Network. You will now automatically receive content intended for this account.\"  }",
        JsonEscape(v.serial).c_str(), JsonEscape(v.network).c_str());
  } else if (added == kAccountDuplicate) {
    // The registration made above stays in place on the server.
    result.type = kResultExists;
    result.json = FailureObject(
        StrFormat("Create account with activation code '%s'.", code), "Account already exists.",
        StrFormat("[ \"Remove existing account with activation code '%s' before creating a new "
                  "one.\" ]",
                  JsonEscape(v.code).c_str()));
    AppendToLogFormatted(kLogWarning,
                         "Failed to create account with activation code %s: Account already "
                         "exists.",
                         code);
  }
  return result;
}

Result DeleteAccount(const Query& query, const std::string& suffix) {
  AccountValues v = ReadValues(query, suffix, nullptr);
  std::string sn = SerialNumber(v.serial);
  Result result;
  if (sn.empty() || v.code.empty() || v.primary.empty()) return result;

  Exchange ex = RunExchange(Request::kUnregister, sn, v.primary, v.secondary);
  const char* code = v.code.c_str();
  const std::string operation = StrFormat("Unregister account with activation code '%s'.", code);
  bool remove = false;
  switch (ex.outcome) {
    case Outcome::kAccepted:
      remove = true;
      break;
    case Outcome::kPrimaryError:
      // The server no longer knows the registration: the local account goes,
      // and the page says so.
      result.type = ex.error_type;
      result.json = FailureObject(operation, "Activation code is already unregistered.",
                                  "[ \"Account removed.\" ]");
      AppendToLogFormatted(kLogWarning, "Unregistered account with activation code %s removed",
                           code);
      remove = true;
      break;
    case Outcome::kSecondaryError:
      result.type = ex.error_type;
      result.json = FailureObject(operation, "Activation code is already unregistered.",
                                  "[ \"Contact Affiliate Relations explaining that you can not "
                                  "unregister your account.\" ]");
      AppendToLogFormatted(kLogWarning, "Failed to unregister account with activation code %s: %s",
                           code, ex.msg.c_str());
      break;  // a refusal keeps the account, whatever its type says
    case Outcome::kBothUnreachable:
      result.type = kResultUnreachable;
      result.json = FailureObject(
          operation, "Can not contact primary or secondary unregistration servers.",
          ConnectionAdvice("", BothServers(v)), ex.failures);
      AppendToLogFormatted(kLogWarning, "Failed to unregister account with activation code %s: %s",
                           code, "Primary and secondary site not found.");
      AppendToLogFormatted(kLogWarning, "\t%s", ex.failures.c_str());
      break;
    case Outcome::kSingleUnreachable:
      result.type = kResultUnreachable;
      result.json = FailureObject(
          operation, "Can not contact primary or secondary unregistration servers.",
          ConnectionAdvice("", "the unregistration server '" + JsonEscape(v.primary) + "'"),
          ex.failures);
      break;
  }
  if (!remove) return result;

  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  const bool was_only_account = list.Count() == 1;
  if (list.RemoveBySerial(sn)) {
    AppendToLogFormatted(kLogConfigChange, "Deleted account %s.", v.serial.c_str());
    SaveAccountStore(list, was_only_account);
    BackUpAccounts();
  }
  return result;
}

size_t AccountCount() {
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  return list.Count();
}

void ForceDownload(ReplyWriter& out) {
  // The board first: the pass that takes the flag finds the request there.
  Activity().ForceRequested();
  ForceFlag().store(true);
  const size_t count = AccountCount();
  AppendToLogFormatted(kLogConfigChange, "Forced inbox download started for %d account%s.",
                       static_cast<int>(count), count >= 2 ? "s" : "");
  SendAccountList(out, Result{});
}

}  // namespace

bool XaccountChangesState(const Query& query) {
  Command command = CommandOf(FirstParameter(query));
  return command == Command::kForceLoad || command == Command::kMake ||
         command == Command::kDelete;
}

int xaccount(ReplyWriter& out, const Query& query) {
  std::string_view first = FirstParameter(query);
  switch (CommandOf(first)) {
    case Command::kForceLoad:
      ForceDownload(out);
      break;
    case Command::kFirstVisit:
      if (AccountCount() == 0) {
        SendAccountList(out, Result{});
      } else {
        out.Send(kRedirectDocument);
      }
      break;
    case Command::kMake:
      SendAccountList(out, AddAccount(query));
      break;
    case Command::kDelete: {
      std::string_view suffix = first.substr(std::string_view("cmd=delete").size());
      suffix = suffix.substr(0, std::min(suffix.find('='), kMaxValueChars));
      SendAccountList(out, DeleteAccount(query, std::string(suffix)));
      break;
    }
    case Command::kList:
      SendAccountList(out, Result{});
      break;
  }
  return 0;
}

}  // namespace doz
