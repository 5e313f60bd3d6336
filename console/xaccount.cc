// xaccount: the accounts page. Lists the live accounts, starts a forced
// inbox download, asks for a check of one account ("cmd=check" with
// "serial=QRVP-..."), sends a first visit on to the content listing, and
// adds or deletes an account after registering or unregistering it with the
// network's registration server (console/registration.h). A new account is
// checked at once (RequestAccountCheck), and its success message says so.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "console/console.h"
#include "console/registration.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "settings/settings.h"
#include "store/store.h"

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
constexpr int kResultBadValue = kRegistrationBadValue;
constexpr int kResultExists = 403;
constexpr int kResultUnreachable = 404;
constexpr int kResultNotSaved = 507;

// fixed text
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
enum class Command { kList, kForceLoad, kCheck, kFirstVisit, kMake, kDelete };

Command CommandOf(std::string_view first) {
  if (StartsWithNoCase(first, "cmd=forceload")) return Command::kForceLoad;
  if (StartsWithNoCase(first, "cmd=check")) return Command::kCheck;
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
  return StrFormat(  // fixed text
      "{ \"valid\" : \"0\", \"operation\" : \"%s\", \"msg\" : \"%s\" , \"resolution\" : %s%s }",
      JsonEscape(operation).c_str(), JsonEscape(msg).c_str(), resolution.c_str(),
      cause.empty() ? "" : (", \"cause\" : " + JsonString(cause)).c_str());
}

std::string DefaultContentPath() {
  std::string path = Settings().ReadText("final_file_path", kMaxPathKey);
  return path.empty() ? DataDir() : path;
}

// ---- The documents ----

// The account list document, with the result's block when it has one.
std::string AccountListDocument(const Result& result) {
  std::string doc = kConsoleXmlHead;
  // fixed text: the document's lines
  doc += "    <accounts>\r\n";
  doc += StrFormat("    <defaultpath>%s</defaultpath>", XmlEscape(DefaultContentPath()).c_str());
  std::vector<AccountRecord> accounts;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    accounts = list.Snapshot();
  }
  // "            <name>value</name>\r\n"
  auto element = [&doc](std::string_view name, std::string_view prefix, const TextField& field) {
    doc.append("            <").append(name).append(">").append(prefix);
    doc.append(XmlEscape(field.view())).append("</").append(name).append(">\r\n");
  };
  for (const AccountRecord& a : accounts) {
    doc += "        <account>\r\n";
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
    doc += "        </account>\r\n";
  }
  doc += "    </accounts>\r\n";
  if (result.type != kResultNone) {
    const bool success = result.success;
    doc += success ? "    <success>\r\n" : "    <error>\r\n";
    doc += StrFormat("\t\t<type>%d</type>\r\n", result.type);
    doc += StrFormat("\t\t<json>%s</json>\r\n", XmlEscape(result.json).c_str());
    doc += success ? "\t  </success>\r\n" : "\t  </error>\r\n";
  }
  doc += "</xml>\r\n";
  return doc;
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
  // fixed text
  return "[ \"Test that your workstation is properly connected to the Internet.\", \"Ensure "
         "that there are no antivirus or firewall programs interfering with Vedad eza Zazizud" +
         std::string(port_note) + ".\", \"If properly connected, contact Affiliate Relations "
         "regarding " + regarding + ".\" ]";
}

// The port a server address ("host" or "host:port") is asked on, as the
// advice names it: 80 when none is given.
std::string PortNote(const std::string& server) {
  const size_t colon = server.rfind(':');
  const bool bracketed = server.starts_with('[');
  std::string port = "80";
  if (colon != std::string::npos && (!bracketed || server.find(']') < colon) &&
      (bracketed || server.find(':') == colon) && colon + 1 < server.size() &&
      server.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    port = server.substr(colon + 1);
  }
  return " on port " + port;
}

std::string BothServers(const AccountValues& v) {
  return StrFormat("the registration servers '%s'(primary) and '%s'(secondary)",  // fixed text
                   JsonEscape(v.primary).c_str(), JsonEscape(v.secondary).c_str());
}
// accounts.xml and its backup after a change to the list; true when the
// store holds the change. A store that cannot be saved (the save logs why)
// leaves the backup as it was; the list keeps the change, and the save
// stays due until the inbox thread makes it after its next pass.
bool SaveAfterChange(const CAcctList& list, bool no_dump) REQUIRES(list.mutex()) {
  if (!SaveAccountStore(list, no_dump)) return false;
  (void)BackUpAccounts();  // logs its failure; the store itself is whole
  return true;
}

// The answer to a change the running list took but accounts.xml did not.
Result NotSaved(const std::string& operation, const char* change) {
  Result result;
  result.type = kResultNotSaved;
  result.json = FailureObject(
      operation,
      StrFormat("The account was %s, but accounts.xml could not be saved. The client saves it "
                "again after its next inbox download; if it stops before then, the change is "
                "lost.",
                change),
      "[ \"Check that the disk that holds accounts.xml has room and can be written: the log "
      "says why the save failed.\" ]");
  return result;
}

