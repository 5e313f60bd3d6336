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

// The process's exit status: 0 done, 1 the run mode's action failed (its
// lines say what and what to do), 2 the command line was refused.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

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
  // Why the arguments were refused, naming the one at fault ("unknown
  // switch -bogus", "two run modes at once: -install and -remove"); empty
  // when they were taken. Nothing was done then.
  std::string refusal;
  // -install: the line saying why the settings file could not be written;
  // empty when it was.
  std::string settings_failure;
  // -install: the settings file as it was before it was written (none: there
  // was no file), so a failed install can put it back.
  std::optional<std::string> settings_before;
  // Switches the run mode does nothing with (-install -id=42, -remove -dup):
  // one line each, told on standard error; the mode runs without them.
  std::vector<std::string> warnings;
};

// Scans the arguments (without the program name). "--help" or "-h"
// anywhere gives kHelp, else "--version" gives kVersion; neither does
// anything more. Every other argument must be one run mode ("-debug",
// "-install", "-remove", "-password", also with "/"; none: service) or a
// switch (a case-insensitive prefix: "-noconfirmation" is -noconfirm); an
// unknown argument, two run modes, or a switch without a run mode are
// refused (CommandLine::refusal) and nothing is read or written. A switch
// the run mode does nothing with (-install -id=42, -install -verbose,
// -remove -dup) is a warning (CommandLine::warnings) and the mode runs. The
// flags start as no switch sets them (delete and overwrite off, confirm
// on, client id 1234). Install completes the settings file with every
// missing key at its default and writes the switches' values to it
// (keeping what it held before in settings_before); service mode reads
// them, a missing key at the settings table's default.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The whole program: parse, run the mode's action, print the usage lines,
// and in service mode run under the service manager. Returns the exit
// status (kExitDone, kExitFailed, kExitUsage). Help and version print their
// text and return 0 at once.
int ServiceHostMain(const std::vector<std::string>& args);

// "<system text> (0x<errno>)", as the install and remove lines show an
// error; empty for 0.
std::string GetSystemErrorText(int error);

// systemd, the service manager on Linux (service_manager.h is the
// interface -install and -remove use). The unit file the installer writes,
// and its directory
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

// -install: writes the unit and enables it (daemon-reload first where
// systemd runs). Prints "... installed." or the failing step's line (on
// standard error) with what to do next; false when it failed, and then no
// unit of its own is left behind. *systemd_runs: whether systemd runs here,
// so the service can be started now.
bool InstallService(bool* systemd_runs = nullptr);
// The lines -install ends with: how to start the service (or, where systemd
// does not run, that it is not started and what to run instead) and the
// console's address.
std::string InstallNextSteps(bool systemd_runs);
// -remove: stops a running service, disables and deletes the unit. Prints
// "... removed." or the failing step's line with what to do next; false
// when something failed (the service did not stop, or is still installed).
bool RemoveService();

// Whether systemd runs on this machine: `systemctl is-system-running`
// answers a state other than "offline" or "unknown" (a degraded system runs,
// though systemctl exits non-zero for it).
bool SystemdRuns();
// The console's address as a browser on this machine opens it, from
// baseport and console_address: "http://127.0.0.1:5000/".
std::string ConsoleUrl();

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
