/*
 * The activity board's implementation. A single ActivityBoard, reached through Activity(), gathers
 * under one mutex what the inbox thread reports about passes, account cycles, queued deliveries
 * and problems, and what each TransferWatch reports for its download attempts. Accounts are
 * created on first mention, and transfers live in a map keyed by an id from TransferBegan until
 * TransferEnded removes them. The console calls Snapshot, which copies everything and works out
 * per-transfer speed, idle time and the forced-download state at read time. CauseOf sorts a failed
 * request into a ProblemCause kind, looking at the disk errno first and the HTTP error second.
 */
#include "inbox/activity.h"

#include <algorithm>
#include <cerrno>

#include "platform/env.h"
#include "platform/http_transport.h"

namespace doz {
namespace {

// A rate is taken over at least this long, so one burst does not show as
// the speed.
constexpr int64_t kSpeedWindowMs = 1000;
// Problems kept per cycle: enough to name what failed, bounded whatever the
// inbox holds.
constexpr size_t kMaxProblems = 64;
// A problem's words are kept to this many bytes: a server's text may be
// long, and the board copies what it keeps for every reader.
constexpr size_t kMaxProblemBytes = 1024;

// The words as the board keeps them: cut before a character that does not
// fit whole, with "..." after the cut.
std::string KeptWords(const std::string& words) {
  // Words that fit are returned unchanged; longer ones are cut so the result, "..." included,
  // stays within kMaxProblemBytes.
  if (words.size() <= kMaxProblemBytes) return words;
  size_t cut = kMaxProblemBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
  return words.substr(0, cut) + "...";
}

}  // namespace

const char* CauseKindName(ProblemCause::Kind kind) {
  using Kind = ProblemCause::Kind;
  switch (kind) {
    case Kind::kOther: return "other";
    case Kind::kUnreachable: return "unreachable";
    case Kind::kServerFault: return "server_fault";
    case Kind::kRefused: return "refused";
    case Kind::kDiskFull: return "disk_full";
    case Kind::kDisk: return "disk";
    case Kind::kLocal: return "local";
  }
  // Reached only by a value outside the enumerators, since the switch names each one.
  return "other";
}

ProblemCause CauseOf(const std::string& server, const DownloadResult& r) {
  // A download held back to keep disk space free counts as disk full, with no server, whatever its
  // HTTP side says.
  if (r.kept_free) return {ProblemCause::Kind::kDiskFull, ""};
  // The cast selects the HttpResult overload rather than calling this one again.
  return CauseOf(server, static_cast<const HttpResult&>(r));
}

ProblemCause CauseOf(const std::string& server, const HttpResult& r) {
  using Kind = ProblemCause::Kind;
  auto cause = [](Kind kind, const std::string& about) { return ProblemCause{kind, about}; };
  // The disk error is checked before the HTTP error, so a failed local write is blamed on the disk
  // even if the network also reported one. Causes that belong to this machine carry an empty
  // server.
  switch (r.disk_error) {
    case 0:
      break;
    case ENOSPC:
    case EDQUOT:
      return cause(Kind::kDiskFull, "");
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return cause(Kind::kLocal, "");
    default:
      return cause(Kind::kDisk, "");
  }
  // With both errors 0 the request got an answer, yet it was reported as failed, so the server is
  // blamed.
  switch (r.error) {
    case 0:
      break;
    case kHttpErrCannotConnect:
    case kHttpErrNameNotResolved:
    case kHttpErrTimeout:
    case kHttpErrConnectionAborted:
      return cause(Kind::kUnreachable, server);
    case kHttpErrInvalidServerResponse:
    case kHttpErrHeadersTooLarge:
      return cause(Kind::kServerFault, server);
    case kHttpErrTooManyOpenFiles:
    case kHttpErrOutOfMemory:
      return cause(Kind::kLocal, "");
    default:
      return cause(Kind::kOther, server);
  }
  // An answer arrived, and it was not the one asked for.
  return cause(Kind::kServerFault, server);
}

ActivityBoard& Activity() {
  // A function-local static, built on the first call; C++ makes that first construction
  // thread-safe.
  static ActivityBoard board;
  return board;
}

// operator[] creates the account on first mention, and the serial is written each time so a new
// entry carries it. The caller holds mu_.
ActivityBoard::Account& ActivityBoard::AccountLocked(const std::string& serial) {
  Account& a = accounts_[serial];
  a.shown.serial = serial;
  return a;
}

void ActivityBoard::ThreadStarted() {
  MutexLock lock(mu_);
  thread_started_ = env().NowSeconds();
}

// A forced pass records force_taken_ = force_requests_, so requests that arrive during the pass
// show as queued afterwards. It also clears the tallies that CycleEnded adds to. next_pass_ is
// cleared because the thread is no longer waiting.
void ActivityBoard::PassStarted(bool forced) {
  MutexLock lock(mu_);
  passing_ = true;
  pass_forced_ = forced;
  pass_started_ = env().NowSeconds();
  next_pass_ = 0;
  if (forced) {
    force_taken_ = force_requests_;
    force_deferred_ = false;
    forced_.started = pass_started_;
    forced_.finished = 0;
    forced_.not_before = 0;
    forced_.accounts = forced_.failed_accounts = forced_.new_files = 0;
  }
}

void ActivityBoard::PassEnded() {
  MutexLock lock(mu_);
  passing_ = false;
  // finished is set only for a forced pass; ForceStateLocked reads 0 as not over yet.
  if (pass_forced_) forced_.finished = env().NowSeconds();
  pass_forced_ = false;
}

void ActivityBoard::NextPassAt(int64_t when) {
  MutexLock lock(mu_);
  next_pass_ = when;
}

void ActivityBoard::ForceDeferred(int64_t when) {
  MutexLock lock(mu_);
  force_deferred_ = true;
  forced_.not_before = when;
}

void ActivityBoard::CycleStarted(const std::string& serial) {
  MutexLock lock(mu_);
  Account& a = AccountLocked(serial);
  a.shown.running = true;
  // A new cycle clears the restored flag and takes up any pending check, and it drops the problems
  // of any earlier cycle.
  a.shown.restored = false;
  a.shown.check_asked = a.shown.check_not_before = 0;
  a.shown.last_attempt = env().NowSeconds();
  a.cycle_start_ms = env().MonotonicMs();
  a.cycle_new_files = 0;
  a.problems.clear();
}

void ActivityBoard::Problem(const std::string& serial, const std::string& file,
                            const std::string& words, ProblemCause cause, int64_t needed_bytes) {
  MutexLock lock(mu_);
  Account& a = AccountLocked(serial);
  const std::string kept = KeptWords(words);
  // The map holds at most kMaxProblems distinct files, but a file already present may be updated.
  // last_error always shows the newest words, even when the map has no room for them.
  if (a.problems.size() < kMaxProblems || a.problems.count(file) > 0) a.problems[file] = kept;
  a.shown.last_error = kept;
  a.shown.last_error_time = env().NowSeconds();
  a.shown.cause = std::move(cause);
  a.shown.needed_bytes = needed_bytes;
}

void ActivityBoard::CycleEnded(const std::string& serial, bool inbox_read, int pending,
                               int64_t payload) {
  MutexLock lock(mu_);
  Account& a = AccountLocked(serial);
  const int64_t now = env().NowSeconds();
  a.shown.running = false;
  a.shown.last_cycle_seconds =
      static_cast<double>(std::max<int64_t>(env().MonotonicMs() - a.cycle_start_ms, 0)) / 1000.0;
  if (pending >= 0) a.shown.files_pending = pending;
  if (payload >= 0) {
    a.shown.payload_bytes = payload;
    a.shown.payload_known = true;
  }
  // A cycle fails without an inbox or with any problem still in the map after successful transfers
  // have taken theirs back.
  const bool failed = !inbox_read || !a.problems.empty();
  if (failed) {
    // failing_since is set only on the first failure of a run, to the cycle start that
    // CycleStarted recorded.
    if (a.shown.consecutive_failures == 0) a.shown.failing_since = a.shown.last_attempt;
    a.shown.consecutive_failures += 1;
    a.shown.failed_cycles += 1;
    // An unread inbox with no words of its own gets a generic message and the default cause
    // (kOther, no server).
    if (a.problems.empty()) {
      // Every way an inbox can fail names itself; this is the rest.
      a.shown.last_error = "the inbox could not be read";
      a.shown.last_error_time = now;
      a.shown.cause = ProblemCause{};
    }
  } else {
    a.shown.last_success = now;
    a.shown.consecutive_failures = 0;
    a.shown.failing_since = 0;
  }
  // forced_ tallies only the cycles of a forced pass.
  if (pass_forced_) {
    forced_.accounts += 1;
    if (failed) forced_.failed_accounts += 1;
    forced_.new_files += a.cycle_new_files;
  }
  a.problems.clear();
  // Queued deliveries this account left unsettled are dropped with the cycle.
  std::erase_if(queue_, [&](const QueuedFile& q) { return q.account == serial; });
}

void ActivityBoard::CycleStopped(const std::string& serial) {
  MutexLock lock(mu_);
  // A stop leaves counters, success times and the failure run untouched.
  Account& a = AccountLocked(serial);
  a.shown.running = false;
  a.problems.clear();
  std::erase_if(queue_, [&](const QueuedFile& q) { return q.account == serial; });
}

void ActivityBoard::SetPayload(const std::string& serial, int64_t payload) {
  MutexLock lock(mu_);
  Account& a = AccountLocked(serial);
  a.shown.payload_bytes = payload;
  a.shown.payload_known = true;
}

void ActivityBoard::RetryPlanned(const std::string& serial, int64_t when, int failed_files) {
  MutexLock lock(mu_);
  Account& a = AccountLocked(serial);
  a.shown.next_try = when;
  a.shown.failed_files = failed_files;
}

void ActivityBoard::CheckAsked(const std::string& serial, int64_t not_before) {
  MutexLock lock(mu_);
  Account& a = AccountLocked(serial);
  // The first time of asking is kept across repeated asks; not_before follows the latest.
  if (a.shown.check_asked == 0) a.shown.check_asked = env().NowSeconds();
  a.shown.check_not_before = not_before;
}

void ActivityBoard::Restore(const std::vector<AccountActivity>& kept) {
  MutexLock lock(mu_);
  for (const AccountActivity& k : kept) {
    Account& a = AccountLocked(k.serial);
    // Accounts with a cycle already started in this run keep their own values. Counters and
    // payload are not restored.
    if (a.shown.last_attempt > 0 || a.shown.running) continue;  // this run knows better
    AccountActivity& s = a.shown;
    s.last_attempt = k.last_attempt;
    s.last_success = k.last_success;
    s.failing_since = k.failing_since;
    s.consecutive_failures = k.consecutive_failures;
    s.last_error = k.last_error;
    s.last_error_time = k.last_error_time;
    s.cause = k.cause;
    s.files_pending = k.files_pending;
    s.failed_files = k.failed_files;
    s.restored = true;
  }
}

void ActivityBoard::Queue(const std::string& serial, std::vector<QueuedFile> files) {
  MutexLock lock(mu_);
  // The account's earlier entries are replaced; other accounts' entries keep their place, and the
  // new ones go to the back in the order given.
  std::erase_if(queue_, [&](const QueuedFile& q) { return q.account == serial; });
  for (QueuedFile& f : files) {
    f.account = serial;
    queue_.push_back(std::move(f));
  }
}

void ActivityBoard::Settled(const std::string& serial, std::string_view file) {
  MutexLock lock(mu_);
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const QueuedFile& q) { return q.account == serial; });
  // Only the account's front-most entry is compared. Example: with queue [a1:x, a1:y], Settled(a1,
  // "y") leaves both entries in place.
  if (it != queue_.end() && it->file == file) queue_.erase(it);
}

