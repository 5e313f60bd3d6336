#include "eventlog/eventlog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "eventlog/time_text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "platform/timeutil.h"

namespace doz {
namespace {

Mutex g_log_mutex;  // the log lock: serialises every DiskFile write and trim
std::atomic<int> g_verbosity{3};
// Log lines that could not be written since the last one that could, and
// the errno of a shortage of descriptors or memory seen when one was lost
// (0: none seen). The next line written says so first.
int64_t g_lost_lines GUARDED_BY(g_log_mutex) = 0;
int g_lost_error GUARDED_BY(g_log_mutex) = 0;

std::unique_ptr<File> OpenExisting(const std::string& path) {
  std::unique_ptr<File> file;
  int rc = env().OpenFile(path, OpenMode::kReadWrite, &file);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::OpenFile CreateFile Error (%d) for path '%s'\n", rc, path.c_str()));
    return nullptr;
  }
  return file;
}

// Writes the block as it is: zero bytes a power cut left inside the log
// stay where they are (the log view leaves them out), so no line after
// them in the same block is lost.
int WriteBlock(File* file, const char* data, size_t n) {
  return n == 0 ? 0 : file->Write(data, n);
}

// The most of a log MendLogTail reads: the log trims itself at a few MiB.
constexpr size_t kMaxMendBytes = size_t{64} << 20;

// The zero bytes a power cut left at the end of the log at `path` (the
// file's length reached the disk, its last data did not), and the line
// they cut short, cut away by replacing the log with the rest (under the
// log lock, before anything is appended). The bytes cut; 0 when there
// were none or the log could not be mended (it is then left as it is).
int64_t MendLogTail(const std::string& path) REQUIRES(g_log_mutex) {
  std::string data;
  if (ReadWholeFile(path, &data, kMaxMendBytes) != 0 || data.empty() || data.back() != '\0') {
    return 0;
  }
  const size_t size = data.size();
  const size_t last = data.find_last_not_of('\0');
  size_t keep = last == std::string::npos ? 0 : last + 1;
  // A line cut short by the zeros: it never got its line end.
  if (keep > 0 && data[keep - 1] != '\n') {
    const size_t lf = data.rfind('\n', keep - 1);
    keep = lf == std::string::npos ? 0 : lf + 1;
  }
  data.resize(keep);
  if (WriteFileAtomic(path, data, FileAccess::kPrivate) != 0) return 0;
  return static_cast<int64_t>(size - keep);
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string escaped;
  for (size_t i = 0; i < text.size() && escaped.size() < kLogMessageLimit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      escaped += StrFormat("\\x%02x", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control character in UTF-8 (U+0080 to U+009F, such as the
      // one-character CSI U+009B): a terminal obeys it, too.
      escaped += StrFormat("\\xc2\\x%02x", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

DiskFile::DiskFile(std::string path, bool create) : path_(std::move(path)) {
  std::unique_ptr<File> file;
  // The log holds request tokens and the codes of failed registrations: it
  // is readable by its owner only, and a file from before that is narrowed.
  int rc = env().OpenFile(path_, create ? OpenMode::kCreatePrivate : OpenMode::kReadWrite, &file);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::OpenFile CreateFile Error (%d) for path '%s'\n", rc, path_.c_str()));
    return;
  }
  FileInfo info;
  // Best effort: a file that cannot be narrowed stays as it was, and the
  // next DiskFile made for it tries again.
  if (file->Info(&info) == 0 && (info.mode & 077) != 0) {
    (void)file->SetMode(info.mode & ~uint32_t{077});
  }
}

bool DiskFile::Exists() const {
  FileInfo info;
  return env().Stat(path_, &info) == 0;
}

int DiskFile::AppendToLog(std::string_view text, int level) {
  MutexLock lock(g_log_mutex);
  if (g_lost_lines > 0) {
    const std::string why =
        g_lost_error != 0 ? " (" + SystemErrorText(g_lost_error) + ")" : std::string();
    const std::string note = StrFormat("%lld log line%s could not be written%s.",
                                       static_cast<long long>(g_lost_lines),
                                       g_lost_lines == 1 ? "" : "s", why.c_str());
    if (AppendLocked(note, kLogWarning, false) > 0) {
      g_lost_lines = 0;
      g_lost_error = 0;
    }
  }
  const int written = AppendLocked(text, level, true);
  if (written == 0) {
    // Not lost without a trace: the line goes to standard error, and the
    // next line written counts it.
    ++g_lost_lines;
    if (const int shortage = ShortageNow(); shortage != 0) g_lost_error = shortage;
    StdErr(StrFormat("Log line not written to %s: %d\t%.*s\n", path_.c_str(), level,
                     static_cast<int>(text.size()), text.data()));
  }
  return written;
}

int DiskFile::AppendLocked(std::string_view text, int level, bool may_trim) {
  auto file = OpenExisting(path_);
  if (!file) return 0;
  if (may_trim && TrimLocked()) {
    file = OpenExisting(path_);  // continue on the trimmed file
    if (!file) return 0;
  }
  int rc = file->Seek(0, SEEK_END);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::AppendToLog SetFilePointer Error (%d)\n", rc));
    return 0;
  }
  std::string line = FormatLogTime(0).value_or("") + StrFormat("%d\t", level) + EscapeLogText(text);
  // One write with its line end, so a stop between two writes never leaves
  // a line without one for the next line to run into.
  line += "\r\n";
  if (file->Write(line.data(), line.size()) != 0) return 0;
  if (file->Close() != 0) return 0;  // the line may not have reached the file
  return static_cast<int>(line.size());
}

bool DiskFile::TrimLocked() {
  FileInfo info;
  if (env().Stat(path_, &info) != 0 || info.size <= kLogTrimThreshold) return false;
  std::string scratch_path = path_ + "X";
  std::unique_ptr<File> scratch;
  int rc = env().OpenFile(scratch_path, OpenMode::kCreatePrivate, &scratch);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::trimFile CreateFile Error (%d) on file %s\n", rc,
                         scratch_path.c_str()));
    return false;
  }
  std::unique_ptr<File> log;
  rc = env().OpenFile(path_, OpenMode::kRead, &log);
  if (rc == 0) rc = log->Seek(info.size - kLogTrimKeep, SEEK_SET);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::trimFile SetFilePointer Error (%d)\n", rc));
    return false;
  }
  std::vector<char> block(4096);
  size_t got = 0;
  rc = log->Read(block.data(), block.size(), &got);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::trimFile ReadFile Error (%d)\n", rc));
    return false;
  }
  // Skip the partial first line so the kept part begins with a whole line.
  size_t start = 0;
  while (start < got && block[start] != '\n' && block[start] != '\0') ++start;
  if (start < got && block[start] == '\n') ++start;
  if (WriteBlock(scratch.get(), block.data() + start, got - start) != 0) return false;
  while (got == block.size()) {
    std::fill(block.begin(), block.end(), 0);
    rc = log->Read(block.data(), block.size(), &got);
    if (rc != 0) {
      StdErr(StrFormat("DiskFile::trimFile ReadFile Error (%d)\n", rc));
      return false;
    }
    if (WriteBlock(scratch.get(), block.data(), got) != 0) return false;
  }
  (void)log->Close();  // read only: nothing to lose
  if (scratch->Sync() != 0 || scratch->Close() != 0) return false;
  if (env().Rename(scratch_path, path_) != 0) return false;
  AppendLocked("The log file is getting pretty large. Automatically trimming old data.", kLogInfo,
               false);
  return true;
}

