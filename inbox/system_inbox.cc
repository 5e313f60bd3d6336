// The system inbox (what the content network announces about itself: hosts,
// reporting window, frequencies, network name) and network renames.
//
// A rename takes two steps. The system inbox changes the account copy and,
// when the network's record still carries the old name, records the new
// name in the settings keys network_target / network_target_id. The inbox
// thread later sees network != network_target and calls
// MigrateNetworkReferences, which renames the accounts and rewrites the
// network= line of the metadata files.
//
// Locks: the network list is read and changed under the network lock
// (NetworkList().mutex()); the account list under the account lock. The
// account given to RequestSystemInbox is the caller's private copy. The
// window values of Schedule() belong to the inbox thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "inbox/inbox.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "settings/settings.h"
#include "store/store.h"
#include "xml/xml.h"

namespace doz {
namespace {

constexpr size_t kWindowTextChars = 259;
constexpr size_t kMaxSettingText = 259;

// The text of a host element; empty when the element is missing.
std::string HostOf(const std::optional<XmlNode>& node) {
  return node ? node->Text() : std::string();
}

// A value from a server that is empty or no number keeps the current
// setting; this says so.
void Unusable(const char* what, const std::string& text, const std::string& serial) {
  AppendToLogFormatted(kLogWarning,
                       "System inbox for SN %s announced %s '%s', which is not a usable value. "
                       "Keeping the current setting.",
                       serial.c_str(), what, PrintableName(CutTo(text, kWindowTextChars)).c_str());
}

// "HH:MM:SS" (or "HH:MM"), two digits each at their fixed places, a time
// of day. False when the text is anything else.
bool ReadWindowStart(const std::string& text, int* hr, int* min, int* sec) {
  std::string t = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  t.erase(0, std::min(t.size(), t.find_first_not_of(" \t\r\n")));
  auto two = [&t](size_t at, int* out) {
    if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') {
      return false;
    }
    *out = (t[at] - '0') * 10 + (t[at + 1] - '0');
    return true;
  };
  *sec = 0;
  if (t.size() != 5 && t.size() != 8) return false;
  if (t[2] != ':' || !two(0, hr) || !two(3, min)) return false;
  if (t.size() == 8 && (t[5] != ':' || !two(6, sec))) return false;
  return *hr < 24 && *min < 60 && *sec < 60;
}

// The reporting window the server announced. A new value is in force for
// this run at once; a setting that cannot be written is logged (Settings)
// and written again when the next inbox announces it.
void ApplyWindow(XmlNode& window, const std::string& serial) {
  InboxSchedule& s = Schedule();
  Settings settings;
  if (std::optional<XmlNode> start = window.FindNextChild("Start")) {
    const std::string text = CutTo(start->Text(), kWindowTextChars);
    int hr = 0, min = 0, sec = 0;
    const int old_hr = s.window_start_hr, old_min = s.window_start_min,
              old_sec = s.window_start_sec;
    bool changed = false;
    if (!ReadWindowStart(text, &hr, &min, &sec)) {
      Unusable("the reporting window start", text, serial);
    } else {
      if (hr != s.window_start_hr) {
        s.window_start_hr = hr;
        (void)settings.WriteInt("rw_start_hr", hr);  // see ApplyWindow
        changed = true;
      }
      if (min != s.window_start_min) {
        s.window_start_min = min;
        (void)settings.WriteInt("rw_start_min", min);  // see ApplyWindow
        changed = true;
      }
      if (sec != s.window_start_sec) {
        s.window_start_sec = sec;
        (void)settings.WriteInt("rw_start_sec", sec);  // see ApplyWindow
        changed = true;
      }
    }
    if (changed) {
      AppendToLogFormatted(kLogInfo, "Changed Reporting Window Start from %2d:%2d:%2d GMT to %s GMT.",
                           old_hr, old_min, old_sec, text.c_str());
    }
  }
  if (std::optional<XmlNode> duration = window.FindNextChild("Duration")) {
    const std::optional<int32_t> minutes = ParseStrictInt32(duration->Text());
    if (!minutes) {
      Unusable("the reporting window duration", duration->Text(), serial);
    } else if (*minutes != s.window_duration) {
      const int old = s.window_duration;
      s.window_duration = *minutes;
      (void)settings.WriteInt("rw_duration", *minutes);  // see ApplyWindow
      AppendToLogFormatted(kLogInfo, "Changed Reporting Window Duration from %d minutes to %d minutes.",
                           old, *minutes);
    }
  }
}

// A frequency element present with a number gives that number; else `out`
// stays (an element that is empty or no number says so at level 2).
void ReadFrequency(const std::optional<XmlNode>& node, const char* what,
                   const std::string& serial, int* out) {
  if (!node) return;
  if (std::optional<int32_t> minutes = ParseStrictInt32(node->Text())) {
    *out = *minutes;
  } else {
    Unusable(what, node->Text(), serial);
  }
}

// A new host is taken only when it answers the same request.
bool HostAnswers(const std::string& host, const std::string& path) {
  if (host.empty()) return false;
  HTTPRequest probe;
  return probe.GetResponse(host, path) > 0;
}

// Under the network lock: the account's network record follows the account's
// hosts, and a new network name is recorded as the pending rename.
void UpdateNetworkRecord(const AccountRecord& account) {
  CNetwkList& networks = NetworkList();
  MutexLock lock(networks.mutex());
  const std::string id = account.code.str().substr(0, 2);
  NetworkRecord* record = networks.FindById(id);
  if (record == nullptr) return;
  const std::string network = account.network.str();
  if (!EqualsNoCase(record->name.view(), network)) {
    Settings settings;
    const std::string target = settings.ReadText("network_target", kMaxSettingText);
    if (!EqualsNoCase(network, target)) {
      // A rename that cannot be recorded is logged, and recorded again when
      // the next inbox announces the name.
      (void)settings.WriteText("network_target", network);
      (void)settings.WriteInt("network_target_id", LeadingInt32(id));
    }
  }
  bool changed = false;
  if (!EqualsNoCase(record->site.view(), account.server1.view())) {
    record->site.Set(account.server1.str());
    changed = true;
  }
  if (!EqualsNoCase(record->backupSite.view(), account.server2.view())) {
    record->backupSite.Set(account.server2.str());
    changed = true;
  }
  if (!changed) return;
  if (SaveNetworkStore(networks)) {
    AppendToLogFormatted(kLogInfo, "Updated networks.xml file with inbox settings for Network %s.",
                         network.c_str());
  } else {
    AppendToLogFormatted(kLogWarning,
                         "Detected Network %s changes from inbox but unable to save networks.xml.",
                         network.c_str());
  }
}

}  // namespace

