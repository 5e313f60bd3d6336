// The event log: DiskFile, the program's class for small text files (the
// log itself, response dumps, .meta files), the process-wide EventLog, the
// time texts of log lines and file names, and the trace (standard output).
//
// DESIGN: every DiskFile operation opens the file, does its work and closes
// it, so no handle is held between calls and readers may look at any time.
// Appends, line writes and trims of every DiskFile in the process are
// serialised by one lock (the log lock), so no line is lost between threads
// and a trim never races an append.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace doz {

enum LogLevel : int {
  kLogTrace = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogConfigChange = 9,
};

// The log trims itself once it is larger than this...
inline constexpr int64_t kLogTrimThreshold = 2'560'000;
// ...keeping about this many of its newest bytes, from a whole line.
inline constexpr int64_t kLogTrimKeep = 1'280'000;
// Escaped message bytes are produced while fewer than this many exist.
inline constexpr size_t kLogMessageLimit = 2043;

// A log message as the log stores it: "&" written as "&amp;", and every
// control character but the tab written as an escape ("\r", "\n", "\x1b",
// and the C1 controls of UTF-8 as "\xc2\x9b"), so no text that comes from
// outside (a server's error, a file name) can start a line of its own,
// move the cursor or recolour a terminal that shows the log. Escaping stops
// once 2,043 bytes exist; the rest of the text is dropped.
std::string EscapeLogText(std::string_view text);

class DiskFile {
 public:
  // Copies the path and opens the file once (create: create or truncate it
  // to empty; otherwise an existing file only), closing it at once. The
  // file is readable by its owner only (an existing one is narrowed).
  DiskFile(std::string path, bool create);

  const std::string& path() const { return path_; }

  // Appends one log line: local date-time, tab, level, tab, the text as
  // EscapeLogText writes it, CR LF. Trims the file first when it has grown
  // past the threshold. Returns the bytes written, 0 on failure (the file
  // must exist).
  [[nodiscard]] int AppendToLog(std::string_view text, int level);
  // Appends the text unchanged and CR LF to an existing file; bytes written or 0.
  [[nodiscard]] int AppendLine(std::string_view text);
  // Reads at most `bytes_to_read` bytes from the start; if `key` occurs in
  // them, replaces *output with what follows it up to the next CR or LF (at
  // most output_size - 1 characters); otherwise leaves *output as it was.
  // False only when the file cannot be read.
  [[nodiscard]] bool GetLineStarting(std::string_view key, std::string* output, size_t output_size,
                                     size_t bytes_to_read);
  bool Exists() const;

 private:
  int AppendLocked(std::string_view text, int level, bool may_trim);
  // True when the file was replaced by its trimmed copy.
  bool TrimLocked();

  std::string path_;
};

// Reads the whole file at `path` under the log lock, so no line that
// another thread is appending is seen half-written. 0 or the errno.
[[nodiscard]] int ReadLogFile(const std::string& path, std::string* out);
// Empties the file at `path` (creating it when missing) under the log lock;
// with a non-empty `copy_to`, first copies the file there. Both happen in
// one hold of the lock, so no line appended meanwhile is lost between the
// copy and the emptying, and no append lands beyond the new end. 0 or the
// errno of the step that failed (a failed copy leaves the file as it was).
[[nodiscard]] int PurgeLogFile(const std::string& path, const std::string& copy_to = "");

// Local time of now + offset_ms/1000 s as "MM-DD-YYYY hh:mm:ss\t"; absent
// when the time cannot be converted.
[[nodiscard]] std::optional<std::string> FormatLogTime(int32_t offset_ms);
// The same time as "YYYYMMDDhhmmss", for unique file names.
[[nodiscard]] std::optional<std::string> FormatFileStamp(int32_t offset_ms);

// "No space left on the disk: " when `err` says the disk is full, "Too many
// open files: " or "Not enough memory: " when this machine ran short of
// descriptors or memory, else "": the start of every log line about a file
// operation that failed.
const char* DiskFullPrefix(int err);

// The process-wide event log. OpenEventLog opens the file at `path`,
// creating it empty when it does not exist. A log that ends in zero bytes
// (its length reached the disk before its last lines did, as a power cut
// leaves it) has them, and the line they cut short, cut away first, and a
// level 2 line says how many bytes went. Before that, EventLog() is null
// and log calls do nothing.
void OpenEventLog(const std::string& path);
DiskFile* EventLog();

// Makes the lines of the event log durable: one sync of its file, outside
// the log lock, so no thread waits to log meanwhile. Called at the end of
// every inbox pass and at stop, never per line (docs/robustness.md says
// what that costs and saves). 0, or the errno (nothing is logged).
[[nodiscard]] int SyncEventLog();

// Formats printf-style (cut at 2,047 characters) and appends to EventLog.
// The bytes written, 0 when the line could not be written. Callers go on
// either way (a line the log cannot take has nowhere else to be told), so
// unlike the other results here this one may be dropped.
int AppendToLogFormatted(int level, const char* fmt, ...) __attribute__((format(DOZ_PRINTF_FORMAT, 2, 3)));

// The trace: printed to standard output when the verbosity is non-zero
// and not smaller than the level; at most 253 characters are kept.
void Trace(unsigned level, const char* fmt, ...) __attribute__((format(DOZ_PRINTF_FORMAT, 2, 3)));
int Verbosity();
void SetVerbosity(int verbosity);

}  // namespace doz
