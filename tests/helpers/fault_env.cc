/*
 * Wraps an Env so that a call whose path contains a rule's text fails with that rule's error
 * instead of reaching the wrapped Env. Fail and FailAfter add rules under mutex_, Find returns the
 * first rule that matches, each override asks Find before delegating, and each injected failure
 * adds one to fired_. Writes and syncs are decided per file: OpenFile looks up kWrite and kSync
 * rules once, when a file opens for writing, and wraps it in a FaultFile holding copies of them.
 * The copies share the rule's budget and passes counters through shared_ptr, so bytes are counted
 * across every matching file, and files already open keep failing after Clear.
 */
#include "tests/helpers/fault_env.h"

#include <algorithm>

namespace doz::testing {

// A file whose writes and syncs consult the rules that matched its path
// when it was opened.
class FaultEnv::FaultFile : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> inner, FaultEnv* env, std::optional<Rule> write_rule,
            std::optional<Rule> sync_rule)
      : FileWrapper(std::move(inner)), env_(env), write_rule_(std::move(write_rule)),
        sync_rule_(std::move(sync_rule)) {}

  int Write(const void* buf, size_t n) override {
    if (!write_rule_) return inner().Write(buf, n);
    // With a budget of 100, a 60-byte write goes through and leaves 40; the next 60-byte write
    // puts 40 bytes and returns the error; the budget is then 0, so every later write fails.
    std::atomic<int64_t>& budget = *write_rule_->budget;
    int64_t left = budget.load();
    if (static_cast<int64_t>(n) <= left) {
      budget -= static_cast<int64_t>(n);
      return inner().Write(buf, n);
    }
    // The partial write's own result is dropped; the caller sees only the rule's error.
    if (left > 0) inner().Write(buf, static_cast<size_t>(left));
    budget = 0;
    ++env_->fired_;
    return write_rule_->error;
  }
  int Sync() override {
    if (!sync_rule_) return inner().Sync();
    ++env_->fired_;
    return sync_rule_->error;
  }

 private:
  FaultEnv* env_;
  std::optional<Rule> write_rule_, sync_rule_;
};

void FaultEnv::Fail(Op op, std::string path_part, int error, int64_t after_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({op, std::move(path_part), error,
                    std::make_shared<std::atomic<int64_t>>(after_bytes), nullptr});
}

void FaultEnv::FailAfter(Op op, std::string path_part, int error, int passes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({op, std::move(path_part), error, std::make_shared<std::atomic<int64_t>>(0),
                    std::make_shared<std::atomic<int>>(passes)});
}

void FaultEnv::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

std::optional<FaultEnv::Rule> FaultEnv::Find(Op op, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Rule& r : rules_) {
    if (r.op != op || path.find(r.path_part) == std::string::npos) continue;
    // fetch_sub returns the old count: with passes 2, the first two matching calls see 2 and 1 and
    // go through, and the third sees 0 and fails. The count keeps falling, so every later match
    // fails as well.
    if (r.passes && r.passes->fetch_sub(1) > 0) continue;  // this call goes through
    // Returns a copy whose counters are still shared with the stored rule.
    return r;
  }
  return std::nullopt;
}

std::string FaultEnv::ExecutablePath() {
  return exe_.empty() ? EnvWrapper::ExecutablePath() : exe_;
}

class FaultEnv::FaultDirReader : public DirReader {
 public:
  FaultDirReader(std::unique_ptr<DirReader> inner, FaultEnv* env, std::string dir)
      : inner_(std::move(inner)), env_(env), dir_(std::move(dir)) {}
  int ReadFile(const std::string& name, std::string* out, size_t max_bytes) override {
    std::string path = dir_;
    // Joins folder and name with one slash so a path_part that spans the folder and the file name
    // can match.
    if (!path.empty() && path.back() != '/') path += '/';
    if (auto rule = env_->Find(kOpen, path + name)) {
      // Cleared so the caller holds no content from an earlier read.
      out->clear();
      ++env_->fired_;
      return rule->error;
    }
    return inner_->ReadFile(name, out, max_bytes);
  }

 private:
  std::unique_ptr<DirReader> inner_;
  FaultEnv* env_;
  std::string dir_;
};

int FaultEnv::OpenDirReader(const std::string& d, std::unique_ptr<DirReader>* out) {
  std::unique_ptr<DirReader> inner;
  const int rc = EnvWrapper::OpenDirReader(d, &inner);
  if (rc != 0) return rc;
  *out = std::make_unique<FaultDirReader>(std::move(inner), this, d);
  return 0;
}

int FaultEnv::SyncFileSystem(const std::string& path) {
  if (auto rule = Find(kSyncFs, path)) {
    ++fired_;
    return rule->error;
  }
  return EnvWrapper::SyncFileSystem(path);
}

int FaultEnv::OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* out) {
  // Modes that may create the file meet kCreate rules; other modes meet kOpen rules.
  if (auto rule = Find(CreatesFile(m) ? kCreate : kOpen, p)) {
    ++fired_;
    return rule->error;
  }
  int rc = EnvWrapper::OpenFile(p, m, out);
  // Files opened for reading are never wrapped, and rules added after a file opens do not reach
  // that file.
  if (rc != 0 || m == OpenMode::kRead) return rc;
  // Each of these lookups uses up one pass of a matching FailAfter rule, even if the file is never
  // written or synced.
  auto write_rule = Find(kWrite, p);
  auto sync_rule = Find(kSync, p);
  if (write_rule || sync_rule) {
    *out = std::make_unique<FaultFile>(std::move(*out), this, write_rule, sync_rule);
  }
  return rc;
}

int FaultEnv::Rename(const std::string& from, const std::string& to) {
  // Matched on the source path only; the target is not looked at.
  if (auto rule = Find(kRename, from)) {
    ++fired_;
    return rule->error;
  }
  return EnvWrapper::Rename(from, to);
}

int FaultEnv::MkDir(const std::string& path) {
  if (auto rule = Find(kMkDir, path)) {
    ++fired_;
    return rule->error;
  }
  return EnvWrapper::MkDir(path);
}

int FaultEnv::MkDirs(const std::string& path) {
  if (auto rule = Find(kMkDir, path)) {
    ++fired_;
    return rule->error;
  }
  return EnvWrapper::MkDirs(path);
}

int FaultEnv::CopyFile(const std::string& from, const std::string& to) {
  // Matched on the target path only.
  if (auto rule = Find(kCopy, to)) {
    ++fired_;
    return rule->error;
  }
  return EnvWrapper::CopyFile(from, to);
}

}  // namespace doz::testing
