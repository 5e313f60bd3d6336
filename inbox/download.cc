// The download contract's one entry point: an attempt at one server, its
// lines, and the rename into place.
#include "inbox/download.h"

#include <cerrno>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "inbox/partial_download.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "settings/settings.h"

namespace doz {
namespace {

long long LL(int64_t v) { return static_cast<long long>(v); }

// The lines every download writes once the transfer is over; true when the
// file arrived whole. A download that failed on the local disk, or was
// stopped, or met a server that timed out, has said so already: the server
// is not blamed for it. Nothing received from a server that answered is
// the file it does not have; nothing received because the connection
// failed (refused, reset, the server gone mid-answer) says so instead.
bool LogDownloadOutcome(const std::string& server, const std::string& name,
                        const PartialDownload& download) {
  if (download.said_already()) return false;
  const DownloadResult& r = download.result();
  if (r.received == 0) {
    const std::string msg =
        r.error == 0
            ? StrFormat("Error downloading '%s'. The content server does not have this file.",  // fixed text
                        name.c_str())
            : StrFormat("Error downloading '%s': %s.", name.c_str(),
                        FailureInWords(server, r).c_str());
    AppendToLogFormatted(kLogWarning, "%s", msg.c_str());
    StdOut(msg + "\n");
    return false;
  }
  if (!r.complete) return false;
  AppendToLogFormatted(kLogInfo, "Downloaded %lld bytes of file %s.", LL(r.received), name.c_str());
  return true;
}

}  // namespace

std::string DownloadFailureInWords(const std::string& server, const DownloadResult& r) {
  if (r.complete) return std::string();
  if (r.kept_free) return "not enough free disk space (min_free_mb would not stay free)";
  std::string words = FailureInWords(server, r);
  if (!words.empty()) return words;
  const char* s = server.c_str();
  if (r.expected > 0 && r.received < r.expected) {
    return StrFormat("%s sent %lld of %lld bytes", s, LL(r.received), LL(r.expected));
  }
  if (r.received == 0) return StrFormat("%s sent no file", s);
  return StrFormat("the download from %s did not complete", s);
}

bool Download(HTTPRequest& request, const std::string& server, const std::string& path,
              const std::string& dir, const std::string& name, const DownloadOptions& options,
              int64_t* audio_seconds) {
  const ContentFolder folder(dir);
  if (options.move_mode) {
    // A folder that cannot be made fails the download, which says so.
    (void)env().MkDirs(folder.dir());
    (void)env().MkDirs(folder.PartialDir());
    (void)env().MkDirs(folder.MetaDir());
  }
  int move_error = 0;
  PartialDownload download(folder, name, options);
  if (download.Fetch(request, server, path) && !options.leave_in_temp) {
    move_error = download.Place();
  }
  if (audio_seconds != nullptr) *audio_seconds = download.audio_seconds();
  if (!LogDownloadOutcome(server, name, download)) return false;
  if (move_error == 0) return true;

  if (options.move_mode) {
    // fixed text
    AppendToLogFormatted(kLogWarning,
                         "Error: GetFile_Move failed (%d). Switching inbox file system modes.",
                         move_error);
    // A mode that cannot be saved is switched again at the next failed move.
    (void)Settings().WriteText("move_content_mode", "false");
    DownloadOptions again = options;
    again.move_mode = false;
    again.lines = FailureLines::kPrinted;
    return Download(request, server, path, dir, name, again, audio_seconds);
  }
  if (IsUpgradeName(name)) {
    std::string msg = StrFormat(
        "Error getting %s update from %s. Update downloaded but not renamed. Check your file "
        "system.",
        name.c_str(), server.c_str());
    AppendToLogFormatted(kLogWarning, "%s", msg.c_str());
    StdOut(msg + "\n");
  } else {
    LogNotRenamed(name, move_error);
  }
  return false;
}

void LogNotRenamed(const std::string& name, int error) {
  if (error == ELOOP) {
    AppendToLogFormatted(kLogWarning,
                         "A symbolic link was found where the download of '%s' waited to take "
                         "its name. It was removed, not followed; the file is fetched again.",
                         name.c_str());
  }
  const std::string msg = StrFormat(
      "Error downloading '%s'. Content downloaded but not renamed. Check your file system. (%d)",
      name.c_str(), error);
  AppendToLogFormatted(kLogWarning, "%s", msg.c_str());
  StdOut(msg + "\n");
}

}  // namespace doz
