// HTTPRequest: one conversation with a content server (inbox reads, status
// checks, file downloads), and the RequestScope that bounds every request of
// a worker thread. The requests built on it are in
// serverclient/content_server.h; the token and machine identifier every
// request carries in serverclient/request_token.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace doz {

class HttpTransfer;
class TransferObserver;  // serverclient/transfer_observer.h
struct HttpGetOptions;

// What a download may take, beside the server's own Content-Length, and who
// watches it.
struct DownloadLimits {
  // The size the inbox announced (<size>), 0 when unknown. When the server
  // declares no length, a body shorter than this is incomplete.
  int64_t expected_size = 0;
  // Free bytes the download must leave on the target's file system
  // (min_free_mb); 0 checks nothing.
  int64_t min_free_bytes = 0;
  // Told when the transfer begins, as bytes arrive and when it ends; none
  // when null.
  TransferObserver* observer = nullptr;
  // The caller makes the whole file's bytes durable itself (one sync of the
  // file system for a group of files) before it gives the file its name;
  // the download then closes the file without syncing it.
  bool caller_syncs = false;
};

// Where a download goes.
struct DownloadTarget {
  std::string partial_path;  // written while the body arrives
  std::string name;          // the file's name in messages
  std::string directory;     // the target directory: its file system keeps min_free_bytes
};

// Where the failure lines of a download go. Each failure has an event-log
// line (level 3) and a line for standard output; a sink writes the one it
// is for (LogFailures, PrintFailures). An empty text has no line there.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual void Failure(const std::string& logged, const std::string& printed) const = 0;
  // The event log's downloads look at the answer's status before its
  // length; the printed ones read the length first.
  virtual bool StatusFirst() const = 0;
};
class LogFailures : public DownloadSink {
 public:
  void Failure(const std::string& logged, const std::string& printed) const override;
  bool StatusFirst() const override { return true; }
};
class PrintFailures : public DownloadSink {
 public:
  void Failure(const std::string& logged, const std::string& printed) const override;
  bool StatusFirst() const override { return false; }
};

// What the last request of an HTTPRequest came to.
struct HttpResult {
  int error = 0;         // client library code of the failing step; 0 when none failed
  int disk_error = 0;    // errno of a download that failed on this machine: on the
                         // local disk (ENOSPC also when it was skipped to keep
                         // min_free_bytes free), or short of descriptors or memory
                         // (EMFILE, ENOMEM) for its file or its connection
  bool kept_free = false;  // skipped: it would have left less than min_free_bytes free
  int status = 0;        // HTTP status of the answer; 0 when none arrived
  int64_t received = 0;  // body bytes a download wrote (with a resumed one's held bytes)
  int64_t expected = 0;  // body bytes it should have: the declared length, else the
                         // inbox's size; 0 when unknown
  bool complete = false; // the download arrived whole and is on disk
  int64_t resumed_from = 0;  // bytes already held that the server's answer continued
  bool kept_partial = false; // a cut download was kept to be resumed
};

