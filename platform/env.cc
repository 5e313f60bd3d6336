// What every Env gives alike: the process's Env, and the file helpers
// made of its calls.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/temp_name.h"

namespace doz {
namespace {

// Null means Env::Default(); ScopedEnv swaps other Envs in.
std::atomic<Env*> g_env{nullptr};

}  // namespace

Env& env() {
  Env* e = g_env.load(std::memory_order_acquire);
  return e != nullptr ? *e : *Env::Default();
}

// exchange returns the Env installed before, which may be null, and the destructor puts it back.
// Nested ScopedEnvs therefore restore correctly only when destroyed in reverse order.
ScopedEnv::ScopedEnv(Env* e) : previous_(g_env.exchange(e)) {}
ScopedEnv::~ScopedEnv() { g_env.store(previous_); }

void NameList::BuildIndex() {
  // Names beyond what a slot can count are not indexed: their finders look
  // for them by other means.
  const size_t count = std::min<size_t>(ends_.size(), UINT32_MAX - 1);
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  index_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < count; ++i) {
    size_t at = std::hash<std::string_view>()(name(i)) & mask;
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = static_cast<uint32_t>(i + 1);
  }
}

std::optional<size_t> NameList::Find(std::string_view wanted) const {
  // Without an index nothing is found, even a listed name.
  if (index_.empty()) return std::nullopt;
  const size_t mask = index_.size() - 1;
  // Probing stops at the first empty slot; the table is never full, so the loop ends.
  for (size_t at = std::hash<std::string_view>()(wanted) & mask; index_[at] != 0;
       at = (at + 1) & mask) {
    const size_t i = index_[at] - 1;
    if (name(i) == wanted) return i;
  }
  return std::nullopt;
}

bool FileExists(const std::string& path) {
  FileInfo info;
  return env().Stat(path, &info) == 0;
}

int ReadWholeFile(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  std::unique_ptr<File> f;
  int rc = env().OpenFile(path, OpenMode::kRead, &f);
  if (rc != 0) return rc;
  char buf[65536];
  // Reading stops silently at max_bytes, returning the file's first max_bytes and 0.
  while (out->size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - out->size());
    size_t got = 0;
    rc = f->Read(buf, want, &got);
    if (rc != 0) return rc;
    // got == 0 is the end of the file.
    if (got == 0) break;
    out->append(buf, got);
  }
  return 0;
}

std::string TempNameBeside(std::string_view name) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kMostDigits = 16;
  constexpr size_t kFewestDigits = 7;
  std::string digits = UnpredictableDigits();
  while (digits.size() < kMostDigits) digits.insert(digits.begin(), '0');
  // The digits are padded on the left with '0' and then cut to exactly 16.
  digits.resize(kMostDigits);
  const size_t used = name.size() + 4;  // ".tmp"
  // A 245-byte name makes used 249, and 249 + 7 exceeds 255, so only ".tmp" and the digits remain.
  // A 240-byte name keeps its name with 11 digits.
  if (used + kFewestDigits > kNameMax) return ".tmp" + digits;
  digits.resize(std::min(kMostDigits, kNameMax - used));
  return std::string(name) + ".tmp" + digits;
}

std::string TempNameFor(const std::string& path) {
  const size_t start = PathDirName(path).size();
  // Only the last component gets the suffix; the directory part stays as it is.
  return path.substr(0, start) + TempNameBeside(std::string_view(path).substr(start));
}

int CreateTempFile(const std::string& path, bool private_file, std::string* tmp_path,
                   std::unique_ptr<File>* out) {
  int rc = EEXIST;
  // Only a taken name (EEXIST) is retried, up to 4 times; any other error returns at once.
  for (int attempt = 0; attempt < 4 && rc == EEXIST; ++attempt) {
    *tmp_path = TempNameFor(path);
    rc = env().OpenFile(*tmp_path,
                        private_file ? OpenMode::kCreateNewPrivate : OpenMode::kCreateNew, out);
  }
  return rc;
}

int WriteTempFile(const std::string& path, std::string_view data, std::string* tmp_path) {
  std::unique_ptr<File> f;
  int rc = CreateTempFile(path, false, tmp_path, &f);
  if (rc != 0) return rc;
  rc = f->Write(data.data(), data.size());
  // Close runs even after a failed write, and the first error is the one returned.
  int close_rc = f->Close();
  if (rc == 0) rc = close_rc;
  if (rc != 0) (void)env().Unlink(*tmp_path);  // best effort: the leftover sweeps know its name
  return rc;
}

int WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access) {
  std::string tmp;
  std::unique_ptr<File> f;
  int rc = CreateTempFile(path, access == FileAccess::kPrivate, &tmp, &f);
  if (rc != 0) return rc;
  rc = f->Write(data.data(), data.size());
  // Sync comes before the rename, so the name never points at contents not yet on disk after a
  // crash.
  if (rc == 0) rc = f->Sync();
  int close_rc = f->Close();
  if (rc == 0) rc = close_rc;
  // The rename happens only when every earlier step succeeded; otherwise the temporary is unlinked
  // and `path` is left as it was.
  if (rc == 0) rc = env().Rename(tmp, path);
  if (rc != 0) (void)env().Unlink(tmp);  // best effort: the leftover sweeps know its name
  return rc;
}

}  // namespace doz
