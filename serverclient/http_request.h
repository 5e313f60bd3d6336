// HTTPRequest: one conversation with a content server (inbox reads, status
// checks, file downloads), and the RequestContext that bounds the requests
// of one piece of work. The requests built on it are in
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

#include "platform/heartbeat.h"

namespace doz {

class HttpTransfer;
struct HttpGetOptions;

// What an answer's header says of its body's length.
struct BodyLength {
  bool readable = false;            // false: it declares 0 or less, no body to read
  std::optional<int64_t> declared;  // none: no length declared, the body runs to the close
};

// The head of an answer, as plain values read from its header once: what a
// BodySink is told before the body.
struct ResponseHead {
  int status = 0;                 // 0 when the status line gives none
  std::string status_line;        // the first line, at most 259 characters
  std::optional<int64_t> length;  // the declared Content-Length; none when none is
  // The validators a partial download is resumed by, and the range a
  // partial answer (206) holds; empty when absent.
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string_view text;  // the whole header as it arrived; valid while Head runs

  // What `length` says of the body, with the lines the answer calls for:
  // none declared (a level 2 line and a dump of the header into the binary
  // directory) or 0 or less (a level 3 line and a dump of the header up to
  // the length's value).
  [[nodiscard]] BodyLength CheckLength() const;
};

// Where a streamed body goes (HTTPRequest::Stream): told of the answer's
// head first, then given the body piece by piece. What it does with the
// bytes (a partial file, for the inbox: inbox/partial_download.h) is its
// own; the request only talks.
class BodySink {
 public:
  // Head's answer for a body that is not wanted (the status is not one the
  // sink reads, or the answer declares no body that can be read).
  static constexpr int kLeaveBody = -1;

  virtual ~BodySink() = default;
  // The answer's head arrived. 0 reads the body; kLeaveBody leaves it; an
  // errno says it cannot be taken on this machine.
  virtual int Head(const ResponseHead& head) = 0;
  // The next piece of the body, in order; an errno (the piece cannot be
  // taken on this machine) ends the transfer there.
  virtual int Write(const char* data, size_t size) = 0;
  // The transfer ended without a failure of its own (the body ran to its
  // end, short or not); an errno when what was taken cannot be kept.
  virtual int End() = 0;
};

// How HTTPRequest::Stream ended.
enum class Streamed {
  kNotMade,    // no request was made (a stop, a server skipped, a request that
               // could not be prepared); SendRequest said why
  kNoAnswer,   // the request went out, no answer came; SendRequest said why
  kLeft,       // the sink did not take the body (Head)
  kNoMemory,   // no buffer for the body could be made
  kCut,        // the transfer failed while the body arrived (result().error)
  kNotTaken,   // the sink failed to take a piece (result().disk_error)
  kEnded,      // the body ran to its end (End's errno in result().disk_error)
};

// What the last request of an HTTPRequest came to: what any request has.
// A download adds its own (DownloadResult, inbox/download.h).
struct HttpResult {
  int error = 0;         // client library code of the failing step; 0 when none failed
  int disk_error = 0;    // errno of a request that failed on this machine: its sink
                         // could not take the body (a download's disk: ENOSPC also
                         // when it was skipped to keep min_free_bytes free), or this
                         // machine was short of descriptors or memory (EMFILE, ENOMEM)
  int status = 0;        // HTTP status of the answer; 0 when none arrived
  int64_t received = 0;  // body bytes streamed (a download adds a resumed one's held
                         // bytes once it is whole)
};

// Why a request to `server` came to nothing, in the words a station
// engineer reads: "cannot connect to 127.0.0.1:37463", "server
// 127.0.0.1:37463 answered 500", "disk full". Empty when the result names
// no failure (an answer of 200): the caller says what it lacked.
std::string FailureInWords(const std::string& server, const HttpResult& result);
// The words for this machine running short of descriptors or memory
// (`error` EMFILE, ENFILE, ENOMEM or ENOBUFS): "this machine ran short (Too
// many open files), not the server".
std::string LocalShortageInWords(int error);

// What bounds the requests of one piece of work (the inbox thread's passes,
// the receipts worker beside them), handed to each HTTPRequest made for it:
// when `stop` becomes true, the transfer in progress ends within about
// 100 ms and no new request is sent; a server that timed out (silent, or
// slower than the low-speed bound) is not asked again until
// ForgetSlowServers, so one stuck server costs a pass at most one time-out;
// each request, and each piece of a body read, stamps `heartbeat` (when
// given), so a thread in a long download shows progress; and a request or
// download this machine could not make for want of descriptors or memory
// is noted (NoteShortage) for the work to wait for it to pass. Used by one
// thread at a time: its owner's, or a worker's it was handed to.
class RequestContext {
 public:
  explicit RequestContext(const std::atomic<bool>* stop = nullptr, Heartbeat* heartbeat = nullptr)
      : stop_(stop), heartbeat_(heartbeat) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  bool StopRequested() const { return stop_ != nullptr && stop_->load(); }
  const std::atomic<bool>* stop() const { return stop_; }
  Heartbeat* heartbeat() const { return heartbeat_; }
  void Beat() {
    if (heartbeat_ != nullptr) heartbeat_->Beat();
  }
  // Called at the start of each pass.
  void ForgetSlowServers() {
    slow_servers_.clear();
    skips_told_.clear();
  }
  void MarkSlow(const std::string& server) { slow_servers_.insert(server); }
  bool IsSlow(const std::string& server) const { return slow_servers_.count(server) > 0; }
  const std::set<std::string>& slow_servers() const { return slow_servers_; }
  // True the first time in a pass a request to `server` is skipped (so the
  // log says it once).
  bool FirstSkip(const std::string& server) { return skips_told_.insert(server).second; }
  // A request or a download could not be made because the process or the
  // system ran short of descriptors or memory (`error`: EMFILE, ENFILE,
  // ENOMEM, ENOBUFS). The work looks at it to wait for the shortage to pass
  // instead of blaming a server.
  void NoteShortage(int error) { shortage_ = error; }
  // The shortage noted since the last call (its errno), 0 when none.
  int TakeShortage() { return std::exchange(shortage_, 0); }

