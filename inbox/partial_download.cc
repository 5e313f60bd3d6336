// The partial download: TEMP/, the resume tag, free space, writeback and
// sync, and the failure lines of a download; then the rename into place.
#include "inbox/partial_download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "metadata/content_changes.h"
#include "platform/http_transport.h"
#include "platform/process.h"
#include "platform/std_streams.h"

namespace doz {
namespace {

long long LL(int64_t v) { return static_cast<long long>(v); }

constexpr int64_t kMiB = 1'048'576;
// The disk takes the bytes while more arrive, so the sync before the
// rename (and a later resume's) finds little left to write.
constexpr int64_t kWritebackBytes = 8 * kMiB;

// "bytes START-END/TOTAL" of a Content-Range header.
struct ByteRange {
  int64_t start = -1, end = -1, total = -1;
};

std::optional<ByteRange> ParseContentRange(std::string_view v) {
  if (v.size() < 6 || !EqualsNoCase(v.substr(0, 6), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto number = [&v](char stop) -> std::optional<int64_t> {
    const size_t at = v.find(stop);
    if (at == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> n = ParseDigits(v.substr(0, at));
    v.remove_prefix(at + 1);
    return n;
  };
  ByteRange r;
  auto start = number('-');
  auto end = start ? number('/') : std::nullopt;
  if (!end) return std::nullopt;
  v = Trim(v);
  std::string total(v);
  total += '\n';
  v = total;
  auto size = number('\n');
  if (!size || *end < *start || *end >= *size) return std::nullopt;
  r.start = *start;
  r.end = *end;
  r.total = *size;
  return r;
}

// The version an answer names for resuming: a strong ETag, else
// Last-Modified; empty when neither.
std::string ResumeVersion(const ResponseHead& head) {
  // A weak ETag may not stand in If-Range.
  if (head.etag.size() >= 2 && head.etag.front() == '"') return head.etag;
  return head.last_modified;
}

// The size and version of the partial file kept to be resumed at `path`;
// false when there is none.
bool KeptPartial(const std::string& path, int64_t* kept, std::string* version) {
  FileInfo info;
  *kept = 0;
  version->clear();
  if (env().Stat(path, &info) != 0 || info.is_dir || info.size <= 0 ||
      env().GetFileTag(path, ContentFolder::kResumeTag, version) != 0 || version->empty()) {
    version->clear();
    return false;
  }
  *kept = info.size;
  return true;
}

std::vector<std::string> ResumeHeaders(int64_t kept, const std::string& version) {
  if (kept <= 0) return {};
  return {StrFormat("Range: bytes=%lld-", LL(kept)), "If-Range: " + version};
}

// Opens the partial download: the kept file to continue, or a new file
// (O_EXCL, so nothing another user put at the name is written through). A
// symbolic link found where the partial file belongs is removed, never
// followed, and said; any other leftover there is replaced.
int OpenPartialFile(const std::string& temp, bool resume, std::unique_ptr<File>* file) {
  int err = env().OpenFile(temp, resume ? OpenMode::kReadWrite : OpenMode::kCreateNew, file);
  if (err != ELOOP && (resume || err != EEXIST)) return err;
  FileInfo info;
  if (env().Stat(temp, &info) == 0 && info.is_link) {
    AppendToLogFormatted(kLogWarning,
                         "Removed a symbolic link found at '%s', where a partial download "
                         "belongs. Links there are never followed.",
                         temp.c_str());
  }
  if (int rc = env().Unlink(temp); rc != 0 && rc != ENOENT) return rc;
  if (resume) return err;  // the kept bytes are gone: the next attempt starts over
  return env().OpenFile(temp, OpenMode::kCreateNew, file);
}

}  // namespace

PartialDownload::PartialDownload(ContentFolder folder, std::string name,
                                 const DownloadOptions& options)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      partial_(folder_.PartialFile(name_)),
      options_(options) {
  std::string version;
  if (KeptPartial(partial_, &kept_, &version)) resume_headers_ = ResumeHeaders(kept_, version);
}

PartialDownload::~PartialDownload() = default;

std::vector<std::string> PartialDownload::ResumeHeadersFor(const ContentFolder& folder,
                                                           std::string_view name) {
  int64_t kept = 0;
  std::string version;
  if (!KeptPartial(folder.PartialFile(name), &kept, &version)) return {};
  return ResumeHeaders(kept, version);
}

void PartialDownload::Fail(const std::string& logged, const std::string& printed) const {
  if (options_.lines == FailureLines::kLogged) {
    if (!logged.empty()) AppendToLogFormatted(kLogError, "%s", logged.c_str());
  } else if (!printed.empty()) {
    StdOut(printed);
  }
}

int PartialDownload::WriteFailed(int error) const {
  // fixed text
  Fail(StrFormat("GetFile Internet WriteFile err (%d)", error),
       StrFormat("Internet WriteFile err #%ld\n", static_cast<long>(error)));
  return error;
}

bool PartialDownload::Fetch(HTTPRequest& request, const std::string& server,
                            const std::string& path) {
  server_ = server;
  path_ = path;
  requests_ = request.context();
  version_.clear();
  declared_.reset();
  resume_from_ = 0;
  file_.reset();
  written_ = written_back_ = 0;
  result_ = DownloadResult{};
  result_.expected = std::max<int64_t>(options_.expected_size, 0);
  if (options_.observer != nullptr) options_.observer->Begin(server, result_.expected);
  const Streamed end = request.Stream(server, path, resume_headers_, *this);
  const HttpResult& talk = request.result();
  result_.error = talk.error;
  result_.status = talk.status;
  result_.disk_error = talk.disk_error;
  result_.complete = Finish(end, talk);
  if (options_.observer != nullptr) options_.observer->End(result_);
  return result_.complete;
}

int PartialDownload::Head(const ResponseHead& head) {
  const int status = head.status;
  const bool usable = status == 200 || (kept_ > 0 && status == 206);
  if (!usable) {
    // fixed text
    Fail(StrFormat("GetFile HTTPResponse from %s%s: %s", server_.c_str(), path_.c_str(),
                   head.status_line.c_str()),
         StrFormat("\n%s \n(for %s%s)\n", head.status_line.c_str(), server_.c_str(),
                   path_.c_str()));
  }
  // A server that refuses the range (416), or no longer has the file,
  // makes the kept bytes useless.
  if (kept_ > 0 && status >= 400 && status < 500) (void)env().Unlink(partial_);
  if (!usable) return kLeaveBody;
  const BodyLength length = head.CheckLength();
  if (!length.readable) return kLeaveBody;
  declared_ = length.declared;
  version_ = ResumeVersion(head);
  if (status == 206 && !Continues(head)) return kLeaveBody;
  // A whole answer starts over on a fresh file (without the kept one's tag).
  if (kept_ > 0 && resume_from_ == 0) (void)env().Unlink(partial_);
  const int64_t need = declared_.value_or(options_.expected_size);
  // The whole file's size, kept bytes included, for the observer.
  result_.expected = need > 0 ? resume_from_ + need : 0;
  if (!RoomFor(need)) return ENOSPC;
  return 0;
}

bool PartialDownload::Continues(const ResponseHead& head) {
  // The rest of the kept bytes: the answer must continue them exactly and
  // run to the file's end; anything else is not trusted, and the kept
  // bytes are dropped so the next attempt starts over.
  const auto range = ParseContentRange(head.content_range);
  if (!range || range->start != kept_ || range->end + 1 != range->total ||
      declared_.value_or(-1) != range->end - range->start + 1) {
    AppendToLogFormatted(kLogError,
                         "Download of %s: the server's partial answer does not continue the "
                         "%lld bytes held. They are dropped; the next attempt starts over.",
                         name_.c_str(), LL(kept_));
    (void)env().Unlink(partial_);  // a partial file left is replaced by the next attempt
    return false;
  }
  resume_from_ = kept_;
  result_.resumed_from = kept_;
  AppendToLogFormatted(kLogInfo, "Download of %s resumed at %lld of %lld bytes.", name_.c_str(),
                       LL(kept_), LL(range->total));
  return true;
}

bool PartialDownload::RoomFor(int64_t bytes) {
  if (options_.min_free_bytes <= 0) return true;
  int64_t free_bytes = 0;
  if (env().FreeSpace(folder_.dir(), &free_bytes) != 0) return true;  // cannot tell: the write will
  const int64_t need = std::max<int64_t>(bytes, 0);
  if (free_bytes - need >= options_.min_free_bytes) return true;
  result_.kept_free = true;
  AppendToLogFormatted(kLogWarning,
                       "Not enough free space for '%s' (%lld bytes): %lld MiB free in '%s', "
                       "%lld MiB must stay free (min_free_mb). Tried again on the next pass.",
                       name_.c_str(), LL(need), LL(free_bytes / kMiB), folder_.dir().c_str(),
                       LL(options_.min_free_bytes / kMiB));
  return false;
}

int PartialDownload::OpenFile() {
  int err = OpenPartialFile(partial_, resume_from_ > 0, &file_);
  if (err == ENOENT && resume_from_ == 0) {
    // The folder is made when it is missing; one that cannot be made fails
    // the opening, which says so.
    (void)env().MkDirs(folder_.PartialDir());
    err = OpenPartialFile(partial_, false, &file_);
  }
  if (err == 0 && resume_from_ > 0) err = file_->Seek(resume_from_, SEEK_SET);
  // The version goes with the bytes, so a cut download can be resumed; a
  // file system that keeps no tags only loses that.
  if (err == 0 && (!version_.empty() || resume_from_ > 0)) {
    (void)file_->SetTag(ContentFolder::kResumeTag, version_);
  }
  if (err == 0) return 0;
  file_.reset();
  if (requests_ != nullptr && IsResourceShortage(err)) requests_->NoteShortage(err);
  // fixed text
  Fail(StrFormat("GetFile CreateFile Error (%d)", err),
       StrFormat("CreateFile Error #%ld\n", static_cast<long>(err)));
  return err;
}

int PartialDownload::Write(const char* data, size_t size) {
  if (!file_) {
    if (const int err = OpenFile(); err != 0) return err;
  }
  if (const int err = file_->Write(data, size); err != 0) return WriteFailed(err);
  written_ += static_cast<int64_t>(size);
  if (options_.estimate_audio && resume_from_ == 0) audio_.Add(data, size);
  if (options_.observer != nullptr) {
    options_.observer->Bytes(resume_from_ + written_, result_.expected);
  }
  if (written_ - written_back_ >= kWritebackBytes) {
    file_->StartWriteback(resume_from_ + written_back_, written_ - written_back_);
    written_back_ = written_;
  }
  return 0;
}

int PartialDownload::End() {
  if (!file_) return 0;
  // A whole file keeps no resume tag. The bytes must be on disk before the
  // file may take its final name.
  if (!version_.empty() || resume_from_ > 0) (void)file_->SetTag(ContentFolder::kResumeTag, "");
  int err = options_.leave_in_temp ? 0 : file_->Sync();
  const int close_err = file_->Close();
  if (err == 0) err = close_err;
  return err != 0 ? WriteFailed(err) : 0;
}

bool PartialDownload::Finish(Streamed end, const HttpResult& talk) {
  const int64_t received = talk.received;
  result_.received = received;
  switch (end) {
    case Streamed::kNotMade:
    case Streamed::kNoAnswer:
      // fixed text
      Fail(StrFormat("HTTPRequest to %s%s failed.", server_.c_str(), path_.c_str()), "");
      if (end == Streamed::kNotMade) {
        // fixed text
        Fail(StrFormat("HTTPRequest to %s%s failed did not return a request.", server_.c_str(),
                       path_.c_str()),
             "");
      }
      return false;
    case Streamed::kLeft:
      return false;
    case Streamed::kNoMemory:
      // fixed text
      Fail(StrFormat("Internet memory allocation error: %s(%d)", HTTPRequest::ErrorName(ENOMEM),
                     ENOMEM),
           StrFormat("Internet memory allocation err #%ld\n", static_cast<long>(ENOMEM)));
      return false;
    case Streamed::kCut:
      // fixed text
      Fail(StrFormat("GetFile InternetReadFile: %s(%d)", HTTPRequest::ErrorName(result_.error),
                     result_.error),
           StrFormat("InternetReadFile: %s\n", HTTPRequest::ErrorName(result_.error)));
      break;
    case Streamed::kNotTaken:
    case Streamed::kEnded:
      break;
  }
  const bool failed = end != Streamed::kEnded || result_.disk_error != 0;
  const bool short_of_declared = declared_ && received != *declared_;
  const bool short_of_expected =
      !declared_ && options_.expected_size > 0 && received < options_.expected_size;
  if (!failed && !short_of_declared && !short_of_expected) {
    result_.received = received + resume_from_;
    return result_.received > 0;
  }
  if (end == Streamed::kCut && KeepToResume(received)) return false;
  if (file_) {
    file_.reset();
    (void)env().Unlink(partial_);  // a partial file left is swept at the next start
  }
  if (result_.disk_error != 0) {
    AppendToLogFormatted(kLogError,
                         "%sDownload of %s failed writing '%s' (%d) after %lld bytes. Nothing "
                         "kept.",
                         DiskFullPrefix(result_.disk_error), name_.c_str(), partial_.c_str(),
                         result_.disk_error, LL(received));
  } else if (declared_) {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld of %lld bytes received. Nothing kept.",
                         name_.c_str(), LL(received), LL(*declared_));
  } else if (options_.expected_size > 0) {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld of %lld bytes received, length not "
                         "declared, size from the inbox. Nothing kept.",
                         name_.c_str(), LL(received), LL(options_.expected_size));
  } else {
    AppendToLogFormatted(kLogError,
                         "Download of %s incomplete: %lld bytes received, length not declared. "
                         "Nothing kept.",
                         name_.c_str(), LL(received));
  }
  return false;
}

bool PartialDownload::KeepToResume(int64_t received) {
  // A cut transfer of a file whose version the server named is kept for
  // the next attempt (flushed, so what it holds is what it says). A resumed
  // one that was cut before its first byte keeps what it kept.
  const bool keep = result_.disk_error == 0 && !version_.empty() &&
                    (file_ ? file_->Sync() == 0 && file_->Close() == 0 : resume_from_ > 0);
  if (!keep) return false;
  result_.kept_partial = true;
  AppendToLogFormatted(kLogError,
                       "Download of %s incomplete: %lld of %lld bytes held. Kept to be resumed.",
                       name_.c_str(), LL(resume_from_ + received),
                       LL(declared_ ? resume_from_ + *declared_ : options_.expected_size));
  return true;
}

int PartialDownload::Place() {
  const ContentChange change(folder_.File(name_));
  const int rc = env().Rename(partial_, folder_.File(name_));
  // A copy that cannot take its name is not kept either.
  if (rc != 0) (void)env().Unlink(partial_);
  return rc;
}

int64_t PartialDownload::audio_seconds() const {
  if (!options_.estimate_audio || resume_from_ > 0) return -1;
  return audio_.Seconds(written_);
}

bool PartialDownload::said_already() const {
  return result_.disk_error != 0 || result_.error == kHttpErrCancelled ||
         result_.error == kHttpErrTimeout;
}

void DropUnwantedPartials(const std::string& dir, const CFileList& deliveries, MetaCache& cache) {
  std::unordered_set<std::string_view> wanted;  // made when a partial file is found
  for (const std::string& sub : cache.ContentDirsOf(dir)) {
    const std::string partial = ContentFolder(sub).PartialDir();
    std::vector<DirEntry> entries;
    if (env().ListDirTypes(partial, "*", &entries) != 0 || entries.empty()) continue;
    if (wanted.empty()) {
      for (const DeliveryRecord& d : deliveries) wanted.insert(d.fname);
    }
    for (const DirEntry& e : entries) {
      if (e.is_dir || wanted.count(e.name) > 0 || env().Unlink(partial + e.name) != 0) continue;
      AppendToLogFormatted(kLogInfo, "Removed '%s%s', a partial download no delivery wants.",
                           partial.c_str(), e.name.c_str());
    }
  }
}

}  // namespace doz
