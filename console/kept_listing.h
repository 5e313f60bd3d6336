// The content folders' listing, kept between requests for the paged content
// page (listing_pages.cc): each folder's files with what their records say.
// Only console/ includes this.
//
// How it stays true without listing the folders again at each request:
//   - what this process changes (deliveries placed, files taken off air,
//     records written) the content change feed says, name by name
//     (metadata/content_changes.h): those files alone are looked at again;
//   - a folder whose change time (or its META directory's) moved with
//     nothing told was changed by another program (a file deleted or
//     copied by hand, a record edited): it is checked file by file (a
//     listing with each file's size and time; a record is read again only
//     when its size or time moved);
//   - a file rewritten in place by another program moves no folder's time:
//     each folder is checked file by file now and then all the same (every
//     30 s up to 5,000 files, less often above: every 10 minutes at
//     100,000);
//   - the listing is kept in a file of the WWW directory (listing.dat) when
//     the service stops, and every 10 minutes while it changes; at the next
//     start, before the inbox and the console run, each folder whose times
//     are still those of the file is read from it (some 30 ms at 100,000
//     files), so the first page after a start reads no record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "console/listing.h"

namespace doz::listing {

// One content file and what its record says.
struct KeptFile {
  // The record's size when it is not known (the file was looked at because
  // the feed named it): read again at the next check file by file.
  static constexpr int64_t kUnknown = -2;

  Listed file;
  int64_t mtime_ns = 0;    // of the content file when read
  int64_t meta_size = -1;  // of its record; -1: it had none
  int64_t meta_mtime_ns = 0;
  bool unsettled = false;  // a time within a second of the read: read again
};

struct KeptFolder {
  std::string key;                // the directory's key when its files were read
  bool read = false;              // `files` holds the folder's files
  int64_t dir_mtime_ns = -1;      // when they were brought up to date
  int64_t meta_mtime_ns = -1;     // of its META directory; -1: none
  int64_t checked_ns = 0;         // the last check file by file
  bool settled = false;           // no time near that check
  std::vector<KeptFile> files;    // name order
};

// What the listing file says of a folder.
struct SavedFolder {
  std::string key;
  int64_t dir_mtime_ns = -1, meta_mtime_ns = -1;
  uint64_t offset = 0, bytes = 0, hash = 0;  // its files' block in the file
};

class KeptListing {
 public:
  // Files the listing keeps over all folders (some 400 bytes a file); a
  // folder that would pass it is read for each request instead.
  static constexpr size_t kMaxFiles = 200'000;
  // The name of the listing file in the WWW directory.
  static constexpr const char* kFileName = "listing.dat";

  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // Brings the folders of `dirs` up to date and drops the others. Then
  // Files(i) is the content files of dirs[i] (size above 0, no directory)
  // with their records, in name order.
  void Update(const std::vector<Directory>& dirs) REQUIRES(mu_);
  const std::vector<KeptFile>& Files(size_t i) const REQUIRES(mu_) { return *files_[i]; }

  // Takes from the listing file `path` the folders whose change times are
  // still the file's. Before anything changes the folders (at the start).
  void OpenSaved(const std::string& path) REQUIRES(mu_);
  // The text of the listing file for the folders of `dirs`, brought up to
  // date, when it changed since the file at `path` was last written or
  // read (none otherwise); `due_only`: only once the console has listed a
  // folder, and at most every kSaveEveryNs. *at: the changes it holds, for
  // Saved. The file is written by the caller without the lock: a console
  // request need not wait for the disk.
  std::optional<std::string> TextToSave(const std::vector<Directory>& dirs,
                                        const std::string& path, bool due_only, uint64_t* at)
      REQUIRES(mu_);
  // The text TextToSave gave (holding the changes up to `at`) is in `path`.
  void Saved(const std::string& path, uint64_t at) REQUIRES(mu_);

  // Forgets everything, the listing file's folders included (tests, and
  // the benchmarks' "first request after a start" without one).
  void Clear() REQUIRES(mu_);

  static constexpr int64_t kSaveEveryNs = 600'000'000'000;

 private:
  // Checks the folder file by file: its listing with each file's size and
  // time; a record is read again only when its size or time moved. True
  // when a file came, went or changed.
  static bool CheckFiles(const Directory& dir, KeptFolder* folder, int64_t now_ns);
  // Looks again at the files the feed named.
  static void LookAgain(const Directory& dir, const std::set<std::string>& names,
                        KeptFolder* folder);

  Mutex mu_;
  std::unordered_map<std::string, KeptFolder> folders_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;  // files in folders_
  // The files of each folder of the last Update; a folder too large to
  // keep in `scratch_`.
  std::vector<const std::vector<KeptFile>*> files_ GUARDED_BY(mu_);
  std::vector<std::vector<KeptFile>> scratch_ GUARDED_BY(mu_);
  // The listing file last read or written.
  std::string saved_path_ GUARDED_BY(mu_);
  // The changes of the listing so far, and those the file holds.
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  uint64_t saved_changes_ GUARDED_BY(mu_) = 0;
  int64_t saved_at_ns_ GUARDED_BY(mu_) = 0;  // when it was last read or written (tried), or 0
};

// The console's one kept listing.
KeptListing& TheKeptListing();

// A text that changes whenever the content folders may have: the changes
// this process told and the folders' change times. A page asks for the
// listing again when the status shows another one.
std::string ListingVersion(const std::vector<Directory>& dirs);

}  // namespace doz::listing
