// The content server client: every conversation with a content server
// (HTTPRequest: inbox reads, status checks, file downloads), the request
// token and machine identifier that every server request carries, and the
// small date/time and text helpers the inbox and console code share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace doz {

class HttpTransfer;

// What a download may take, beside the server's own Content-Length.
struct DownloadLimits {
  // The size the inbox announced (<size>), 0 when unknown. When the server
  // declares no length, a body shorter than this is incomplete.
  int64_t expected_size = 0;
  // Free bytes the download must leave on the target's file system
  // (min_free_mb); 0 checks nothing.
  int64_t min_free_bytes = 0;
};

// One HTTP GET against a content server ("host" or "host:port"; port 80
// when none is given). Keep one object per piece of work on one thread;
// destroying it closes whatever it holds.
class HTTPRequest {
 public:
  static constexpr const char* kUserAgent = "DozURAV/1.0";
  static constexpr size_t kHeaderBufferSize = 65'536;
  static constexpr size_t kChunkSize = 65'536;
  static constexpr int64_t kAssumedBodySize = 1'048'576;
  static constexpr int64_t kDefaultTimeoutMs = 40'000;
  // A body read into memory (inbox replies) may be at most this long.
  static constexpr int64_t kMaxReplyBytes = 64 * 1'048'576;
  // A transfer slower than this on average over kLowSpeedSeconds fails.
  static constexpr int64_t kLowSpeedBytesPerSecond = 1024;
  static constexpr int64_t kLowSpeedSeconds = 60;
  // Where every download is written until it is whole: a sub-directory of
  // the target directory whose name no delivery or network may have (see
  // IsPlainName). The file then takes its final name in one rename.
  static constexpr const char* kPartialDir = "TEMP/";
  static std::string PartialPath(const std::string& directory, const std::string& name) {
    return directory + kPartialDir + name;
  }

  HTTPRequest();
  ~HTTPRequest();
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  // Sends GET server+path and reads the response headers: 0, or -1 after
  // logging and printing the failing step.
  int SendRequest(const std::string& server, const std::string& path);
  // Reads the body (whatever the status) into the object: the byte count,
  // 0 on any failure. The body must arrive whole: as long as the declared
  // length, or up to the close when none is declared; a body over
  // kMaxReplyBytes is refused (level 2) and not read.
  int64_t GetResponse(const std::string& server, const std::string& path);
  // Copies up to `count` body bytes to `dest` (no terminator added);
  // returns the bytes copied, 0 when dest is null or count is 0.
  size_t CopyResponse(char* dest, size_t count) const;
  // The body read by GetResponse.
  std::string_view Response() const { return body_; }
  // Hands the body over without copying it; the object holds none after.
  std::string TakeResponse();
  // True when the answer's status is 200; the body is not read.
  bool CheckRequest(const std::string& server, const std::string& path);
  // Downloads into PartialPath(directory, name), then moves it to
  // directory + name. True only when the whole file is in place: every
  // declared byte (or, without a declared length, at least the expected
  // size) arrived and is on disk. A held file of that name is replaced in
  // that one rename, so it plays until the new one is whole. Errors during
  // the transfer are logged. When the move fails, switches
  // move_content_mode to "false" and retries with GetFileInPlace.
  bool GetFile(const std::string& server, const std::string& path, const std::string& directory,
               const std::string& name, const DownloadLimits& limits = {});
  // The same, with errors during the transfer printed on the console, and
  // no second attempt when the move fails.
  bool GetFileInPlace(const std::string& server, const std::string& path,
                      const std::string& directory, const std::string& name,
                      const DownloadLimits& limits = {});
  // Releases the connection and the body; always 0. Safe to call twice.
  int Close();

  // Declared body length + 1; 1,048,576 when none is declared; -1 when the
  // declared length is 0 or negative. Cuts the header text after the value.
  int64_t GetContentLength();
  // Status code from the header text's status line; 0 when there is none.
  int StatusCode() const;
  // Raw response headers of the last request (status line and header lines,
  // each ending CR LF).
  const std::string& HeaderText() const { return header_text_; }
  // The error code of the last failing step (0 when none failed).
  int LastError() const { return last_error_; }
  // The errno of the last download that failed on the local disk (ENOSPC
  // also when it was skipped to keep min_free_bytes free); 0 when none did.
  int LastDiskError() const { return last_disk_error_; }

  // Text for a client library error code; "(Error Not Found)" for unknown ones.
  static const char* ErrorName(int code);

  // Tests only: how long a transfer may receive nothing before it is
  // abandoned (product default 40 s). Affects requests sent afterwards.
  static void SetStallTimeoutMsForTesting(int64_t ms);
  // Tests only: the window of the low-speed bound (product default 60 s).
  static void SetLowSpeedWindowMsForTesting(int64_t ms);
  // Tests only: takes `text` as the raw response headers of a request, so
  // GetContentLength and StatusCode can be tried on any header text without
  // a server.
  void SetHeaderTextForTesting(std::string text) {
    header_text_ = std::move(text);
    declared_length_ = -1;
  }

