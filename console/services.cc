// The console's services, each answering one JSON object:
//   xconnection      the service is alive, and its local clock
//   xgetnetowrk      a content network by its code, for the account dialog
//   xsetaccountpath  changes an account's content directory (one the
//                    service can write in; a missing one is made only with
//                    "create=1", which the page sends once the operator
//                    chose "Create it")
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "console/console.h"
#include "console/folder_check.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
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
void SendPathFailure(ReplyWriter& out, const std::string& serial, const std::string& path,
                     std::string_view msg, const char* resolution,
                     const std::string& extra = std::string()) {
  std::string shown_path = path;
  for (char& c : shown_path) {
    if (c == '/') c = '$';
  }
  std::string operation = StrFormat("Change QRVP-%s's content directory to '%s'.", serial.c_str(),
                                    shown_path.c_str());
  out.SendFormatted(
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

}  // namespace

int xconnection(ReplyWriter& out, const Query& /*query*/) {
  std::string now = FormatLogTime(0).value_or("");
  out.SendFormatted("{ \"date\" : \"%s\" }", Json(now).c_str());
  return 0;
}

int xgetnetowrk(ReplyWriter& out, const Query& query) {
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
  if (!network) {
    out.Send("{ \"valid\" : \"0\" }");
    return 0;
  }
  out.SendFormatted(
      "{ \"valid\" : \"1\" , \"networkName\" : \"%s\", \"passedSerial\" : \"%s\", "
      "\"primaryServer\" : \"%s\", \"backupServer\" : \"%s\" }",
      Json(network->name.view()).c_str(), Json(serial).c_str(),
      Json(network->site.view()).c_str(), Json(network->backupSite.view()).c_str());
  return 1;
}

int xsetaccountpath(ReplyWriter& out, const Query& query) {
  std::string path, serial;
  bool create = false;
  ForEachParameter(query, [&](std::string_view piece) {
    if (StartsWithNoCase(piece, "path=")) path = UrlDecode(piece.substr(5), kMaxPath);
    if (StartsWithNoCase(piece, kSerialPrefix)) {
      serial = Cut(piece.substr(kSerialPrefix.size()), kMaxSerial);
    }
    // Sent by the page once the operator chose "Create it".
    if (StartsWithNoCase(piece, "create=")) create = piece.substr(7) == "1";
  });
  if (!path.empty() && path.back() != '/') path.push_back('/');

  if (!StorableInAccountStore(path) || !StorableInAccountStore(serial)) {
    SendPathFailure(out, serial, path,
                    "The path contains characters that cannot be stored (a control character "
                    "or \"</\").",
                    "[ \"Choose a directory whose name has no control characters and no "
                    "\\\"</\\\".\" ]");
    return 0;
  }
  if (!AccountExists(serial)) {
    AppendToLogFormatted(kLogInfo,
                         "Failed changing content directory to '%s' for serial number '%s'. "
                         "No account has that serial number.",
                         path.c_str(), serial.c_str());
    SendPathFailure(out, serial, path,
                    StrFormat("No account has the serial number QRVP-%s.", serial.c_str()),
                    "[ \"Reload the account list and try again.\" ]");
    return 0;
  }

  // The folder must be one the service can write in; a missing one is made
  // only when the page asked for it.
  const FolderCheck check = CheckContentFolder(path, create);
  if (!check.ok()) {
    const std::string sentence = check.Sentence(path);
    if (check.problem == FolderProblem::kCannotCreate) {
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
    SendPathFailure(out, serial, path, sentence, ResolutionFor(check.problem),
                    StrFormat(", \"problem\" : \"%s\"", FolderProblemName(check.problem)));
    return 0;
  }
  const ContentFolder folder(path);
  env().MkDir(folder.PartialDir());
  env().MkDir(folder.MetaDir());

  bool found = false, saved = false;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    if (AccountRecord* account = list.FindBySerial(serial)) {
      found = true;
      TextField previous = account->contentpath;
      account->contentpath.Set(path);
      saved = SaveAccountStore(list);
      // The list keeps what accounts.xml holds.
      if (!saved) account->contentpath = previous;
    }
  }
  if (!found) {  // removed while the directory was made
    SendPathFailure(out, serial, path,
                    StrFormat("No account has the serial number QRVP-%s.", serial.c_str()),
                    "[ \"Reload the account list and try again.\" ]");
    return 0;
  }
  if (!saved) {
    SendPathFailure(out, serial, path, "The account store could not be saved.",
                    "[ \"Check that the disk holding the account store has free space.\" ]");
    return 0;
  }
  AppendToLogFormatted(kLogInfo,
                       "Account specific content directory changed to %s for serial number %s.",
                       path.c_str(), serial.c_str());
  if (!check.created) {
    out.Send("{ \"valid\" : \"1\" }");
    return 0;
  }
  AppendToLogFormatted(kLogInfo, "\tThe folder %s was created for it.", path.c_str());
  out.SendFormatted(
      "{ \"valid\" : \"1\", \"created\" : \"1\", \"path\" : %s, \"msg\" : %s }",
      JsonString(path).c_str(),
      JsonString(StrFormat("%s was created and is now the content folder of QRVP-%s.",
                           path.c_str(), serial.c_str()))
          .c_str());
  return 0;
}


}  // namespace doz
