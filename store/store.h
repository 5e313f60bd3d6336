// The account store: account and network records, the two process-wide
// live lists with their locks, and the store files accounts.xml and
// networks.xml with their backups and zero-record dumps.
//
// DESIGN. Each list holds its own lock (the account lock, the network
// lock), a plain mutex. The list operations take no lock themselves, so a
// caller can hold the lock around a sequence (snapshot; merge back and
// save); each says so (REQUIRES), and the clang stage of scripts/test checks
// every caller:
//
//   CAcctList& list = AccountList();
//   {
//     MutexLock lock(list.mutex());
//     if (AccountRecord* a = list.FindBySerial(sn)) ...
//   }
//
// Nobody holds a list's lock across a network request or another long wait:
// copy what is needed, let go, work, then take the lock again to apply the
// result, re-checking what may have changed meanwhile.
//
// SAVES. A save never destroys the previous file before the new one is
// complete: the document goes to a temporary file beside the store, which
// is flushed to disk and then renamed over the store. A crash, a kill or a
// full disk during a save leaves the old store in place and loadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace doz {

// An owned text of a record: characters, or absent for a field never set.
// Copies are deep.
class TextField {
 public:
  TextField() = default;
  explicit TextField(std::string_view text) : text_(std::string(text)) {}

  bool present() const { return text_.has_value(); }
  // The characters (zero-terminated), or nullptr when absent.
  const char* c_str() const { return text_ ? text_->c_str() : nullptr; }
  // The text; empty when absent.
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::string str() const { return text_.value_or(std::string()); }
  // Number of characters plus one for the terminator; 0 when absent.
  int32_t length() const { return text_ ? static_cast<int32_t>(text_->size() + 1) : 0; }

  // Replaces the characters with a copy of `text` (an empty text gives ""
  // and length 1). Setting from an absent text (nullptr, std::nullopt, an
  // absent field) leaves the field unchanged.
  void Set(std::string_view text) { text_ = std::string(text); }
  void Set(const std::string& text) { text_ = text; }
  void Set(const char* text) {
    if (text != nullptr) text_ = std::string(text);
  }
  void Set(const std::optional<std::string>& text) {
    if (text) text_ = *text;
  }
  void Set(const TextField& other) {
    if (other.text_) text_ = other.text_;
  }

  bool operator==(const TextField&) const = default;

 private:
  std::optional<std::string> text_;
};

// One account. A new record has ten absent texts and the numbers at 0.
struct AccountRecord {
  TextField network;           // content network name, e.g. "Tiskel Radio"
  TextField serial;            // the key of the account list (exact, case-sensitive)
  TextField server1;           // primary content server host
  TextField server2;           // backup content server host
  TextField code;              // activation code; its first two characters are the network id
  TextField contentpath;       // content directory, ending with '/'
  TextField registrationdate;  // date text of the registration
  TextField lastdownload;      // local time text of the last successful inbox
  TextField lastfilecount;     // decimal count text
  TextField nextdownload;      // local time text of the next planned inbox
  // In memory only, never stored: set to the current time when the record is
  // added (so also when loaded), then kept by the inbox thread. 64-bit.
  int64_t next_status_time = 0;
  int32_t failedinboxcount = 0;
  int32_t failedfilecount = 0;
  int32_t totalaccountpayload = 0;
};

// One network. All four texts are present in a record of the list.
struct NetworkRecord {
  TextField id;  // the network's id as text, compared exactly
  TextField name;
  TextField site;        // primary server of the network
  TextField backupSite;  // backup server
};

// The thirteen texts of the add-account operation, each possibly absent, in
// the order of the store file. With designated initializers:
//   list.Add({.network = "Tiskel Radio", .serial = "1234", .server1 = ..., .code = "07AB"});
struct AccountTexts {
  std::optional<std::string> network{};
  std::optional<std::string> serial{};
  std::optional<std::string> server1{};
  std::optional<std::string> server2{};
  std::optional<std::string> code{};
  std::optional<std::string> contentpath{};
  std::optional<std::string> registrationdate{};
  std::optional<std::string> lastdownload{};
  std::optional<std::string> lastfilecount{};
  std::optional<std::string> nextdownload{};
  std::optional<std::string> failedinboxcount{};
  std::optional<std::string> failedfilecount{};
  std::optional<std::string> totalaccountpayload{};
};

enum AddAccountResult : int {
  kAccountRefused = 0,    // network, serial, server1 or code absent (or out of memory)
  kAccountAdded = 1,
  kAccountDuplicate = 2,  // a record with that serial exists; logged at level 3
};

// A list that owns its records, in insertion order, with the lock that
// guards it. Records stay at their addresses until removed, so a pointer to
// one is valid while the lock is held and the record is not removed.
template <typename Record>
class LockedList {
 public:
  using iterator = typename std::list<Record>::iterator;
  using const_iterator = typename std::list<Record>::const_iterator;

