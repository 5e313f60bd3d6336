// The record cache: what one account cycle has read of its content
// directory (files, listings, records). The record format is
// metadata/metadata.h; the cycle's writes go through its record writer
// (metadata/record_writer.h), which tells the cache what it wrote; the
// folder's listing and records are read ahead on a worker by a
// FolderReadAhead (metadata/read_ahead.h) the cache starts and owns.
//
// DESIGN
//
// One cycle, one cache: the inbox thread makes one per account cycle
// (InboxLists::meta) and drops it at the end. It keeps, for each record
// read, a digest of the values the steps after the recording read (its
// network, revision, kill date, whether its file arrived, whether it could
// be read: 16 bytes), and its whole text only while the cycle works on it:
// the last record asked for whole in each folder, and every record the
// cycle wrote. It also keeps whether each file exists, the listings taken
// and the directories made. A pass over thousands of held files asks
// several questions per file, so files are kept per folder and found by
// name (no path made per question), the records the read-ahead listed in
// one array beside that listing, and records are read through the open
// META directory (no walk of the whole path per file).
//
// Invariants, each kept where it is stated:
//   1. Never older than the cycle's own changes. Every write and delete
//      the cycle makes is told (Wrote, by the record writer; Forget), so
//      the cache answers what the disk holds after them. A change made by
//      other means (a download renamed into place, a file deleted) must be
//      told with Forget; a change another program makes during the cycle
//      may go unseen until the next cycle (or be seen by a record read
//      again whole, below).
//   2. The read-ahead never hands out a read older than the cycle's change
//      of that file. Wrote and Forget drop the name from the read-ahead
//      whether or not it has listed or read it yet, so the order of a
//      caller's Forget and its change on disk does not matter.
//   3. A failure of the read-ahead reaches the cycle at a fixed point. An
//      exception met while listing (the folder, its META directory) is
//      thrown on the cycle's thread by the call that takes that listing
//      (ListFolder, ListedRecords), every time at that call; one met
//      reading a record is never handed over: the cycle reads that record
//      itself, and meets any lasting failure itself.
//   4. One thread of work. Only the thread that made the cache calls it
//      (checked on entry: OwnerThread); the read-ahead shares nothing with
//      it but its own object (one lock), so the cache itself needs none.
//   5. Whole records are answered whole. A record asked for whole (Find,
//      RecordOf, MetaRecordOf, Text, Value) has all its text: one whose
//      text was dropped is read again from disk, which holds what the cycle
//      last saw of it since a record the cycle wrote keeps its text. The
//      Record handed out stays valid until the cycle asks for another
//      record of the same folder whole; one the cycle wrote or forgot, for
//      the whole cycle. A Digest answers from what was kept, never reading
//      a record twice (one whose values do not fit a digest stays whole).
//   6. The read-ahead keeps a bounded amount of text not taken yet
//      (kReadAheadBytes): past it, it waits until the cycle takes or drops
//      some, and the cycle reads what it asks first itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metadata/metadata.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace doz {

class FolderReadAhead;  // metadata/read_ahead.h

class MetaCache {
 public:
  // The most text the read-ahead keeps read and not taken (invariant 6):
  // a thousand records or more, read while the cycle waits for its server, and
  // not the whole META directory of a large folder at once.
  static constexpr size_t kReadAheadBytes = size_t{1} << 19;

  explicit MetaCache(size_t read_ahead_bytes = kReadAheadBytes);
  ~MetaCache();  // ends the read-ahead workers
  MetaCache(const MetaCache&) = delete;
  MetaCache& operator=(const MetaCache&) = delete;

  // One file as the cycle knows it; for a record, also its values.
  class Record : public RecordValues {
   public:
    // True when the file exists (for a record: the last read found it).
    bool exists() const { return exists_; }
    // The error of the last read when the file is there but could not be
    // read (EIO, ELOOP for a symbolic link, ...); 0 when it was read or is
    // missing. The text is then empty.
    int read_error() const { return read_error_; }
    // True when the file is there but what was read of it cannot be trusted:
    // the read failed, or the text is cut short (empty, or under 2,048 bytes
    // without a line end at its end: every record is written with one).
    bool damaged() const;

   private:
    friend class MetaCache;
    bool exists_known_ = false;
    bool exists_ = false;
    bool text_known_ = false;
    bool changed_ = false;  // by the cycle: the folder's listing no longer answers for it
    bool kept_ = false;     // kept whole for the cycle: its digest does not fit an Entry
    int read_error_ = 0;
  };

  // What the steps after the recording read of a record, as its Record
  // would answer them; the network is valid for the cycle.
  class Digest {
   public:
    bool exists() const { return exists_; }
    bool damaged() const { return damaged_; }
    std::string_view network() const { return network_; }
    int64_t revision() const { return revision_; }
    // True when its "downloaded" value is not empty.
    bool arrived() const { return arrived_; }
    // Its kill date, as KillDate() reads it.
    std::optional<int64_t> kill_date() const { return kill_date_; }