int DiskFile::AppendLine(std::string_view text) {
  MutexLock lock(g_log_mutex);
  auto file = OpenExisting(path_);
  if (!file) return 0;
  int rc = file->Seek(0, SEEK_END);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::AppendLine SetFilePointer Error (%d)\n", rc));
    return 0;
  }
  std::string line(text);
  line += "\r\n";
  if (file->Write(line.data(), line.size()) != 0) return 0;
  if (file->Close() != 0) return 0;  // the line may not have reached the file
  return static_cast<int>(line.size());
}

bool DiskFile::GetLineStarting(std::string_view key, std::string* output, size_t output_size,
                               size_t bytes_to_read) {
  std::unique_ptr<File> file;
  int rc = env().OpenFile(path_, OpenMode::kRead, &file);
  if (rc != 0) {
    StdErr(StrFormat("DiskFile::OpenFile CreateFile Error (%d) for path '%s'\n", rc, path_.c_str()));
    return false;
  }
  std::string data(bytes_to_read, '\0');
  size_t total = 0;
  while (total < bytes_to_read) {
    size_t got = 0;
    rc = file->Read(data.data() + total, bytes_to_read - total, &got);
    if (rc != 0) {
      StdErr(StrFormat("DiskFile::GetLineStarting ReadFile Error (%d)\n", rc));
      return false;
    }
    if (got == 0) break;
    total += got;
  }
  data.resize(total);
  size_t zero = data.find('\0');  // the text ends at a zero byte
  if (zero != std::string::npos) data.resize(zero);
  size_t at = key.empty() ? std::string::npos : data.find(key);
  if (at != std::string::npos) {
    size_t begin = at + key.size();
    size_t end = data.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = data.size();
    size_t limit = output_size > 0 ? output_size - 1 : 0;
    *output = data.substr(begin, std::min(end - begin, limit));
  }
  return true;
}

