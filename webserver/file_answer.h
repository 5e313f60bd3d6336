// The files the console serves: a file under the WWW directory ("/" is
// "/index.html"), or "/content/<serial>[s]/<name>", a file of an account's
// content directory (the "s" selects the account's network folder).
//
// A file is opened without leaving its folder and without following any
// link (a link is answered like a missing file); its header declares the
// size the open file has, and the connection then sends at most that many
// bytes of it as the peer reads. A file that cannot be opened gets the
// Invalid Request page naming the request path and the errno; a path with
// ".." gets no answer at all.
//
// A content file with more than one name (hard link) is served only when
// it belongs to the owner of its content folder: where the kernel lets
// users link files they cannot read, a link to another user's or root's
// file is refused with the Invalid Request page (error 13).
//
// Content files (delivered by the content servers, so not the console's
// own) carry "Content-Security-Policy: sandbox" and are never sent as a
// type a browser runs: only audio, video, images and plain text keep their
// type; HTML, XML and every other or unknown kind go out as
// "application/octet-stream" with "Content-Disposition: attachment".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/reply.h"

namespace doz {

// Longest file path opened, and longest serial segment of a content path.
inline constexpr size_t kMaxFilePath = 259;
inline constexpr size_t kMaxSerialSegment = 31;

// Content type from the extension (at most 4 characters, without case);
// "*/*" when unknown.
const char* MimeTypeFor(std::string_view path);

// How a content file goes out: its type and the header lines it adds.
struct ContentFileHead {
  const char* type;
  const char* extra_lines;
};
ContentFileHead ContentFileHeadFor(std::string_view path);

// The document root followed by the path as received; absent when the path
// contains "..".
std::optional<std::string> MakeWwwPath(const std::string& document_root, std::string_view path);

// The page for a file that cannot be served, naming the request path (as
// text, never as markup) and an errno value.
Reply InvalidRequestReply(std::string_view shown_path, int error);

// The file a request path names, before it is opened.
struct FileRequest {
  std::string file_path, shown;
  std::string base, rel;  // the folder the file must lie in, and its path inside it
  const char* type = nullptr;
  std::string_view extra_lines;
  int error = 0;        // answered with the Invalid Request page
  bool silent = false;  // nothing at all is answered
  bool content = false;  // a file of a content folder (else of WWW/)

  bool ok() const { return error == 0 && !silent; }
  // True for accounts.xml, networks.xml, their backups and temporary files.
  bool names_store_file() const;
};

[[nodiscard]] FileRequest ResolveFile(std::string_view path, const std::string& document_root);

// The answer for a resolved file: the file after its header, the Invalid
// Request page, or nothing. For a request from another machine the store
// files are answered as missing (this machine's requests for them have
// passed the access rules before).
Answer FileAnswer(const FileRequest& request, bool remote_peer);

// The progress lines at the end of a file: `sent` of `size` bytes went out;
// `send_failed` when the peer stopped taking them.
void ReportFileSent(const std::string& shown, int64_t sent, int64_t size, bool send_failed);

}  // namespace doz