bool RequestSystemInbox(AccountRecord& account, int* inbox_freq, int* report_freq) {
  *inbox_freq = 0;
  *report_freq = 0;
  const std::string serial = account.serial.str();
  const std::string server1 = account.server1.str();
  const std::string server2 = account.server2.str();

  if (server1.empty() && server2.empty()) return false;

  // fixed text: the server's interface
  const std::string path = StrFormat("/pub/inbox.aspx?sn=%s&sys=1", serial.c_str());
  const std::optional<std::string> reply = RequestInbox(server1, server2, path);
  if (!reply) return false;
  ReadSystemInboxReply(account, *reply, path, inbox_freq, report_freq);
  return true;
}

namespace {

// What a system inbox announces for the account; the account's own values
// where it announces nothing.
struct Announced {
  std::string primary;
  std::string backup;
  std::string name;
};

Announced ReadAnnounced(const AccountRecord& account, XmlNode& system, int* inbox_freq,
                        int* report_freq) {
  const std::string serial = account.serial.str();
  Announced a{account.server1.str(), account.server2.str(), account.network.str()};
  if (std::optional<XmlNode> net = system.FindNextChild("Network")) {
    if (net->FindNextChild("ID")) {
      if (std::optional<XmlNode> name = net->FindNextChild("Name")) a.name = name->Text();
    }
  }
  if (std::optional<XmlNode> hosts = system.FindNextChild("Hosts")) {
    a.primary = HostOf(hosts->FindNextChild("Primary"));
    a.backup = HostOf(hosts->FindNextChild("Backup"));
    if (std::optional<XmlNode> window = hosts->FindNextChild("Window")) {
      ApplyWindow(*window, serial);
    }
    ReadFrequency(hosts->FindNextChild("ReportFrequency"), "the status report frequency",
                  serial, report_freq);
    ReadFrequency(hosts->FindNextChild("InboxFrequency"), "the inbox frequency", serial,
                  inbox_freq);
  }
  return a;
}

// The host announced for the account's `which` server ("Primary",
// "Backup"), whose host is `current`. A host goes into every request of the
// account and into the store files: only a host name or an IP literal is
// taken; for anything else `current` stays.
std::string HostOrCurrent(const char* which, std::string announced, const std::string& current,
                          const std::string& serial) {
  if (announced.empty() || EqualsNoCase(announced, current) || IsServerHost(announced)) {
    return announced;
  }
  AppendToLogFormatted(kLogWarning,
                       "%s host '%s' announced for SN %s is not a host name. Keeping '%s'.",
                       which, PrintableName(CutTo(announced, 255)).c_str(), serial.c_str(),
                       current.c_str());
  return current;
}

// True when the host `announced` for the account's `which` server, whose
// host is `current`, is taken: it is new and answers `path`.
bool TakeHost(const char* which, const std::string& current, const std::string& announced,
              const std::string& serial, const std::string& path) {
  if (EqualsNoCase(announced, current)) return false;
  if (HostAnswers(announced, path)) {
    // fixed text: "changed" for the primary, "change" for the backup
    AppendToLogFormatted(kLogInfo, "%s IP %s from '%s' to '%s' for SN %s.", which,
                         std::string_view(which) == "Primary" ? "changed" : "change",
                         current.c_str(), announced.c_str(), serial.c_str());
    return true;
  }
  AppendToLogFormatted(kLogWarning,
                       "%s IP change from '%s' to '%s' ignored for SN %s (unable to connect to "
                       "new %s).",
                       which, current.c_str(), announced.c_str(), serial.c_str(), which);
  return false;
}

// A new network name for the account: true when it is taken, and the
// account's records follow it.
bool TakeNetworkName(AccountRecord& account, const std::string& new_name) {
  const std::string serial = account.serial.str();
  const std::string network = account.network.str();
  if (EqualsNoCase(new_name, network)) return false;
  // The name becomes a sub-directory of content directories and a value of
  // the settings file: a name that cannot be one is not taken.
  if (!IsPlainName(new_name)) {
    AppendToLogFormatted(kLogWarning,
                         "Network name '%s' announced for SN %s cannot be used as a directory "
                         "name. Keeping '%s'.",
                         PrintableName(new_name).c_str(), serial.c_str(), network.c_str());
    return false;
  }
  AppendToLogFormatted(kLogInfo,
                       "Detected Account Change for Serial Number %s: Network Name change from "
                       "'%s' to '%s'.",
                       serial.c_str(), network.c_str(), new_name.c_str());
  account.network.Set(new_name);
  // The account's records follow at once, before its next cycle, so
  // nothing it holds is fetched again under the new name.
  MoveNetworkReferences(ContentDir(account), network, new_name);
  return true;
}

}  // namespace

