// The service host: command line, install and remove (systemd unit), the
// service and console run modes, and ServiceStart, which opens the event
// log, loads the stores, starts the inbox and web server workers, idles
// until a stop is requested and stops the workers in order.
#pragma once

#include <string>
#include <vector>

namespace doz {

enum class RunMode { kService, kConsole, kInstall, kRemove, kPassword };

struct CommandLine {
  RunMode mode = RunMode::kService;
  bool delete_files = false;
  bool overwrite_files = false;
  bool confirm_files = true;
  int client_id = 1234;
  int verbosity = 3;
  std::string temp_dir;   // at most 255 characters
  std::string final_dir;  // at most 255 characters
};

// Scans the arguments (without the program name). Install writes the
// switches to the settings file; service mode reads them from it.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The whole program: parse, run the mode's action, print the usage lines,
// and in service mode run under the service manager. Returns 0.
int ServiceHostMain(const std::vector<std::string>& args);

// The unit file the installer writes, and its directory
// ($VELK_UNIT_DIR, default /etc/systemd/system).
inline constexpr const char kUnitName[] = "qrv-vedad-eza-zazizud.service";
std::string UnitDirectory();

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
