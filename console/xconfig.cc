// The settings page. "cmd=get" shows the settings of VELK.INI; anything
// else stores what the page sent (trace display, inbox frequency, default
// content directory, port), logs every change at level 9, creates the
// default content directory with its temp/ and META/ sub-directories and
// answers with the updated settings. A changed port is answered with a
// small HTML page that follows the server to the new port, and the server
// is told to reopen its listener there.
//
// A number out of its range in the table of keys (inbox frequency, port,
// free-space floor) is refused, never bent into range: the stored value
// stays, the log says why at level 2, and the answer carries a <refused
// key="..."> element with the reason and the allowed range after the
// settings. Every answer lists the ranges (<range key min max unit>) and,
// after the page's settings, the free-space floor and the console's access
// settings (console_address, console_hosts, console_group; never the
// password's hash).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "base/version.h"
#include "console/console.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"

namespace doz {
namespace {

constexpr size_t kMaxQuery = 1024;
constexpr size_t kMaxDecodedDir = 259;
constexpr size_t kMaxShortText = 14;
constexpr size_t kMaxHostsText = 1024;
// temp_file_path is the directory + "temp/", and readers take at most
// kMaxPathKey characters of it: a longer directory could not be read back.
constexpr size_t kMaxDirectory = kMaxPathKey - 5;

struct ConfigRequest {
  bool get = false;  // a request that names neither mode is a set
  bool show_trace = false;
  std::optional<std::string> inbox_freq;   // as sent, not yet checked
  std::optional<std::string> directory;    // decoded, not yet checked
  std::optional<std::string> port;         // as sent, not yet checked
  std::optional<std::string> min_free_mb;  // as sent, not yet checked
};

// A value the page sent that was not stored, and why.
struct Refusal {
  std::string key, reason;
};

// The pieces of the first kMaxQuery characters, compared by prefix without
// case; a later piece overrides an earlier one.
ConfigRequest ParseQuery(const Query& query) {
  ConfigRequest req;
  for (std::string_view piece : query.Pieces(kMaxQuery)) {
    auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
      if (!StartsWithNoCase(piece, name)) return std::nullopt;
      return piece.substr(name.size());
    };
    if (StartsWithNoCase(piece, "cmd=set")) req.get = false;
    if (StartsWithNoCase(piece, "cmd=get")) req.get = true;
    if (StartsWithNoCase(piece, "showTrace=on")) req.show_trace = true;
    if (auto v = value_of("inbox_freq=")) req.inbox_freq = UrlDecode(*v, kMaxShortText * 4);
    if (auto v = value_of("final_file_path=")) req.directory = UrlDecode(*v, kMaxDecodedDir);
    if (auto v = value_of("port=")) req.port = UrlDecode(*v, kMaxShortText * 4);
    if (auto v = value_of("min_free_mb=")) req.min_free_mb = UrlDecode(*v, kMaxShortText * 4);
  }
  return req;
}

// Why a directory sent by the page cannot be stored, or none. A line break
// would end the settings line early and start another key; a directory too
// long to be read back would be cut by its readers.
std::optional<std::string> DirectoryProblem(const std::string& dir) {
  for (char c : dir) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "it contains a control character";
  }
  if (dir.size() > kMaxDirectory) {
    return StrFormat("it is longer than %zu characters", kMaxDirectory);
  }
  return std::nullopt;
}

const char* Bool(int value) { return value != 0 ? "true" : "false"; }

// The values of the settings page, as the settings file holds them now.
struct PageSettings {
  int delete_files, overwrite_files, confirm_files, show_trace, inbox_freq, numtasks, baseport,
      max_sim_files;
  std::string final_path, if_text;

  static PageSettings Read(const Settings& s) {
    return {s.ReadInt("delete_files"),  s.ReadInt("overwrite_files"),
            s.ReadInt("confirm_files"), s.ReadInt("show_trace"),
            s.ReadInt("inbox_freq"),    s.ReadInt("numtasks"),
            s.ReadInt("baseport"),      s.ReadInt("max_sim_files"),
            s.ReadText("final_file_path", kMaxPathKey), s.ReadText("if", kMaxShortText)};
  }
};

