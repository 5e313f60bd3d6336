#include "webserver/file_answer.h"

#include <cerrno>
#include <memory>

#include "base/escape.h"
#include "base/format.h"
#include "base/text.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "webserver/access.h"
#include "webserver/content_lookup.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

constexpr std::string_view kContentPrefix = "/content/";

bool HasDotDotSegment(std::string_view path) {
  while (true) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool HasControlCharacter(std::string_view path) {
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The file a content path names, or the errno to answer with; 0 with no
// path when nothing at all may be answered.
struct ContentTarget {
  std::string file_path;
  std::string base;  // the content folder the file must lie in
  std::string rel;   // the file's path inside it
  std::string shown_path;
  int error = 0;
  bool silent = false;
};

ContentTarget ResolveContentPath(std::string_view path) {
  ContentTarget t;
  std::string_view after = path.substr(kContentPrefix.size());
  size_t slash = after.find('/');
  std::string_view segment = after.substr(0, slash);
  t.shown_path = std::string(path.substr(0, kContentPrefix.size() + segment.size()));
  if (segment.size() > kMaxSerialSegment) {
    t.error = ENAMETOOLONG;
    return t;
  }
  if (slash == std::string_view::npos) {
    t.error = ENOENT;
    return t;
  }
  std::string rest = UrlDecode(after.substr(slash + 1));
  if (HasDotDotSegment(rest)) {
    t.silent = true;
    return t;
  }
  std::string serial(segment);
  bool network_folder = !serial.empty() && serial.back() == 's';
  if (network_folder) serial.pop_back();
  std::optional<ContentAccount> account = LookUpContentAccount(serial);
  if (!account) {
    t.error = ENOENT;
    return t;
  }
  ContentFolder folder(account->contentpath);
  if (network_folder) {
    std::optional<ContentFolder> sub = folder.NetworkFolder(account->network);
    if (!sub) {
      t.error = ENOENT;
      return t;
    }
    folder = *sub;
  }
  t.file_path = folder.File(rest);
  t.base = folder.dir();
  t.rel = std::move(rest);
  return t;
}

// The file `rel` inside the folder `base`, opened without leaving it and
// without following any link: a link is answered like a missing file.
Answer OpenedFile(const FileRequest& f) {
  Answer answer;
  std::unique_ptr<File> file;
  FileInfo info;
  int rc = env().OpenFileBeneath(f.base, f.rel, &file);
  // The header declares the length, so a file whose size cannot be read is
  // answered like one that cannot be opened.
  if (rc == 0) rc = file->Info(&info);
  // A content file with more than one name may be another user's file (or
  // root's) linked into the folder where the kernel lets users link what
  // they cannot read: only the folder's owner's own files are served so.
  if (rc == 0 && f.content && info.links > 1) {
    FileInfo folder;
    const int folder_rc = env().Stat(f.base, &folder);
    if (folder_rc != 0 || !info.owner.known() || folder.owner != info.owner) {
      ServerProgress(StrFormat("Refused %s: a file with %u names, not its folder owner's\n",
                               f.shown.c_str(), info.links));
      rc = EACCES;
    }
  }
  if (rc != 0) {
    if (file) (void)file->Close();  // read only: nothing to lose
    answer.Add(InvalidRequestReply(f.shown, rc));
    return answer;
  }
  ServerTrace(StrFormat("*opened: '%s' / %lld bytes / MIME %s.\n", f.shown.c_str(),  // fixed text
                        static_cast<long long>(info.size), f.type));
  answer.SetFile(f.type, f.extra_lines, FileBody{std::move(file), info.size, f.shown});
  return answer;
}

struct MimeEntry {
  std::string_view ext;
  const char* type;
};
// fixed text: the types by extension, searched in this order
constexpr MimeEntry kMimeTable[] = {
    {"css", "text/css"},        {"xsl", "text/xml"},         {"js", "application/javascript"},
    {"avi", "video/x-msvideo"}, {"htm", "text/html"},        {"html", "text/html"},
    {"xml", "text/xml"},        {"jpe", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},      {"bmp", "image/bmp"},        {"gif", "image/gif"},
    {"png", "image/png"},       {"tiff", "image/tiff"},      {"mov", "video/quicktime"},
    {"mpe", "video/mpeg"},      {"mpeg", "video/mpeg"},      {"mpg", "video/mpeg"},
    {"s48", "video/mpeg"},      {"txt", "text/plain"},       {"wav", "audio/x-wav"},
    {"asf", "video/asf"},
    {"au", "audio/basic"},      {"mp4", "audio/mpeg"},       {"mpa", "audio/mpeg"},
    {"mp2", "audio/mpeg"},      {"mp3", "audio/mpeg"},       {"m4a", "audio/mpeg"},
};

}  // namespace

const char* MimeTypeFor(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "*/*";
  const std::string ext = AsciiLower(path.substr(dot + 1, 4));
  for (const MimeEntry& e : kMimeTable) {
    if (e.ext == ext) return e.type;
  }
  return "*/*";
}

ContentFileHead ContentFileHeadFor(std::string_view path) {
  static constexpr char kSandbox[] = "Content-Security-Policy: sandbox\n";
  static constexpr char kAttachment[] =
      "Content-Security-Policy: sandbox\nContent-Disposition: attachment\n";
  const char* type = MimeTypeFor(path);
  std::string_view t = type;
  if (t.starts_with("audio/") || t.starts_with("video/") || t.starts_with("image/") ||
      t == "text/plain") {
    return {type, kSandbox};
  }
  return {"application/octet-stream", kAttachment};
}

std::optional<std::string> MakeWwwPath(const std::string& document_root, std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  return document_root + std::string(path);
}

Reply InvalidRequestReply(std::string_view shown_path, int error) {
  const std::string shown = EscapeMarkup(shown_path, Markup::kHtml);
  return Reply::Html(StrFormat(
      "<HTML>\n<BODY>\n<H1>Invalid Request %s. Error %d.</H1>\n</BODY>\n</HTML>\n",  // fixed text
      shown.c_str(), error));
}

bool FileRequest::names_store_file() const {
  return ok() && IsStoreFileName(std::string_view(file_path).substr(file_path.rfind('/') + 1));
}

FileRequest ResolveFile(std::string_view path, const std::string& document_root) {
  FileRequest f;
  f.type = MimeTypeFor(path);
  if (path.starts_with(kContentPrefix)) {
    ContentFileHead head = ContentFileHeadFor(path);
    f.type = head.type;
    f.extra_lines = head.extra_lines;
    ContentTarget t = ResolveContentPath(path);
    f.shown = std::move(t.shown_path);
    f.silent = t.silent;
    f.error = t.error;
    if (!f.ok()) return f;
    f.file_path = std::move(t.file_path);
    f.content = true;
    f.base = std::move(t.base);
    f.rel = std::move(t.rel);
  } else {
    std::optional<std::string> www = MakeWwwPath(document_root, path);
    if (!www) {
      f.silent = true;
      return f;
    }
    f.file_path = std::move(*www);
    f.shown = std::string(path);
    f.base = document_root;
    const size_t start = path.find_first_not_of('/');
    f.rel = std::string(path.substr(start == std::string_view::npos ? path.size() : start));
  }
  if (HasControlCharacter(f.file_path)) {
    f.error = EINVAL;
  } else if (f.file_path.size() > kMaxFilePath) {
    f.error = ENAMETOOLONG;
  }
  return f;
}

Answer FileAnswer(const FileRequest& f, bool remote_peer) {
  Answer answer;
  if (f.silent) {
    ServerProgress(  // fixed text
        "Send file could not contruct a valid path for requested file (file not found).");
    return answer;
  }
  if (f.error != 0) {
    answer.Add(InvalidRequestReply(f.shown, f.error));
    return answer;
  }
  // Another machine never gets the store files (they hold every account's
  // activation code), by whatever path it names them.
  if (remote_peer && f.names_store_file()) {
    answer.Add(InvalidRequestReply(f.shown, ENOENT));
    return answer;
  }
  return OpenedFile(f);
}

void ReportFileSent(const std::string& shown, int64_t sent, int64_t size, bool send_failed) {
  // fixed text
  if (send_failed) ServerProgress("HERE IS THE ERROR CONDITION... WTF???\n");
  if (sent != size) ServerTrace("*****");
  ServerTrace(StrFormat("*sent: '%s' (%lld of %lld)\n\n", shown.c_str(),
                        static_cast<long long>(sent), static_cast<long long>(size)));
}

}  // namespace doz
