// File system faults injected through the Env: a full disk, failing
// writes, syncs (of a file or of the file system), renames and copies, on
// the files whose path contains a given text. Everything else goes to the
// real system.
//
//   FaultEnv faults(Env::Default());
//   ScopedEnv scoped(&faults);
//   faults.Fail(FaultEnv::kWrite, "/TEMP/", ENOSPC, /*after_bytes=*/70'000);
//   ... the download writes 70,000 bytes, then its next write fails ...
//   faults.Clear();  // the disk has room again
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace doz::testing {

class FaultEnv : public EnvWrapper {
 public:
  enum Op {
    kOpen,    // OpenFile of an existing file (kRead, kReadWrite), a DirReader's read
    kCreate,  // OpenFile with a mode that may create the file (CreatesFile)
    kWrite,   // File::Write, after `after_bytes` bytes went through
    kSync,    // File::Sync
    kRename,  // Rename, matched on its source
    kCopy,    // CopyFile, matched on its target
    kSyncFs,  // SyncFileSystem, matched on the path it is given
    kMkDir,   // MkDir and MkDirs, matched on the folder to make
  };

  explicit FaultEnv(Env* target) : EnvWrapper(target) {}

  // The executable's path as the program sees it (so BinaryDir() follows).
  void SetExecutablePath(std::string path) { exe_ = std::move(path); }

  // From now on, `op` on a path containing `path_part` fails with `error`.
  // A failing write first writes what is left of `after_bytes` (counted over
  // every matching file), like a disk that fills up.
  void Fail(Op op, std::string path_part, int error, int64_t after_bytes = 0);
  // The same, after the first `passes` matching calls went through (an op
  // other than kWrite): "the third sync of the folder fails".
  void FailAfter(Op op, std::string path_part, int error, int passes);
  // Removes every fault.
  void Clear();
  // How many calls failed through a fault so far.
  int fired() const { return fired_.load(); }

  std::string ExecutablePath() override;
  int OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* out) override;
  // Files read through the reader meet the kOpen faults of their paths.
  int OpenDirReader(const std::string& d, std::unique_ptr<DirReader>* out) override;
  int Rename(const std::string& from, const std::string& to) override;
  int CopyFile(const std::string& from, const std::string& to) override;
  int SyncFileSystem(const std::string& path) override;
  int MkDir(const std::string& path) override;
  int MkDirs(const std::string& path) override;

 private:
  class FaultFile;
  class FaultDirReader;
  struct Rule {
    Op op;
    std::string path_part;
    int error;
    std::shared_ptr<std::atomic<int64_t>> budget;  // kWrite: bytes that still go through
    std::shared_ptr<std::atomic<int>> passes;      // matching calls that still go through
  };
  std::optional<Rule> Find(Op op, const std::string& path);

  std::mutex mutex_;
  std::vector<Rule> rules_;  // guarded by mutex_
  std::string exe_;          // set before use
  std::atomic<int> fired_{0};
};

}  // namespace doz::testing
