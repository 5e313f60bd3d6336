// What left the air: every content file a revocation, an expiry or a newer
// revision removed, with when, for which account and network, and why. The
// last 500 are kept, with the number of removals of each kind, across
// restarts in the file "removed.txt" of the WWW directory (beside the
// stores). The file holds no secret; it is replaced atomically on every
// change:
//
//   # Files taken off air, oldest first: time, account, network, file, why.
//   totals<TAB>revoked=12<TAB>expired=3<TAB>replaced=5
//   1800000000<TAB>100200300<TAB>Demo Network<TAB>spot.mp3<TAB>revoked
//
// Times are seconds since 1970; a file is named as in its content folder
// ("name" at the top, "<network>/name" in a network's sub-directory).
// Control characters (a tab among them) are written as '?'. A line the
// reader does not understand is skipped.
//
// The inbox thread records (revocation and expiry in metadata/, the
// replacement of a held file in inbox/); the console reads. Both go through
// Removals(), which holds its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace doz {

enum class RemovalReason { kRevoked, kExpired, kReplaced };
inline constexpr size_t kRemovalReasons = 3;
// "revoked", "expired", "replaced".
const char* RemovalReasonName(RemovalReason why);

struct RemovedFile {
  int64_t time = 0;     // seconds since 1970
  std::string account;  // serial
  std::string network;
  std::string file;  // "name" or "<network>/name"
  RemovalReason why = RemovalReason::kRevoked;
};

// What the history holds now.
struct RemovalReport {
  std::vector<RemovedFile> recent;  // newest first, at most kKept
  // Removals of each reason (by RemovalReason) since the file was first
  // written, the ones dropped from `recent` included.
  std::array<int64_t, kRemovalReasons> totals{};
};

class RemovalHistory {
 public:
  static constexpr size_t kKept = 500;
  static constexpr const char* kFileName = "removed.txt";

  // Adds the entries (in order: the last one is the newest) and writes the
  // file once. A file that cannot be written is logged (level 2); the
  // entries stay in memory.
  void Record(std::span<const RemovedFile> removed);
  void Record(const RemovedFile& removed) { Record(std::span<const RemovedFile>(&removed, 1)); }
  RemovalReport Report();

 private:
  // Loads the file of the WWW directory unless it is the one loaded (the
  // directory is read at each use, so a test's own directory is its own).
  void LoadFor(const std::string& path) REQUIRES(mu_);
  std::string Text() const REQUIRES(mu_);

  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);                 // the file loaded; empty before the first use
  std::deque<RemovedFile> entries_ GUARDED_BY(mu_);  // oldest first
  std::array<int64_t, kRemovalReasons> totals_ GUARDED_BY(mu_){};
};

// The process's history, kept in WwwDir() + RemovalHistory::kFileName.
RemovalHistory& Removals();

}  // namespace doz