void ActivityBoard::ForceRequested() {
  MutexLock lock(mu_);
  force_requests_ += 1;
  forced_.requested = env().NowSeconds();
}

ForcedDownload::State ActivityBoard::ForceStateLocked() const {
  using State = ForcedDownload::State;
  // The checks run in order. Unanswered requests count as queued even while an earlier forced pass
  // runs, because that test comes before kRunning.
  if (force_requests_ == 0 && !force_deferred_ && forced_.started == 0) return State::kNone;
  if (force_requests_ > force_taken_) return State::kQueued;
  if (passing_ && pass_forced_) return State::kRunning;
  if (force_deferred_) return State::kQueued;
  if (forced_.finished == 0) return State::kQueued;
  // Done only when no account of the forced pass failed.
  return forced_.failed_accounts > 0 ? State::kFailed : State::kDone;
}

ActivitySnapshot ActivityBoard::Snapshot() const {
  // The clocks are read before the lock is taken, so the lock is held only for copying.
  const int64_t now = env().NowSeconds();
  const int64_t now_ms = env().MonotonicMs();
  MutexLock lock(mu_);
  ActivitySnapshot s;
  s.now = now;
  s.thread_started = thread_started_;
  s.passing = passing_;
  s.pass_started = pass_started_;
  s.next_pass = passing_ ? 0 : next_pass_;
  s.forced = forced_;
  s.forced.state = ForceStateLocked();
  s.forced.requests = force_requests_;
  for (const auto& [serial, a] : accounts_) s.accounts.push_back(a.shown);
  for (const auto& [id, t] : transfers_) {
    TransferActivity shown = t.shown;
    // The rate runs from the older mark to the current count: prev mark of 1,000,000 bytes at 5000
    // ms, and 3,000,000 bytes at 7000 ms, gives 1,000,000 B/s. Before the marks first move, this
    // is the average since the start.
    const int64_t span = now_ms - t.prev_mark_ms;
    // Integer seconds: 9999 ms idle gives 9, not yet stalled.
    shown.idle_seconds = std::max<int64_t>(now_ms - t.last_byte_ms, 0) / 1000;
    // Nothing has arrived for a while: the speed is 0, not a rate that
    // decays while the connection hangs.
    shown.stalled = shown.idle_seconds >= kStallSeconds;
    shown.bytes_per_second =
        span > 0 && !shown.stalled ? (shown.bytes - t.prev_mark_bytes) * 1000 / span : 0;
    s.transfers.push_back(std::move(shown));
  }
  s.queue.assign(queue_.begin(), queue_.end());
  return s;
}

