#include "settings/setting_keys.h"

#include <utility>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "platform/ini.h"
#include "settings/settings.h"

namespace doz {
namespace {

// What a missing key means to the program. Paths left empty are derived at
// start from the executable's location and written back.
constexpr SettingKey kSettingKeys[] = {
    {"client_id", "1234"},
    // What -delete, -dup and -noconfirm change. A missing key means 1, 1
    // and 0; -install without those switches writes 0, 0 and 1, and so
    // does the package's settings file (kInstallValues).
    {"delete_files", "1"},
    {"overwrite_files", "1"},
    {"confirm_files", "0"},
    {"final_file_path", ""},   // default: DATA/ beside the binary directory
    {"temp_file_path", ""},    // default: the data directory + "temp/"
    {"log_path", ""},          // default: the binary directory + "qrvsf_log.txt"
    {"baseport", "5000", 1, 65535, "", "Console port"},  // the console's port
    // Minutes between inbox passes: the inbox thread waits 30 at least, and a
    // week at most is a sensible setting.
    {"inbox_freq", "240", 30, 10080, "minutes", "Inbox frequency"},
    {"stats_report_freq", "30"},
    {"rw_start_hr", "0"},
    {"rw_start_min", "0"},
    {"rw_start_sec", "0"},
    {"rw_duration", "86400"},  // minutes; a day or more means always
    {"network", ""},
    {"network_target", ""},
    {"network_target_id", "0"},
    {"move_content_mode", "false"},
    {"nulligate_encryption", "false"},
    {"proxy_server", ""},
    {"show_trace", "0"},
    {"numtasks", "4"},
    {"max_sim_files", "32"},
    {"if", "127.0.0.1"},
    {"version", ""},             // written by the settings page
    // The Ed25519 public key (base64 of its 32 bytes) whose signature an
    // upgrade offered by a content network must carry; empty: offered
    // upgrades are never run.
    {"upgrade_public_key", ""},
    // The address the console listens on: an IPv4 or IPv6 literal; empty for
    // every interface.
    {"console_address", ""},
    // Further names the console answers to in the Host header,
    // comma-separated (IP literals, "localhost" and this machine's name
    // always work).
    {"console_hosts", ""},
    // crypt(3) hash of the password other machines must give (written by
    // "dozurav -password"), and local users for changes; empty: other
    // machines are refused.
    {"console_password", ""},
    // A group whose members' local programs may change the console without
    // the password, as root's may; empty: none.
    {"console_group", ""},
    // MiB a download must leave free on the content directory's file system
    // (a download that would leave less waits for a later pass); 0: no check.
    {"min_free_mb", "256", 0, 1048576, "MiB", "Free space kept"},
    // Downloads of one account's pass that may be under way at once (1 to
    // 16): the next files' requests are started while one is read; the
    // files still take their names, records and receipts in the inbox's
    // order.
    {"parallel_downloads", "1"},
};

// What -install writes without a switch, where that differs from what a
// missing key means.
constexpr std::pair<const char*, const char*> kInstallValues[] = {
    {"delete_files", "0"},
    {"overwrite_files", "0"},
    {"confirm_files", "1"},
};

}  // namespace

std::span<const SettingKey> SettingKeys() { return kSettingKeys; }

std::string_view SettingInstallValue(std::string_view key) {
  for (const auto& [k, value] : kInstallValues) {
    if (key == k) return value;
  }
  return SettingDefault(key);
}

const SettingKey* FindSettingKey(std::string_view key) {
  for (const SettingKey& k : kSettingKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

std::string SettingValueProblem(const SettingKey& key, std::string_view value, int* number) {
  const std::string range =
      StrFormat("%s must be a whole number from %d to %d%s%s", key.label, key.min, key.max,
                *key.unit != '\0' ? " " : "", key.unit);
  std::string_view digits = Trim(value, " \t\r\n");
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  std::optional<int32_t> n = ParseStrictInt32(digits);
  if (n && negative) n = -*n;
  if (!n) {
    const std::string_view shown = value.substr(0, 40);
    if (Trim(shown).empty()) return range + "; nothing was entered.";
    return StrFormat("%s; \"%.*s\" is not one.", range.c_str(), static_cast<int>(shown.size()),
                     shown.data());
  }
  if (*n < key.min) return StrFormat("%s; %d is too small.", range.c_str(), *n);
  if (*n > key.max) return StrFormat("%s; %d is too large.", range.c_str(), *n);
  if (number != nullptr) *number = *n;
  return std::string();
}

std::string_view SettingDefault(std::string_view key) {
  for (const SettingKey& k : kSettingKeys) {
    if (key == k.key) return k.default_value;
  }
  return {};
}

int SettingDefaultInt(std::string_view key) { return IniParseInt(std::string(SettingDefault(key))); }

std::string DefaultSettingsFile() {
  std::string text = "; Settings of dozurav. A missing key takes the default shown here.\n";
  text += std::string("[") + kSettingsSection + "]\n";
  for (const SettingKey& k : kSettingKeys) {
    text += std::string(k.key) + "=" + std::string(SettingInstallValue(k.key)) + "\n";
  }
  return text;
}

}  // namespace doz
