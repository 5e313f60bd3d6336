// The store files accounts.xml and networks.xml, their backups and
// zero-record dumps (the StoreScrambler is store_scrambler.cc).
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.h"
#include "base/format.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "base/mutex.h"
#include "platform/env.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "store/scrambler.h"
#include "store/store.h"
#include "xml/xml.h"

namespace doz {
namespace {

// The directory part of `path`, up to and including its last '/'.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Names, messages and document shape of one kind of store.
struct StoreKind {
  const char* file;         // "accounts.xml"
  const char* backup_file;  // "accounts.bu.xml"
  const char* plural;       // "accounts"
  const char* record;       // "account"
  const char* dump_prefix;  // "account_dump_"
  const char* blank_message;
};

constexpr StoreKind kAccounts{
    "accounts.xml", "accounts.bu.xml", "accounts", "account", "account_dump_",
    "accounts.xml missing. Generating a blank accounts file. This should only happen on "
    "first-launch."};
constexpr StoreKind kNetworks{
    "networks.xml", "networks.bu.xml", "networks", "network", "network_dump_",
    "networks.xml missing. Generating a blank networks file. This should never happen."};

// ---- Stores that could not be read ----

Mutex g_unreadable_mu;
struct HeldStore {
  UnreadableStore facts;
  bool refusal_logged = false;  // a save was refused and said so
};
std::vector<HeldStore> g_unreadable GUARDED_BY(g_unreadable_mu);

// The record elements a document holds ("<account>" or "<account ...>",
// never the list element "<accounts>").
size_t CountRecords(std::string_view document, std::string_view record) {
  const std::string open = "<" + std::string(record);
  size_t count = 0;
  for (size_t at = document.find(open); at != std::string_view::npos;
       at = document.find(open, at + 1)) {
    const size_t next = at + open.size();
    if (next < document.size() &&
        (document[next] == '>' || document[next] == ' ' || document[next] == '\t' ||
         document[next] == '\r' || document[next] == '\n')) {
      ++count;
    }
  }
  return count;
}

bool HasList(std::string document, const char* plural) {
  return XmlNode::ParseOwned(std::move(document)).FindNextChild(plural).has_value();
}

// Why a store of `raw` bytes holds no list: when the other setting of
// nulligate_encryption reads one, that the setting changed since it was
// written.
std::string NoListCause(const StoreKind& kind, std::string_view raw) {
  std::string other(raw.size(), '\0');
  const bool off = ScramblingOff();
  if (off) {
    Scramble(reinterpret_cast<const unsigned char*>(raw.data()),
             reinterpret_cast<unsigned char*>(other.data()), raw.size());
  } else {
    other.assign(raw);
  }
  if (HasList(std::move(other), kind.plural)) {
    return off ? "it was written scrambled (nulligate_encryption not \"true\"), and "
                 "nulligate_encryption is \"true\" now"
               : "it was written as plain text (nulligate_encryption \"true\"), and "
                 "nulligate_encryption is not \"true\" now";
  }
  return StrFormat("it holds no %s list (it was scrambled with a table this program does not "
                   "have, or it is damaged)",
                   kind.plural);
}

// A store found unreadable at load: copied aside, said at level 3, held.
void HoldUnreadable(const StoreKind& kind, const std::string& path, std::string_view raw,
                    const std::string& cause) {
  UnreadableStore u;
  u.path = path;
  u.file = kind.file;
  u.cause = cause;
  u.time = CurrentTime();
  int rc = ENODATA;  // nothing was read to copy
  if (!raw.empty()) {
    u.copy = path + kUnreadableSuffix + FormatFileStamp(0).value_or("00000000000000");
    rc = WriteFileAtomic(u.copy, raw, FileAccess::kPrivate);
    if (rc != 0) u.copy.clear();
  }
  const std::string copied =
      rc == 0 ? StrFormat("A copy of it is kept as %s.", u.copy.c_str())
              : StrFormat("No copy of it could be made (%s).", SystemErrorText(rc).c_str());
  AppendToLogFormatted(kLogError,
                       "%s (%s) could not be read: %s. %s Neither it nor %s is saved over until "
                       "it is restored and the service restarted (the console says how).",
                       kind.file, path.c_str(), cause.c_str(), copied.c_str(), kind.backup_file);
  MutexLock lock(g_unreadable_mu);
  for (HeldStore& h : g_unreadable) {
    if (h.facts.path == path) {
      h.facts = std::move(u);
      return;
    }
  }
  g_unreadable.push_back({std::move(u), false});
}

// A store that loaded whole is not held (any more).
void Release(const std::string& path) {
  MutexLock lock(g_unreadable_mu);
  std::erase_if(g_unreadable, [&](const HeldStore& h) { return h.facts.path == path; });
}

// True when the store at `path` is held; the first refusal of each says so.
bool RefusedAsHeld(const StoreKind& kind, const std::string& path, const char* what) {
  MutexLock lock(g_unreadable_mu);
  for (HeldStore& h : g_unreadable) {
    if (h.facts.path != path) continue;
    if (!h.refusal_logged) {
      h.refusal_logged = true;
      AppendToLogFormatted(kLogError,
                           "%s not %s: it could not be read at start (%s), and a list that may "
                           "lack its records never takes its place. Restore it and restart the "
                           "service.",
                           kind.file, what, h.facts.cause.c_str());
    }
    return true;
  }
  return false;
}

void AppendField(std::string* doc, const char* name, std::string_view value) {
  *doc += "            <";
  *doc += name;
  *doc += '>';
  *doc += EscapeStoreValue(value);
  *doc += "</";
  *doc += name;
  *doc += ">\r\n";
}

// An attribute value that cannot end its start tag early: the reader
// takes the first ">" after the element name as the end of the start tag,
// so an id holding ">" would otherwise be read back as something else.
std::string EscapeAttribute(std::string_view value) { return EscapeMarkup(value, Markup::kAttribute); }

// A store whose values are escaped says so on its list element
// (`<accounts escaped="1">`, `<networks escaped="1">`), which readers from
// before the mark pass over. A store without it was written before values
// were escaped: its values are read as they stand, so a network name
// "R&amp;B Net" or a path "/srv/a&lt;b/" of such a store keeps that very
// text (and its folder), and the next save writes it escaped, with the mark.
constexpr std::string_view kEscapedMark = " escaped=\"1\"";

// True when the start tag of the list element `list` (the one the reader
// finds: the first "<list" of the document) carries the mark.
bool MarkedEscaped(std::string_view document, std::string_view list) {
  const size_t at = document.find("<" + std::string(list));
  if (at == std::string_view::npos) return false;
  const size_t end = document.find('>', at);
  if (end == std::string_view::npos) return false;
  return document.substr(at, end - at).find(kEscapedMark) != std::string_view::npos;
}

std::optional<std::string> ChildText(XmlNode* parent, const char* name, bool escaped) {
  std::optional<XmlNode> child = parent->FindNextChild(name);
  if (!child) return std::nullopt;
  return escaped ? UnescapeStoreValue(child->Text()) : child->Text();
}

// The value of "&#N;" or "&#xH;" (the text between "&#" and ";") when it
// names an ASCII character other than NUL; else none.
std::optional<char> CharacterReference(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + d;
  }
  if (value < 1 || value > 0x7f) return std::nullopt;
  return static_cast<char>(value);
}

// A store or backup from before stores were private becomes readable by
// its owner only (on the open file, never by path).
void NarrowToOwner(const std::string& path) {
  std::unique_ptr<File> file;
  FileInfo info;
  if (env().OpenFile(path, OpenMode::kRead, &file) != 0 || file->Info(&info) != 0 ||
      (info.mode & 077) == 0) {
    return;
  }
  // Best effort: a store that cannot be narrowed stays as it was, and the
  // next start tries again.
  (void)file->SetMode(info.mode & ~uint32_t{077});
}

// Before a load: restores a missing or empty store from its backup, or
// generates a blank one. False when loading must stop.
template <typename SaveBlank>
bool PrepareStore(const StoreKind& kind, const std::string& path, SaveBlank save_blank) {
  NarrowToOwner(path);
  NarrowToOwner(DirectoryOf(path) + kind.backup_file);
  FileInfo info;
  bool exists = env().Stat(path, &info) == 0;
  if (exists && info.size != 0) return true;
  if (exists) {
    AppendToLogFormatted(kLogError, "%s with zero size found. Restoring from backup.", kind.file);
  }
  std::string backup = DirectoryOf(path) + kind.backup_file;
  if (FileExists(backup)) {
    int rc = env().CopyFile(backup, path);
    if (rc == 0) {
      AppendToLogFormatted(kLogError, "Restored %s. This should not have been necessary.",
                           kind.file);
    } else {
      AppendToLogFormatted(kLogError,
                           "Unable to restore %s backup. Check that dozurav.exe has permission "
                           "to write to disk. (%d)",
                           kind.file, rc);
    }
  }
  if (!FileExists(path)) {
    save_blank();
    if (!FileExists(path)) {
      AppendToLogFormatted(kLogError,
                           "%s missing. Failed to generate another. Confirm dozurav.exe can "
                           "write to disk.",
                           kind.file);
      return false;
    }
    AppendToLogFormatted(kLogWarning, "%s", kind.blank_message);
  }
  return true;
}

// The store's bytes as they lie on the disk; false (after holding it)
// when they cannot be read.
bool ReadStoreBytes(const StoreKind& kind, const std::string& path, std::string* raw) {
  if (const int rc = ReadWholeFile(path, raw); rc != 0) {
    HoldUnreadable(kind, path, "", StrFormat("it cannot be read (%s)", SystemErrorText(rc).c_str()));
    return false;
  }
  return true;
}

// After a load that read `read` records of a store whose document holds
// `held`: holds the store when records were lost, releases it otherwise.
void CheckLoaded(const StoreKind& kind, const std::string& path, std::string_view raw,
                 size_t read, size_t held) {
  if (read >= held) {
    Release(path);
    return;
  }
  HoldUnreadable(kind, path, raw,
                 StrFormat("it holds %zu %s, and only the first %zu could be read (the next "
                           "one lacks a value every %s must have)",
                           held, held == 1 ? kind.record : kind.plural, read, kind.record));
}

// The save of a document already built: the dump of an empty list, then
// the atomic write.
bool WriteStore(const StoreKind& kind, bool list_empty, const std::string& path, bool no_dump,
                const std::string& document) {
  if (RefusedAsHeld(kind, path, "saved")) return false;
  if (list_empty && !no_dump) {
    std::string dump =
        BinaryDir() + kind.dump_prefix + FormatFileStamp(0).value_or(std::string()) + ".xml";
    int rc = path.empty() ? ENOENT : env().CopyFile(path, dump);
    if (rc == 0) {
      AppendToLogFormatted(kLogInfo, "Saving zero %s. Created %s dump at %s.", kind.plural,
                           kind.file, dump.c_str());
    } else {
      AppendToLogFormatted(kLogError,
                           "Unable to create %s dump. Check that dozurav.exe has permission to "
                           "write to disk. (%d)",
                           kind.file, rc);
    }
  }
  if (path.empty()) {
    AppendToLogFormatted(kLogError, "Tried to save %s to disk without passing path.",
                         kind.plural);
    return false;
  }
  std::string scrambled = StoreScrambler(document);
  // A temporary file beside the store, flushed, then renamed over it: the
  // old store stays whole until the new one is complete.
  if (WriteFileAtomic(path, scrambled, FileAccess::kPrivate) != 0) {
    AppendToLogFormatted(kLogError, "Opening the %s for writing failed. Check disk.", kind.file);
    return false;
  }
  return true;
}

bool BackUp(const StoreKind& kind, const std::string& store_path, const std::string& backup_path) {
  if (RefusedAsHeld(kind, store_path, "backed up")) return false;
  int rc = env().CopyFile(store_path, backup_path);
  if (rc == 0) {
    AppendToLogFormatted(kLogInfo, "Backed up %s.", kind.file);
    return true;
  }
  AppendToLogFormatted(kLogError,
                       "Unable to create %s backup. Check that dozurav.exe has permission to "
                       "write to disk. (%d)",
                       kind.file, rc);
  return false;
}

bool EnsureBackup(const StoreKind& kind, const std::string& backup_path) {
  // A held store is told once, at its load; its backup waits with it.
  if (FileExists(backup_path) || StoreHeld(DirectoryOf(backup_path) + kind.file)) return false;
  BackUp(kind, DirectoryOf(backup_path) + kind.file, backup_path);
  FileInfo info;
  int rc = env().Stat(backup_path, &info);
  if (rc != 0) {
    AppendToLogFormatted(kLogError,
                         "Unable to create %s backup. Check that dozurav.exe has permission to "
                         "write to disk. (%d)",
                         kind.file, rc);
    return false;
  }
  AppendToLogFormatted(kLogInfo, "%s missing. A back-up was generated.", kind.backup_file);
  return true;
}

}  // namespace