   private:
    friend class MetaCache;
    bool exists_ = false;
    bool damaged_ = false;
    bool arrived_ = false;
    std::string_view network_;
    int64_t revision_ = 0;
    std::optional<int64_t> kill_date_;
  };

  // ---- Files and listings ----

  // True when a file that is no directory exists at `path`; asks the
  // system once, or answers from the listing of its directory.
  bool Exists(std::string_view path);
  // Exists(dir + name), without making the path.
  bool Holds(std::string_view dir, std::string_view name);
  // Learns from one listing of `dir` (ending with '/') which files it holds,
  // so Exists answers for each of them without asking the system file by
  // file; the read-ahead's listing when one was started for `dir` and not
  // taken yet (waiting for it; invariant 3). A file the cycle changes
  // afterwards (Wrote, Forget) is asked for again.
  void ListFolder(const std::string& dir);
  // True once ListFolder(dir) ran in this cycle.
  bool Listed(const std::string& dir);
  // ContentDirs(dir), from the cycle's listing of `dir` (ListFolder) and
  // the directories the cycle made since, when it has one; else as
  // ContentDirs finds them.
  std::vector<std::string> ContentDirsOf(const std::string& dir);
  // MkDirs, once per cycle for each directory: 0 when it is there, else
  // the errno (ELOOP: a symbolic link the service does not follow stands on
  // its path).
  int MakeDirs(const std::string& dir);
  // MakeDirs of the folder `dir`'s META directory, without making its path
  // once it was made.
  [[nodiscard]] int MakeMetaDir(std::string_view dir);

  // ---- Reading ahead ----

  // Starts reading the folder `dir` ahead on a worker of its own
  // (FolderReadAhead), while the cycle waits for its server and reads the
  // inbox: the listing of the folder (for ListFolder), the listing of its
  // META directory (ListedRecords) and, in the order the directory lists
  // them, its records. A record the cycle asks for is then mostly read
  // already; one it asks for first it reads itself. The worker ends with
  // the cache.
  void StartReadingRecords(const std::string& dir);
  // The bytes of text the read-ahead read and the cycle did not take yet,
  // each counted with what keeping it costs beside its bytes.
  size_t ReadAheadBytes();
  // The records ("*.meta") the read-ahead found in the folder `dir`'s META
  // directory (waiting for its listing; a directory among them is listed
  // as one); null when it was not started or could not list them. Records
  // the cycle wrote afterwards are not among them.
  [[nodiscard]] const NameList* ListedRecords(const std::string& dir);

  // ---- Records ----

  // The file at `path`, its text read.
  const Record& Find(std::string_view path);
  // The record of the content file `name` of the folder `dir`:
  // Find(MetaFilePath(dir, name)), without making the path.
  const Record& RecordOf(std::string_view dir, std::string_view name);
  // The record `meta_name` ("<name>.meta") of the folder `dir`'s META
  // directory.
  const Record& MetaRecordOf(std::string_view dir, std::string_view meta_name);
  // The digest of the record of the content file `name` of the folder
  // `dir`, its text read once per cycle (invariant 5).
  Digest DigestOf(std::string_view dir, std::string_view name);
  // The same for the record `meta_name` of the folder `dir`'s META directory.
  Digest MetaDigestOf(std::string_view dir, std::string_view meta_name);
  // The first 2,048 bytes of the file; empty when it is missing or cannot
  // be read.
  const std::string& Text(std::string_view path) { return Find(path).text(); }
  // The value of "key=..." in Text(path), by MetaValueIn's rule. Valid
  // as long as the Record Find hands out (invariant 5).
  std::optional<std::string_view> Value(std::string_view path, std::string_view key) {
    return Find(path).Value(key);
  }

