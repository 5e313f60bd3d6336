// The operating-system layer. Everything the program asks of the system
// (clock, sleeping, files, directories, processes) goes through an Env, so
// tests can put a fake clock or a fault-injecting file system in its place.
//
// Errors are reported as errno values: 0 is success. Paths are the
// system's (platform/path.h: '/' on Linux; '\' or '/' on Windows), and
// directory texts end with the separator.
//
// LINKS. The client runs as root and writes into folders other users own
// (content folders, their TEMP/, META/ and network sub-folders, the
// settings folder). So the real Env never lets a path take it where the
// path's text does not say:
//   - every path is walked one component at a time, each opened relative to
//     the directory before it with O_NOFOLLOW;
//   - a symbolic link on the way is followed only when it is trusted: it is
//     owned by root (or by this process's user) and sits in a directory
//     that only they can change (owned by one of them, and not writable by
//     group or others unless sticky). That keeps an administrator's links
//     (/srv/content -> /mnt/disk1/content, a linked VELK.INI) working;
//   - any other link gives ELOOP: it is never followed, so no file is
//     created, truncated, written, chowned, tagged or read through it. Stat
//     reports it as is_link; Unlink removes the link itself;
//   - a file is opened only when it is a regular file (EISDIR for a
//     directory, EINVAL for a FIFO, socket or device); an existing file with
//     more than one name is never opened for writing (EMLINK);
//   - Rename never moves a link, and in a directory others may change it
//     puts in place exactly the file it checked (see Rename).
// A reader that must not leave a folder at all, through any link, uses
// OpenFileBeneath.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/principal.h"

namespace doz {

struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // last change of the contents (of a directory: of its entries)
  bool is_dir = false;
  // A symbolic link (Windows: a reparse point) that is not followed (see
  // LINKS): the other fields describe the link itself.
  bool is_link = false;

  // Who may change it, as the trust rule (platform/trust.h) reads it:
  Principal owner;
  // owned by the system (root; SYSTEM or Administrators) or by this
  // process's own user;
  bool owner_trusted = false;
  // writable by users other than its owner and the system (group or
  // others' write bits; an access entry granting write to anyone else);
  bool others_may_write = false;
  // a folder whose entries only their owners may rename or remove (the
  // sticky bit; Windows has none).
  bool sticky = false;
  // Names in the file system that lead to it (hard links).
  uint32_t links = 1;