 private:
  const std::atomic<bool>* const stop_;
  Heartbeat* const heartbeat_;
  std::set<std::string> slow_servers_;
  std::set<std::string> skips_told_;
  int shortage_ = 0;
};

// A RequestContext made the calling thread's for the scope's lifetime (the
// inbox thread holds one): a request made on that thread without a context
// of its own takes it when it is made (HTTPRequest's constructor). One per
// thread; it belongs to that thread.
class RequestScope : public RequestContext {
 public:
  explicit RequestScope(const std::atomic<bool>* stop, Heartbeat* heartbeat = nullptr);
  ~RequestScope();

  // The scope of the calling thread; null when it has none.
  static RequestScope* Current();

 private:
  RequestScope* previous_;
};

// One HTTP GET against a content server ("host" or "host:port"; port 80
// when none is given), bounded by the RequestContext it was made with
// (none: only by its time-outs); by default, the calling thread's scope.
// Keep one object per piece of work on one thread; destroying it closes
// whatever it holds.
class HTTPRequest {
 public:
  static constexpr const char* kUserAgent = "DozURAV/1.0";  // fixed text: servers know it
  static constexpr size_t kHeaderBufferSize = 65'536;
  static constexpr size_t kChunkSize = 65'536;
  static constexpr int64_t kDefaultTimeoutMs = 40'000;
  // A body read into memory (inbox replies) may be at most this long.
  static constexpr int64_t kMaxReplyBytes = 64 * 1'048'576;
  // A transfer slower than this on average over kLowSpeedSeconds fails.
  static constexpr int64_t kLowSpeedBytesPerSecond = 1024;
  static constexpr int64_t kLowSpeedSeconds = 60;
  explicit HTTPRequest(RequestContext* context = RequestScope::Current());
  ~HTTPRequest();
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  // Sends GET server+path and reads the response headers: 0, or -1 after
  // logging and printing the failing step.
  [[nodiscard]] int SendRequest(const std::string& server, const std::string& path);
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
  [[nodiscard]] bool CheckRequest(const std::string& server, const std::string& path);
  // Sends GET server+path with the further request header lines `headers`
  // ("Name: value"), then streams the body into `sink` (see BodySink). A
  // request this machine could not make (short of descriptors or memory)
  // sets result().disk_error too: every server would fail alike.
  [[nodiscard]] Streamed Stream(const std::string& server, const std::string& path,
                  std::vector<std::string> headers, BodySink& sink);
  // Starts GET server+path with `headers` for a later Stream of the same
  // server, path and headers without waiting for it: its answer arrives
  // while the thread waits for its other transfers. The next request takes
  // it when it is the one started; any other request drops it. Nothing is
  // logged here: a request that cannot be started is made again, and its
  // failure told, by the Stream.
  void Prestart(const std::string& server, const std::string& path,
                std::vector<std::string> headers = {});
  // Releases the connection and the body. Safe to call twice.
  void Close();

  // What the answer's header says of its body's length, with the lines it
  // calls for (ResponseHead::CheckLength).
  [[nodiscard]] BodyLength CheckBodyLength();
  // The value of the first header line named Content-Length (any letter
  // case, blanks before the colon allowed): its leading number; none when
  // no line declares a length. Another header whose name merely ends in
  // "Length" declares none.
  [[nodiscard]] std::optional<int64_t> DeclaredLength() const;
  // Status code from the header text's status line; 0 when there is none.
  int StatusCode() const;
  // The value of the first response header `name` (any letter case),
  // blanks trimmed; none when absent.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // First line of the header text, at most 259 characters.
  std::string FirstHeaderLine() const;
  // Raw response headers of the last request (status line and header lines,
  // each ending CR LF).
  const std::string& HeaderText() const { return header_text_; }
  const HttpResult& result() const { return result_; }
  // The context the request was made with; null when none.
  RequestContext* context() const { return context_; }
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
  // DeclaredLength and StatusCode can be tried on any header text without
  // a server.
  void SetHeaderTextForTesting(std::string text) { header_text_ = std::move(text); }

 private:
  // The head of the answer read last, for a sink.
  ResponseHead Head() const;
  // Stream's reading of the body, once the sink took the head.
  Streamed StreamBody(BodySink& sink);
  // SendRequest with the further request header lines `headers`.
  [[nodiscard]] int SendRequest(const std::string& server, const std::string& path,
                  std::vector<std::string> headers);
  HttpGetOptions RequestOptions(std::vector<std::string> extra_headers) const;
  static std::string RequestUrl(const std::string& server, const std::string& path);
  // A failure code of the last step: remembered, and a time-out makes the
  // context skip this server for the rest of its pass.
  void NoteError(int code);
  // The work shows progress: a request goes out, or bytes came.
  void Beat() {
    if (context_ != nullptr) context_->Beat();
  }

  // The request of Stream and Prestart: server, path and header lines.
  static std::string RequestKey(const std::string& server, const std::string& path,
                                const std::vector<std::string>& headers);

  RequestContext* const context_;          // null: bounded by the time-outs only
  std::unique_ptr<HttpTransfer> request_;  // null when none is open
  std::string server_;                     // of the last request
  std::unique_ptr<HttpTransfer> started_;     // started ahead by Prestart
  std::string started_key_;                   // its RequestKey
  std::string header_text_;
  std::string body_;
  HttpResult result_;
};

}  // namespace doz