// The settings document; after a set its settings element is closed with
// eight spaces of indentation instead of four.
void SendSettings(ReplyWriter& out, bool after_set, const std::vector<Refusal>& refused = {}) {
  Settings s;
  std::string version = s.ReadText("version", kMaxShortText);
  const PageSettings p = PageSettings::Read(s);
  const auto& [delete_files, overwrite_files, confirm_files, show_trace, inbox_freq, numtasks,
               baseport, max_sim_files, final_path, stored_if] = p;
  std::string temp_path = s.ReadText("temp_file_path", kMaxPathKey);
  // The address the console really listens on; the stored "if" value only
  // when no listener is open.
  std::string if_text = ConsoleListeningAddress();
  if (if_text.empty()) if_text = stored_if;
  auto shown = [](const std::string& text) { return XmlEscape(ValidUtf8(text)); };

  std::string doc = kConsoleXmlHead;
  doc += "    <settings>\r\n";
  doc += StrFormat("        <version>%s</version>\r\n", shown(version).c_str());
  doc += StrFormat("        <delete_files>%s</delete_files>\r\n", Bool(delete_files));
  doc += StrFormat("        <overwrite_files>%s</overwrite_files>\r\n", Bool(overwrite_files));
  doc += StrFormat("        <confirm_files>%s</confirm_files>\r\n", Bool(confirm_files));
  doc += StrFormat("        <show_trace>%s</show_trace>\r\n", Bool(show_trace));
  doc += StrFormat("        <inbox_freq>%d</inbox_freq>\r\n", inbox_freq);
  doc += StrFormat("        <numtasks>%d</numtasks>\r\n", numtasks);
  doc += StrFormat("        <baseport>%d</baseport>\r\n", baseport);
  doc += StrFormat("        <max_sim_files>%d</max_sim_files>\r\n", max_sim_files);
  doc += StrFormat("        <final_file_path>%s</final_file_path>\r\n", shown(final_path).c_str());
  doc += StrFormat("        <temp_file_path>%s</temp_file_path>\r\n", shown(temp_path).c_str());
  doc += StrFormat("        <log_path>%s</log_path>\r\n", shown(LogFilePath()).c_str());
  doc += StrFormat("        <if>%s</if>\r\n", shown(if_text).c_str());
  doc += StrFormat("        <min_free_mb>%d</min_free_mb>\r\n", s.ReadInt("min_free_mb"));
  doc += StrFormat("        <console_address>%s</console_address>\r\n",
                   shown(s.ReadText("console_address", kMaxShortText * 4)).c_str());
  doc += StrFormat("        <console_hosts>%s</console_hosts>\r\n",
                   shown(s.ReadText("console_hosts", kMaxHostsText)).c_str());
  doc += StrFormat("        <console_group>%s</console_group>\r\n",
                   shown(s.ReadText("console_group", kMaxHostsText)).c_str());
  doc += after_set ? "        </settings>\r\n" : "    </settings>\r\n";
  for (const SettingKey& key : SettingKeys()) {
    if (!key.ranged()) continue;
    doc += StrFormat("    <range key=\"%s\" min=\"%d\" max=\"%d\" unit=\"%s\"/>\r\n", key.key,
                     key.min, key.max, key.unit);
  }
  for (const Refusal& r : refused) {
    doc += StrFormat("    <refused key=\"%s\">%s</refused>\r\n", r.key.c_str(),
                     shown(r.reason).c_str());
  }
  doc += "</xml>\r\n";
  out.Send(doc);
}

void SendPortChangePage(ReplyWriter& out, int port) {
  out.SendFormatted(
      "<html>\r\n"
      "<head>\r\n"
      "<script type=\"text/javascript\">\r\n"
      "function redir() { window.location = \"http://127.0.0.1:%d/xconfig_cgi?cmd=get\"; }\r\n"
      "</script>\r\n"
      "</head>\r\n"
      "<body style=\"background-color:#003366; color:white;\">\r\n"
      "<script type=\"text/javascript\">setTimeout( 'redir()', 2000);</script>\r\n"
      "Server is changing ports...\r\n"
      "<div style=\"position: absolute; right: 0; top: 0;\">"
      "<img src=\"images/mozilla_blu.gif\" alt=\"\"/></div>\r\n"
      "</body>\r\n"
      "</html>\r\n",
      port);
}

const char* PluralS(int n) { return n == 1 ? "" : "s"; }

// The number the page sent for the ranged key `name`: none when it sent
// none, or when it is out of range (then refused, with the reason logged).
std::optional<int> RangedValue(const char* name, const std::optional<std::string>& sent,
                               std::vector<Refusal>* refused) {
  if (!sent) return std::nullopt;
  const SettingKey* key = FindSettingKey(name);
  int value = 0;
  std::string problem = SettingValueProblem(*key, *sent, &value);
  if (problem.empty()) return value;
  AppendToLogFormatted(kLogWarning, "Setting %s not changed: %s", name, problem.c_str());
  refused->push_back({name, std::move(problem)});
  return std::nullopt;
}

}  // namespace

