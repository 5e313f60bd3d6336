// Self-upgrade and the status report.
//
// An upgrade arrives as an ordinary inbox delivery named
// "upgrade_dozurav_<hex version>.msi" (or ".exe"); the fetch downloads it into
// the binary directory and prepares the installer command, which
// InstallUpgrade starts without waiting: the installer replaces the program
// and restarts the service. The command is split into arguments here (double
// quotes group words) and started directly, never through a shell.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "platform/env.h"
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

}  // namespace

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
    if (!entry.is_dir) env().Unlink(bin + entry.name);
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
  const std::string path = StrFormat(
      "/pub/logevent.aspx?level=info&type=stats&sn=%s&ts=%s&ver=%s&up=%s&eb=0&ss=0&sf=0&fic=%d"
      "&ffc=%d&token=%s",
      account.serial.str().c_str(), ts.c_str(), version.c_str(), up.c_str(),
      account.failedinboxcount, account.failedfilecount, token.c_str());
  HTTPRequest request;
  if (request.CheckRequest(account.server1.str(), path)) return;
  if (!account.server2.view().empty()) request.CheckRequest(account.server2.str(), path);
}

}  // namespace doz