  // The cycle wrote `text` to `path`, or will (a deferred or set-aside
  // write of the record writer): answered with `text` from now on.
  void Wrote(std::string_view path, std::string_view text);
  // The cycle deleted or replaced `path` by other means: ask again next time.
  void Forget(std::string_view path);
  // True once the cycle wrote, replaced or deleted anything it told.
  bool changed_any() const { return changed_any_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  // What the cache keeps of one file: whether it exists and, for a record
  // read, its digest (16 bytes; the network by its number in networks_). A
  // record whose values do not fit (a revision beyond 32 bits, the 65,536th
  // network) is marked kWhole and answered from its whole text instead.
  struct Entry {
    enum Flag : uint16_t {
      kExistsKnown = 1,
      kExists = 2,
      kRead = 4,        // the digest below is the last read's (or write's)
      kChanged = 8,     // by the cycle: the folder's listing no longer answers for it
      kDamaged = 16,
      kArrived = 32,
      kKillDate = 64,   // kill_date holds one
      kWhole = 128,     // the values below do not hold the digest
    };
    int64_t kill_date = 0;
    int32_t revision = 0;
    uint16_t network = 0;  // 0: none
    uint16_t flags = 0;
    bool has(Flag f) const { return (flags & f) != 0; }
    void set(Flag f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  };
  // One directory as the cycle knows it: its files by name (a name, not a
  // path, is hashed), whether it was listed, made, and opened for reading.
  // A file of a listed folder that the cycle neither asked about by name
  // nor changed has no entry: the listing answers for it.
  struct Folder {
    Folder();
    ~Folder();
    std::string dir;  // ending with '/'
    // The entries of the names not in `records` (all of them until the
    // read-ahead listed its records).
    Map<Entry> files;
    // The records the read-ahead listed in this META directory, once it
    // has, and their entries in the same order.
    const NameList* records = nullptr;
    std::vector<Entry> record_entries;
    // The records kept whole: the last one asked for whole (`open`), those
    // the cycle wrote or forgot, and those whose digest does not fit.
    Map<Record> whole;
    std::string open;
    bool listed = false;  // `listing` answers for every file not changed since
    NameList listing;     // indexed
    std::vector<std::string> subdirs;  // the directories in it, once listed
    bool made = false;    // MakeDirs succeeded
    bool reader_tried = false;
    std::unique_ptr<DirReader> reader;  // null: read by path
    // The read-ahead of the content folder: its listing, not taken yet.
    FolderReadAhead* listing_ahead = nullptr;
    // The read-ahead of the META directory: its listing and records.
    FolderReadAhead* records_ahead = nullptr;
  };
  // The folder `dir` (ending with '/'), made when missing. A cycle sees a
  // handful (the content folder, a network's sub-directory, their META
  // directories), so they are found by comparing, the last one first.
  Folder& FolderOf(std::string_view dir);
  // The META directory of the folder `dir` (with or without its '/').
  Folder& MetaFolderOf(std::string_view dir);
  // The entry of the file `name` of `folder`; null when it has none.
  Entry* FindEntry(Folder& folder, std::string_view name);
  // The same, made when missing.
  Entry& EntryOf(Folder& folder, std::string_view name);
  // The record `name` of `folder` kept whole, its text read (invariant 5).
  Record& Whole(Folder& folder, std::string_view name);
  // The digest of the record `name` of `folder`, read when it never was.
  Digest DigestIn(Folder& folder, std::string_view name);
  // Reads the text of the record `name` of `folder` into `r`, whose
  // existence flags are what the cycle knows of it.
  void ReadText(Folder& folder, std::string_view name, Record& r);
  // Sets `e` to what `r` holds (keeping whether the cycle changed it).
  void Summarize(const Record& r, Entry& e);
  // The digest of `r`.
  Digest DigestOfRecord(const Record& r);
  Record& Load(std::string_view path);  // the record whole
  bool Exists(Folder& folder, std::string_view name, Entry& e);
  // The same for a name that may have no entry yet.
  bool Exists(Folder& folder, std::string_view name);
  // Takes the listing `listed` of `folder`.
  void ApplyListing(Folder& folder, NameList listed);
  // `parts` joined in scratch_, which the answer views.
  std::string_view Join(std::initializer_list<std::string_view> parts);
  // The number of the network `name` in networks_ (0 for none).
  uint32_t NetworkNumber(std::string_view name);
  const OwnerThread owner_{"the record cache"};
  std::vector<std::unique_ptr<FolderReadAhead>> aheads_;
  std::vector<std::unique_ptr<Folder>> folders_;
  Folder* last_folder_ = nullptr;      // the folder asked for last
  Folder* previous_folder_ = nullptr;  // and the one before it
  std::string scratch_;  // Join's text
  std::string name_;     // the name a reader is asked for
  Record scratch_record_;  // a record read for its digest only
  // The networks the records name, each once: networks_[n - 1] is number n.
  std::vector<std::unique_ptr<std::string>> networks_;
  Map<uint32_t> network_numbers_;
  const size_t read_ahead_bytes_;
  bool changed_any_ = false;
};

// The value of the line "key=..." of the record at `meta_path`; empty when
// the key or the file is missing. With a cache, the file is read at most
// once per cycle.
[[nodiscard]] std::string ReadMetaValue(const std::string& meta_path, RecordKey key,
                                        MetaCache* cache = nullptr);
// The same for any key, by MetaValueIn's rule.
[[nodiscard]] std::string ReadMetaValue(const std::string& meta_path, std::string_view key,
                          MetaCache* cache = nullptr);

}  // namespace doz