int64_t ActivityBoard::TransferBegan(const std::string& serial, const std::string& file,
                                     const std::string& server, int64_t expected) {
  const int64_t now = env().NowSeconds();
  const int64_t now_ms = env().MonotonicMs();
  MutexLock lock(mu_);
  // Ids start at 1 and only grow, so TransferWatch can use 0 for none, and the id-ordered map
  // lists the oldest transfer first. Reset leaves the counter as it is.
  const int64_t id = next_transfer_id_++;
  Transfer& t = transfers_[id];
  t.shown.account = serial;
  t.shown.file = file;
  t.shown.server = server;
  t.shown.started = now;
  t.shown.total = expected;
  t.start_ms = t.mark_ms = t.prev_mark_ms = t.last_byte_ms = now_ms;
  return id;
}

void ActivityBoard::TransferBytes(int64_t id, int64_t received, int64_t total) {
  const int64_t now_ms = env().MonotonicMs();
  MutexLock lock(mu_);
  auto it = transfers_.find(id);
  // Reports for a transfer that has already ended are ignored.
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  // Only a changed count moves last_byte_ms, so repeated reports of the same count let idle time
  // grow.
  if (received != t.shown.bytes) t.last_byte_ms = now_ms;
  t.shown.bytes = received;
  // A total of 0 keeps the size announced earlier.
  if (total > 0) t.shown.total = total;
  // Marks move at most once per kSpeedWindowMs, and the old mark becomes the previous one.
  if (now_ms - t.mark_ms >= kSpeedWindowMs) {
    t.prev_mark_ms = t.mark_ms;
    t.prev_mark_bytes = t.mark_bytes;
    t.mark_ms = now_ms;
    t.mark_bytes = received;
  }
}