 private:
  enum class DownloadMode { kLogErrors, kPrintErrors };
  enum class Outcome { kDone, kFailed, kMoveFailed };
  // The one download path of both modes: request, checks, room, transfer
  // into the partial file, rename over the final name. *move_error is the
  // errno of a failed rename.
  Outcome Download(const std::string& server, const std::string& path,
                   const std::string& directory, const std::string& name, DownloadMode mode,
                   const DownloadLimits& limits, int* move_error);
  // Streams the body of the open request into `temp`; true when the whole
  // body arrived and is on disk. A cut transfer removes `temp`.
  bool StreamBodyTo(const std::string& temp, const std::string& name, DownloadMode mode,
                    const DownloadLimits& limits, int64_t* received);
  // False (after a level 2 line) when the download would leave less than
  // limits.min_free_bytes free on the directory's file system.
  bool RoomFor(const std::string& directory, const std::string& name, int64_t bytes,
               const DownloadLimits& limits);
  // A failure code of the last step: remembered, and a time-out makes the
  // thread's RequestScope skip this server for the rest of its pass.
  void NoteError(int code);
  // First line of the header text, at most 259 characters.
  std::string FirstHeaderLine() const;
  void WriteResponseDump();

  std::unique_ptr<HttpTransfer> request_;  // null when none is open
  std::string server_;                     // of the last request
  std::string header_text_;
  std::string body_;
  int64_t declared_length_ = -1;  // from the last GetContentLength; -1 when none
  int last_error_ = 0;
  int last_disk_error_ = 0;
};

// Bounds every request a worker thread makes while the scope lives (the
// inbox thread holds one): when `stop` becomes true, the transfer in
// progress ends within about 100 ms and no new request is sent; and a
// server that timed out (silent, or slower than the low-speed bound) is not
// asked again until ForgetSlowServers, so one stuck server costs a pass at
// most one time-out. One scope per thread; it belongs to that thread.
class RequestScope {
 public:
  explicit RequestScope(const std::atomic<bool>* stop);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The scope of the calling thread; null when it has none.
  static RequestScope* Current();
  bool StopRequested() const { return stop_ != nullptr && stop_->load(); }
  const std::atomic<bool>* stop() const { return stop_; }
  // Called at the start of each pass.
  void ForgetSlowServers() {
    slow_servers_.clear();
    skips_told_.clear();
  }
  void MarkSlow(const std::string& server) { slow_servers_.insert(server); }
  bool IsSlow(const std::string& server) const { return slow_servers_.count(server) > 0; }
  // True the first time in a pass a request to `server` is skipped (so the
  // log says it once).
  bool FirstSkip(const std::string& server) { return skips_told_.insert(server).second; }

 private:
  const std::atomic<bool>* stop_;
  std::set<std::string> slow_servers_;  // this thread's only
  std::set<std::string> skips_told_;    // this thread's only
  RequestScope* previous_;
};

// "No space left on the disk: " when `err` says the disk is full, else "":
// the start of every log line about a write that failed.
const char* DiskFullPrefix(int err);

// ---- Request token and machine identifier ------------------------------

// One salt character for the low 6 bits of x: 0-9, A-Z, a-z, and "." for 62, 63.
char MakeSaltChar(int x);
// The UTC date of `now_utc_seconds` as "YYYYMMDD"; empty when it cannot be converted.
std::string UtcDateKey(int64_t now_utc_seconds);
// The 13-character token= value for the UTC day of `now_utc_seconds`: the
// traditional DES crypt of UtcDateKey with a salt from the year, month and
// day. Pure and thread-safe; a content server computes the same value.
// Empty only when the time cannot be converted.
std::string RequestToken(int64_t now_utc_seconds);
// The token for the current time (env().NowSeconds()).
std::string RequestToken();
// The id= value: the root file system's identifier as "%X"; "FFFFFFFF" when
// it cannot be read.
std::string MachineId();

// ---- Time helpers -------------------------------------------------------

// The current time: seconds since 1970 UTC.
int64_t CurrentTime();

enum class DateOrder {
  kMonthFirst,  // "MM-DD-YYYY hh:mm:ss", as account records store times
  kYearFirst,   // "YYYY-MM-DD hh:mm:ss", as inbox documents carry dates
};
// Reads six numbers "%d-%d-%d %d:%d:%d" in the given order as a local time.
// Fields missing at the end count as 0. Returns 0 for a null text, one in
// which nothing could be read, or a date that names no representable time.
int64_t ParseDateTime(const char* text, DateOrder order);
inline int64_t ParseDateTime(const std::string& text, DateOrder order) {
  return ParseDateTime(text.c_str(), order);
}

// Writes "YYYYMMDDhhmmss" of the UTC time t into buffer (cleared first).
// False, writing nothing, when buffer is null, buffer_size is 19 or less, or
// t cannot be converted.
bool FormatUtcStamp(char* buffer, size_t buffer_size, int64_t t);
// The same stamp as a string; empty when t cannot be converted.
std::string FormatUtcStamp(int64_t t);

// Local time as "MM-DD-YYYY hh:mm:ss".
std::string FormatLocalDateTime(int64_t t);
// Sends FormatLocalDateTime(t) on the socket; returns what send returns
// (-1 when t cannot be converted).
long SendLocalDateTime(int socket, int64_t t);
// Formats (cut at 1,023 characters) and sends the text in one send call;
// returns what send returns.
long SendFormatted(int socket, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Finds `key` (with its "=", e.g. "sn=") anywhere in `text`. If found,
// replaces *out with the characters after it up to the next "&" or the end,
// at most buffer_size - 1 of them (not URL-decoded), and returns true;
// otherwise leaves *out as it was and returns false.
bool GetQueryValue(std::string_view text, std::string_view key, std::string* out,
                   size_t buffer_size);

// Estimated playing time in whole seconds of the MPEG audio file at `path`
// of `size` bytes, from the bit rate of its first frame header; 0 when no
// estimate can be made.
int64_t EstimateAudioSeconds(const std::string& path, int64_t size);

}  // namespace doz