  // Linux's own permission bits and ids, for platform/ and the Linux tests;
  // nothing else reads them (the fields above say what they mean).
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct DirEntry {
  std::string name;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // as FileInfo's; ListDir fills it where it fills size
  bool is_dir = false;
  bool broken_link = false;  // a symbolic link to nothing (or gone while listed)
  // A symbolic link in a directory others may change: never followed, so
  // neither a file nor a directory (is_dir false, size 0).
  bool is_link = false;
};

// A directory's names in one block of text, each with its kind: a listing
// of many thousands of files costs their names' bytes and 5 bytes each,
// never a text of its own per name.
class NameList {
 public:
  // What ListDirTypes tells of an entry.
  enum class Kind : uint8_t {
    kFile,          // neither of the others (a file, FIFO, socket or device)
    kDir,           // a directory, or a trusted link to one
    kLinkToNothing, // DirEntry::broken_link
    kLink,          // DirEntry::is_link: a link that is never followed
  };
  static Kind KindOf(const DirEntry& e) {
    if (e.is_dir) return Kind::kDir;
    if (e.broken_link) return Kind::kLinkToNothing;
    return e.is_link ? Kind::kLink : Kind::kFile;
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view name(size_t i) const {
    const uint32_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  Kind kind(size_t i) const { return kinds_[i]; }
  // The bytes of all names together.
  size_t text_bytes() const { return text_.size(); }

  void clear() {
    text_.clear();
    ends_.clear();
    kinds_.clear();
    index_.clear();
  }
  // Adds a name; false (and nothing added) when the offsets cannot reach
  // past it. An index built before no longer answers.
  [[nodiscard]] bool Add(std::string_view name, Kind kind) {
    if (name.size() > UINT32_MAX - text_.size()) return false;
    text_ += name;
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    kinds_.push_back(kind);
    index_.clear();
    return true;
  }

  // Finding names: BuildIndex once the list is complete (an open table of
  // 4 bytes a slot, at most half full), then Find(name) gives its position,
  // none when it is not listed (or no index was built).
  void BuildIndex();
  std::optional<size_t> Find(std::string_view name) const;

 private:
  std::string text_;
  std::vector<uint32_t> ends_;  // where each name ends in text_
  std::vector<Kind> kinds_;
  std::vector<uint32_t> index_;  // a position + 1 per used slot; 0: empty
};

// An open directory whose files are read by name, relative to it: no walk
// of the whole path for each of thousands of files.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // As ReadWholeFile, for the file `name` in this directory; a symbolic
  // link there is never followed (ELOOP).
  [[nodiscard]] virtual int ReadFile(const std::string& name, std::string* out,
                                     size_t max_bytes) = 0;
};

enum class OpenMode {
  kRead,            // existing file, read only
  kReadWrite,       // existing file, read and write
  kCreateTruncate,  // create or truncate, read and write
  kCreatePrivate,   // as kCreateTruncate; a new file is readable by its owner only (MakeOwnerOnly)
  kCreateNew,        // a new file only (O_EXCL): EEXIST when the name is taken, by a link too
  kCreateNewPrivate, // as kCreateNew, readable by its owner only (MakeOwnerOnly)
};

// True for the modes that may create the file.
constexpr bool CreatesFile(OpenMode mode) {
  return mode != OpenMode::kRead && mode != OpenMode::kReadWrite;
}


// An open file; closed by its destructor if Close was not called.
//
// Threads: a File is used by one thread at a time, and may be handed to
// another that then uses it alone (the placement hands a replaced file to
// its releaser thread to close).
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; *got is 0 at the end of the file.
  [[nodiscard]] virtual int Read(void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes or fails.
  [[nodiscard]] virtual int Write(const void* buf, size_t n) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END.
  [[nodiscard]] virtual int Seek(int64_t offset, int whence) = 0;
  [[nodiscard]] virtual int Sync() = 0;
  [[nodiscard]] virtual int Close() = 0;
  // Starts writing [offset, offset + n) to the disk without waiting, so a
  // later Sync of a large file has little left to do. Only a hint.
  virtual void StartWriteback(int64_t offset, int64_t n) {}
  // What the open file is (its size, mode and owner now).
  [[nodiscard]] virtual int Info(FileInfo* info) { return ENOTSUP; }
  // Gives the open file this owner, group and permission bits: never by
  // path, so no link swapped in meanwhile is followed.
  [[nodiscard]] virtual int SetOwnerAndMode(uint32_t uid, uint32_t gid,
                                            uint32_t mode) { return ENOTSUP; }
  // Permission bits only.
  [[nodiscard]] virtual int SetMode(uint32_t mode) { return ENOTSUP; }
  // Makes the open file readable and writable by its owner and the system
  // alone (Linux: no group or other bits, 0600 for a new file; Windows: an
  // access list of SYSTEM and Administrators only, inheriting nothing).
  // Nothing is changed when it is so already.
  [[nodiscard]] virtual int MakeOwnerOnly() { return ENOTSUP; }
  // As Env::SetFileTag, on the open file.
  [[nodiscard]] virtual int SetTag(const std::string& name,
                                   const std::string& value) { return ENOTSUP; }
};

// Forwards every call to another File; fakes override what they change.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  File& inner() { return *inner_; }

  int Read(void* buf, size_t n, size_t* got) override { return inner_->Read(buf, n, got); }
  int Write(const void* buf, size_t n) override { return inner_->Write(buf, n); }
  int Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
  int Sync() override { return inner_->Sync(); }
  int Close() override { return inner_->Close(); }
  void StartWriteback(int64_t offset, int64_t n) override { inner_->StartWriteback(offset, n); }
  int Info(FileInfo* info) override { return inner_->Info(info); }
  int SetOwnerAndMode(uint32_t uid, uint32_t gid, uint32_t mode) override {
    return inner_->SetOwnerAndMode(uid, gid, mode);
  }
  int SetMode(uint32_t mode) override { return inner_->SetMode(mode); }
  int MakeOwnerOnly() override { return inner_->MakeOwnerOnly(); }
  int SetTag(const std::string& name, const std::string& value) override {
    return inner_->SetTag(name, value);
  }