// The answer to a change asked for while accounts.xml is held (it could
// not be read at start): nothing is registered, unregistered or stored,
// so the account list on the disk and at the content network stay as they
// were. None when the store is not held.
std::optional<Result> HeldStoreRefusal(const std::string& operation) {
  if (!StoreHeld(AccountStorePath())) return std::nullopt;
  Result result;
  result.type = kResultNotSaved;
  result.json = FailureObject(
      operation,
      "accounts.xml could not be read at start, so no account is added or removed until it is "
      "restored. Nothing was registered or changed.",
      "[ \"Follow the notice at the top of the page: restore accounts.xml and restart the "
      "service.\" ]");
  AppendToLogFormatted(kLogWarning, "%s Refused: accounts.xml could not be read at start.",
                       operation.c_str());
  return result;
}

// No registration server gave a usable reply: the result, with why in
// plain words as its cause.
Result Unreachable(const std::string& operation, const char* msg, const std::string& advice,
                   const Exchange& ex) {
  Result result;
  result.type = kResultUnreachable;
  result.json = FailureObject(operation, msg, advice, ex.failures);
  return result;
}

// The log's line under such a failure: why, in plain words.
void LogWhyUnreachable(const Exchange& ex) {
  AppendToLogFormatted(kLogWarning, "\t%s", ex.failures.c_str());
}

// A registration that was not accepted: the result the page shows, and the
// log's lines. The account is not added.
Result RegistrationRefused(const Exchange& ex, const AccountValues& v,
                           const std::string& operation) {
  Result result;
  const char* code = v.code.c_str();
  // fixed text: the messages, resolutions and log lines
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
      result = Unreachable(operation, "Primary and secondary registration sites not found.",
                           ConnectionAdvice("", BothServers(v)), ex);
      AppendToLogFormatted(kLogWarning,
                           "Failed to register account with activation code %s: No response from "
                           "primary and secondary registration servers.",
                           code);
      LogWhyUnreachable(ex);
      break;
    case Outcome::kSingleUnreachable:
      result = Unreachable(
          operation, "Registration site not found.",
          ConnectionAdvice(PortNote(v.primary),
                           "the registration server '" + JsonEscape(v.primary) + "'"),
          ex);
      AppendToLogFormatted(kLogWarning,
                           "Failed to register account with activation code %s: No response from "
                           "registration server.",
                           code);
      LogWhyUnreachable(ex);
      break;
  }
  return result;
}

