/*
 * Keeps a bounded history of removed content files, with per-reason totals, in memory and mirrors
 * it to a text file. Record and Report both take the lock, rebuild the path from WwwDir() on each
 * call, and call LoadFor, which rereads the file only when that path differs from the one already
 * loaded. Record appends entries, trims the oldest past kKept, counts totals and rewrites the
 * whole file through Text(). Report copies the entries out newest first. Removals() is the one
 * process-wide instance they share.
 */
#include "metadata/removal_history.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "settings/settings.h"

namespace doz {
namespace {

// Indexed by RemovalReason's value: ReasonNamed casts an index back to the enum and
// RemovalReasonName indexes with it, so this order must follow the enum's.
constexpr const char* kReasonNames[kRemovalReasons] = {"revoked", "expired", "replaced"};
constexpr char kHeadLine[] =
    "# Files taken off air, oldest first: time, account, network, file, why.";
constexpr char kTotalsKey[] = "totals";
// A file of 500 entries of the longest names is well under this.
constexpr size_t kMaxFileBytes = 4 << 20;

// An exact, case-sensitive match; any other text, the empty one included, gives nullopt.
std::optional<RemovalReason> ReasonNamed(std::string_view name) {
  for (size_t i = 0; i < kRemovalReasons; ++i) {
    if (name == kReasonNames[i]) return static_cast<RemovalReason>(i);
  }
  return std::nullopt;
}

}  // namespace

const char* RemovalReasonName(RemovalReason why) {
  const size_t i = static_cast<size_t>(why);
  // A value cast from outside the enum gives "removed" instead of reading past the table.
  return i < kRemovalReasons ? kReasonNames[i] : "removed";
}

void RemovalHistory::LoadFor(const std::string& path) {
  // A repeated path is not reread, so the file's later changes on disk are not seen.
  if (path == path_) return;
  // The path is set before the read, so a failed read also counts as loaded: the history starts
  // empty and is not retried.
  path_ = path;
  entries_.clear();
  totals_.fill(0);
  std::string text;
  const int rc = ReadWholeFile(path, &text, kMaxFileBytes);
  if (rc != 0) {
    // A missing file is the normal state before the first Record, so it is not logged.
    if (rc != ENOENT) {
      AppendToLogFormatted(kLogWarning, "The list of removed files '%s' could not be read (%d).",
                           path.c_str(), rc);
    }
    return;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Lines ending in CRLF read the same as LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> fields = SplitTabs(line);
    // Each field is "name=count"; an unknown name, a missing '=' or a bad count is ignored, and a
    // repeated name keeps its last value: "revoked=12" sets totals_[0] to 12.
    if (fields[0] == kTotalsKey) {
      for (size_t i = 1; i < fields.size(); ++i) {
        const size_t eq = fields[i].find('=');
        const auto why = ReasonNamed(fields[i].substr(0, eq));
        const auto count = eq == std::string_view::npos
                               ? std::nullopt
                               : ParseStrictInt64(fields[i].substr(eq + 1));
        if (why && count) totals_[static_cast<size_t>(*why)] = *count;
      }
      continue;
    }
    if (fields.size() != 5) continue;
    const auto time = ParseStrictInt64(fields[0]);
    const auto why = ReasonNamed(fields[4]);
    if (!time || !why) continue;
    entries_.push_back(
        {*time, std::string(fields[1]), std::string(fields[2]), std::string(fields[3]), *why});
    // The file is oldest first, so 600 listed entries keep the last 500.
    if (entries_.size() > kKept) entries_.pop_front();
  }
  // A file written by hand may count fewer than it lists.
  std::array<int64_t, kRemovalReasons> listed{};
  for (const RemovedFile& e : entries_) ++listed[static_cast<size_t>(e.why)];
  // Totals rise to at least what is listed: "revoked=2" with 5 revoked lines gives 5.
  for (size_t i = 0; i < kRemovalReasons; ++i) totals_[i] = std::max(totals_[i], listed[i]);
}

std::string RemovalHistory::Text() const {
  // Text writes every reason in enum order, so LoadFor reads it back unchanged.
  std::string text = std::string(kHeadLine) + "\n" + kTotalsKey;
  for (size_t i = 0; i < kRemovalReasons; ++i) {
    text += StrFormat("\t%s=%lld", kReasonNames[i], static_cast<long long>(totals_[i]));
  }
  text += "\n";
  for (const RemovedFile& e : entries_) {
    text += StrFormat("%lld\t%s\t%s\t%s\t%s\n", static_cast<long long>(e.time),
                      TabField(e.account).c_str(), TabField(e.network).c_str(), TabField(e.file).c_str(),
                      RemovalReasonName(e.why));
  }
  return text;
}

void RemovalHistory::Record(std::span<const RemovedFile> removed) {
  if (removed.empty()) return;
  const std::string path = WwwDir() + kFileName;
  MutexLock lock(mu_);
  LoadFor(path);
  for (const RemovedFile& e : removed) {
    // Fields are stored already passed through TabField, so memory matches what a reload would
    // read.
    RemovedFile kept = e;
    kept.account = TabField(e.account);
    kept.network = TabField(e.network);
    kept.file = TabField(e.file);
    entries_.push_back(std::move(kept));
    if (entries_.size() > kKept) entries_.pop_front();
    // Totals count every removal, including the ones trimmed from entries_.
    ++totals_[static_cast<size_t>(e.why)];
  }
  // Written under the lock: two records in a row never land out of order.
  if (const int rc = WriteFileAtomic(path, Text()); rc != 0) {
    AppendToLogFormatted(kLogWarning, "The list of removed files could not be saved to '%s' (%d).",
                         path.c_str(), rc);
  }
}

RemovalReport RemovalHistory::Report() {
  const std::string path = WwwDir() + kFileName;
  MutexLock lock(mu_);
  LoadFor(path);
  RemovalReport report;
  // Reverse iterators turn the oldest-first deque into a newest-first list.
  report.recent.assign(entries_.rbegin(), entries_.rend());
  report.totals = totals_;
  return report;
}

RemovalHistory& Removals() {
  // A function-local static, built on first call; C++ makes that initialization thread-safe.
  static RemovalHistory history;
  return history;
}

}  // namespace doz
