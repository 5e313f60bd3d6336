// "dozurav -password": sets the password other machines must give to use
// the console. Only its crypt(3) hash is stored.
#include "base/format.h"
#include "eventlog/eventlog.h"
#include "platform/ini.h"
#include "platform/password.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "service/service.h"
#include "settings/settings.h"

namespace doz {

int SetConsolePassword() {
  const bool terminal = InputIsTerminal();
  std::string password;
  // Only a terminal gets a prompt, so piped input is read without one; EMSGSIZE means the line was
  // too long, and any other non-zero code is reported as no password given.
  int rc = ReadSecretLine(terminal ? "New console password: " : "", &password);
  if (rc != 0) {
    StdErr(rc == EMSGSIZE ? "The password is longer than 4096 characters; nothing changed.\n"
                              : "No password was given; nothing changed.\n");
    return kExitFailed;
  }
  if (password.empty()) {
    StdErr("An empty password is not allowed; nothing changed.\n");
    return kExitFailed;
  }
  if (terminal) {
    std::string again;
    // The second reading happens only on a terminal; a failed read counts as a mismatch, so
    // nothing is stored.
    if (ReadSecretLine("Type it again: ", &again) != 0 || again != password) {
      StdErr("The two passwords differ; nothing changed.\n");
      return kExitFailed;
    }
  }
  std::string hash;
  // rc is reused to hold the hashing failure code, which the message prints.
  if ((rc = HashPassword(password, &hash)) != 0) {
    StdErr(StrFormat("The password could not be hashed (%d); nothing changed.\n", rc));
    return kExitFailed;
  }
  const std::string path = Settings::FilePath();
  int error = 0;
  // Only the hash is written, under kIniPrivateKey in the settings section; on failure the error
  // text comes from the code IniWrite left in error.
  if (!IniWrite(path, kSettingsSection, kIniPrivateKey, hash, &error)) {
    StdErr(StrFormat("The password could not be stored in %s (%s); nothing changed. Run "
                     "`dozurav -password` as root, with the settings file's folder present and "
                     "writable (VELK_INI names another file).\n",
                     path.c_str(), SystemErrorText(error).c_str()));
    return kExitFailed;
  }
  // The event log is opened only after the hash is stored, so a run that failed earlier writes no
  // configuration-change entry.
  OpenEventLog(LogFilePath());
  AppendToLogFormatted(kLogConfigChange,
                       "Configuration changed: console password set; other machines may use the "
                       "console with it.");
  StdOut(StrFormat("The console password is set in %s. Other machines can now open the "
                       "console with it (any user name).\n",
                       Settings::FilePath().c_str()));
  return kExitDone;
}

}  // namespace doz