void ReadSystemInboxReply(AccountRecord& account, std::string_view reply,
                          const std::string& path, int* inbox_freq, int* report_freq) {
  *inbox_freq = 0;
  *report_freq = 0;
  XmlNode doc = XmlNode::Parse(reply);
  std::optional<XmlNode> inbox = doc.FindNextChild("inbox");
  if (!inbox) return;
  Announced announced{account.server1.str(), account.server2.str(), account.network.str()};
  if (std::optional<XmlNode> system = inbox->FindNextChild("System")) {
    announced = ReadAnnounced(account, *system, inbox_freq, report_freq);
  }
  const std::string serial = account.serial.str();
  announced.primary = HostOrCurrent("Primary", announced.primary, account.server1.str(), serial);
  announced.backup = HostOrCurrent("Backup", announced.backup, account.server2.str(), serial);
  bool changed = false;
  if (TakeHost("Primary", account.server1.str(), announced.primary, serial, path)) {
    account.server1.Set(announced.primary);
    changed = true;
  }
  if (TakeHost("Backup", account.server2.str(), announced.backup, serial, path)) {
    account.server2.Set(announced.backup);
    changed = true;
  }
  if (TakeNetworkName(account, announced.name)) changed = true;
  if (changed) UpdateNetworkRecord(account);
}

void MigrateNetworkReferences(const std::string& old_name, int network_id,
                              const std::string& new_name) {
  AppendToLogFormatted(kLogInfo, "Updating Network References from %s to %s for NetworkID %d.",
                       old_name.c_str(), new_name.c_str(), network_id);
  std::vector<AccountRecord> accounts;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    list.RenameNetworkById(network_id, new_name);
    accounts = list.Snapshot();
  }
  std::vector<std::string> dirs;
  for (const AccountRecord& account : accounts) {
    std::string dir = ContentDir(account);
    if (dir.empty()) continue;
    bool seen = false;
    for (const std::string& d : dirs) seen = seen || d == dir;
    if (!seen) dirs.push_back(std::move(dir));
  }

  // Networks that accounts still use: the fixed replacements below never
  // rename one of them, only records left behind by an earlier rename.
  std::set<std::string> live;
  for (const AccountRecord& account : accounts) live.insert(account.network.str());
  static constexpr char kFirstOld[] = "Tiskel Radio";
  static constexpr char kFirstNew[] = "Dorrin Media";
  static constexpr char kSecondNew[] = "Morvane Media";
  auto rewrite = [](const std::string& path, const std::string& from, const std::string& to) {
    MetaRecord values;
    values.network = to;
    if (!WriteMetaFile(path, values)) return;  // said by WriteMetaFile
    AppendToLogFormatted(kLogTrace, "Metafile '%s' created replacing network reference %s with %s.",
                         path.c_str(), from.c_str(), to.c_str());
  };
  for (const std::string& dir : dirs) {
    std::vector<DirEntry> entries;
    const std::string meta_dir = ContentFolder(dir).MetaDir();
    if (env().ListDirTypes(meta_dir, "*.meta", &entries) == 0) {
      for (const DirEntry& entry : entries) {
        if (entry.is_dir || entry.name.empty()) continue;
        const std::string path = meta_dir + entry.name;
        if (!FileExists(path)) continue;  // gone since the listing
        const std::string value = ReadMetaValue(path, RecordKey::network);
        if (value == kFirstOld && live.count(kFirstOld) == 0) rewrite(path, kFirstOld, kFirstNew);
        if (value == kFirstNew && live.count(kFirstNew) == 0) rewrite(path, kFirstNew, kSecondNew);
        if (value != old_name) {
          // fixed text: names the second name, whatever the record holds
          AppendToLogFormatted(kLogTrace, "%s does not reference %s. Skipping.", path.c_str(),
                               kFirstNew);
        }
      }
    }
    // The records of the network being renamed, with its sub-directory.
    MoveNetworkReferences(dir, old_name, new_name);
  }
}

}  // namespace doz