 private:
  std::unique_ptr<File> inner_;
};

// Threads: an Env may be called from any number of threads at once
// without a lock of the caller's (env() serves the inbox thread, the web
// server thread, the workers beside them and the host alike), and an Env a
// test installs (ScopedEnv) must be as safe.
class Env {
 public:
  virtual ~Env() = default;

  // The real system. Never destroyed.
  static Env* Default();

  // Clock: wall time in seconds since 1 January 1970 UTC, a monotonic
  // clock in milliseconds (for time-outs: it never jumps with the wall
  // clock), and sleeping.
  virtual int64_t NowSeconds() = 0;
  virtual int64_t MonotonicMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;

  // Files and directories (see LINKS above for how paths are walked).
  [[nodiscard]] virtual int OpenFile(const std::string& path, OpenMode mode,
                                     std::unique_ptr<File>* out) = 0;
  // Opens the regular file `rel` inside the directory `base` for reading,
  // never leaving `base` and following no symbolic link at all below it
  // (`..`, an absolute `rel` and any link give ENOENT, as a missing file
  // would; a directory EISDIR). For serving files to the console.
  [[nodiscard]] virtual int OpenFileBeneath(const std::string& base, const std::string& rel,
                                            std::unique_ptr<File>* out) = 0;
  [[nodiscard]] virtual int Stat(const std::string& path, FileInfo* info) = 0;
  // Removes the name; a link is removed, never its target.
  [[nodiscard]] virtual int Unlink(const std::string& path) = 0;
  // Moves `from` over `to`, replacing it atomically. A symbolic link at
  // `from` is never moved (ELOOP). Where others may change the folder of
  // `from`, the file is first given a name nobody can predict from an open
  // descriptor of it, so what takes the name `to` is the file that was
  // checked. Across file systems the file is copied into a new file beside
  // `to`, synced, then renamed over it: `to` is never written in place, so
  // a crash leaves the old `to` whole.
  [[nodiscard]] virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Copies `from` over `to`, replacing it atomically (a new file beside
  // `to`, synced, renamed over it). The copy has the permission bits of
  // `from`.
  [[nodiscard]] virtual int CopyFile(const std::string& from, const std::string& to) = 0;
  // One level; EEXIST when it is there already.
  [[nodiscard]] virtual int MkDir(const std::string& path) = 0;
  // With parents: 0 when made, EEXIST when it was there, else the errno.
  [[nodiscard]] virtual int MkDirs(const std::string& path) = 0;
  // Entries of `dir` whose names match `pattern` (fnmatch, without case;
  // "*.*" matches every name). "." and ".." are never listed.
  [[nodiscard]] virtual int ListDir(const std::string& dir, const std::string& pattern,
                                    std::vector<DirEntry>* out) = 0;
  // The same entries with their names and whether each is a directory,
  // taken from the entry type the directory itself records: no `stat` per
  // entry (only for a symbolic link, whose target decides, or where the file
  // system records no type). `size` is left 0. For callers that walk large
  // directories and need no sizes.
  [[nodiscard]] virtual int ListDirTypes(const std::string& dir, const std::string& pattern,
                                         std::vector<DirEntry>* out) = 0;

  // The entries ListDirTypes lists, in its order, into one block of text
  // (NameList): for directories of many thousands of files, whose listing
  // would otherwise cost a text per name. EOVERFLOW when the names outgrow
  // the list. This one is built on ListDirTypes, so an Env that changes
  // ListDirTypes changes it too.
  [[nodiscard]] virtual int ListNames(const std::string& dir, const std::string& pattern,
                                      NameList* out) {
    out->clear();
    std::vector<DirEntry> entries;
    if (int rc = ListDirTypes(dir, pattern, &entries); rc != 0) return rc;
    for (const DirEntry& e : entries) {
      if (!out->Add(e.name, NameList::KindOf(e))) return EOVERFLOW;
    }
    return 0;
  }

  // The names of the directories in `dir` (a symbolic link to one counts),
  // as ListDirTypes tells them apart, without a text for each file.
  [[nodiscard]] virtual int ListSubDirs(const std::string& dir,
                                        std::vector<std::string>* names) = 0;
  // Opens the directory `dir` to read its files by name (DirReader).
  [[nodiscard]] virtual int OpenDirReader(const std::string& dir,
                                          std::unique_ptr<DirReader>* out) = 0;

  // A short text kept with a file under `name` (the resume tag of a
  // partial download): it stays with the file through a rename and goes
  // with it. Linux keeps it as an extended attribute ("user." + name).
  // Reading a file without one gives ENODATA; where the file system keeps
  // none (and on Windows, where a stream beside the file would not follow
  // it everywhere), setting gives ENOTSUP and a download starts over
  // instead of resuming. An empty value removes it (0 also when there was
  // none).
  [[nodiscard]] virtual int GetFileTag(const std::string& path, const std::string& name,
                                       std::string* value) = 0;
  [[nodiscard]] virtual int SetFileTag(const std::string& path, const std::string& name,
                                       const std::string& value) = 0;

  // Follows `path`'s trusted links (see LINKS) to the name a write would
  // land on; the last component need not exist. ELOOP for an untrusted
  // link or a chain that does not end.
  [[nodiscard]] virtual int ResolveTrusted(const std::string& path, std::string* resolved) = 0;

  // Processes.
  virtual std::string ExecutablePath() = 0;
  [[nodiscard]] virtual std::optional<std::string> GetEnv(const char* name) = 0;
  // Starts argv[0] (looked up on PATH) without a shell and without waiting.
  [[nodiscard]] virtual int Spawn(const std::vector<std::string>& argv) = 0;
  // Runs argv[0] (looked up on PATH), waits, captures its standard output
  // and standard error.
  [[nodiscard]] virtual int RunAndWait(const std::vector<std::string>& argv, std::string* output,
                                       int* exit_status) = 0;
  // Makes everything written to the file system that holds `path` durable
  // (one flush for many files, where a sync of each would flush each).
  [[nodiscard]] virtual int SyncFileSystem(const std::string& path) = 0;
  // Makes a group of files just written durable, with the folders that
  // hold them (their new names included): the cheapest way the system has
  // for many files at once. Linux: one syncfs of each file system they lie
  // on; Windows: a flush of each file and folder. The first failure's errno
  // (the rest are still made durable).
  [[nodiscard]] virtual int MakeDurable(const std::vector<std::string>& paths) = 0;

  // Identifier of the root file system (low 32 bits of its fsid).
  [[nodiscard]] virtual int RootFsId(uint32_t* id) = 0;
  // Bytes an unprivileged writer may still use on the file system that
  // holds `path`.
  [[nodiscard]] virtual int FreeSpace(const std::string& path, int64_t* bytes) = 0;
  // Size in bytes of the file system that holds `path`.
  [[nodiscard]] virtual int DiskSize(const std::string& path, int64_t* bytes) = 0;
};

// The Env in use: Env::Default() unless a test installed another.
Env& env();

// Installs `e` for the lifetime of this object (tests only).
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* e);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// Forwards every call to another Env; fakes override what they change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int64_t NowSeconds() override { return target_->NowSeconds(); }
  int64_t MonotonicMs() override { return target_->MonotonicMs(); }
  void SleepMs(int64_t ms) override { target_->SleepMs(ms); }
  int OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* o) override {
    return target_->OpenFile(p, m, o);
  }
  int OpenFileBeneath(const std::string& b, const std::string& r,
                      std::unique_ptr<File>* o) override {
    return target_->OpenFileBeneath(b, r, o);
  }
  int Stat(const std::string& p, FileInfo* i) override { return target_->Stat(p, i); }
  int Unlink(const std::string& p) override { return target_->Unlink(p); }
  int Rename(const std::string& f, const std::string& t) override { return target_->Rename(f, t); }
  int CopyFile(const std::string& f, const std::string& t) override {
    return target_->CopyFile(f, t);
  }
  int MkDir(const std::string& p) override { return target_->MkDir(p); }
  int MkDirs(const std::string& p) override { return target_->MkDirs(p); }
  int ListDir(const std::string& d, const std::string& p, std::vector<DirEntry>* o) override {
    return target_->ListDir(d, p, o);
  }
  int ListDirTypes(const std::string& d, const std::string& p, std::vector<DirEntry>* o) override {
    return target_->ListDirTypes(d, p, o);
  }
  // ListNames is left to Env's, built on ListDirTypes: a fake that changes
  // ListDirTypes changes every listing.
  int ListSubDirs(const std::string& d, std::vector<std::string>* o) override {
    return target_->ListSubDirs(d, o);
  }
  int OpenDirReader(const std::string& d, std::unique_ptr<DirReader>* o) override {
    return target_->OpenDirReader(d, o);
  }
  int GetFileTag(const std::string& p, const std::string& n, std::string* v) override {
    return target_->GetFileTag(p, n, v);
  }
  int SetFileTag(const std::string& p, const std::string& n, const std::string& v) override {
    return target_->SetFileTag(p, n, v);
  }
  int ResolveTrusted(const std::string& p, std::string* r) override {
    return target_->ResolveTrusted(p, r);
  }
  std::string ExecutablePath() override { return target_->ExecutablePath(); }
  std::optional<std::string> GetEnv(const char* n) override { return target_->GetEnv(n); }
  int Spawn(const std::vector<std::string>& a) override { return target_->Spawn(a); }
  int RunAndWait(const std::vector<std::string>& a, std::string* o, int* s) override {
    return target_->RunAndWait(a, o, s);
  }
  int SyncFileSystem(const std::string& p) override { return target_->SyncFileSystem(p); }
  int MakeDurable(const std::vector<std::string>& p) override { return target_->MakeDurable(p); }
  int RootFsId(uint32_t* id) override { return target_->RootFsId(id); }
  int FreeSpace(const std::string& p, int64_t* b) override { return target_->FreeSpace(p, b); }
  int DiskSize(const std::string& p, int64_t* b) override { return target_->DiskSize(p, b); }

 private:
  Env* target_;
};