std::string EscapeStoreValue(std::string_view value) { return EscapeMarkup(value, Markup::kText); }

std::string UnescapeStoreValue(std::string_view text) {
  static constexpr struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    std::string_view rest = text.substr(i);
    bool decoded = false;
    for (const auto& e : kEntities) {
      if (rest.starts_with(e.entity)) {
        out += e.c;
        i += e.entity.size();
        decoded = true;
        break;
      }
    }
    if (!decoded && rest.starts_with("&#")) {
      size_t semicolon = rest.find(';');
      if (semicolon != std::string_view::npos) {
        if (std::optional<char> c = CharacterReference(rest.substr(2, semicolon - 2))) {
          out += *c;
          i += semicolon + 1;
          decoded = true;
        }
      }
    }
    if (!decoded) out += text[i++];  // a bare "&" of an older store stays as it is
  }
  return out;
}

std::string AccountsDocument(const CAcctList& accounts) {
  std::string doc;
  doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  doc += "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n";
  doc += "<xml>\r\n";
  doc += "    <accounts";
  doc += kEscapedMark;
  doc += ">\r\n";
  // (Iterators, not a range-for: the analysis follows the list's lock only
  // through the list itself.)
  for (auto it = accounts.begin(); it != accounts.end(); ++it) {
    const AccountRecord& a = *it;
    doc += "        <account>\r\n";
    AppendField(&doc, "network", a.network.view());
    AppendField(&doc, "serial", a.serial.view());
    AppendField(&doc, "server1", a.server1.view());
    AppendField(&doc, "server2", a.server2.view());
    AppendField(&doc, "code", a.code.view());
    AppendField(&doc, "contentpath", a.contentpath.view());
    AppendField(&doc, "registrationdate", a.registrationdate.view());
    AppendField(&doc, "lastdownload", a.lastdownload.view());
    AppendField(&doc, "lastfilecount", a.lastfilecount.view());
    AppendField(&doc, "nextdownload", a.nextdownload.view());
    AppendField(&doc, "failedinboxcount", std::to_string(a.failedinboxcount));
    AppendField(&doc, "failedfilecount", std::to_string(a.failedfilecount));
    AppendField(&doc, "totalaccountpayload", std::to_string(a.totalaccountpayload));
    doc += "        </account>\r\n";
  }
  doc += "    </accounts>\r\n";
  doc += "</xml>\r\n";
  return doc;
}

