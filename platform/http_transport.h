// The HTTP client transport: one plain HTTP GET whose response headers are
// read first and whose body is then pulled in caller-sized pieces, so a
// download never has to be held whole in memory. The content server client
// is the only user; nothing else in the program talks HTTP as a client.
//
// Errors are reported as the client library codes of the content server
// client's error table (kHttpErr* below); 0 is success.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace doz {

inline constexpr int kHttpErrOutOfHandles = 12001;
inline constexpr int kHttpErrTimeout = 12002;
inline constexpr int kHttpErrInternal = 12004;
inline constexpr int kHttpErrInvalidUrl = 12005;
inline constexpr int kHttpErrCancelled = 12017;
inline constexpr int kHttpErrUnrecognizedScheme = 12006;
inline constexpr int kHttpErrNameNotResolved = 12007;
inline constexpr int kHttpErrCannotConnect = 12029;
inline constexpr int kHttpErrConnectionAborted = 12030;
inline constexpr int kHttpErrInvalidServerResponse = 12152;
// The response headers did not fit the header limit.
inline constexpr int kHttpErrHeadersTooLarge = 122;
// This machine, not the server, ran short: no socket (or no transfer) could
// be made because the process or the system has too many open files, or
// memory ran out.
inline constexpr int kHttpErrTooManyOpenFiles = 4;
inline constexpr int kHttpErrOutOfMemory = 8;
// True for the two codes above.
inline bool IsLocalShortage(int code) {
  return code == kHttpErrTooManyOpenFiles || code == kHttpErrOutOfMemory;
}

struct HttpGetOptions {
  std::string user_agent;
  // Proxy ("host:port"); empty uses the system's configured access.
  std::string proxy;
  int64_t connect_timeout_ms = 40'000;
  // A transfer that receives nothing for this long is abandoned.
  int64_t stall_timeout_ms = 40'000;
  // A transfer that receives fewer than low_speed_bytes_per_second on
  // average over low_speed_window_ms of waiting is abandoned as well (as a
  // time-out), so a server that drips its answer cannot hold the caller.
  // Time the caller spends between reads does not count.
  int64_t low_speed_bytes_per_second = 1024;
  int64_t low_speed_window_ms = 60'000;
  // When set and it becomes true, the transfer ends within about 100 ms
  // with kHttpErrCancelled (the stop request of a worker thread).
  const std::atomic<bool>* cancel = nullptr;
  // Largest raw header text accepted (status line and header lines).
  size_t max_header_bytes = 65'535;
  // Most body bytes buffered ahead of the reader (one read of the socket,
  // up to 128 KiB, is taken whole when none are).
  size_t read_ahead_bytes = 65'536;
  // Further request header lines ("Name: value", no line end), e.g. the
  // Range and If-Range of a resumed download.
  std::vector<std::string> extra_headers;
};

// One GET request. Not copyable; used by one thread at a time.
class HttpTransfer {
 public:
  HttpTransfer();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Prepares a GET of `url` ("http://host[:port]/target"); no network
  // traffic yet. kHttpErrTooManyOpenFiles or kHttpErrOutOfMemory (no
  // transfer could be made), kHttpErrInvalidUrl or
  // kHttpErrUnrecognizedScheme on failure. Send, Read and Start give a
  // local shortage as kHttpErrTooManyOpenFiles or kHttpErrOutOfMemory too,
  // never as a failure to connect.
  [[nodiscard]] int Prepare(const std::string& url, const HttpGetOptions& options);
  // Starts the request without waiting: it goes out and its answer
  // arrives (up to the read-ahead) while the thread waits for any other
  // transfer it has open. Send then waits for the headers; time spent
  // before Send counts toward no time-out.
  [[nodiscard]] int Start();
  // Sends the request (unless started) and waits until the response
  // headers are in.
  [[nodiscard]] int Send();
  // The response's status line and header lines, each with its line end,
  // as the server sent them (no blank line after them).
  const std::string& raw_headers() const;
  // Reads up to n body bytes; *got is 0 at the clean end of the body. A
  // connection closed before the declared length gives
  // kHttpErrConnectionAborted, a stall or a drip kHttpErrTimeout, a stop
  // request kHttpErrCancelled.
  [[nodiscard]] int Read(void* buf, size_t n, size_t* got);
  // Releases the connection; a second call does nothing.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `path` as a valid request target: space, control characters, bytes over
// 127 and " # < > \ ^ ` { | } are percent-encoded; everything else
// (including % & = ? /) is kept as it is.
std::string EncodeRequestTarget(std::string_view path);

}  // namespace doz
