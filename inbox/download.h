// The download contract: one file fetched from a content server into a
// folder, the one way the inbox (and its upgrade) downloads.
//
//   Download          one attempt at one server (here): the options say
//                     what differs between its callers; the result says
//                     how it went; an observer is told as it goes
//   PartialDownload   the file's own part (inbox/partial_download.h):
//                     TEMP/<name>, the resume, free space, writeback and
//                     sync, the failure lines
//   HTTPRequest       only talks (serverclient/http_request.h): it streams
//                     the answer into the partial download, a BodySink told
//                     a plain ResponseHead first
//
// The request's stop, heartbeat and a shortage it meets belong to the
// RequestContext the HTTPRequest was made with (the fetch's); the partial
// download notes a shortage of its own there too.
#pragma once

#include <cstdint>
#include <string>

#include "serverclient/http_request.h"

namespace doz {

// What a download came to: the request's part (HttpResult), and the
// file's.
struct DownloadResult : HttpResult {
  int64_t expected = 0;       // body bytes it should have: the declared length, else the
                              // inbox's size; 0 when unknown
  bool kept_free = false;     // skipped: it would have left less than min_free_bytes free
  bool complete = false;      // the file arrived whole and is on disk
  int64_t resumed_from = 0;   // bytes already kept that the server's answer continued
  bool kept_partial = false;  // a cut download was kept to be resumed
};

// Why a download from `server` came to nothing, in the words a station
// engineer reads (FailureInWords, and "not enough free disk space ...",
// "127.0.0.1:9 sent 40 of 100 bytes", "... sent no file"). Empty for a
// download that arrived whole.
std::string DownloadFailureInWords(const std::string& server, const DownloadResult& result);

// Watching a download while it runs: the hooks of the observer it was
// given (DownloadOptions::observer), on the thread that runs the transfer,
// in this order:
//
//   Begin(server, expected)    a request for the file goes to `server`
//   Bytes(received, total)     after each piece of the body is written
//   End(result)                once, when the transfer is over, whole or not
//
// A second attempt (the backup server) is a new Begin ... End on the same
// observer. Several transfers may run at once, each with its own observer.
// The hooks must be quick (Bytes runs for every piece of the body) and must
// not throw; they change nothing about the transfer.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // `expected`: the size the inbox announced, 0 when unknown.
  virtual void Begin(const std::string& server, int64_t expected) = 0;
  // `received` body bytes are on their way to disk; `total` is the declared
  // length (else the expected size; 0 when unknown).
  virtual void Bytes(int64_t received, int64_t total) = 0;
  // How the transfer ended (DownloadFailureInWords says why it failed).
  virtual void End(const DownloadResult& result) = 0;
};

// Where a download's failure lines go: the event log (the inbox's downloads
// in the move mode) or standard output (the others).
enum class FailureLines { kLogged, kPrinted };

// What differs between downloads.
struct DownloadOptions {
  // The size the inbox announced (<size>), 0 when unknown. When the server
  // declares no length, a body shorter than this is incomplete.
  int64_t expected_size = 0;
  // Free bytes the download must leave on the folder's file system
  // (min_free_mb); 0 checks nothing.
  int64_t min_free_bytes = 0;
  // Told when the transfer begins, as bytes arrive and when it ends; none
  // when null.
  TransferObserver* observer = nullptr;
  // Where its failure lines go.
  FailureLines lines = FailureLines::kPrinted;
  // The whole file stays in <dir>TEMP/<name>, not synced: the caller makes
  // a group of files durable with one sync and gives each its name
  // (inbox/placement.h). Else the file is synced and takes its name here.
  bool leave_in_temp = false;
  // The play length is estimated from the bytes as they arrive, so the file
  // need not be read again for it (Download's *audio_seconds).
  bool estimate_audio = false;
  // The move mode: the folder, its TEMP/ and META/ are made first, and a
  // whole file that cannot take its name switches move_content_mode off and
  // is downloaded again with the failure lines printed.
  bool move_mode = false;

  // The options of the move mode: failures logged, as move_mode says.
  static DownloadOptions MoveMode() {
    DownloadOptions options;
    options.lines = FailureLines::kLogged;
    options.move_mode = true;
    return options;
  }
};

// Downloads server+path into <dir>name through <dir>TEMP/name (see
// DownloadOptions): the body is streamed into the partial file and takes
// its final name in one rename once it is whole, so a held file of that
// name plays until the new one is in place. True only when the whole file
// is in place (or, with leave_in_temp, whole in TEMP/). Failures of the
// transfer say so by `options.lines`. *audio_seconds (when given) is the
// play length estimated as the bytes arrived, -1 when it was not.
[[nodiscard]] bool Download(HTTPRequest& request, const std::string& server,
                            const std::string& path, const std::string& dir,
                            const std::string& name, const DownloadOptions& options = {},
                            int64_t* audio_seconds = nullptr);

// The lines of a whole download that could not take its name (`error`: the
// rename's errno).
void LogNotRenamed(const std::string& name, int error);

}  // namespace doz