// Helpers built on env().
[[nodiscard]] bool FileExists(const std::string& path);
// Reads at most max_bytes of the file into *out.
[[nodiscard]] int ReadWholeFile(const std::string& path, std::string* out,
                                size_t max_bytes = SIZE_MAX);

// A name beside `path` for a file under way: "<path>.tmp" and digits nobody
// can predict (fewer for the longest names, so it fits the file system;
// ".tmp<digits>" alone beside a name too long for that), so no other user
// can put a link there first.
[[nodiscard]] std::string TempNameFor(const std::string& path);
// Creates a new temporary beside `path` (TempNameFor, O_EXCL), readable by
// its owner only when `private_file`.
[[nodiscard]] int CreateTempFile(const std::string& path, bool private_file, std::string* tmp_path,
                                 std::unique_ptr<File>* out);

// How a replaced file may be read.
enum class FileAccess { kShared, kPrivate /* owner only, 0600 */ };

// Replaces `path` atomically: writes a new temporary beside it
// (CreateTempFile), syncs it, renames it over `path`. On failure the old
// file is untouched and the temporary removed.
[[nodiscard]] int WriteFileAtomic(const std::string& path, std::string_view data,
                                  FileAccess access = FileAccess::kShared);
// The first half of WriteFileAtomic, for writers that make many files
// durable at once: writes the temporary (*tmp_path) without syncing it and
// without renaming it. The caller syncs (SyncFileSystem), then renames it
// over `path`; until then `path` is untouched. On failure the temporary is
// removed.
[[nodiscard]] int WriteTempFile(const std::string& path, std::string_view data,
                                std::string* tmp_path);

}  // namespace doz
