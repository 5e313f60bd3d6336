/*
 * Reads and writes single keys of the INI settings file, whose path is worked out again on every
 * call, and reports on that file and on its number values. Each Settings read or write goes
 * straight to IniRead or IniWrite with nothing cached, so a new value shows up on the next read.
 * SettingsFileProblem probes the file by opening it for reading, and SettingsValueWarnings checks
 * a fixed table of number keys against their ranges. The derived directories and paths are built
 * once by Derive, under one mutex, on the first call of any accessor. A test reset moves the
 * cached set aside instead of freeing it, so references already handed out stay valid.
 */
#include "settings/settings.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/mutex.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "platform/locations.h"
#include "platform/path.h"
#include "platform/process.h"
#include "settings/setting_keys.h"

namespace doz {

// An empty VELK_INI counts as unset. Because this runs on every read and write, a change of the
// variable between calls sends later calls to the other file.
std::string Settings::FilePath() {
  auto from_env = env().GetEnv("VELK_INI");
  if (from_env && !from_env->empty()) return *from_env;
  return SystemLocations().settings_file;
}

// The one-argument overloads take the key's default from SettingDefaultInt or SettingDefault and
// pass it on, so a missing key gives that default.
int Settings::ReadInt(const std::string& key) const {
  return ReadInt(key, SettingDefaultInt(key));
}

std::string Settings::ReadText(const std::string& key, size_t max_chars) const {
  return ReadText(key, max_chars, std::string(SettingDefault(key)));
}

// An empty key gives -1 without touching the file, not the default. Only a missing key gives
// default_value; a present but non-numeric value goes to IniParseInt instead.
int Settings::ReadInt(const std::string& key, int default_value, const char* section) const {
  if (key.empty()) return -1;
  auto value = IniRead(FilePath(), section ? section : kSettingsSection, key);
  if (!value) return default_value;
  return IniParseInt(*value);
}

// The default is cut to max_chars as well, so a long default is also truncated. This overload
// always reads kSettingsSection.
std::string Settings::ReadText(const std::string& key, size_t max_chars,
                               const std::string& default_value) const {
  auto value = IniRead(FilePath(), kSettingsSection, key);
  return CutTo(value ? *value : default_value, max_chars);
}

// On success (rc 0) the result is empty and *level is left as it was. Only ENOENT leads to the
// folder check below; any other error keeps *savable false at error level.
std::string SettingsFileProblem(int* level, bool* savable) {
  const std::string path = Settings::FilePath();
  std::unique_ptr<File> file;
  const int rc = env().OpenFile(path, OpenMode::kRead, &file);
  if (savable != nullptr) *savable = rc == 0;
  if (rc == 0) return std::string();
  if (level != nullptr) *level = kLogError;
  const std::string head = StrFormat("Settings file %s cannot be read (%s): running on defaults",
                                     path.c_str(), SystemErrorText(rc).c_str());
  if (rc != ENOENT) return head;
  const std::string folder(PathDirName(path));
  FileInfo info;
  // An empty folder (a bare file name) counts as existing. Otherwise the folder must stat as a
  // directory, which makes a missing file a warning that is still savable. For example,
  // "/x/VELK.INI" is checked through the folder "/x/".
  if (folder.empty() || (env().Stat(folder, &info) == 0 && info.is_dir)) {
    if (level != nullptr) *level = kLogWarning;
    if (savable != nullptr) *savable = true;
    return StrFormat(
        "Settings file %s does not exist: running on defaults; it is made with the "
        "first setting saved",
        path.c_str());
  }
  // The folder is missing or is not a directory: the level stays kLogError and *savable stays
  // false.
  return head +
         StrFormat("; its folder %s does not exist, so no setting can be saved", folder.c_str());
}

namespace {

// How one number key of the settings file is read, and what a value out of
// its range becomes.
struct NumberRule {
  // min and max are inclusive bounds and are compared as 64-bit values.
  const char* key;
  int64_t min, max;
  // What the client does with a value below min and above max (a format
  // taking the bound); "" when such a value is used as it is.
  const char* below;
  const char* above;
  const char* not_a_number;  // what a text that is no number (read as 0) does
};

// Warnings come out in the order of this table. client_id has an empty below and an empty above,
// so it warns only on a non-number.
constexpr NumberRule kNumberRules[] = {
    {"baseport", 1, 65535, "the console cannot open (a port is 1 to 65535)",
     "the console cannot open (a port is 1 to 65535)",
     "it reads as 0 and the console cannot open (a port is 1 to 65535)"},
    {"inbox_freq", 30, 10080, "the inbox thread waits 30 minutes between passes", "",
     "it reads as 0 and the inbox thread waits 30 minutes between passes"},
    {"min_free_mb", 0, 1048576, "downloads keep no free space (as with 0)", "",
     "it reads as 0: downloads keep no free space"},
    {"parallel_downloads", 1, 16, "one download runs at a time", "16 downloads run at once",
     "it reads as 0: one download runs at a time"},
    {"stats_report_freq", 1, INT32_MAX, "a status report goes out every 5 minutes of waiting",
     "", "it reads as 0: a status report goes out every 5 minutes of waiting"},
    {"rw_start_hr", 0, 23, "every time is inside the reporting window",
     "every time is inside the reporting window",
     "it reads as 0: the reporting window starts at 00 hours UTC"},
    {"rw_start_min", 0, 59, "every time is inside the reporting window",
     "every time is inside the reporting window", "it reads as 0"},
    {"rw_start_sec", 0, 59, "every time is inside the reporting window",
     "every time is inside the reporting window", "it reads as 0"},
    {"rw_duration", 0, INT32_MAX, "every time is inside the reporting window", "",
     "it reads as 0: the reporting window is one second a day"},
    {"client_id", INT32_MIN, INT32_MAX, "", "", "it reads as 0, and 0 starts nothing"},
};

}  // namespace

// Each key is read as text rather than through ReadInt, so a non-numeric value can be seen as
// such. A missing key is checked through its default text.
std::vector<std::string> SettingsValueWarnings() {
  const Settings settings;
  std::vector<std::string> warnings;
  for (const NumberRule& r : kNumberRules) {
    const std::string text = settings.ReadText(r.key, 40);
    std::string_view digits = text;
    // The sign is stripped before the strict parse and applied again afterwards. For example,
    // parallel_downloads=-5 gives digits "5", then value -5 < 1, which produces "Setting
    // parallel_downloads=-5 is below 1: one download runs at a time".
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    const std::optional<int64_t> n = ParseStrictInt64(digits);
    std::string what;
    if (!n) {
      what = StrFormat("is not a number: %s", r.not_a_number);
    } else {
      const int64_t value = negative ? -*n : *n;
      // An empty below or above text means the client uses the value as it is, so no warning is
      // made. For example, inbox_freq=20000 is over 10080 but stays silent.
      if (value < r.min && *r.below != '\0') {
        what = StrFormat("is below %lld: %s", static_cast<long long>(r.min), r.below);
      } else if (value > r.max && *r.above != '\0') {
        what = StrFormat("is above %lld: %s", static_cast<long long>(r.max), r.above);
      }
    }
    if (!what.empty()) warnings.push_back(StrFormat("Setting %s=%s %s", r.key, text.c_str(), what.c_str()));
  }
  return warnings;
}

// An empty key fails without logging. An IniWrite failure is logged with its error code, and the
// file keeps its old contents.
bool Settings::WriteText(const std::string& key, const std::string& value,
                         const char* section) const {
  if (key.empty()) return false;
  const std::string path = FilePath();
  int error = 0;
  if (IniWrite(path, section ? section : kSettingsSection, key, value, &error)) return true;
  // The file keeps its old contents; the change is lost and must not be lost quietly.
  AppendToLogFormatted(kLogError, "Writing the setting %s to %s failed (%d). Check disk.",
                       key.c_str(), path.c_str(), error);
  return false;
}

bool Settings::WriteInt(const std::string& key, int value, const char* section) const {
  return WriteText(key, StrFormat("%d", value), section);
}

std::string ParentDir(const std::string& dir) { return ParentDirPath(dir); }

namespace {

// Computed once per process, or again after a test reset. The directory fields end with '/', and
// proxy is absent when the key is empty.
struct DerivedPaths {
  std::string binary_dir, www_dir, data_dir, data_temp_dir, log_file;
  std::string network_store, network_backup, account_store, account_backup;
  std::optional<std::string> proxy;
};

// Guards both g_paths and g_retired.
Mutex g_paths_mutex;
std::unique_ptr<DerivedPaths> g_paths GUARDED_BY(g_paths_mutex);

// Runs with g_paths_mutex held, so threads that race on first use wait, and the settings reads and
// write-backs happen only once. The executable path is cut to 260 characters before the per-user
// marker is searched in it.
std::unique_ptr<DerivedPaths> Derive() {
  auto p = std::make_unique<DerivedPaths>();
  Settings settings;
  const FixedLocations& fixed = SystemLocations();
  std::string exe = CutTo(env().ExecutablePath(), 260);
  // Outside a per-user install, the directories are relative to the executable's folder. For
  // example, binary_dir "/a/b/BIN/" has the parent "/a/b/", which gives "/a/b/WWW/" and
  // "/a/b/DATA/".
  bool per_user = exe.find(fixed.per_user_marker) != std::string::npos;
  p->binary_dir = per_user ? fixed.bin_dir : std::string(PathDirName(exe));
  std::string parent = ParentDir(p->binary_dir);
  p->www_dir = per_user ? fixed.www_dir : AsDirPath(parent + "WWW");

  p->data_dir = settings.ReadText("final_file_path", kMaxPathKey);
  // An empty value, whether from a missing key with an empty default or a key set empty, leads to
  // derivation and write-back. A configured value is used as it stands.
  if (p->data_dir.empty()) {
    p->data_dir = per_user ? fixed.data_dir : AsDirPath(parent + "DATA");
    // The derived default holds for this process; a failed write is logged.
    (void)settings.WriteText("final_file_path", p->data_dir);
  }
  p->data_temp_dir = settings.ReadText("temp_file_path", kMaxPathKey);
  if (p->data_temp_dir.empty()) {
    // Built from data_dir after data_dir is resolved, so the temp directory follows a configured
    // data directory.
    p->data_temp_dir = AsDirPath(p->data_dir + "temp");
    (void)settings.WriteText("temp_file_path", p->data_temp_dir);  // as above
  }
  p->log_file = settings.ReadText("log_path", kMaxPathKey);
  if (p->log_file.empty()) {
    p->log_file = p->binary_dir + "qrvsf_log.txt";
    (void)settings.WriteText("log_path", p->log_file);  // as above
  }
  // The four store paths always sit under www_dir and have no keys of their own.
  p->network_store = p->www_dir + "networks.xml";
  p->network_backup = p->www_dir + "networks.bu.xml";
  p->account_store = p->www_dir + "accounts.xml";
  p->account_backup = p->www_dir + "accounts.bu.xml";
  std::string proxy = settings.ReadText("proxy_server", kMaxPathKey);
  if (!proxy.empty()) p->proxy = proxy;
  return p;
}

// Path sets replaced by a reset are kept, so references handed out stay valid.
std::vector<std::unique_ptr<DerivedPaths>> g_retired GUARDED_BY(g_paths_mutex);

// The reference stays valid for the whole process, because a reset moves the set into g_retired
// rather than freeing it.
const DerivedPaths& Paths() {
  MutexLock lock(g_paths_mutex);
  if (!g_paths) g_paths = Derive();
  return *g_paths;
}

}  // namespace

const std::string& BinaryDir() { return Paths().binary_dir; }
const std::string& WwwDir() { return Paths().www_dir; }
const std::string& DataDir() { return Paths().data_dir; }
const std::string& DataTempDir() { return Paths().data_temp_dir; }
const std::string& LogFilePath() { return Paths().log_file; }
const std::string& NetworkStorePath() { return Paths().network_store; }
const std::string& NetworkStoreBackupPath() { return Paths().network_backup; }
const std::string& AccountStorePath() { return Paths().account_store; }
const std::string& AccountStoreBackupPath() { return Paths().account_backup; }
const std::optional<std::string>& ProxySetting() { return Paths().proxy; }

void ResetDerivedPathsForTesting() {
  MutexLock lock(g_paths_mutex);
  // Does nothing when no set is cached yet. Each reset keeps one more retired set in memory.
  if (g_paths) g_retired.push_back(std::move(g_paths));
}

}  // namespace doz