std::string NetworksDocument(const CNetwkList& networks) {
  std::string doc;
  doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  doc += "<xml>\r\n";
  doc += "    <networks";
  doc += kEscapedMark;
  doc += ">\r\n";
  for (auto it = networks.begin(); it != networks.end(); ++it) {
    const NetworkRecord& n = *it;
    doc += "        <network id=\"";
    doc += EscapeAttribute(n.id.view());
    doc += "\">\r\n";
    AppendField(&doc, "id", n.id.view());
    AppendField(&doc, "name", n.name.view());
    AppendField(&doc, "site", n.site.view());
    AppendField(&doc, "backupSite", n.backupSite.view());
    doc += "        </network>\r\n";
  }
  doc += "    </networks>\r\n";
  doc += "</xml>\r\n";
  return doc;
}

void LoadAccounts(CAcctList& accounts, const std::string& path) {
  if (path.empty()) return;
  if (!PrepareStore(kAccounts, path, [&]() NO_THREAD_SAFETY_ANALYSIS {  // inside LoadAccounts: the caller holds the lock
    // A blank store that cannot be made is told by PrepareStore.
    (void)SaveAccounts(accounts, path, true);
  })) return;
  std::string raw;
  if (!ReadStoreBytes(kAccounts, path, &raw)) return;
  std::string text = StoreScrambler(raw);
  const bool escaped = MarkedEscaped(text, "accounts");
  const size_t held = CountRecords(text, kAccounts.record);
  XmlNode document = XmlNode::ParseOwned(std::move(text));
  std::optional<XmlNode> list = document.FindNextChild("accounts");
  if (!list) {
    HoldUnreadable(kAccounts, path, raw, NoListCause(kAccounts, raw));
    return;
  }
  size_t read = 0;
  while (std::optional<XmlNode> account = list->FindNextChild("account")) {
    auto field = [&account, escaped](const char* name) {
      return ChildText(&*account, name, escaped);
    };
    AccountTexts t;
    // Asked for in the order in which SaveAccounts writes them.
    t.network = field("network");
    t.serial = field("serial");
    t.server1 = field("server1");
    t.server2 = field("server2");
    t.code = field("code");
    t.contentpath = field("contentpath");
    t.registrationdate = field("registrationdate");
    t.lastdownload = field("lastdownload");
    t.lastfilecount = field("lastfilecount");
    t.nextdownload = field("nextdownload");
    t.failedinboxcount = field("failedinboxcount");
    t.failedfilecount = field("failedfilecount");
    t.totalaccountpayload = field("totalaccountpayload");
    if (accounts.Add(t) == kAccountRefused) break;  // the records after it are not loaded
    ++read;  // a duplicate counts as read: its serial is in the list
  }
  CheckLoaded(kAccounts, path, raw, read, held);
}