// Why a request to `server` came to nothing, in the words a station
// engineer reads: "cannot connect to 127.0.0.1:37463", "server
// 127.0.0.1:37463 answered 500", "disk full". Empty for a download that
// arrived whole.
std::string FailureInWords(const std::string& server, const HttpResult& result);
// The words for this machine running short of descriptors or memory
// (`error` EMFILE, ENFILE, ENOMEM or ENOBUFS): "this machine ran short (Too
// many open files), not the server".
std::string LocalShortageInWords(int error);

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
  // The body read by GetResponse.
  std::string_view Response() const { return body_; }
  // Hands the body over without copying it; the object holds none after.
  std::string TakeResponse();
  // True when the answer's status is 200; a short declared body is read and
  // dropped (so a kept connection can carry the next request), a longer one
  // is not read.
  bool CheckRequest(const std::string& server, const std::string& path);
  // A download cut by a lost connection, a stall or a stop is kept under
  // its partial name when the server named the file's version (a strong
  // ETag, else Last-Modified): the next download of that partial file asks
  // only for the rest ("Range") on condition that the version is unchanged
  // ("If-Range"). A server that answers with the whole file, because the
  // file changed or it does not serve ranges, is read from the start. The
  // version is kept with the partial file (Env::SetFileTag, kResumeTag).
  static constexpr const char* kResumeTag = "dozurav.resume";
  // Streams the body of GET server+path into target.partial_path (making
  // its directory once the answer is known to be one) and tells
  // whether it arrived whole: every declared byte (or, without a declared
  // length, at least limits.expected_size) arrived and is on disk. A body
  // that did not is removed. Failures of the transfer go to `sink`; what the
  // disk, a stop or a slow server did is logged here, so result() tells
  // whether anything is left for the caller to say.
  const HttpResult& Download(const std::string& server, const std::string& path,
                             const DownloadTarget& target, const DownloadLimits& limits,
                             const DownloadSink& sink);
  // Starts GET server+path for a later Download of `target` (with what
  // that Download would ask to resume) without waiting for it: its answer
  // arrives while the thread waits for its other transfers. The next
  // Download of the same server and path takes the started request; any
  // other request drops it. Nothing is logged here: a request that cannot
  // be started is made again, and its failure told, by the Download.
  void Prestart(const std::string& server, const std::string& path,
                const DownloadTarget& target = DownloadTarget{});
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
  const HttpResult& result() const { return result_; }
  // result().error and result().disk_error.
  int LastError() const { return result_.error; }
  int LastDiskError() const { return result_.disk_error; }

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
  // Streams the body of the open request into the partial file; true when
  // the whole body arrived and is on disk. A cut transfer removes the file.
  // `resume_from` bytes of the file are held already and the answer
  // continues them; `version` (when not empty) is kept with the partial file.
  bool StreamBodyTo(const DownloadTarget& target, const DownloadLimits& limits,
                    const DownloadSink& sink, int64_t resume_from, const std::string& version);
  // The value of the first response header `name` (any letter case),
  // blanks trimmed; none when absent.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // The version the answer names for resuming: a strong ETag, else
  // Last-Modified; empty when neither.
  std::string ResumeVersion() const;
  // False (after a level 2 line) when the download would leave less than
  // limits.min_free_bytes free on the directory's file system.
  bool RoomFor(const DownloadTarget& target, int64_t bytes, const DownloadLimits& limits);
  HttpGetOptions RequestOptions(std::vector<std::string> extra_headers) const;
  static std::string RequestUrl(const std::string& server, const std::string& path);
  // The size and version of a partial file kept to be resumed; false when
  // there is none.
  static bool HeldPartial(const DownloadTarget& target, int64_t* held, std::string* version);
  // A failure code of the last step: remembered, and a time-out makes the
  // thread's RequestScope skip this server for the rest of its pass.
  void NoteError(int code);
  // First line of the header text, at most 259 characters.
  std::string FirstHeaderLine() const;
  void WriteResponseDump();

  std::unique_ptr<HttpTransfer> request_;  // null when none is open
  std::string server_;                     // of the last request
  std::vector<std::string> request_headers_;  // for the next request only
  std::unique_ptr<HttpTransfer> started_;     // started ahead by Prestart
  std::string started_key_;                   // its server and path
  int64_t started_held_ = 0;                  // what it asks to resume
  std::string started_version_;
  std::string header_text_;
  std::string body_;
  int64_t declared_length_ = -1;  // from the last GetContentLength; -1 when none
  HttpResult result_;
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
  // A request or a download of this thread could not be made because the
  // process or the system ran short of descriptors or memory (`error`:
  // EMFILE, ENFILE, ENOMEM, ENOBUFS). The worker looks at it to wait for
  // the shortage to pass instead of blaming a server.
  void NoteShortage(int error) { shortage_ = error; }
  // The shortage noted since the last call (its errno), 0 when none.
  int TakeShortage() { return std::exchange(shortage_, 0); }

 private:
  const std::atomic<bool>* stop_;
  std::set<std::string> slow_servers_;  // this thread's only
  std::set<std::string> skips_told_;    // this thread's only
  int shortage_ = 0;                    // this thread's only
  RequestScope* previous_;
};

}  // namespace doz
