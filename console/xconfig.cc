// The settings page. "cmd=get" shows the settings of VELK.INI; anything
// else stores what the page sent (trace display, inbox frequency, default
// content directory, port), logs every change at level 9, makes
// the default content directory's temp/ and META/ sub-directories and
// answers with the updated settings. A changed port is answered with a
// small HTML page that follows the server to the new port, and the server
// is told to reopen its listener there; a refused port changes nothing and
// is answered with the settings document like every other refusal.
//
// A new default content directory must be a full path to a folder the
// service can write in (console/folder_check.h); one that does not exist is
// made only when the page sent "create=1" (after the operator chose
// "Create it"), and the answer then says so with a <created
// key="final_file_path"> element. A refusal's element names the folder's
// problem in its "problem" attribute ("missing" lets the page offer to
// create it).
//
// A port that browsers refuse to open (their list of unsafe ports, such as
// 6000) is refused like one out of range: the console would be unreachable.
// So is a port the console cannot open (another program holds it, it needs
// root): the new listener is opened before the port is saved
// (OpenConsoleListenerAhead), and the console moves only once it listens
// there; until then the old port serves. The port-change page sends the
// browser to console_address when it names one address, else to this
// machine's loopback.
//
// A settings file that cannot be read is named on the page
// (<settings_problem>), and a set then saves nothing and says so in one
// refusal: no key is listed as saved or not saved one by one.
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
#include "console/folder_check.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"
#include "webserver/webserver.h"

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
  bool create = false;  // "create=1": a new directory that does not exist is made
};