void LoadNetworks(CNetwkList& networks, const std::string& path) {
  if (path.empty()) return;
  if (!PrepareStore(kNetworks, path, [&]() NO_THREAD_SAFETY_ANALYSIS {  // inside LoadNetworks: the caller holds the lock
    // A blank store that cannot be made is told by PrepareStore.
    (void)SaveNetworks(networks, path, true);
  })) return;
  std::string raw;
  if (!ReadStoreBytes(kNetworks, path, &raw)) return;
  std::string text = StoreScrambler(raw);
  const bool escaped = MarkedEscaped(text, "networks");
  const size_t held = CountRecords(text, kNetworks.record);
  XmlNode document = XmlNode::ParseOwned(std::move(text));
  std::optional<XmlNode> list = document.FindNextChild("networks");
  if (!list) {
    HoldUnreadable(kNetworks, path, raw, NoListCause(kNetworks, raw));
    return;
  }
  size_t read = 0;
  while (std::optional<XmlNode> network = list->FindNextChild("network")) {
    std::optional<std::string> id = ChildText(&*network, "id", escaped);
    std::optional<std::string> name = ChildText(&*network, "name", escaped);
    std::optional<std::string> site = ChildText(&*network, "site", escaped);
    std::optional<std::string> backup_site = ChildText(&*network, "backupSite", escaped);
    if (!networks.Add(id, name, site, backup_site)) break;
    ++read;
  }
  CheckLoaded(kNetworks, path, raw, read, held);
}

