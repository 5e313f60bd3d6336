// The partial download: one file fetched into a folder's TEMP/ (a content
// folder, or the binary directory for upgrades) and given its final name
// only once it is whole; the part of a download (inbox/download.h) that
// owns the file. HTTPRequest (serverclient/http_request.h) only talks: it
// streams the answer's body into a PartialDownload, which owns everything
// the file needs.
//
// DESIGN
//
//   TEMP/<name>     written while the body arrives: opened exclusively (a
//                   symbolic link found there is removed with a warning,
//                   never followed), the disk's writeback started every
//                   8 MiB, synced before it may take its name (unless the
//                   caller syncs a group of files itself)
//   resume          a transfer cut by a lost connection, a stall or a stop
//                   is kept when the server named the file's version (a
//                   strong ETag, else Last-Modified), tagged with it
//                   (ContentFolder::kResumeTag); the next download of it
//                   asks only for the rest ("Range") on condition that the
//                   version is unchanged ("If-Range"). An answer with the
//                   whole file is read from the start; a partial answer
//                   that does not continue the kept bytes exactly drops them.
//   free space      a download that would leave less than min_free_mb free
//                   on the folder's file system is not read (ENOSPC)
//   failure lines   each failure has an event-log line (level 3) and a line
//                   for standard output; a download writes the one its
//                   FailureLines names. What the disk, a stop or a slow
//                   server did is logged as it happens, so said_already()
//                   tells whether the caller has anything left to say.
//
// A download is whole only when every declared byte (or, without a declared
// length, at least the size the inbox announced) arrived without a read,
// write, stall or drip failure and is on disk. Only then may Place give it
// its final name, replacing a held file in one rename: a file under its
// final name is always whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/download.h"
#include "metadata/audio_length.h"
#include "metadata/content_folder.h"
#include "metadata/content_upkeep.h"
#include "platform/env.h"
#include "serverclient/http_request.h"

namespace doz {

class PartialDownload final : private BodySink {
 public:
  PartialDownload(ContentFolder folder, std::string name, const DownloadOptions& options);
  ~PartialDownload() override;
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // The request header lines that ask for the rest of the partial file
  // `folder`/TEMP/`name` kept to be resumed; none when none is kept. What a
  // request started ahead for it must ask (HTTPRequest::Prestart).
  static std::vector<std::string> ResumeHeadersFor(const ContentFolder& folder,
                                                   std::string_view name);

  // Streams GET server+path into the partial file (see DESIGN): true when
  // the whole file is there and on disk.
  [[nodiscard]] bool Fetch(HTTPRequest& request, const std::string& server,
                           const std::string& path);
  // Gives the whole file its final name in the folder: 0, or the errno of
  // the rename, after which the partial file is removed too.
  [[nodiscard]] int Place();

  const std::string& partial_path() const { return partial_; }
  // The play length of the whole file (as EstimateAudioSeconds), estimated
  // as its bytes arrived (DownloadOptions::estimate_audio); -1 when it was
  // not, or not from every byte (a resumed download).
  int64_t audio_seconds() const;
  // What the last Fetch came to, the request's part and the file's.
  const DownloadResult& result() const { return result_; }
  // True when the last Fetch failed on this machine, was stopped, or met a
  // server that timed out: said already, and none of it says the server
  // lacks the file.
  bool said_already() const;

 private:
  int Head(const ResponseHead& head) override;
  int Write(const char* data, size_t size) override;
  int End() override;

  // The part of Head for an answer of part of the file (206): true when it
  // continues the kept bytes exactly, to the file's end.
  bool Continues(const ResponseHead& head);
  // False (after a level 2 line) when `bytes` more would leave less than
  // min_free_bytes free on the folder's file system.
  bool RoomFor(int64_t bytes);
  // The partial file, opened for the first piece of the body.
  int OpenFile();
  // The lines of a failed transfer once it is over (Fetch); true when the
  // file is whole.
  bool Finish(Streamed end, const HttpResult& talk);
  // Keeps a cut transfer to be resumed when it can (a level 3 line).
  bool KeepToResume(int64_t received);
  // One failure, in the event log or on standard output (FailureLines).
  void Fail(const std::string& logged, const std::string& printed) const;
  int WriteFailed(int error) const;

  const ContentFolder folder_;
  const std::string name_;
  const std::string partial_;  // <folder>TEMP/<name>
  const DownloadOptions options_;
  // A partial file kept from a cut download: its size and version.
  int64_t kept_ = 0;
  std::vector<std::string> resume_headers_;  // for kept_
  // The running Fetch.
  RequestContext* requests_ = nullptr;  // its request's: told of a shortage
  std::string server_;
  std::string path_;
  std::string version_;              // the answer's version, kept with its bytes
  std::optional<int64_t> declared_;  // the answer's declared length
  int64_t resume_from_ = 0;          // kept bytes the answer continues
  std::unique_ptr<File> file_;       // the partial file, once the body began
  int64_t written_ = 0;
  int64_t written_back_ = 0;
  AudioHeaderSearch audio_;  // over the bytes written, with estimate_audio
  DownloadResult result_;
};

// Removes the partial downloads in the content directory `dir` and its
// network sub-directories that no delivery of `deliveries` wants any more.
void DropUnwantedPartials(const std::string& dir, const CFileList& deliveries, MetaCache& cache);

}  // namespace doz