// An accepted registration: the account is added to the list and saved;
// one with its serial number there already is refused as a duplicate (the
// registration made stays in place on the server).
Result AddRegistered(const AccountValues& v, const std::string& sn, const Exchange& ex,
                     const std::string& operation) {
  Result result;
  const char* code = v.code.c_str();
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
  // fixed text: the messages and log lines
  if (added == kAccountAdded) {
    const std::string& answered = ex.asked_secondary ? v.secondary : v.primary;
    AppendToLogFormatted(kLogConfigChange, "Registered new account %s for server %s.",
                         v.serial.c_str(), answered.c_str());
    // Its first content now, not at the next pass hours away.
    RequestAccountCheck(sn);
    if (!SaveAfterChange(list, false)) {
      return NotSaved(operation, "added");
    }
    result.type = kResultSuccess;
    result.success = true;
    result.json = StrFormat(
        "{ \"valid\" : \"1\",  \"msg\" : \"You have successfully added a new account (%s) on the "
        "%s Network. You will now automatically receive content intended for this account.%s\"  }",
        JsonEscape(v.serial).c_str(), JsonEscape(v.network).c_str(),
        " Its first download starts now: its progress shows below.");
  } else if (added == kAccountDuplicate) {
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

Result AddAccount(const Query& query) {
  std::string unstorable;
  AccountValues v = ReadValues(query, "Add", &unstorable);
  std::string sn = SerialNumber(v.serial);
  const std::string operation =
      StrFormat("Register a new account with activation code '%s'.", v.code.c_str());  // fixed text

  if (!unstorable.empty()) {
    // Nothing is registered or stored for values the store cannot keep.
    Result result;
    result.type = kResultBadValue;
    result.json = FailureObject(
        operation, unstorable,
        "[ \"Enter the account values again without control characters or the sequence '</'.\" ]");
    AppendToLogFormatted(kLogWarning, "Failed to register a new account: %s", unstorable.c_str());
    return result;
  }
  // Without a serial number, a code and a primary server there is nothing
  // to register: the page shows the plain list.
  if (sn.empty() || v.code.empty() || v.primary.empty()) return Result{};
  if (std::optional<Result> held = HeldStoreRefusal(operation)) return *held;

  const Exchange ex = RunExchange(Registration::kRegister, sn, v.primary, v.secondary);
  // Only an accepted registration adds the account.
  if (ex.outcome != Outcome::kAccepted) return RegistrationRefused(ex, v, operation);
  return AddRegistered(v, sn, ex, operation);
}

Result DeleteAccount(const Query& query, const std::string& suffix) {
  AccountValues v = ReadValues(query, suffix, nullptr);
  std::string sn = SerialNumber(v.serial);
  Result result;
  if (sn.empty() || v.code.empty() || v.primary.empty()) return result;
  const char* code = v.code.c_str();
  // fixed text: the messages, resolutions and log lines
  const std::string operation = StrFormat("Unregister account with activation code '%s'.", code);
  if (std::optional<Result> held = HeldStoreRefusal(operation)) return *held;

  Exchange ex = RunExchange(Registration::kUnregister, sn, v.primary, v.secondary);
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
      result = Unreachable(operation,
                           "Can not contact primary or secondary unregistration servers.",
                           ConnectionAdvice("", BothServers(v)), ex);
      AppendToLogFormatted(kLogWarning, "Failed to unregister account with activation code %s: %s",
                           code, "Primary and secondary site not found.");
      LogWhyUnreachable(ex);
      break;
    case Outcome::kSingleUnreachable:
      result = Unreachable(
          operation, "Can not contact primary or secondary unregistration servers.",
          ConnectionAdvice("", "the unregistration server '" + JsonEscape(v.primary) + "'"), ex);
      break;
  }
  if (!remove) return result;

  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  const bool was_only_account = list.Count() == 1;
  if (list.RemoveBySerial(sn)) {
    AppendToLogFormatted(kLogConfigChange, "Deleted account %s.", v.serial.c_str());  // fixed text
    if (!SaveAfterChange(list, was_only_account)) return NotSaved(operation, "removed");
  }
  return result;
}

size_t AccountCount() {
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  return list.Count();
}

std::string ForceDownload() {
  // The board first: the pass that takes the flag finds the request there.
  Activity().ForceRequested();
  ForceFlag().store(true);
  const size_t count = AccountCount();
  AppendToLogFormatted(kLogConfigChange,
                       "Forced inbox download started for %d account%s.",  // fixed text
                       static_cast<int>(count), count >= 2 ? "s" : "");
  return AccountListDocument(Result{});
}

// "Check now" for one account: its cycle runs as soon as the inbox thread
// is free and the one-minute rule lets it (inbox/inbox.h).
std::string CheckAccount(const Query& query) {
  const std::string serial_value = QueryParam(query, "serial");
  const std::string sn = SerialNumber(serial_value);
  bool known = false;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    known = !sn.empty() && list.FindBySerial(sn) != nullptr;
  }
  Result result;
  if (!known) {
    result.type = kResultBadValue;
    result.json = FailureObject(StrFormat("Check account %s.", serial_value.c_str()),
                                "No account has this serial number.",
                                "[ \"Reload the account list and try again.\" ]");
    return AccountListDocument(result);
  }
  RequestAccountCheck(sn);
  AppendToLogFormatted(kLogConfigChange, "Check of account QRVP-%s asked for.", sn.c_str());
  result.type = kResultSuccess;
  result.success = true;
  result.json = StrFormat(
      "{ \"valid\" : \"1\", \"msg\" : %s }",
      JsonString(StrFormat("QRVP-%s is checked now (or, when it was checked less than a minute "
                           "ago, once that minute is over).",
                           sn.c_str()))
          .c_str());
  return AccountListDocument(result);
}

// The page's document for the query's command.
std::string XaccountDocument(const Query& query) {
  std::string_view first = FirstParameter(query);
  switch (CommandOf(first)) {
    case Command::kForceLoad:
      return ForceDownload();
    case Command::kCheck:
      return CheckAccount(query);
    case Command::kFirstVisit:
      return AccountCount() == 0 ? AccountListDocument(Result{}) : kRedirectDocument;
    case Command::kMake:
      return AccountListDocument(AddAccount(query));
    case Command::kDelete: {
      std::string_view suffix = first.substr(std::string_view("cmd=delete").size());
      suffix = suffix.substr(0, std::min(suffix.find('='), kMaxValueChars));
      return AccountListDocument(DeleteAccount(query, std::string(suffix)));
    }
    case Command::kList:
      break;
  }
  return AccountListDocument(Result{});
}

}  // namespace

bool XaccountChangesState(const Query& query) {
  Command command = CommandOf(FirstParameter(query));
  return command == Command::kForceLoad || command == Command::kCheck ||
         command == Command::kMake || command == Command::kDelete;
}

Reply xaccount(const Query& query) { return Reply::Xml(XaccountDocument(query)); }

}  // namespace doz
