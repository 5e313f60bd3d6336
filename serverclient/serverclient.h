// The content server client: every conversation with a content server
// (HTTPRequest: inbox reads, status checks, file downloads), the request
// token and machine identifier that every server request carries, and the
// small date/time and text helpers the inbox and console code share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace doz {

class HttpTransfer;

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

  HTTPRequest();
  ~HTTPRequest();
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  // Sends GET server+path and reads the response headers: 0, or -1 after
  // logging and printing the failing step.
  int SendRequest(const std::string& server, const std::string& path);
  // Reads the body (whatever the status) into the object: the byte count,
  // 0 on any failure. At most GetContentLength() - 1 bytes are kept.
  int64_t GetResponse(const std::string& server, const std::string& path);
  // Copies up to `count` body bytes to `dest` (no terminator added);
  // returns the bytes copied, 0 when dest is null or count is 0.
  size_t CopyResponse(char* dest, size_t count) const;
  // The body read by GetResponse.
  std::string_view Response() const { return body_; }
  // True when the answer's status is 200; the body is not read.
  bool CheckRequest(const std::string& server, const std::string& path);
  // Downloads into directory + "TEMP/" + name, then moves it to
  // directory + name. True only when the whole file is in place. When the
  // move fails, switches move_content_mode to "false" and retries with
  // GetFileInPlace.
  bool GetFile(const std::string& server, const std::string& path, const std::string& directory,
               const std::string& name);
  // Downloads into directory + "~" + name, then moves it to directory + name.
  bool GetFileInPlace(const std::string& server, const std::string& path,
                      const std::string& directory, const std::string& name);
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

  // Text for a client library error code; "(Error Not Found)" for unknown ones.
  static const char* ErrorName(int code);

  // Tests only: how long a transfer may receive nothing before it is
  // abandoned (product default 40 s). Affects requests sent afterwards.
  static void SetStallTimeoutMsForTesting(int64_t ms);
  // Tests only: takes `text` as the raw response headers of a request, so
  // GetContentLength and StatusCode can be tried on any header text without
  // a server.
  void SetHeaderTextForTesting(std::string text) {
    header_text_ = std::move(text);
    declared_length_ = -1;
  }

 private:
  enum class DownloadMode { kLogErrors, kPrintErrors };
  // Streams the body of the open request into `temp`; true when the whole
  // body arrived and is on disk. A cut transfer removes `temp`.
  bool StreamBodyTo(const std::string& temp, const std::string& name, DownloadMode mode,
                    int64_t* received);
  // First line of the header text, at most 259 characters.
  std::string FirstHeaderLine() const;
  void WriteResponseDump();

  std::unique_ptr<HttpTransfer> request_;  // null when none is open
  std::string header_text_;
  std::string body_;
  int64_t declared_length_ = -1;  // from the last GetContentLength; -1 when none
  int last_error_ = 0;
};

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
