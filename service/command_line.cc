// The command line: run modes, their switches, and what is refused.
#include <algorithm>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "service/service.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"

namespace doz {
namespace {

constexpr size_t kMaxDirArg = 255;

// The flags before the switches: what a command line without them means
// (and so what -install writes without them), whatever a missing key of
// the settings file means (settings/setting_keys.h).
struct SwitchDefaults {
  bool delete_files, overwrite_files, confirm_files;
  int client_id;
};
SwitchDefaults Defaults() {
  const auto flag = [](const char* key) { return SettingInstallValue(key) != "0"; };
  return {flag("delete_files"), flag("overwrite_files"), flag("confirm_files"),
          IniParseInt(std::string(SettingInstallValue("client_id")))};
}

struct ModeWord {
  const char* word;
  RunMode mode;
};
constexpr ModeWord kModeWords[] = {
    {"debug", RunMode::kDebug},
    {"install", RunMode::kInstall},
    {"remove", RunMode::kRemove},
    {"password", RunMode::kPassword},
};

// The further switches, matched as case-insensitive prefixes of the whole
// argument ("-noconfirmation" is -noconfirm), and the run modes that take
// them.
struct Switch {
  const char* prefix;
  bool debug;
  bool install;
  const char* value;  // what follows the prefix, for the help's wording; "" for none
};
constexpr Switch kSwitches[] = {
    {"-delete", true, true, ""},   {"-dup", true, true, ""},       {"-noconfirm", true, true, ""},
    {"-temp=", true, true, "DIR"}, {"-final=", true, true, "DIR"}, {"-id=", true, false, "N"},
    {"-verbose", true, false, ""},
};

std::optional<RunMode> ModeOf(std::string_view arg) {
  if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) return std::nullopt;
  for (const ModeWord& m : kModeWords) {
    if (EqualsNoCase(arg.substr(1), m.word)) return m.mode;
  }
  return std::nullopt;
}

const Switch* SwitchOf(std::string_view arg) {
  for (const Switch& s : kSwitches) {
    if (StartsWithNoCase(arg, s.prefix)) return &s;
  }
  return nullptr;
}

// An argument that is neither a run mode nor a switch, with what was meant
// where that is plain.
std::string UnknownArgument(const std::string& arg) {
  if (arg.empty()) return "empty argument";
  if (arg[0] != '-' && arg[0] != '/') {
    if (ModeOf("-" + arg))
      return StrFormat("unknown argument %s (did you mean -%s?)", arg.c_str(), arg.c_str());
    return StrFormat("unknown argument %s", arg.c_str());
  }
  if (arg.starts_with("--")) {
    const std::string single = arg.substr(1);
    if (ModeOf(single) || SwitchOf(single)) {
      return StrFormat("unknown switch %s (did you mean %s?)", arg.c_str(), single.c_str());
    }
  }
  for (const Switch& s : kSwitches) {
    const std::string_view prefix = s.prefix;
    if (prefix.ends_with('=') && EqualsNoCase(arg, prefix.substr(0, prefix.size() - 1))) {
      return StrFormat("switch %s needs a value: %s%s", arg.c_str(), s.prefix, s.value);
    }
  }
  return StrFormat("unknown switch %s", arg.c_str());
}

// Why the arguments cannot run, or empty; *mode: the run mode they select.
std::string CheckArguments(const std::vector<std::string>& args, RunMode* mode) {
  std::vector<std::pair<RunMode, std::string>> modes;  // as typed
  std::vector<std::pair<const Switch*, std::string>> switches;
  for (const std::string& arg : args) {
    if (std::optional<RunMode> m = ModeOf(arg)) {
      const bool again = std::any_of(modes.begin(), modes.end(),
                                     [&](const auto& seen) { return seen.first == *m; });
      if (!again) modes.emplace_back(*m, arg);
    } else if (const Switch* s = arg.starts_with('-') ? SwitchOf(arg) : nullptr) {
      switches.emplace_back(s, arg);
    } else {
      return UnknownArgument(arg);
    }
  }
  if (modes.size() > 1) {
    return StrFormat("two run modes at once: %s and %s", modes[0].second.c_str(),
                     modes[1].second.c_str());
  }
  *mode = modes.empty() ? RunMode::kService : modes[0].first;
  for (const auto& [s, arg] : switches) {
    if (*mode == RunMode::kService) {
      return StrFormat("switch %s needs a run mode (%s)", arg.c_str(),
                       s->install ? "-install or -debug" : "-debug");
    }
  }
  return std::string();
}

// The switches the run mode does nothing with, one line each.
std::vector<std::string> IgnoredSwitches(const std::vector<std::string>& args, RunMode mode) {
  std::string mode_arg;
  for (const std::string& arg : args) {
    if (ModeOf(arg)) mode_arg = arg;
  }
  std::vector<std::string> warnings;
  for (const std::string& arg : args) {
    const Switch* s = arg.starts_with('-') && !ModeOf(arg) ? SwitchOf(arg) : nullptr;
    if (s == nullptr || (mode == RunMode::kDebug && s->debug) ||
        (mode == RunMode::kInstall && s->install)) {
      continue;
    }
    if (mode == RunMode::kInstall && StartsWithNoCase(arg, "-id=")) {
      warnings.push_back(StrFormat("switch %s does nothing with %s: it writes client_id=%d",
                                   arg.c_str(), mode_arg.c_str(), Defaults().client_id));
    } else {
      warnings.push_back(StrFormat("switch %s does nothing with %s", arg.c_str(), mode_arg.c_str()));
    }
  }
  return warnings;
}

void ApplySwitch(const std::string& arg, CommandLine* cl) {
  if (cl->mode != RunMode::kDebug && cl->mode != RunMode::kInstall) return;
  if (StartsWithNoCase(arg, "-delete")) cl->delete_files = true;
  if (StartsWithNoCase(arg, "-dup")) cl->overwrite_files = true;
  if (StartsWithNoCase(arg, "-noconfirm")) cl->confirm_files = false;
  if (StartsWithNoCase(arg, "-temp=")) {
    cl->temp_dir = CutTo(arg.substr(6), kMaxDirArg);
    cl->temp_given = true;
  }
  if (StartsWithNoCase(arg, "-final=")) {
    cl->final_dir = CutTo(arg.substr(7), kMaxDirArg);
    cl->final_given = true;
  }
  if (cl->mode != RunMode::kDebug) return;  // the other switches do nothing elsewhere
  if (StartsWithNoCase(arg, "-id=")) cl->client_id = IniParseInt(arg.substr(4));
  if (StartsWithNoCase(arg, "-verbose")) {
    cl->verbosity = IniParseInt(arg.substr(8));
    cl->verbose = true;
  }
}

// -install's settings: every key the file lacks, at its default, so the
// file is complete; then the keys the switches set. The directories are
// written only when given, so a new install keeps the content folder
// already chosen. Empty, or the line that says what failed.
std::string WriteInstallSettings(const CommandLine& cl) {
  const std::string path = Settings::FilePath();
  std::vector<std::pair<std::string, std::string>> missing;
  for (const SettingKey& k : SettingKeys()) {
    missing.emplace_back(k.key, std::string(SettingInstallValue(k.key)));
  }
  int error = 0;
  if (!IniAddMissing(path, kSettingsSection, missing, &error)) {
    return StrFormat("Unable to complete the settings file %s - %s", path.c_str(),
                     GetSystemErrorText(error).c_str());
  }
  std::vector<std::pair<std::string, std::string>> values = {
      {"delete_files", cl.delete_files ? "1" : "0"},
      {"overwrite_files", cl.overwrite_files ? "1" : "0"},
      {"confirm_files", cl.confirm_files ? "1" : "0"},
      {"client_id", StrFormat("%d", cl.client_id)},
  };
  if (cl.temp_given) values.emplace_back("temp_file_path", cl.temp_dir);
  if (cl.final_given) values.emplace_back("final_file_path", cl.final_dir);
  for (const auto& [key, value] : values) {
    if (!IniWrite(path, kSettingsSection, key, value, &error)) {
      return StrFormat("Unable to write %s to the settings file %s - %s", key.c_str(), path.c_str(),
                       GetSystemErrorText(error).c_str());
    }
  }
  return std::string();
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // A request for help or the version does nothing else.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      cl.mode = RunMode::kHelp;
      return cl;
    }
    if (arg == "--version") cl.mode = RunMode::kVersion;
  }
  if (cl.mode == RunMode::kVersion) return cl;
  cl.refusal = CheckArguments(args, &cl.mode);
  if (!cl.refusal.empty()) return cl;
  cl.warnings = IgnoredSwitches(args, cl.mode);
  const SwitchDefaults defaults = Defaults();
  cl.delete_files = defaults.delete_files;
  cl.overwrite_files = defaults.overwrite_files;
  cl.confirm_files = defaults.confirm_files;
  cl.client_id = defaults.client_id;
  for (const std::string& arg : args) {
    if (arg.starts_with('-') && !ModeOf(arg)) ApplySwitch(arg, &cl);
  }
  if (cl.mode == RunMode::kInstall) {
    std::string before;
    if (const int rc = ReadWholeFile(Settings::FilePath(), &before); rc == 0) {
      cl.settings_before = std::move(before);
    }
    cl.settings_failure = WriteInstallSettings(cl);
  } else if (cl.mode == RunMode::kService) {
    Settings settings;
    cl.delete_files = settings.ReadInt("delete_files") != 0;
    cl.overwrite_files = settings.ReadInt("overwrite_files") != 0;
    cl.confirm_files = settings.ReadInt("confirm_files") != 0;
    cl.client_id = settings.ReadInt("client_id");
    cl.temp_dir = CutTo(settings.ReadText("temp_file_path", 259), kMaxDirArg);
    cl.final_dir = CutTo(settings.ReadText("final_file_path", 259), kMaxDirArg);
  }
  return cl;
}

}  // namespace doz
