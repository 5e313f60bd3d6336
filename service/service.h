// The service host: command line, install and remove (systemd unit), the
// service and debug (-debug, in a terminal) run modes, and ServiceStart, which opens the event
// log, loads the stores, starts the inbox and web server workers, idles
// until a stop is requested and stops the workers in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace doz {

enum class RunMode { kService, kDebug, kInstall, kRemove, kHelp, kVersion, kPassword };

struct CommandLine {
  RunMode mode = RunMode::kService;
  bool delete_files = false;
  bool overwrite_files = false;
  bool confirm_files = true;
  int client_id = 1234;
  int verbosity = 3;
  bool verbose = false;  // -verbose was given: the console's per-request lines are shown
  std::string temp_dir;   // at most 255 characters
  std::string final_dir;  // at most 255 characters
  bool temp_given = false;   // -temp= was on the command line
  bool final_given = false;  // -final= was on the command line
};

// Scans the arguments (without the program name). "--help" or "-h"
// anywhere gives kHelp, else "--version" gives kVersion; neither does
// anything more. Install completes the settings file with every missing key
// at its default and writes the switches to it; service mode reads them.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The whole program: parse, run the mode's action, print the usage lines,
// and in service mode run under the service manager. Returns 0.
// Help and version print their text and return 0 at once.
int ServiceHostMain(const std::vector<std::string>& args);

// The unit file the installer writes, and its directory
// ($VELK_UNIT_DIR, default /etc/systemd/system).
inline constexpr const char kUnitName[] = "qrv-vedad-eza-zazizud.service";
std::string UnitDirectory();

// The unit file for the executable at `executable` (a path EscapeExecPath
// takes): the service's own process alone stopped on a stop, and the
// sandbox it runs in.
std::string UnitFileText(const std::string& executable);
// `path` as ExecStart takes it: quoted when it holds blanks or ";", "%"
// doubled. None for a path systemd cannot run (a quote, a backslash, a
// control character, or text that is not UTF-8).
std::optional<std::string> EscapeExecPath(const std::string& path);

void InstallService();
void RemoveService();

// "-password": reads a new console password from standard input (twice,
// without echo, on a terminal) and stores its crypt(3) hash as the setting
// console_password. Returns the process's exit status.
int SetConsolePassword();

// Runs the service body on the calling thread until ServiceStop.
int ServiceStart(const CommandLine& command_line);
// Clears the running flag, then holds the caller for 3000 ms.
void ServiceStop();
// The running flag: set by ServiceStart, cleared by ServiceStop.
bool ServiceRunning();

}  // namespace doz
