// Self-upgrade and the status report.
//
// An upgrade arrives as an ordinary inbox delivery named
// "upgrade_dozurav_<hex version>.msi" (or ".exe"); the fetch downloads it into
// the binary directory and prepares the installer command, which
// InstallUpgrade starts without waiting: the installer replaces the program
// and restarts the service. The command is split into arguments here (double
// quotes group words) and started directly, never through a shell.
//
// An upgrade runs as root, so it runs only when signed: the content server
// that served it must also serve "<name>.sig", the base64 text of the
// Ed25519 signature of its bytes, and that signature must verify with the
// key of the setting upgrade_public_key over the bytes as they lie in the
// binary directory, which only this process's user may change (so the file
// the installer is given is the file that was checked). Otherwise the file
// is removed and a level 2 line says why.
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/std_streams.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"

namespace doz {
namespace {

constexpr int64_t kAfterInstallSleepMs = 1000;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Blanks separate arguments; a double-quoted stretch keeps its blanks and
// loses its quotes.
std::vector<std::string> SplitCommand(std::string_view command) {
  std::vector<std::string> args;
  std::string current;
  bool in_word = false, quoted = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) args.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) args.push_back(std::move(current));
  return args;
}

constexpr size_t kMaxKeyText = 259;
constexpr char kKeySetting[] = "upgrade_public_key";
constexpr char kTextBlanks[] = " \t\r\n";

// Empty when no user but this process's own (or root) can change the file
// `file`, or the folder it lies in, or rename either; otherwise the first
// path another user could change. A folder further up may be writable by
// others when its sticky bit keeps them from renaming what is not theirs
// (as /tmp's does).
std::string ChangeableByOthers(const std::string& file) {
  const uint32_t me = EffectiveUserId();
  std::string path = file;
  for (int depth = 0;; ++depth) {
    FileInfo info;
    if (path.empty() || env().Stat(path, &info) != 0 || (depth > 0 && !info.is_dir)) return path;
    const bool owner_ok = info.uid == me || info.uid == 0;
    const bool others_write = (info.mode & 022) != 0;
    const bool sticky = (info.mode & 01000) != 0;
    if (!owner_ok || (others_write && (depth < 2 || !sticky))) return path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return std::string();
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// Why the upgrade `dir`+`name` may not run; empty when its signature from
// `server` verifies.
std::string UpgradeRefusal(const std::string& server, const std::string& signature_path,
                           const std::string& dir, const std::string& name) {
  const std::string key_text(Trim(Settings().ReadText(kKeySetting, kMaxKeyText), kTextBlanks));
  if (key_text.empty()) return "no upgrade key is set; upgrade with the package manager";
  const std::optional<std::string> key = DecodeBase64(key_text);
  if (!key || !IsValidPublicKey(*key)) {
    return "the upgrade key is not a valid key (upgrade_public_key must be the base64 text of a "
           "32-byte Ed25519 public key)";
  }
  HTTPRequest request;
  const bool fetched =
      request.GetResponse(server, signature_path) > 0 && request.result().status == 200;
  if (!fetched) {
    std::string why = FailureInWords(server, request.result());
    if (why.empty() || request.result().status == 200) why = server + " sent no signature";
    return "its signature could not be fetched (" + why + ")";
  }
  const std::optional<std::string> signature = DecodeBase64(Trim(request.Response(), kTextBlanks));
  if (!signature) return "its signature is not valid base64";
  if (signature->size() != kSignatureBytes) {
    return StrFormat("its signature is not 64 bytes but %zu", signature->size());
  }
  const std::string changeable = ChangeableByOthers(dir + name);
  if (!changeable.empty()) {
    return "other users can change " + changeable +
           ", so the file checked might not be the file installed";
  }
  bool valid = false;
  if (const int rc = VerifyFileSignature(dir + name, *signature, *key, &valid); rc != 0) {
    return StrFormat("it could not be read for the check (%s)", SystemErrorText(rc).c_str());
  }
  if (!valid) return "its signature does not match the upgrade key";
  return std::string();
}

}  // namespace

bool UpgradeIsSigned(const std::string& server, const std::string& signature_path,
                     const std::string& dir, const std::string& name) {
  const std::string why = UpgradeRefusal(server, signature_path, dir, name);
  if (why.empty()) {
    AppendToLogFormatted(kLogInfo, "Upgrade %s is signed with the upgrade key.", name.c_str());
    return true;
  }
  AppendToLogFormatted(kLogWarning, "Upgrade %s not installed: %s.", name.c_str(), why.c_str());
  // A refused file that stays is removed at the next start (DeleteUpgradeFiles).
  (void)env().Unlink(dir + name);
  return false;
}

bool IsUpgradeFileName(std::string_view name) {
  constexpr size_t kPrefix = sizeof(kUpgradePrefix) - 1;
  constexpr size_t kExtension = 4;
  if (name.size() <= kPrefix + kExtension || name.substr(0, kPrefix) != kUpgradePrefix) return false;
  const std::string_view ext = name.substr(name.size() - kExtension);
  if (ext != ".msi" && ext != ".exe") return false;
  for (char c : name.substr(kPrefix, name.size() - kPrefix - kExtension)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

void DeleteUpgradeFiles() {
  const std::string& bin = BinaryDir();
  std::vector<DirEntry> entries;
  if (env().ListDirTypes(bin, "upgrade_dozurav*", &entries) != 0) return;
  for (const DirEntry& entry : entries) {
    if (!entry.is_dir) (void)env().Unlink(bin + entry.name);  // one that stays: next start
  }
}

void InstallUpgrade(const std::string& command) {
  AppendToLogFormatted(kLogInfo,
                       "Installing Vedad eza Zazizud upgrade automatically. The service will restart.");
  AppendToLogFormatted(kLogInfo, "%s", command.c_str());
  StdOut(StrFormat("Executing comand %s.\n", command.c_str()));
  const std::vector<std::string> argv = SplitCommand(command);
  const int rc = argv.empty() ? EINVAL : env().Spawn(argv);
  if (rc != 0) StdOut(StrFormat("CreateProcess failed (%d)\n", rc));
  env().SleepMs(kAfterInstallSleepMs);
}

void SendStatusReport(const AccountRecord& account) {
  const int64_t now = CurrentTime();
  const std::string ts = FormatUtcStamp(now);
  const std::string version = kVersionText;
  const std::string token = RequestToken();
  const int64_t uptime = now - Schedule().thread_start_time;
  const std::string up =
      StrFormat("%dd%dh%d", static_cast<int>(uptime / 86400), static_cast<int>(uptime % 86400 / 3600),
                static_cast<int>(uptime % 3600 / 60));
  // fixed text: the server's interface
  const std::string path = StrFormat(
      "/pub/logevent.aspx?level=info&type=stats&sn=%s&ts=%s&ver=%s&up=%s&eb=0&ss=0&sf=0&fic=%d"
      "&ffc=%d&token=%s",
      account.serial.str().c_str(), ts.c_str(), version.c_str(), up.c_str(),
      account.failedinboxcount, account.failedfilecount, token.c_str());
  HTTPRequest request;
  if (request.CheckRequest(account.server1.str(), path)) return;
  // A report nobody answered is sent again at the next status pass.
  if (!account.server2.view().empty()) (void)request.CheckRequest(account.server2.str(), path);
}

}  // namespace doz
