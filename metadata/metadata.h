// Content metadata: the delivery record of an inbox and the .meta file kept
// beside every delivered content file (its one reader and writer). The
// layout of a content directory is metadata/content_folder.h; the removal of
// revoked and expired content is metadata/content_upkeep.h.
//
// A content file <dir>name has its metadata file <dir>META/name.meta: CR LF
// lines "filename=", "isci=", "duedate=", "killdate=", "revision=",
// "status=", "downloaded=", "network=" (dates in decimal seconds since
// 1970), then "secs=" (the play length in seconds, a decimal fraction;
// empty while unknown) and "title=" (the title the network gave). Files
// written before the last two keys existed lack them; readers keyed by name
// see them as empty. Every value is one line of at most 255 characters. A copy of a file that another network delivered first lives in
// <dir><network>/name with <dir><network>/META/name.meta. A value is read
// from the first 2,048 bytes of the file, from the line that starts with
// its key and "="; a NUL byte is a byte like any other.
//
// Only the inbox thread writes metadata files; the console reads them
// without a lock, so every write replaces the file atomically and a reader
// sees either the old or the new file, never a half-written one.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "store/store.h"

namespace doz {

// One delivery (or revocation: only fname and isci) of an account inbox.
struct DeliveryRecord {
  int32_t id = 0;        // the delivery id sent back in the receipt
  int64_t size = 0;      // bytes, as the inbox announced them (0: unknown)
  float secs = 0;        // play length in seconds
  int64_t create = 0;    // seconds since 1970
  int64_t due = 0;       // 0 when the inbox gave none (the stored date stays)
  int64_t kill = 0;
  int32_t revision = 0;
  // On arrival: the server's receipt state (1 and 3 mean confirmed). The
  // fetch rewrites it: 1 = held and confirmed, 3 = still to download.
  int32_t status = 0;
  std::string title;
  std::string fname;  // at most 259 characters, "&amp;" decoded
  std::string isci;
  std::string network;  // the account's network
  int64_t downloaded = 0;  // filled by the content listing, not by an inbox
  std::string icon;
  std::string key;
};
using CFileList = std::vector<DeliveryRecord>;

// Upgrades of the program itself are delivered under names with this prefix.
inline constexpr char kUpgradePrefix[] = "upgrade_dozurav_";
bool IsUpgradeName(std::string_view fname);

// Longest name that can be stored: the file system allows 255 bytes per
// name, and a content file's record is written as "<name>.meta.tmp<pid>"
// (a process id has at most 7 digits) before it is renamed into place.
inline constexpr size_t kMaxPlainNameBytes = 239;

// True when `name` can be used as a single file or directory name inside a
// content directory: not empty, not "." or "..", not "META" or "TEMP", at
// most 239 bytes, and without "/", "\" or a control character. Names from a
// server are checked before any use.
bool IsPlainName(std::string_view name);
// The name as it may appear in a log line (control characters as '?').
std::string PrintableName(std::string_view name);

// "<dir>META/<name>.meta" (ContentFolder(dir).MetaFile(name)).
std::string MetaFilePath(const std::string& dir, const std::string& name);

// What one account cycle has read of its content directory: the text of
// each metadata file (its first 2,048 bytes), whether each file exists, and
// the directories already made. Every write and delete made through it
// updates it, so it never answers with something older than the cycle's
// own changes; a change another program makes during the cycle may go
// unseen until the next cycle. One cycle, one thread: the inbox thread
// makes one per account cycle and drops it at the end, so it needs no lock.
// Its record reader (StartReadingRecords) is the one other thread that
// touches it, and only through slots each side claims with a
// compare-and-swap.
//
// A pass over thousands of held files asks it several questions per file,
// so it is built for that: files are kept per folder and found by name
// (no path made per question), a record is split into its values once,
// and records are read through the open META directory (no walk of the
// whole path per file).
class MetaCache {
 public:
  // One file as the cycle knows it.
  class Record {
   public:
    // True when the file exists (for a record: the last read found it).
    bool exists() const { return exists_; }
    // The first 2,048 bytes of the file; empty when it is missing or could
    // not be read.
    const std::string& text() const { return text_; }
    // The error of the last read when the file is there but could not be
    // read (EIO, ELOOP for a symbolic link, ...); 0 when it was read or is
    // missing.
    int read_error() const { return read_error_; }
    // True when the file is there but what was read of it cannot be trusted:
    // the read failed, or the text is cut short (empty, or under 2,048 bytes
    // without a line end at its end: every record is written with one).
    bool damaged() const;
    // The value of "key=..." by MetaValueIn's rule, as a view into text();
    // valid until the cycle changes the file.
    std::optional<std::string_view> Value(std::string_view key) const;

