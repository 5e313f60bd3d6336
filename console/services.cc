// The console's services, each answering one JSON object:
//   xconnection      the service is alive, and its local clock
//   xgetnetowrk      a content network by its code, for the account dialog
//   xsetaccountpath  changes an account's content directory (one the
//                    service can write in; a missing one is made only with
//                    "create=1", which the page sends once the operator
//                    chose "Create it"); the account is then checked at
//                    once, so its content arrives in the new folder without
//                    waiting for the next pass
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "console/console.h"
#include "console/folder_check.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "store/store.h"

namespace doz {
namespace {

constexpr size_t kMaxQuery = 1024;
constexpr size_t kMaxNetworkCode = 2;
constexpr size_t kMaxSerial = 9;
constexpr size_t kMaxPath = 259;
constexpr std::string_view kSerialPrefix = "sn=QRVP-";

// Calls fn(piece) for each parameter within the query's first 1,024
// characters.
template <typename Fn>
void ForEachParameter(const Query& query, Fn&& fn) {
  for (std::string_view piece : query.Pieces(kMaxQuery)) fn(piece);
}

std::string Cut(std::string_view text, size_t max_chars) {
  return std::string(text.substr(0, std::min(text.size(), max_chars)));
}

std::string Json(std::string_view text) { return JsonEscape(text); }

// What the operator can do about each problem of a folder (JSON array text).
const char* ResolutionFor(FolderProblem problem) {
  switch (problem) {
    case FolderProblem::kEmpty:
    case FolderProblem::kRelative:
      return "[ \"Enter the folder's full path, starting with /, such as /srv/audio/.\" ]";
    case FolderProblem::kNotAFolder:
      return "[ \"Check the path for a typing mistake.\", \"Choose a folder, or a name where a "
             "new folder can be made.\" ]";
    case FolderProblem::kMissing:
      return "[ \"Check the path for a typing mistake.\", \"To use a new folder there, choose "
             "\\\"Create it\\\".\" ]";
    case FolderProblem::kCannotCreate:
    case FolderProblem::kNotWritable:
    case FolderProblem::kCannotReach:
    case FolderProblem::kNone:
      break;
  }
  return "[ \"Check that the disk holding the folder is mounted, and mounted writable (not "
         "read-only).\", \"Check that the service (root) may write there: a network share may "
         "treat root as another user.\", \"Or choose another folder.\" ]";
}

// The failure object; `extra` (JSON members, each after ", ") follows the
// members every failure has.
std::string PathFailure(const std::string& serial, const std::string& path, std::string_view msg,
                        const char* resolution, const std::string& extra = std::string()) {
  std::string shown_path = path;
  for (char& c : shown_path) {
    if (c == '/') c = '$';
  }
  std::string operation = StrFormat("Change QRVP-%s's content directory to '%s'.",  // fixed text
                                    serial.c_str(), shown_path.c_str());
  return StrFormat(  // fixed text
      "{ \"valid\" : \"0\", \"operation\" : \"%s\", \"msg\" : \"%s\" , \"resolution\" : %s, "
      "\"path\" : %s%s }",
      Json(operation).c_str(), Json(msg).c_str(), resolution, JsonString(path).c_str(),
      extra.c_str());
}

// A text the account store writes unescaped between tags: "</" would end
// its element early and a control character would not be read back.
bool StorableInAccountStore(std::string_view text) {
  if (text.find("</") != std::string_view::npos) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool AccountExists(const std::string& serial) {
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  return !serial.empty() && list.FindBySerial(serial) != nullptr;
}

struct PathRequest {
  std::string path, serial;
  bool create = false;  // "create=1": sent by the page once the operator chose "Create it"
};

PathRequest ParsePathRequest(const Query& query) {
  PathRequest r;
  ForEachParameter(query, [&](std::string_view piece) {
    if (StartsWithNoCase(piece, "path=")) r.path = UrlDecode(piece.substr(5), kMaxPath);
    if (StartsWithNoCase(piece, kSerialPrefix)) {
      r.serial = Cut(piece.substr(kSerialPrefix.size()), kMaxSerial);
    }
    if (StartsWithNoCase(piece, "create=")) r.create = piece.substr(7) == "1";
  });
  if (!r.path.empty() && r.path.back() != '/') r.path.push_back('/');
  return r;
}

// Why the folder cannot be the account's: the failure object; empty when
// it can. A missing folder is made only when the page asked for it.
std::string FolderRefusal(const PathRequest& r, FolderCheck* check) {
  const std::string& path = r.path;
  const std::string& serial = r.serial;
  // fixed text: the log lines and messages
  if (!StorableInAccountStore(path) || !StorableInAccountStore(serial)) {
    return PathFailure(serial, path,
                       "The path contains characters that cannot be stored (a control character "
                       "or \"</\").",
                       "[ \"Choose a directory whose name has no control characters and no "
                       "\\\"</\\\".\" ]");
  }
  if (!AccountExists(serial)) {
    AppendToLogFormatted(kLogInfo,
                         "Failed changing content directory to '%s' for serial number '%s'. "
                         "No account has that serial number.",
                         path.c_str(), serial.c_str());
    return PathFailure(serial, path,
                       StrFormat("No account has the serial number QRVP-%s.", serial.c_str()),
                       "[ \"Reload the account list and try again.\" ]");
  }
  *check = CheckContentFolder(path, r.create);
  if (check->ok()) return std::string();
  const std::string sentence = check->Sentence(path);
  if (check->problem == FolderProblem::kCannotCreate) {
    AppendToLogFormatted(kLogInfo,
                         "Failed changing content directory to '%s' for serial number '%s'. "
                         "Intermediate paths don't exist.",
                         path.c_str(), serial.c_str());
    AppendToLogFormatted(kLogInfo, "\t%s", sentence.c_str());
  } else {
    AppendToLogFormatted(kLogInfo,
                         "Failed changing content directory to '%s' for serial number '%s'. %s",
                         path.c_str(), serial.c_str(), sentence.c_str());
  }
  return PathFailure(serial, path, sentence, ResolutionFor(check->problem),
                     StrFormat(", \"problem\" : \"%s\"", FolderProblemName(check->problem)));
}

// Puts the folder in the account's record and saves the store; the
// failure object when that cannot be done, else empty. *previous: the
// folder it had.
std::string SetAccountPath(const PathRequest& r, std::string* previous_path) {
  const ContentFolder folder(r.path);
  // An existing directory is fine; the fetch makes the ones it needs itself.
  (void)env().MkDir(folder.PartialDir());
  (void)env().MkDir(folder.MetaDir());
  bool found = false, saved = false;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    if (AccountRecord* account = list.FindBySerial(r.serial)) {
      found = true;
      TextField previous = account->contentpath;
      *previous_path = previous.str();
      account->contentpath.Set(r.path);
      saved = SaveAccountStore(list);
      // The list keeps what accounts.xml holds.
      if (!saved) account->contentpath = previous;
    }
  }
  if (!found) {  // removed while the directory was made
    return PathFailure(r.serial, r.path,
                       StrFormat("No account has the serial number QRVP-%s.", r.serial.c_str()),
                       "[ \"Reload the account list and try again.\" ]");
  }
  if (!saved) {
    return PathFailure(r.serial, r.path, "The account store could not be saved.",
                       "[ \"Check that the disk holding the account store has free space.\" ]");
  }
  return std::string();
}

}  // namespace

Reply xconnection(const Query& /*query*/) {
  std::string now = FormatLogTime(0).value_or("");
  return Reply::Json(StrFormat("{ \"date\" : \"%s\" }", Json(now).c_str()));  // fixed text
}

Reply xgetnetowrk(const Query& query) {
  std::string code, serial;
  ForEachParameter(query, [&](std::string_view piece) {
    if (StartsWithNoCase(piece, "netCode=")) code = Cut(piece.substr(8), kMaxNetworkCode);
    if (StartsWithNoCase(piece, "sn=")) serial = Cut(piece.substr(3), kMaxSerial);
  });
  std::optional<NetworkRecord> network;
  {
    CNetwkList& list = NetworkList();
    MutexLock lock(list.mutex());
    if (const NetworkRecord* found = list.FindById(code)) network = *found;
  }
  if (!network) return Reply::Json("{ \"valid\" : \"0\" }");  // fixed text
  return Reply::Json(StrFormat(  // fixed text
      "{ \"valid\" : \"1\" , \"networkName\" : \"%s\", \"passedSerial\" : \"%s\", "
      "\"primaryServer\" : \"%s\", \"backupServer\" : \"%s\" }",
      Json(network->name.view()).c_str(), Json(serial).c_str(),
      Json(network->site.view()).c_str(), Json(network->backupSite.view()).c_str()));
}

Reply xsetaccountpath(const Query& query) {
  const PathRequest r = ParsePathRequest(query);
  FolderCheck check;
  if (std::string refused = FolderRefusal(r, &check); !refused.empty()) {
    return Reply::Json(std::move(refused));
  }
  std::string previous;
  if (std::string failed = SetAccountPath(r, &previous); !failed.empty()) {
    return Reply::Json(std::move(failed));
  }
  AppendToLogFormatted(kLogInfo,  // fixed text
                       "Account specific content directory changed to %s for serial number %s.",
                       r.path.c_str(), r.serial.c_str());
  if (check.created) {
    AppendToLogFormatted(kLogInfo, "\tThe folder %s was created for it.", r.path.c_str());
  }
  // The new folder fills now, not at the next pass (the page says what
  // becomes of the copies in the old one).
  if (previous != r.path) RequestAccountCheck(r.serial);
  if (!check.created) return Reply::Json("{ \"valid\" : \"1\" }");  // fixed text
  return Reply::Json(StrFormat(
      "{ \"valid\" : \"1\", \"created\" : \"1\", \"path\" : %s, \"msg\" : %s }",
      JsonString(r.path).c_str(),
      JsonString(StrFormat("%s was created and is now the content folder of QRVP-%s.",
                           r.path.c_str(), r.serial.c_str()))
          .c_str()));
}

}  // namespace doz