  LockedList() = default;
  LockedList(const LockedList&) = delete;
  LockedList& operator=(const LockedList&) = delete;

  // The list's lock.
  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  size_t Count() const REQUIRES(mutex_) { return records_.size(); }
  // Deep copies of all records, in list order; the caller owns them.
  std::vector<Record> Snapshot() const REQUIRES(mutex_) {
    return std::vector<Record>(records_.begin(), records_.end());
  }
  // Deletes every record.
  void Clear() REQUIRES(mutex_) { records_.clear(); }

  iterator begin() REQUIRES(mutex_) { return records_.begin(); }
  iterator end() REQUIRES(mutex_) { return records_.end(); }
  const_iterator begin() const REQUIRES(mutex_) { return records_.begin(); }
  const_iterator end() const REQUIRES(mutex_) { return records_.end(); }

 protected:
  mutable Mutex mutex_;
  std::list<Record> records_ GUARDED_BY(mutex_);
};

// The account list; its lock is the account lock.
class CAcctList : public LockedList<AccountRecord> {
 public:
  // Refused (0) when network, serial, server1 or
  // code is absent; duplicate (2, logged "Identified duplicate account for
  // serial number %s, account ignored" at level 3) when the serial exists;
  // else appends a record with the present texts, the next status time =
  // now, and the three counters from their texts' leading decimal digits (0
  // when none or absent), and returns 1.
  [[nodiscard]] AddAccountResult Add(const AccountTexts& texts) REQUIRES(mutex_);
  // The first record whose serial equals `serial` exactly; none for an
  // absent serial.
  AccountRecord* FindBySerial(std::string_view serial) REQUIRES(mutex_);
  const AccountRecord* FindBySerial(std::string_view serial) const REQUIRES(mutex_);
  AccountRecord* FindBySerial(const TextField& serial) REQUIRES(mutex_);
  // Removes and destroys the first record with that serial; false for an
  // absent serial or no match.
  [[nodiscard]] bool RemoveBySerial(std::string_view serial) REQUIRES(mutex_);
  [[nodiscard]] bool RemoveBySerial(const TextField& serial) REQUIRES(mutex_);
  // For each copy in order: the live record with the same serial (skipped
  // when there is none) takes the copy's network, server1, server2,
  // lastdownload, lastfilecount and nextdownload (an absent text leaves the
  // live one) and its next status time and three counters. serial, code,
  // contentpath and registrationdate are never changed.
  void MergeBack(std::span<const AccountRecord> copies) REQUIRES(mutex_);
  // Every account whose code is absent or shorter than two characters, or
  // whose code's first two characters read as the decimal number
  // `network_id`, gets network = new_name when it differs.
  void RenameNetworkById(int network_id, std::string_view new_name) REQUIRES(mutex_);

  // True from a failed SaveAccountStore of this list until one succeeds:
  // accounts.xml lacks a change, so a save is due even when nothing else
  // changes (an emptied list included).
  bool save_due() const REQUIRES(mutex_) { return save_due_; }
  void set_save_due(bool due) const REQUIRES(mutex_) { save_due_ = due; }

 private:
  mutable bool save_due_ GUARDED_BY(mutex_) = false;
};

// The network list; its lock is the network lock.
class CNetwkList : public LockedList<NetworkRecord> {
 public:
  // Refused (false) when any of the four is absent; otherwise appends a new
  // record. No duplicate check.
  [[nodiscard]] bool Add(const std::optional<std::string>& id,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& site,
                         const std::optional<std::string>& backup_site) REQUIRES(mutex_);
  // The first record whose id equals `id` exactly.
  NetworkRecord* FindById(std::string_view id) REQUIRES(mutex_);
  const NetworkRecord* FindById(std::string_view id) const REQUIRES(mutex_);
};

// The process-wide live lists, made on first use and never destroyed (a
// worker thread may still touch them while the process exits).
CAcctList& AccountList();
CNetwkList& NetworkList();

// ---- Store files ----

// Byte i of the target = byte i of the source XOR the low eight bits of
// entry (i mod 256) of the project's own fixed table of 256 32-bit words,
// built on each call; applying it twice gives the bytes back. When the
// setting nulligate_encryption is exactly "true" (read on every call) the
// target is an unchanged copy. source and target may be the same buffer.
void StoreScrambler(const void* source, void* target, size_t length);
std::string StoreScrambler(std::string_view source);

// A value as it stands between its tags in a store file: "&", "<" and ">"
// as entities (every other byte as it is), so no value can end its element
// early or add elements of its own, whatever a server or a user sent.
// UnescapeStoreValue gives back every byte string without NUL exactly; it
// also reads the other XML entities and "&#N;" of an ASCII character, and
// keeps a bare "&" that names no entity as it is. It is used only for
// stores that carry the escaped mark (below).
std::string EscapeStoreValue(std::string_view value);
std::string UnescapeStoreValue(std::string_view text);