// A value the page sent that was not stored, and why.
struct Refusal {
  std::string key, reason;
  const char* problem = nullptr;  // a content folder's problem (FolderProblemName)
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
    if (auto v = value_of("create=")) req.create = *v == "1";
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
std::string SettingsDocument(bool after_set, const std::vector<Refusal>& refused = {},
                             const std::string& created = std::string()) {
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

  // fixed text: the document's lines up to <if>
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
  // Whether other machines can log in; never the hash itself.
  doc += StrFormat("        <console_password_set>%s</console_password_set>\r\n",
                   s.ReadText("console_password", kMaxConsoleSettingChars).empty() ? "false"
                                                                                     : "true");
  doc += StrFormat("        <parallel_downloads>%d</parallel_downloads>\r\n",
                   s.ReadInt("parallel_downloads"));
  doc += after_set ? "        </settings>\r\n" : "    </settings>\r\n";
  for (const SettingKey& key : SettingKeys()) {
    if (!key.ranged()) continue;
    doc += StrFormat("    <range key=\"%s\" min=\"%d\" max=\"%d\" unit=\"%s\"/>\r\n", key.key,
                     key.min, key.max, key.unit);
  }
  for (const Refusal& r : refused) {
    const std::string problem =
        r.problem != nullptr ? StrFormat(" problem=\"%s\"", r.problem) : std::string();
    doc += StrFormat("    <refused key=\"%s\"%s>%s</refused>\r\n", r.key.c_str(),
                     problem.c_str(), shown(r.reason).c_str());
  }
  if (!created.empty()) {
    doc += StrFormat("    <created key=\"final_file_path\">%s</created>\r\n",
                     shown(created).c_str());
  }
  if (const std::string problem = SettingsFileProblem(); !problem.empty()) {
    doc += StrFormat("    <settings_problem>%s.</settings_problem>\r\n", shown(problem).c_str());
  }
  doc += "</xml>\r\n";
  return doc;
}

// The page that follows the server to the new port: on console_address
// when it names one address, else on this machine's loopback.
std::string PortChangePage(int port) {
  // The address the console listens on now (console_address as the system
  // took it), so no text of the settings file goes into the script.
  std::string url = ConsoleUrlFor(ConsoleListeningAddress(), port);
  url.pop_back();  // the path follows
  return StrFormat(  // fixed text
      "<html>\r\n"
      "<head>\r\n"
      "<script type=\"text/javascript\">\r\n"
      "function redir() { window.location = \"%s/xconfig_cgi?cmd=get\"; }\r\n"
      "</script>\r\n"
      "</head>\r\n"
      "<body style=\"background-color:#003366; color:white;\">\r\n"
      "<script type=\"text/javascript\">setTimeout( 'redir()', 2000);</script>\r\n"
      "Server is changing ports...\r\n"
      "<div style=\"position: absolute; right: 0; top: 0;\">"
      "<img src=\"images/mozilla_blu.gif\" alt=\"\"/></div>\r\n"
      "</body>\r\n"
      "</html>\r\n",
      url.c_str());
}

const char* PluralS(int n) { return n == 1 ? "" : "s"; }

// The ports web browsers refuse to open as unsafe, whatever serves them: a
// console there cannot be used.
constexpr int kPortsBrowsersRefuse[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
    42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
    111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
    465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
    587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
    5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

bool BrowsersRefusePort(int port) {
  return std::find(std::begin(kPortsBrowsersRefuse), std::end(kPortsBrowsersRefuse), port) !=
         std::end(kPortsBrowsersRefuse);
}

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

// What a set stored: the values refused (each with its reason), the folder
// it made, the new port when the port changed, and the keys the settings
// file did not take.
struct SetOutcome {
  std::vector<Refusal> refused;
  std::string created;
  std::optional<int> new_port;
  std::vector<std::string> unsaved;
  size_t attempted = 0;  // keys written or tried
};

// Writes one key. A key the settings file does not take (Settings logs
// why) keeps its stored value and is listed in `unsaved`, so the answer
// never shows a change that was lost.
bool Save(Settings& s, const char* key, const std::string& value, SetOutcome* out) {
  ++out->attempted;
  if (s.WriteText(key, value)) return true;
  out->unsaved.push_back(key);
  return false;
}

bool Save(Settings& s, const char* key, int value, SetOutcome* out) {
  return Save(s, key, StrFormat("%d", value), out);
}

// The trace display and the inbox frequency (refused out of its range).
void StoreTraceAndFrequency(Settings& s, const ConfigRequest& req, const PageSettings& p,
                            SetOutcome* out) {
  Save(s, "delete_files", p.delete_files != 0 ? 1 : 0, out);
  Save(s, "overwrite_files", p.overwrite_files != 0 ? 1 : 0, out);
  Save(s, "confirm_files", p.confirm_files != 0 ? 1 : 0, out);
  // fixed text: the log lines of the changes
  if (Save(s, "show_trace", req.show_trace ? 1 : 0, out) && req.show_trace != (p.show_trace != 0)) {
    AppendToLogFormatted(kLogConfigChange, "Configuration changed: log will now %s trace messages.",
                         req.show_trace ? "show" : "hide");
  }
  const int freq = RangedValue("inbox_freq", req.inbox_freq, &out->refused).value_or(p.inbox_freq);
  if (Save(s, "inbox_freq", freq, out) && freq != p.inbox_freq) {
    AppendToLogFormatted(kLogConfigChange,
                         "Configuration changed: inbox download interval changed from %d "
                         "minute%s to %d minute%s.",
                         p.inbox_freq, PluralS(p.inbox_freq), freq, PluralS(freq));
  }
}

// The port: one out of range, or one browsers refuse to open, is refused
// (the console would become unreachable); the current port changes nothing.
void StorePort(Settings& s, const ConfigRequest& req, int old_port, SetOutcome* out) {
  std::optional<int> sent_port =
      req.port && !Trim(*req.port).empty() ? RangedValue("baseport", req.port, &out->refused)
                                           : std::nullopt;
  if (sent_port && *sent_port != old_port && BrowsersRefusePort(*sent_port)) {
    const std::string problem = StrFormat(
        "Console port %d is one that browsers refuse to open (they keep it for other "
        "services); choose another, such as 5000 or 8080.",
        *sent_port);
    AppendToLogFormatted(kLogWarning, "Setting baseport not changed: %s", problem.c_str());
    out->refused.push_back({"baseport", problem});
    sent_port.reset();
  }
  // The console moves only to a port it can open: the new listener is
  // opened now, and the old one serves until it is taken over.
  ListenerFailure failure;
  if (sent_port && *sent_port != old_port && !OpenConsoleListenerAhead(*sent_port, &failure)) {
    const std::string problem =
        StrFormat("%s: the console stays on port %d. Choose another port.",
                  ListenerFailureText(failure).c_str(), old_port);
    AppendToLogFormatted(kLogWarning, "Setting baseport not changed: %s", problem.c_str());
    out->refused.push_back({"baseport", problem});
    sent_port.reset();
  }
  const bool port_changed = sent_port && *sent_port != old_port;
  // A port the settings file did not take is not moved to either.
  if (!Save(s, "baseport", port_changed ? *sent_port : old_port, out) || !port_changed) {
    if (port_changed) DropConsoleListenerAhead();
    return;
  }
  AppendToLogFormatted(kLogConfigChange,  // fixed text
                       "Configuration changed: local client port changed from %d to %d. "
                       "Restarting server.",
                       old_port, *sent_port);
  out->new_port = sent_port;
}

void StoreFloor(Settings& s, const ConfigRequest& req, SetOutcome* out) {
  const std::optional<int> floor = RangedValue("min_free_mb", req.min_free_mb, &out->refused);
  if (!floor) return;
  const int old_floor = s.ReadInt("min_free_mb");
  if (Save(s, "min_free_mb", *floor, out) && *floor != old_floor) {
    AppendToLogFormatted(kLogConfigChange,
                         "Configuration changed: free space kept for downloads changed from "
                         "%d MiB to %d MiB.",
                         old_floor, *floor);
  }
}

// A set without a directory (or with an empty one) keeps the current one;
// the current one sent again is not checked again (a save of another value
// must not ask about the folder).
void StoreDirectory(Settings& s, const ConfigRequest& req, const std::string& old_dir,
                    SetOutcome* out) {
  if (!req.directory || req.directory->empty()) return;
  std::string dir = *req.directory;
  if (dir.back() != '/') dir.push_back('/');
  std::optional<std::string> problem = DirectoryProblem(dir);
  FolderCheck check;
  if (!problem && dir != old_dir) {
    check = CheckContentFolder(dir, req.create);
    if (!check.ok()) problem = "it " + check.words;
  }
  if (problem) {
    std::string shown = dir;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    AppendToLogFormatted(kLogWarning, "Default content directory not changed to %s: %s.",
                         shown.c_str(), problem->c_str());
    out->refused.push_back(
        {"final_file_path",
         StrFormat("The default content folder was not changed: %s",
                   check.ok() ? (*problem + ".").c_str() : check.Sentence(dir).c_str()),
         check.ok() ? nullptr : FolderProblemName(check.problem)});
    return;
  }
  const bool saved = Save(s, "final_file_path", dir, out);
  if (saved && dir != old_dir) {
    AppendToLogFormatted(kLogConfigChange,  // fixed text
                         "Configuration changed: default content directory changed to %s.",
                         dir.c_str());
  }
  if (check.created) {
    AppendToLogFormatted(kLogConfigChange, "\tThe folder %s was created for it.", dir.c_str());
    out->created = dir;
  }
  if (!saved) return;
  Save(s, "temp_file_path", StrFormat("%stemp/", dir.c_str()), out);
  // One level each; an existing directory is fine, and a folder that is
  // not there (the current one, gone) is not made again silently. The
  // fetch makes the ones it needs itself.
  (void)env().MkDir(dir + "temp/");
  (void)env().MkDir(ContentFolder(dir).MetaDir());
}

// Stores what the page sent, in the settings file's order.
SetOutcome StoreSet(Settings& s, const ConfigRequest& req) {
  const PageSettings p = PageSettings::Read(s);
  SetOutcome out;
  StoreTraceAndFrequency(s, req, p, &out);
  Save(s, "numtasks", p.numtasks, &out);
  StorePort(s, req, p.baseport, &out);
  Save(s, "max_sim_files", p.max_sim_files, &out);
  StoreFloor(s, req, &out);
  StoreDirectory(s, req, p.final_path, &out);
  Save(s, "if", p.if_text, &out);
  Save(s, "log_path", LogFilePath(), &out);
  if (!out.unsaved.empty() && out.unsaved.size() == out.attempted) {
    out.refused.push_back(
        {"settings_file",
         StrFormat("Nothing was saved: the settings file %s could not be written. The log says "
                   "why.",
                   Settings::FilePath().c_str())});
  } else if (!out.unsaved.empty()) {
    std::string keys;
    for (const std::string& key : out.unsaved) keys += (keys.empty() ? "" : ", ") + key;
    out.refused.push_back(
        {out.unsaved.front(),
         StrFormat("The settings file %s could not be written, so these settings keep their "
                   "stored values: %s. The log says why.",
                   Settings::FilePath().c_str(), keys.c_str())});
  }
  return out;
}

}  // namespace

bool XconfigChangesState(const Query& query) { return !ParseQuery(query).get; }

Reply xconfig(const Query& query) {
  Settings s;
  bool readable = true;
  const std::string unreadable = SettingsFileProblem(nullptr, &readable);
  // The version shown is the running one; a write that fails is logged and
  // made again with the next page. A file that cannot be read is not
  // written at all (SettingsFileProblem names it on the page).
  if (readable) (void)s.WriteText("version", kVersionText);
  ConfigRequest req = ParseQuery(query);
  if (req.get) return Reply::Xml(SettingsDocument(false));
  if (!readable) {
    AppendToLogFormatted(kLogWarning, "Settings not changed: %s.", unreadable.c_str());
    return Reply::Xml(SettingsDocument(
        true, {{"settings_file",
                StrFormat("Nothing was saved: %s. Fix the settings file or VELK_INI, then save "
                          "again.",
                          unreadable.c_str())}}));
  }
  const SetOutcome set = StoreSet(s, req);
  if (!set.new_port) return Reply::Xml(SettingsDocument(true, set.refused, set.created));
  // The page that follows the server to the new port; the server reopens
  // its listener there once this reply is out.
  ServerRestartEvent().Set();
  return Reply::Html(PortChangePage(*set.new_port));
}

}  // namespace doz