bool SaveAccounts(const CAcctList& accounts, const std::string& path, bool no_dump) {
  return WriteStore(kAccounts, accounts.Count() == 0, path, no_dump, AccountsDocument(accounts));
}

bool SaveNetworks(const CNetwkList& networks, const std::string& path, bool no_dump) {
  return WriteStore(kNetworks, networks.Count() == 0, path, no_dump, NetworksDocument(networks));
}

bool EnsureAccountBackup(const std::string& backup_path) {
  return EnsureBackup(kAccounts, backup_path);
}

bool EnsureNetworkBackup(const std::string& backup_path) {
  return EnsureBackup(kNetworks, backup_path);
}

bool BackUpAccounts(const std::string& store_path, const std::string& backup_path) {
  return BackUp(kAccounts, store_path, backup_path);
}

bool BackUpAccounts() { return BackUpAccounts(AccountStorePath(), AccountStoreBackupPath()); }

void LoadNetworkStore() {
  CNetwkList& networks = NetworkList();
  MutexLock lock(networks.mutex());
  LoadNetworks(networks, NetworkStorePath());
  (void)EnsureNetworkBackup(NetworkStoreBackupPath());  // logs a backup it cannot make
}

void LoadAccountStore() {
  CAcctList& accounts = AccountList();
  MutexLock lock(accounts.mutex());
  LoadAccounts(accounts, AccountStorePath());
  (void)EnsureAccountBackup(AccountStoreBackupPath());  // logs a backup it cannot make
}

bool SaveAccountStore(const CAcctList& accounts, bool no_dump) {
  const bool saved = SaveAccounts(accounts, AccountStorePath(), no_dump);
  accounts.set_save_due(!saved);
  return saved;
}

bool SaveNetworkStore(const CNetwkList& networks, bool no_dump) {
  return SaveNetworks(networks, NetworkStorePath(), no_dump);
}

std::vector<UnreadableStore> UnreadableStores() {
  MutexLock lock(g_unreadable_mu);
  std::vector<UnreadableStore> out;
  for (const HeldStore& h : g_unreadable) out.push_back(h.facts);
  return out;
}

bool StoreHeld(const std::string& path) {
  MutexLock lock(g_unreadable_mu);
  return std::any_of(g_unreadable.begin(), g_unreadable.end(),
                     [&](const HeldStore& h) { return h.facts.path == path; });
}

void ForgetUnreadableStoresForTesting() {
  MutexLock lock(g_unreadable_mu);
  g_unreadable.clear();
}

}  // namespace doz