int ReadLogFile(const std::string& path, std::string* out) {
  MutexLock lock(g_log_mutex);
  out->clear();
  return ReadWholeFile(path, out);
}

int PurgeLogFile(const std::string& path, const std::string& copy_to) {
  MutexLock lock(g_log_mutex);
  if (!copy_to.empty()) {
    int rc = env().CopyFile(path, copy_to);
    if (rc != 0) return rc;
  }
  std::unique_ptr<File> file;
  int rc = env().OpenFile(path, OpenMode::kCreatePrivate, &file);
  if (rc != 0) return rc;
  return file->Close();
}

std::optional<std::string> FormatLogTime(int32_t offset_ms) {
  std::string text = FormatLocalDateTime(env().NowSeconds() + offset_ms / 1000);
  if (text.empty()) return std::nullopt;
  return text + "\t";
}

std::optional<std::string> FormatFileStamp(int32_t offset_ms) {
  struct tm fields {};
  if (!LocalTime(env().NowSeconds() + offset_ms / 1000, &fields)) return std::nullopt;
  const struct tm* t = &fields;
  return StrFormat("%04d%02d%02d%02d%02d%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                   t->tm_hour, t->tm_min, t->tm_sec);
}

namespace {
Mutex g_event_log_mutex;
std::shared_ptr<DiskFile> g_event_log GUARDED_BY(g_event_log_mutex);
// Every event log ever opened stays alive, so a pointer handed out by
// EventLog() never dangles when a test opens another.
std::vector<std::shared_ptr<DiskFile>> g_all_event_logs GUARDED_BY(g_event_log_mutex);
}  // namespace

void OpenEventLog(const std::string& path) {
  FileInfo info;
  bool exists = env().Stat(path, &info) == 0;
  int64_t cut = 0;
  if (exists) {
    MutexLock lock(g_log_mutex);
    cut = MendLogTail(path);
  }
  auto log = std::make_shared<DiskFile>(path, !exists);
  {
    MutexLock lock(g_event_log_mutex);
    g_event_log = log;
    g_all_event_logs.push_back(log);
  }
  if (cut > 0) {
    (void)log->AppendToLog(  // a line the log cannot take has nowhere else to go
        StrFormat("The event log ended in %lld bytes lost when the machine stopped without "
                  "writing them (zero bytes where its last lines had been, and the line they "
                  "cut short); they were cut away.",
                  static_cast<long long>(cut)),
        kLogWarning);
  }
}

DiskFile* EventLog() {
  MutexLock lock(g_event_log_mutex);
  return g_event_log.get();
}

int SyncEventLog() {
  DiskFile* log = EventLog();
  if (log == nullptr) return 0;
  std::unique_ptr<File> file;
  if (const int rc = env().OpenFile(log->path(), OpenMode::kRead, &file); rc != 0) return rc;
  const int rc = file->Sync();
  (void)file->Close();  // read only: nothing to lose
  return rc;
}

int AppendToLogFormatted(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = CutTo(StrFormatV(fmt, args), 2047);
  va_end(args);
  DiskFile* log = EventLog();
  return log ? log->AppendToLog(text, level) : 0;
}

void Trace(unsigned level, const char* fmt, ...) {
  int verbosity = g_verbosity.load();
  if (verbosity == 0 || static_cast<int64_t>(verbosity) < static_cast<int64_t>(level)) return;
  va_list args;
  va_start(args, fmt);
  std::string text = CutTo(StrFormatV(fmt, args), 253);
  va_end(args);
  StdOut(text);
}

const char* DiskFullPrefix(int err) {
  if (err == ENOSPC || err == EDQUOT) return "No space left on the disk: ";
  if (err == EMFILE || err == ENFILE) return "Too many open files: ";
  if (err == ENOMEM || err == ENOBUFS) return "Not enough memory: ";
  return "";
}

int Verbosity() { return g_verbosity.load(); }
void SetVerbosity(int verbosity) { g_verbosity.store(verbosity); }

}  // namespace doz