// A host an account may use as its primary or backup server: a host name or
// an IP literal with an optional ":port", that is 1 to 255 letters, digits,
// "-", ".", ":", "[" and "]". Hosts announced by a content server are taken
// only when they are one.
bool IsServerHost(std::string_view host);

// The document texts exactly as written (CR LF lines, list order, values
// escaped by EscapeStoreValue, absent texts empty), before scrambling. The
// list element carries the mark of escaped values, `<accounts escaped="1">`
// and `<networks escaped="1">`. The copy of a network's id in its start
// tag's attribute is escaped too.
std::string AccountsDocument(const CAcctList& accounts) REQUIRES(accounts.mutex());
std::string NetworksDocument(const CNetwkList& networks) REQUIRES(networks.mutex());

// Loads the store at `path` (empty: nothing is done) into the list, adding
// to what it holds. A missing or zero-size store is first restored from the
// backup beside it ("accounts.bu.xml" / "networks.bu.xml" in the same
// directory), else a blank store is generated. Loading stops at the first
// record the list refuses. Problems go to the event log. Values are
// unescaped only when the store carries the escaped mark; a store without
// it (written before values were escaped) is read as it stands, byte for
// byte.
//
// A store that is not empty and cannot be read is held (below): its bytes
// cannot be read, they hold no list once unscrambled (scrambling switched
// on or off in nulligate_encryption since the store was written, a store
// scrambled with another table, a damaged file), or fewer records could
// be read than the document holds (loading stopped at a record that lacks
// a value every record must have).
void LoadAccounts(CAcctList& accounts, const std::string& path) REQUIRES(accounts.mutex());
void LoadNetworks(CNetwkList& networks, const std::string& path) REQUIRES(networks.mutex());

// Writes the whole list to `path` (empty: logged, false): a temporary file
// beside it, flushed, renamed over it. An empty list with no_dump false
// first copies the old store to "<binary dir>account_dump_<stamp>.xml"
// ("network_dump_" for networks). On failure logs "Opening the accounts.xml
// for writing failed. Check disk." (or networks) and returns false, leaving
// the old file untouched. The caller holds the list's lock.
[[nodiscard]] bool SaveAccounts(const CAcctList& accounts, const std::string& path, bool no_dump)
    REQUIRES(accounts.mutex());
[[nodiscard]] bool SaveNetworks(const CNetwkList& networks, const std::string& path, bool no_dump)
    REQUIRES(networks.mutex());

// When the backup at `backup_path` is missing, copies the store beside it
// ("accounts.xml" / "networks.xml" in the same directory) over it and
// returns true if it now exists; false when it existed or could not be made.
[[nodiscard]] bool EnsureAccountBackup(const std::string& backup_path);
[[nodiscard]] bool EnsureNetworkBackup(const std::string& backup_path);

// Copies the store over its backup, logging the result; true on success.
// Without arguments: the derived paths of the settings.
[[nodiscard]] bool BackUpAccounts(const std::string& store_path, const std::string& backup_path);
[[nodiscard]] bool BackUpAccounts();

// ---- Stores that could not be read ----
//
// A store found unreadable at load is copied aside as
// "<store>.unreadable-<YYYYMMDDhhmmss>" beside it (owner only), said at
// level 3 with the file and the cause, and held for the life of the
// process: no save writes over it (SaveAccounts / SaveNetworks to its path
// return false, after one level 3 line) and it is never copied over its
// backup, so a list that lost records never takes the place of the records
// it lost. The operator restores a store that can be read (or sets
// nulligate_encryption back as it was when the store was written), or
// moves the store and its backup away to start a new one, and restarts
// the service; a store that then loads whole is released.

struct UnreadableStore {
  std::string path;   // the store
  std::string file;   // its name ("accounts.xml")
  std::string cause;  // why it could not be read, in words
  std::string copy;   // the copy set aside; empty when none could be made
  int64_t time = 0;   // when it was found (seconds since 1970)
};
inline constexpr char kUnreadableSuffix[] = ".unreadable-";
// The stores held now, in the order they were found.
std::vector<UnreadableStore> UnreadableStores();
// True when the store at `path` is held.
bool StoreHeld(const std::string& path);
// Forgets every held store (tests).
void ForgetUnreadableStoresForTesting();

// The live lists on the derived store paths.
// Start-up: load networks.xml, then ensure networks.bu.xml (takes the
// network lock).
void LoadNetworkStore();
// Start-up: load accounts.xml, then ensure accounts.bu.xml (takes the
// account lock).
void LoadAccountStore();
// Saves the live list (the caller holds its lock) to accounts.xml /
// networks.xml.
[[nodiscard]] bool SaveAccountStore(const CAcctList& accounts, bool no_dump = false)
    REQUIRES(accounts.mutex());
[[nodiscard]] bool SaveNetworkStore(const CNetwkList& networks, bool no_dump = false)
    REQUIRES(networks.mutex());

}  // namespace doz
