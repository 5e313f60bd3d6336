// The console's services, each answering one JSON object:
//   xconnection      the service is alive, and its local clock
//   xgetnetowrk      a content network by its code, for the account dialog
//   xsetaccountpath  changes an account's content directory
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "console/console.h"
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

constexpr char kResolutionMissingDirs[] =
    "[ \"Check that you can navigate to the above path in Widnows Explorer.\", "
    "\"If you are connecting to a network drive, ensure that it is online.\", "
    "\"Ensure that you have read/write privileges at the specified path.\" ]";

void SendPathFailure(ReplyWriter& out, const std::string& serial, const std::string& path,
                     std::string_view msg, const char* resolution) {
  std::string shown_path = path;
  for (char& c : shown_path) {
    if (c == '/') c = '$';
  }
  std::string operation = StrFormat("Change QRVP-%s's content directory to '%s'.", serial.c_str(),
                                    shown_path.c_str());
  out.SendFormatted(
      "{ \"valid\" : \"0\", \"operation\" : \"%s\", \"msg\" : \"%s\" , \"resolution\" : %s }",
      Json(operation).c_str(), Json(msg).c_str(), resolution);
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
  ForEachParameter(query, [&](std::string_view piece) {
    if (StartsWithNoCase(piece, "path=")) path = UrlDecode(piece.substr(5), kMaxPath);
    if (StartsWithNoCase(piece, kSerialPrefix)) {
      serial = Cut(piece.substr(kSerialPrefix.size()), kMaxSerial);
    }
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

  // Only a full path names one place; a relative one would depend on the
  // service's working directory.
  int rc = path.starts_with('/') ? env().MkDirs(path) : ENOENT;
  if (rc != 0 && rc != EEXIST) {
    AppendToLogFormatted(kLogInfo,
                         "Failed changing content directory to '%s' for serial number '%s'. "
                         "Intermediate paths don't exist.",
                         path.c_str(), serial.c_str());
    SendPathFailure(out, serial, path,
                    "One or more of the intermediate directories does not exists.",
                    kResolutionMissingDirs);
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
  out.Send("{ \"valid\" : \"1\" }");
  return 0;
}

}  // namespace doz
