// Settings: the keys of VELK.INI (section "velk") and the directories and
// file paths derived from the executable's location and the settings.
//
// Keys are read at the moment of use, so a value written by one thread is
// seen by the next read of another. Only the derived paths and the proxy
// setting are kept for the life of the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace doz {

inline constexpr const char kSettingsSection[] = "velk";

// A short-lived accessor on the settings file. Reads and writes are single,
// atomic operations on the file; nothing is cached. A write keeps the file's
// line ends, owner and mode, goes through a symbolic link to its target, and
// keeps a file that holds console_password readable by its owner only.
// The keys and their defaults: settings/setting_keys.h.
class Settings {
 public:
  // $VELK_INI when set, else /etc/VELK.INI.
  static std::string FilePath();

  // The key's default (settings/setting_keys.h) when the key is missing;
  // else the value's leading decimal digits (with an optional minus sign),
  // 0 when there are none.
  int ReadInt(const std::string& key) const;
  // The same with another default, or in another section.
  int ReadInt(const std::string& key, int default_value,
              const char* section = kSettingsSection) const;
  // The value (blanks and one pair of enclosing quotes removed) or the key's
  // default, cut to at most `max_chars` characters.
  std::string ReadText(const std::string& key, size_t max_chars) const;
  std::string ReadText(const std::string& key, size_t max_chars,
                       const std::string& default_value) const;
  [[nodiscard]] bool WriteText(const std::string& key, const std::string& value,
                               const char* section = kSettingsSection) const;
  [[nodiscard]] bool WriteInt(const std::string& key, int value,
                              const char* section = kSettingsSection) const;
};

// Why the settings file cannot be used, in a sentence that names it and
// says the program runs on the defaults ("Settings file /x/VELK.INI cannot
// be read (No such file or directory): running on defaults; its folder /x/
// does not exist, so no setting can be saved"); empty when it can be read.
// *level: the event-log level to tell it at (a missing file whose folder
// exists is only a warning, "Settings file ... does not exist: running on
// defaults; it is made with the first setting saved"). *savable: whether a
// setting can be saved (the file can be read, or it is only missing).
std::string SettingsFileProblem(int* level = nullptr, bool* savable = nullptr);

// The values of the settings file the client cannot take as they stand,
// each in a sentence that names the key, the value and what the client does
// with it instead ("Setting inbox_freq=5 is below 30 minutes: the inbox
// thread waits 30 minutes between passes"); empty when every value is fine.
// Told once at start.
std::vector<std::string> SettingsValueWarnings();

// Longest value read of the console's access settings (console_address,
// console_hosts, console_password; see settings/setting_keys.cc).
inline constexpr size_t kMaxConsoleSettingChars = 1023;

// Largest number of characters a reader accepts for directory and path keys.
inline constexpr size_t kMaxPathKey = 258;

// Derived run-time paths. Each is computed on first use (by any thread) and
// kept; defaults of final_file_path, temp_file_path and log_path are written
// back at that moment. Directory texts end with '/'.
const std::string& BinaryDir();
const std::string& WwwDir();
const std::string& DataDir();
const std::string& DataTempDir();
const std::string& LogFilePath();
const std::string& NetworkStorePath();
const std::string& NetworkStoreBackupPath();
const std::string& AccountStorePath();
const std::string& AccountStoreBackupPath();
// proxy_server, read once; absent when empty.
const std::optional<std::string>& ProxySetting();

// Parent of a directory text ending in '/': "/a/b/BIN/" gives "/a/b/".
std::string ParentDir(const std::string& dir);

// Forgets the cached paths so the next use derives them again (tests only).
void ResetDerivedPathsForTesting();

}  // namespace doz