void ActivityBoard::TransferEnded(int64_t id, const DownloadResult& result) {
  MutexLock lock(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  // Copied out before the erase invalidates the entry.
  const TransferActivity t = std::move(it->second.shown);
  transfers_.erase(it);
  // An incomplete attempt adds nothing here; TransferWatch::End records its problem.
  if (!result.complete) return;
  Account& a = AccountLocked(t.account);
  a.shown.files_downloaded += 1;
  a.shown.bytes_downloaded += result.received;
  a.cycle_new_files += 1;
  a.problems.erase(t.file);  // an earlier attempt's failure is taken back
}

void ActivityBoard::Reset() {
  MutexLock lock(mu_);
  thread_started_ = 0;
  passing_ = pass_forced_ = false;
  pass_started_ = next_pass_ = 0;
  force_requests_ = force_taken_ = 0;
  force_deferred_ = false;
  forced_ = ForcedDownload();
  accounts_.clear();
  transfers_.clear();
  queue_.clear();
}

// Ends with a default DownloadResult and, unlike End, records no problem.
TransferWatch::~TransferWatch() {
  // A transfer that never said it ended (an exception) leaves the board.
  if (id_ != 0) board_.TransferEnded(id_, DownloadResult{});
}

void TransferWatch::Begin(const std::string& server, int64_t expected) {
  // A new attempt first closes one still open, so the board shows one transfer per watch.
  if (id_ != 0) board_.TransferEnded(id_, DownloadResult{});
  server_ = server;
  id_ = board_.TransferBegan(serial_, file_, server, expected);
}

void TransferWatch::Bytes(int64_t received, int64_t total) {
  if (id_ != 0) board_.TransferBytes(id_, received, total);
}

void TransferWatch::End(const DownloadResult& result) {
  // Clearing id_ keeps the destructor from ending the transfer a second time.
  if (id_ == 0) return;
  board_.TransferEnded(id_, result);
  id_ = 0;
  // A stop is no failure of the server or the disk.
  if (!result.complete && result.error != kHttpErrCancelled) {
    const ProblemCause cause = CauseOf(server_, result);
    // needed_bytes carries the expected file size only for a full disk, and 0 otherwise.
    board_.Problem(serial_, file_, file_ + ": " + DownloadFailureInWords(server_, result), cause,
                   cause.kind == ProblemCause::Kind::kDiskFull ? result.expected : 0);
  }
}

}  // namespace doz
