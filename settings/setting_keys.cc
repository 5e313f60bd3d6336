#include "settings/setting_keys.h"

#include "platform/ini.h"
#include "settings/settings.h"

namespace doz {
namespace {

// What a missing key means to the program. Paths left empty are derived at
// start from the executable's location and written back.
constexpr SettingKey kSettingKeys[] = {
    {"client_id", "1234"},
    {"delete_files", "1"},
    {"overwrite_files", "1"},
    {"confirm_files", "0"},
    {"final_file_path", ""},   // default: DATA/ beside the binary directory
    {"temp_file_path", ""},    // default: the data directory + "temp/"
    {"log_path", ""},          // default: the binary directory + "qrvsf_log.txt"
    {"baseport", "5000"},      // the console's port
    {"inbox_freq", "240"},     // minutes between inbox passes (30 at least)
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
    // The address the console listens on: an IPv4 or IPv6 literal; empty for
    // every interface.
    {"console_address", ""},
    // Further names the console answers to in the Host header,
    // comma-separated (IP literals, "localhost" and this machine's name
    // always work).
    {"console_hosts", ""},
    // crypt(3) hash of the password other machines must give (written by
    // "dozurav -password"); empty: only this machine reaches the console.
    {"console_password", ""},
    // MiB a download must leave free on the content directory's file system
    // (a download that would leave less waits for a later pass); 0: no check.
    {"min_free_mb", "256"},
    // Downloads of one account's pass that may be under way at once (1 to
    // 16): the next files' requests are started while one is read; the
    // files still take their names, records and receipts in the inbox's
    // order.
    {"parallel_downloads", "1"},
};

}  // namespace

std::span<const SettingKey> SettingKeys() { return kSettingKeys; }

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
  for (const SettingKey& k : kSettingKeys) text += std::string(k.key) + "=" + k.default_value + "\n";
  return text;
}

}  // namespace doz
