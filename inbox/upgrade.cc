// Self-upgrade and the status report.
//
// An upgrade arrives as an ordinary inbox delivery named
// "upgrade_dozurav_<hex version>.msi" (or ".exe"); the fetch downloads it into
// the binary directory and prepares the installer command, which
// InstallUpgrade starts without waiting: the installer replaces the program
// and restarts the service. The command is split into arguments here (double
// quotes group words) and started directly, never through a shell; starting
// it is the one step that differs between systems.
//
// An upgrade runs as root, so it runs only when its signed manifest
// (inbox/upgrade_manifest.h), fetched from the server that served it, says
// it is this program's, at the version its name carries, higher than the
// running one and never run here before, with the very bytes that lie in
// the binary directory, which only this process's user may change (so the
// file the installer is given is the file that was checked). The key,
// upgrade_public_key, is taken only from a settings file that only that
// user may change, in a folder no other user may change. Otherwise the file
// is removed and a level 2 line says why. The versions run are kept in
// BIN/upgrades_run.txt, so a package offered again after it ran is neither
// fetched nor run again.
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
#include "inbox/upgrade_manifest.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/std_streams.h"
#include "platform/trust.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"

namespace doz {
namespace {

constexpr int64_t kAfterInstallSleepMs = 1000;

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

constexpr char kRunRecordName[] = "upgrades_run.txt";
constexpr size_t kMaxRunRecordBytes = 8192;
constexpr size_t kMaxRunRecordVersions = 64;

// The versions of upgrades run here, oldest first.
std::vector<uint32_t> VersionsRun() {
  std::string text;
  std::vector<uint32_t> versions;
  if (ReadWholeFile(BinaryDir() + kRunRecordName, &text, kMaxRunRecordBytes) != 0) return versions;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    line = line.substr(0, line.find('\t'));
    if (const std::optional<uint32_t> v = ParseUpgradeVersion(Trim(line, kTextBlanks))) {
      versions.push_back(*v);
    }
    at = end + 1;
  }
  return versions;
}

// Adds `version` (run now, from `name`) to the record, which keeps the
// newest lines; 0 or the errno.
int RecordVersionRun(uint32_t version, const std::string& name) {
  std::string old;
  (void)ReadWholeFile(BinaryDir() + kRunRecordName, &old, kMaxRunRecordBytes);  // empty: none yet
  std::vector<std::string> lines;
  for (size_t at = 0; at < old.size();) {
    size_t end = old.find('\n', at);
    if (end == std::string::npos) end = old.size();
    if (end > at) lines.push_back(old.substr(at, end - at));
    at = end + 1;
  }
  std::string text;
  const size_t first = lines.size() >= kMaxRunRecordVersions
                           ? lines.size() - (kMaxRunRecordVersions - 1)
                           : 0;
  for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
  text += UpgradeVersionText(version) + "\t" + FormatLocalDateTime(CurrentTime()) + "\t" + name +
          "\n";
  return WriteFileAtomic(BinaryDir() + kRunRecordName, text, FileAccess::kPrivate);
}

// A small file `file_name` from `server`, asked for as `path_of` says; none
// with *why in words when it did not come.
std::optional<std::string> FetchSmallFile(const std::string& server,
                                          const UpgradeRequestPath& path_of,
                                          const std::string& file_name, std::string* why) {
  HTTPRequest request;
  const bool fetched =
      request.GetResponse(server, path_of(file_name)) > 0 && request.result().status == 200;
  if (!fetched) {
    *why = FailureInWords(server, request.result());
    if (why->empty() || request.result().status == 200) *why = server + " sent nothing";
    return std::nullopt;
  }
  return request.TakeResponse();
}

// Why the upgrade key may not be used: empty when the settings file and
// its folder can be changed by no other user than this process's (the
// rule of the binary directory).
std::string KeyNotTrusted() {
  const std::string changeable = ChangeableByOthers(Settings::FilePath());
  if (changeable.empty()) return std::string();
  return "the upgrade key is not trusted: other users can change " + changeable +
         ", so anyone could have put it there (let only root write the settings file and its "
         "folder)";
}

// Why the upgrade `dir`+`name` (of `version`) may not run; empty when its
// signed manifest from `server` says it may.
std::string UpgradeRefusal(const std::string& server, const UpgradeRequestPath& path_of,
                           const std::string& dir, const std::string& name, uint32_t version) {
  const std::string key_text(Trim(Settings().ReadText(kKeySetting, kMaxKeyText), kTextBlanks));
  if (key_text.empty()) return "no upgrade key is set; upgrade with the package manager";
  if (std::string distrust = KeyNotTrusted(); !distrust.empty()) return distrust;
  const std::optional<std::string> key = DecodeBase64(key_text);
  if (!key || !IsValidPublicKey(*key)) {
    return "the upgrade key is not a valid key (upgrade_public_key must be the base64 text of a "
           "32-byte Ed25519 public key)";
  }
  const std::string manifest_name = name + kManifestSuffix;
  std::string why;
  const std::optional<std::string> manifest = FetchSmallFile(server, path_of, manifest_name, &why);
  if (!manifest) {
    // A bare signature of the package is what an older signing tool made:
    // it does not say which version the bytes are, so it is not taken.
    std::string ignored;
    if (FetchSmallFile(server, path_of, name + kSignatureSuffix, &ignored)) {
      return "it comes with a bare signature (" + name + kSignatureSuffix +
             "), which does not cover its version, and no signed manifest (" + manifest_name +
             "); sign it again with dozsign";
    }
    return "its manifest could not be fetched (" + why + ")";
  }
  if (manifest->size() > kMaxManifestBytes) {
    return StrFormat("its manifest is larger than %zu bytes", kMaxManifestBytes);
  }
  const std::optional<std::string> signature_text =
      FetchSmallFile(server, path_of, manifest_name + kSignatureSuffix, &why);
  if (!signature_text) return "its manifest's signature could not be fetched (" + why + ")";
  const std::optional<std::string> signature = DecodeBase64(Trim(*signature_text, kTextBlanks));
  if (!signature) return "its manifest's signature is not valid base64";
  if (signature->size() != kSignatureBytes) {
    return StrFormat("its manifest's signature is not 64 bytes but %zu", signature->size());
  }
  if (!VerifySignature(*manifest, *signature, *key)) {
    return "its manifest's signature does not match the upgrade key";
  }
  const std::optional<UpgradeManifest> m = ReadManifest(*manifest, &why);
  if (!m) return "its manifest is not one: " + why;
  if (m->product != kUpgradeProduct) {
    return "its manifest is for another product ('" + PrintableName(m->product) + "')";
  }
  if (m->file != name) {
    return "its manifest is for another file ('" + PrintableName(m->file) + "')";
  }
  if (m->version != version) {
    return "its manifest says version " + UpgradeVersionText(m->version) + ", its name " +
           UpgradeVersionText(version);
  }
  if (m->version <= kVersionHex) {
    return "its version " + UpgradeVersionText(m->version) + " is not newer than this one, " +
           kVersionText;
  }
  const std::vector<uint32_t> run = VersionsRun();
  if (std::find(run.begin(), run.end(), m->version) != run.end()) {
    return "version " + UpgradeVersionText(m->version) + " ran here before";
  }
  const std::string changeable = ChangeableByOthers(dir + name);
  if (!changeable.empty()) {
    return "other users can change " + changeable +
           ", so the file checked might not be the file installed";
  }
  std::string digest;
  if (const int rc = FileSha256(dir + name, &digest); rc != 0) {
    return StrFormat("it could not be read for the check (%s)", SystemErrorText(rc).c_str());
  }
  if (HexText(digest) != m->sha256) return "its bytes are not the ones its manifest names";
  if (const int rc = RecordVersionRun(m->version, name); rc != 0) {
    return StrFormat("the record of upgrades run (%s%s) could not be written (%s), so it could "
                     "run again",
                     BinaryDir().c_str(), kRunRecordName, SystemErrorText(rc).c_str());
  }
  return std::string();
}

}  // namespace

bool UpgradeRanBefore(const std::string& name) {
  const std::optional<uint32_t> version = UpgradeVersionOfName(name);
  if (!version) return false;
  const std::vector<uint32_t> run = VersionsRun();
  return std::find(run.begin(), run.end(), *version) != run.end();
}

bool UpgradeIsSigned(const std::string& server, const UpgradeRequestPath& path_of,
                     const std::string& dir, const std::string& name) {
  const std::optional<uint32_t> version = UpgradeVersionOfName(name);
  const std::string why = version ? UpgradeRefusal(server, path_of, dir, name, *version)
                                  : std::string("its name carries no version");
  if (why.empty()) {
    AppendToLogFormatted(kLogInfo, "Upgrade %s is signed with the upgrade key.", name.c_str());
    return true;
  }
  AppendToLogFormatted(kLogWarning, "Upgrade %s not installed: %s.", name.c_str(), why.c_str());
  // A refused file that stays is removed at the next start (DeleteUpgradeFiles).
  (void)env().Unlink(dir + name);
  return false;
}

bool IsUpgradeFileName(std::string_view name) { return UpgradeVersionOfName(name).has_value(); }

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