   private:
    friend class MetaCache;
    // Where a value lies in text_: offset and length; length kAbsent when
    // the text has no line with the key.
    struct Span {
      uint16_t at = 0;
      uint16_t size = kAbsent;
    };
    static constexpr uint16_t kAbsent = 0xFFFF;
    bool exists_known_ = false;
    bool exists_ = false;
    bool text_known_ = false;
    bool changed_ = false;  // by the cycle: the folder's listing no longer answers for it
    bool in_listing_ = false;  // the folder's listing holds it as a file
    int read_error_ = 0;
    std::string text_;
    // The values of the keys every record has (kRecordKeys), found in one
    // pass over the text when it is read.
    std::array<Span, 10> values_;
  };

  // True when a file that is no directory exists at `path`; asks the
  // system once, or answers from the listing of its directory.
  bool Exists(std::string_view path);
  // Exists(dir + name), without making the path.
  bool Holds(std::string_view dir, std::string_view name);
  // Learns from one listing of `dir` (ending with '/') which files it holds,
  // so Exists answers for each of them without asking the system file by
  // file. A file the cycle changes afterwards (Wrote, Forget) is asked for
  // again.
  void ListFolder(const std::string& dir);
  // True once ListFolder(dir) ran in this cycle.
  bool Listed(const std::string& dir);
  // Starts reading the records of the folder `dir`'s META directory on a
  // thread of its own, in the order the directory lists them, while the
  // cycle waits for its server and reads the inbox: a record the cycle asks
  // for is then mostly read already, and one it asks for first it reads
  // itself. Nothing the cycle writes or forgets is answered from it. The
  // thread ends with the cache.
  void StartReadingRecords(const std::string& dir);
  // Work for the time a server takes to answer: lists the folder `dir`
  // (ListFolder) unless it was. False once there is nothing left to do.
  bool ReadAhead(const std::string& dir);
  // ContentDirs(dir), from the cycle's listing of `dir` (ListFolder) and
  // the directories the cycle made since, when it has one; else as
  // ContentDirs finds them.
  std::vector<std::string> ContentDirsOf(const std::string& dir);
  // The records ("*.meta") StartReadingRecords found in the folder `dir`'s
  // META directory (waiting for its listing); null when it was not started
  // or could not list them. Records the cycle wrote afterwards are not
  // among them.
  const std::vector<DirEntry>* ListedRecords(const std::string& dir);
  // The file at `path`, its text read.
  const Record& Find(std::string_view path);
  // The record of the content file `name` of the folder `dir` (ending with
  // '/'): Find(MetaFilePath(dir, name)), without making the path.
  const Record& RecordOf(std::string_view dir, std::string_view name);
  // The record `meta_name` ("<name>.meta") of the folder `dir`'s META
  // directory.
  const Record& MetaRecordOf(std::string_view dir, std::string_view meta_name);
  // The first 2,048 bytes of the file; empty when it is missing or cannot
  // be read.
  const std::string& Text(std::string_view path) { return Find(path).text(); }
  // The value of "key=..." in Text(path), by MetaValueIn's rule. Valid
  // until the cycle changes the file.
  std::optional<std::string_view> Value(std::string_view path, std::string_view key) {
    return Find(path).Value(key);
  }
  // MkDirs, once per cycle for each directory.
  void MakeDirs(const std::string& dir);
  // MakeDirs of the folder `dir`'s META directory, without making its path
  // once it was made.
  void MakeMetaDir(std::string_view dir);
  // The cycle wrote `text` to `path` (atomically, so readers see all of it).
  void Wrote(std::string_view path, std::string_view text);
  // The cycle deleted or replaced `path` by other means: ask again next time.
  void Forget(std::string_view path);

  // True once the cycle wrote, replaced or deleted anything through it.
  bool changed_any() const { return changed_any_; }