bool XconfigChangesState(const Query& query) { return !ParseQuery(query).get; }

int xconfig(ReplyWriter& out, const Query& query) {
  Settings s;
  s.WriteText("version", kVersionText);
  ConfigRequest req = ParseQuery(query);
  if (req.get) {
    SendSettings(out, false);
    return 0;
  }

  const PageSettings p = PageSettings::Read(s);
  const auto& [delete_files, overwrite_files, confirm_files, old_trace, old_freq, numtasks,
               old_port, max_sim_files, old_dir, if_text] = p;

  s.WriteInt("delete_files", delete_files != 0 ? 1 : 0);
  s.WriteInt("overwrite_files", overwrite_files != 0 ? 1 : 0);
  s.WriteInt("confirm_files", confirm_files != 0 ? 1 : 0);
  s.WriteInt("show_trace", req.show_trace ? 1 : 0);
  if (req.show_trace != (old_trace != 0)) {
    AppendToLogFormatted(kLogConfigChange, "Configuration changed: log will now %s trace messages.",
                         req.show_trace ? "show" : "hide");
  }

  // Out of range: refused, and the stored value stays whatever it is.
  std::vector<Refusal> refused;
  const int freq = RangedValue("inbox_freq", req.inbox_freq, &refused).value_or(old_freq);
  s.WriteInt("inbox_freq", freq);
  if (freq != old_freq) {
    AppendToLogFormatted(kLogConfigChange,
                         "Configuration changed: inbox download interval changed from %d "
                         "minute%s to %d minute%s.",
                         old_freq, PluralS(old_freq), freq, PluralS(freq));
  }

  s.WriteInt("numtasks", numtasks);
  // A port out of range is refused (the console would become unreachable);
  // the current port changes nothing.
  const std::optional<int> sent_port =
      req.port && !Trim(*req.port).empty() ? RangedValue("baseport", req.port, &refused)
                                           : std::nullopt;
  bool port_changed = sent_port && *sent_port != old_port;
  int port = port_changed ? *sent_port : old_port;
  s.WriteInt("baseport", port);
  if (port_changed) {
    AppendToLogFormatted(kLogConfigChange,
                         "Configuration changed: local client port changed from %d to %d. "
                         "Restarting server.",
                         old_port, port);
  }
  s.WriteInt("max_sim_files", max_sim_files);
  if (const std::optional<int> floor = RangedValue("min_free_mb", req.min_free_mb, &refused)) {
    const int old_floor = s.ReadInt("min_free_mb");
    s.WriteInt("min_free_mb", *floor);
    if (*floor != old_floor) {
      AppendToLogFormatted(kLogConfigChange,
                           "Configuration changed: free space kept for downloads changed from "
                           "%d MiB to %d MiB.",
                           old_floor, *floor);
    }
  }

  // A set without a directory (or with an empty one) keeps the current one.
  if (req.directory && !req.directory->empty()) {
    std::string dir = *req.directory;
    if (dir.back() != '/') dir.push_back('/');
    if (auto problem = DirectoryProblem(dir)) {
      std::string shown = dir;
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      }
      AppendToLogFormatted(kLogWarning, "Default content directory not changed to %s: %s.",
                           shown.c_str(), problem->c_str());
      refused.push_back({"final_file_path",
                         StrFormat("The default content folder was not changed: %s.",
                                   problem->c_str())});
    } else {
      s.WriteText("final_file_path", dir);
      if (dir != old_dir) {
        AppendToLogFormatted(kLogConfigChange,
                             "Configuration changed: default content directory changed to %s.",
                             dir.c_str());
      }
      s.WriteText("temp_file_path", StrFormat("%stemp/", dir.c_str()));
      // One level each; an existing directory is fine.
      env().MkDir(dir);
      env().MkDir(dir + "temp/");
      env().MkDir(ContentFolder(dir).MetaDir());
    }
  }
  s.WriteText("if", if_text);
  s.WriteText("log_path", LogFilePath());

  if (port_changed) {
    SendPortChangePage(out, port);
    ServerRestartEvent().Set();
  } else {
    SendSettings(out, true, refused);
  }
  return 0;
}

}  // namespace doz