  // Grouped writes. While deferring, WriteMetaFile writes each file's
  // temporary without syncing it and leaves the file itself as it was (the
  // cache answers with the new text at once); CommitWrites then makes all of
  // them durable with one sync of the file system that holds `dir` and
  // renames each into place, so a reader or a crash finds either the old
  // file or the whole new one. A write that cannot be committed is logged
  // as WriteMetaFile logs it, its temporary removed, and its path returned.
  // `already_synced`: the caller synced that file system after the last of
  // these writes, so the renames follow without another sync.
  void DeferWrites(bool on) { defer_ = on; }
  bool deferring() const { return defer_; }
  void Deferred(const std::string& path, std::string tmp_path);
  std::vector<std::string> CommitWrites(const std::string& dir, bool already_synced = false);
  // Takes back a deferred write of `path`: its temporary is removed and the
  // file is as it was.
  void DropWrite(const std::string& path);
  bool HasDeferredWrites() const { return !pending_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  class RecordReader;  // StartReadingRecords' thread
  // One directory as the cycle knows it: its files by name (a name, not a
  // path, is hashed), whether it was listed, made, and opened for reading.
  struct Folder {
    Folder();
    ~Folder();  // ends a RecordReader
    std::string dir;  // ending with '/'
    Map<Record> files;
    bool listed = false;  // files' in_listing_ answer for every name
    std::vector<std::string> subdirs;  // the directories in it, once listed
    bool made = false;    // MakeDirs succeeded
    bool reader_tried = false;
    std::unique_ptr<DirReader> reader;  // null: read by path
    std::unique_ptr<RecordReader> ahead;  // reading its records ahead, when started
  };
  // The folder `dir` (ending with '/'), made when missing. A cycle sees a
  // handful (the content folder, a network's sub-directory, their META
  // directories), so they are found by comparing, the last one first.
  Folder& FolderOf(std::string_view dir);
  // The file `name` of `folder`, made when missing.
  Record& Entry(Folder& folder, std::string_view name);
  Record& Entry(std::string_view path);  // by its path: folder and name
  // Reads e's text unless known; `name` is its name in `folder`.
  void LoadText(Folder& folder, std::string_view name, Record& e);
  Record& Load(std::string_view path);  // the entry, its text read
  bool Exists(Folder& folder, std::string_view name, Record& e);
  // `parts` joined in scratch_, which the answer views.
  std::string_view Join(std::initializer_list<std::string_view> parts);
  std::vector<std::unique_ptr<Folder>> folders_;
  Folder* last_folder_ = nullptr;      // the folder asked for last
  Folder* previous_folder_ = nullptr;  // and the one before it
  std::string scratch_;  // Join's text
  std::string name_;     // the name a reader is asked for
  bool defer_ = false;
  bool changed_any_ = false;
  std::map<std::string, std::string> pending_;  // path -> its written temporary
};

// The values of a metadata file; an absent value is "not given".
struct MetaRecord {
  std::optional<std::string> filename;
  std::optional<std::string> isci;
  std::optional<std::string> duedate;
  std::optional<std::string> killdate;
  std::optional<std::string> revision;
  std::optional<std::string> status;
  std::optional<std::string> downloaded;
  std::optional<std::string> network;
  std::optional<std::string> secs;   // play length in seconds; empty: unknown
  std::optional<std::string> title;  // the network's title
};

// The play length a delivery announced (its <secs>, 0 when none), as the
// "secs=" value; empty when there is none.
std::string MetaSecondsText(float secs);

// The text values are read from: the first 2,048 bytes of the metadata file;
// none when there is no such file (*error, when given, receives the errno
// of any other failure to read it, which gives an empty text).
std::optional<std::string> ReadMetaText(const std::string& meta_path, int* error = nullptr);
// The same for the record `meta_name` of an open META directory.
std::optional<std::string> ReadMetaText(DirReader& meta_dir, const std::string& meta_name,
                                        int* error = nullptr);
// The value of the line "key=..." of a metadata text (the key must start
// the line), up to the line end, at most 255 characters; none when no line
// has the key.
std::optional<std::string> MetaValueIn(std::string_view text, std::string_view key);
// The values of several keys by the same rule, in one pass over the text:
// element i is the value of keys[i].
std::vector<std::optional<std::string>> MetaValuesIn(std::string_view text,
                                                     std::span<const std::string_view> keys);
// The same as views into `text`, into values[i] for keys[i], with nothing
// copied.
void MetaViewsIn(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> values);

// The value of the line "key=..." of the file; empty when the key or the
// file is missing.
// With a cache, the file is read at most once per cycle.
std::string ReadMetaValue(const std::string& meta_path, std::string_view key,
                          MetaCache* cache = nullptr);
// Leading decimal digits (optional sign) of a text, 0 when there are none.
int64_t MetaNumber(std::string_view text);

// Rewrites the metadata file with the given values, taking the values not
// given from the existing file. When no file exists, filename, duedate,
// killdate, revision and status must be given (else logs "Missing a field
// when writing metadata file '%s'." and writes nothing). Atomic.
bool WriteMetaFile(const std::string& meta_path, const MetaRecord& values,
                   MetaCache* cache = nullptr);

// Creates or updates the metadata file of an ordinary delivery for the
// account: a later kill date and an earlier due date are taken (a delivery
// without a due date keeps the stored one); the network's title, ISCI code
// and play length follow the delivery when it gives them. A held file whose
// record has no play length gets one from its audio header, once. A higher revision changes
// nothing here: the held file and its record stay until the fetch has the
// new revision whole and puts it in their place. When the file at the top
// of the content directory belongs to another network, the record goes to
// the account network's sub-directory. A record that cannot be read
// (MetaCache::Record::damaged) is not merged with: the delivery writes a
// fresh one in its place.
void RecordDelivery(const DeliveryRecord& delivery, const AccountRecord& account,
                    MetaCache* cache = nullptr);
// The same for an account of `network` whose content directory is `dir`
// (ContentDir): what a pass over an inbox's deliveries calls for each.
void RecordDelivery(const DeliveryRecord& delivery, const std::string& dir,
                    const std::string& network, MetaCache& cache);

// The content directory of an account: its contentpath, ending with '/';
// empty when the account has none (ContentFolder::Of(account).dir()).
std::string ContentDir(const AccountRecord& account);

// The directories of an account's content that revocation and expiry
// cover: the content directory itself and each of its network
// sub-directories (a sub-directory, other than META and TEMP, that holds a
// META directory), each ending with '/'.
std::vector<std::string> ContentDirs(const std::string& dir);
// The same for the directories `names` found in `dir` (any order).
std::vector<std::string> ContentDirsAmong(const std::string& dir, std::vector<std::string> names);

// Moves the account's records from network `old_name` to `new_name` in the
// content directory `dir`: each metadata file naming the old network is
// rewritten to the new name, and the old network's sub-directory copies
// (and their records) move to the new network's sub-directory, unless a
// copy is there already. So nothing held is fetched again after a rename.
void MoveNetworkReferences(const std::string& dir, const std::string& old_name,
                           const std::string& new_name);

// Bytes of content held in the directory `dir` and its network
// sub-directories (ContentDirs): the sizes of the content files, without
// metadata and partial downloads. Measured again only when the content may
// have changed:
// when the caller says it changed it, when the change time of the
// directory or of one of its network sub-directories moved (a file placed,
// renamed or deleted there), or when the last measure is older than five
// minutes (a file rewritten in place changes no directory). A directory
// changed within a second of a measure is measured again next time, since
// its change time may not have moved for a change made just after.
class PayloadGauge {
 public:
  int64_t Measure(const std::string& dir, bool changed_it);

 private:
  struct Measured {
    std::vector<std::pair<std::string, int64_t>> stamps;  // each directory's change time
    int64_t bytes = 0;
    int64_t at_ms = 0;  // monotonic
    bool racy = false;
  };
  Mutex mu_;
  std::unordered_map<std::string, Measured> by_dir_ GUARDED_BY(mu_);
};

// Removes what interrupted work left in the content directory `dir` and
// its network sub-directories: partial downloads (TEMP/) and temporary
// metadata saves (META/<name>.tmp<digits>). A partial download tagged to
// be resumed (ContentFolder::kResumeTag) stays. Run when the inbox thread
// starts, before any download.
void RemoveLeftovers(const std::string& dir);

}  // namespace doz
