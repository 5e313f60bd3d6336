// The real Env on the Windows system calls. Paths take '\' or '/'; every
// file is opened with share modes that let others read it while it is
// written and rename or delete it while it is open (the console reads what
// the inbox writes). The link rule of env.h holds for reparse points
// (symbolic links and junctions): one on the way is followed only when
// SYSTEM or Administrators made it in a folder others may not change; any
// other gives ELOOP, and the last component's own is never followed by an
// open.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#undef CopyFile  // the Windows headers' macro, not Env's

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/temp_name.h"
#include "platform/trust.h"
#include "platform/win_file.h"
#include "platform/win_util.h"

namespace doz {

using win::CheckLinks;
using win::FileTimeNs;
using win::Handle;
using win::InfoOf;
using win::kShareAll;
using win::LastErrno;
using win::OpenForInfo;
using win::TrustedReparsePoint;
using win::WidePath;
using win::WinDirReader;
using win::WinFile;

// Returns the 64 bits from the system's preferred random generator as decimal digits; when that
// call fails, the value is mixed instead from the performance counter, a counter shared by every
// thread of the process and bumped atomically on each use, and the process id. A value of 42 gives
// "42", so the length varies, up to 20 digits.
std::string UnpredictableDigits() {
  uint64_t value = 0;
  // BCryptGenRandom returns an NTSTATUS, and any status other than zero is taken as failure, which
  // selects the fallback.
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    static volatile LONG64 counter = 0;
    value = static_cast<uint64_t>(now.QuadPart) * 6364136223846793005ULL +
            static_cast<uint64_t>(InterlockedIncrement64(&counter)) + GetCurrentProcessId();
  }
  return std::to_string(value);
}

namespace {

// Windows path rules shared by every method below: what counts as a separator, which paths are
// absolute, and how a path splits into parts.
const PathRules kRules = PathRules::Windows();

// Matches `name` against a pattern of '*' and '?' without case, as the
// Windows listing calls do; "*.*" and "*" match every name.
bool Matches(std::string_view pattern, std::string_view name) {
  // Both catch-all patterns skip the scan, so they also match names without a dot.
  if (pattern == "*.*" || pattern == "*") return true;
  // The scan backtracks: `star` holds the last '*' seen in the pattern and `mark` the name
  // position it was tried at, and each mismatch lets that star take one more character. For "a*c"
  // against "abbc": 'a' matches, '*' sets star=1 and mark=1, 'c' fails on 'b' twice (n moves to 2,
  // then 3), then matches the last 'c', and p ends at 3, the pattern's size.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  // Only ASCII A to Z are folded; every other byte, including each byte of a multi-byte UTF-8
  // character, must match exactly.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Quotes one argument as the C runtime's command-line reader takes it
// apart again.
void AppendQuoted(std::wstring* line, const std::wstring& arg) {
  // An argument with no space, tab, newline, vertical tab or quote goes in bare; an empty one
  // still gets quotes so that it stays an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  // Each pass counts the run of backslashes before the next character, since backslashes are
  // special only in front of a quote, including the closing one.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Doubled before the closing quote so they stay literal: the argument `a b\` becomes `"a
      // b\\"`.
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled plus one so the quote itself is escaped: `a"b` becomes `"a\"b"`, and `\"` becomes
      // `"\\\""`.
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    *line += arg[i];
  }
  *line += L'"';
}

// Builds one command line from argv and starts it with no console window; only when `output` is
// given are handles inherited, with the child's stdout and stderr on `output` and its stdin on
// this process's own. Returns 0 or an errno value; on success the caller owns both handles in *pi.
int StartProcess(const std::vector<std::string>& argv, HANDLE output, PROCESS_INFORMATION* pi) {
  // An empty argv is refused before anything is created.
  if (argv.empty()) return EINVAL;
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    AppendQuoted(&line, win::Wide(argv[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (output != nullptr) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = output;
  }
  // The application name is null, so the first quoted token names the program; CreateProcessW may
  // write into the command-line buffer, which is why it gets line.data() rather than a constant
  // string.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, pi)) {
    return LastErrno();
  }
  return 0;
}

class WindowsEnv : public Env {
 public:
  // Whole seconds from FileTimeNs of the system time, with the remainder dropped.
  int64_t NowSeconds() override {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return FileTimeNs(ft) / 1'000'000'000;
  }
  // GetTickCount64 counts milliseconds since the system started and does not move when the wall
  // clock is changed.
  int64_t MonotonicMs() override { return static_cast<int64_t>(GetTickCount64()); }
  // A negative request sleeps zero milliseconds, which only yields the rest of the time slice.
  void SleepMs(int64_t ms) override { Sleep(static_cast<DWORD>(std::max<int64_t>(ms, 0))); }

  // When CheckLinks reports that the path's own name is a link, the open is refused with ELOOP
  // before any handle exists.
  int OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    bool link = false;
    if (int rc = CheckLinks(path, /*follow_last=*/true, &link); rc != 0) return rc;
    if (link) return ELOOP;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    // kRead and kReadWrite need the file to exist; the create and truncate modes open or create
    // it; the create-new modes fail when the name is taken.
    switch (mode) {
      case OpenMode::kRead: break;
      case OpenMode::kReadWrite: access |= GENERIC_WRITE; break;
      case OpenMode::kCreateTruncate:
      case OpenMode::kCreatePrivate:
        access |= GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        break;
      case OpenMode::kCreateNew:
      case OpenMode::kCreateNewPrivate:
        access |= GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
    }
    // Whoever may write it may also narrow it to its owner (MakeOwnerOnly).
    if (mode != OpenMode::kRead) access |= WRITE_DAC | READ_CONTROL;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself rather than its target, so a link
    // placed after the check is caught below instead of being followed; FILE_FLAG_BACKUP_SEMANTICS
    // lets a folder open at all, so that it is reported as EISDIR rather than as access denied.
    Handle h(CreateFileW(WidePath(path).c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                             FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!h.valid()) return LastErrno();
    // With OPEN_ALWAYS, CreateFileW leaves ERROR_ALREADY_EXISTS when it opened an existing file,
    // so the error must be read here, before any other call replaces it; CREATE_NEW succeeds only
    // by creating the file.
    const bool created = disposition != OPEN_EXISTING && GetLastError() != ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h.get(), &bh)) return LastErrno();
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
    // A writer refuses a file with more than one hard link, since writing through one name would
    // change what every other name shows.
    if (mode != OpenMode::kRead && bh.nNumberOfLinks > 1) return EMLINK;
    auto file = std::make_unique<WinFile>(std::move(h));
    // OPEN_ALWAYS keeps existing content, so these modes empty the file here instead of asking
    // CreateFileW for CREATE_ALWAYS.
    if (mode == OpenMode::kCreateTruncate || mode == OpenMode::kCreatePrivate) {
      // Emptied only once it is known to be a regular file of one name.
      if (int rc = file->TruncateToZero(); rc != 0) return rc;
    }
    // The narrowing happens only when this call created the file; an existing file opened in a
    // private mode keeps its permissions.
    if ((mode == OpenMode::kCreatePrivate || mode == OpenMode::kCreateNewPrivate) && created) {
      if (int rc = file->MakeOwnerOnly(); rc != 0) return rc;
    }
    *out = std::move(file);
    return 0;
  }

  // Walks `rel` under `base` one part at a time and refuses any reparse point on the way, any "."
  // or "..", and any absolute, rooted or colon-bearing `rel`, so nothing can lead outside `base`.
  // Refusals read as ENOENT, as if the name were absent.
  int OpenFileBeneath(const std::string& base, const std::string& rel,
                      std::unique_ptr<File>* out) override {
    if (rel.empty()) return EISDIR;
    // A colon anywhere is refused, which covers drive letters and NTFS stream names such as
    // "name:stream".
    if (kRules.IsAbsolute(rel) || kRules.IsSeparator(rel[0]) ||
        rel.find(':') != std::string::npos) {
      return ENOENT;
    }
    std::vector<std::string_view> parts;
    kRules.ForEachPart(rel, [&](std::string_view p) { parts.push_back(p); });
    // A `rel` from which ForEachPart yields no part names nothing to open.
    if (parts.empty()) return ENOENT;
    std::string at = kRules.AsDir(base);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == ".." || parts[i] == ".") return ENOENT;
      at += parts[i];
      // Each prefix is checked before the next part is added: "a/b.txt" first requires the folder
      // a, then requires a\b.txt not to be a folder.
      const DWORD attributes = GetFileAttributesW(WidePath(at).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ENOENT;
      if (i + 1 < parts.size()) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOENT;
        at += '\\';
      } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return EISDIR;
      }
    }
    // The file is opened without following a reparse point and checked again through its handle,
    // since the attributes above were read by name before this open.
    Handle h(CreateFileW(WidePath(at).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return LastErrno();
    FileInfo info;
    if (int rc = InfoOf(h.get(), &info); rc != 0) return rc;
    if (info.is_link) return ENOENT;
    if (info.is_dir) return EISDIR;
    *out = std::make_unique<WinFile>(std::move(h));
    return 0;
  }

  // When CheckLinks reports the last name is a link, the link itself is opened and described;
  // otherwise the target is followed and described.
  int Stat(const std::string& path, FileInfo* info) override {
    bool link = false;
    if (int rc = CheckLinks(path, /*follow_last=*/true, &link); rc != 0) return rc;
    Handle h = OpenForInfo(WidePath(path), /*follow=*/!link);
    if (!h.valid()) return LastErrno();
    *info = FileInfo();
    if (int rc = InfoOf(h.get(), info); rc != 0) return rc;
    // A path whose name CheckLinks did not report as a link is never reported as one, whatever
    // InfoOf reads from the followed handle.
    if (!link) info->is_link = false;
    return 0;
  }

  // With follow_last false, the name itself is removed and never what it points to.
  int Unlink(const std::string& path) override {
    if (int rc = CheckLinks(path, /*follow_last=*/false); rc != 0) return rc;
    const std::wstring w = WidePath(path);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    // GetFileAttributesW reads a reparse point's own attributes, so a link to a folder shows both
    // DIRECTORY and REPARSE_POINT, and RemoveDirectoryW then removes the link and leaves its
    // target alone.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a folder is removed as a folder; a folder itself is not
      // a name Unlink removes.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return EISDIR;
      return RemoveDirectoryW(w.c_str()) ? 0 : LastErrno();
    }
    return DeleteFileW(w.c_str()) ? 0 : LastErrno();
  }

  // The source name must not itself be a link (ELOOP); the target may be, because it is replaced
  // and never followed. MOVEFILE_WRITE_THROUGH makes the call return only once the move has
  // reached the disk.
  int Rename(const std::string& from, const std::string& to) override {
    bool link = false;
    if (int rc = CheckLinks(from, /*follow_last=*/false, &link); rc != 0) return rc;
    if (link) return ELOOP;
    if (int rc = CheckLinks(to, /*follow_last=*/false); rc != 0) return rc;
    const std::wstring wf = WidePath(from);
    const std::wstring wt = WidePath(to);
    // Another handle on the target (a player, a reader of the console, an
    // indexer) refuses the replacement for as long as it is open without
    // delete sharing: a bounded wait, then the error.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
      }
      const DWORD e = GetLastError();
      // Without MOVEFILE_COPY_ALLOWED, a move across volumes fails with ERROR_NOT_SAME_DEVICE, so
      // such a move falls to MoveAcross instead.
      if (e == ERROR_NOT_SAME_DEVICE) return MoveAcross(from, to);
      // Only access denied and sharing violations are retried, 100 ms apart: at most 21 attempts
      // and 2 seconds of sleep before the error is returned.
      if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= kRenameTries) {
        return win::ErrnoOf(e);
      }
      Sleep(kRenameWaitMs);
    }
  }

  // The source is opened through OpenFile, so the link rule applies to it and a folder is refused;
  // the bytes go into a temporary file beside `to`, which is synced and closed, and Rename puts it
  // in place, so `to` is replaced only by a complete, synced copy.
  int CopyFile(const std::string& from, const std::string& to) override {
    std::unique_ptr<File> in;
    if (int rc = OpenFile(from, OpenMode::kRead, &in); rc != 0) return rc;
    std::string tmp;
    std::unique_ptr<File> copy;
    if (int rc = CreateTempFile(to, false, &tmp, &copy); rc != 0) return rc;
    int rc = 0;
    char buf[65536];
    for (;;) {
      size_t got = 0;
      // A read of zero bytes is the end of the source.
      if ((rc = in->Read(buf, sizeof buf, &got)) != 0 || got == 0) break;
      if ((rc = copy->Write(buf, got)) != 0) break;
    }
    if (rc == 0) rc = copy->Sync();
    // Close always runs, even after an earlier failure, and its own error counts only when nothing
    // failed before it.
    const int closed = copy->Close();
    if (rc == 0) rc = closed;
    if (rc == 0) rc = Rename(tmp, to);
    if (rc != 0) (void)Unlink(tmp);  // best effort: the leftover sweeps know its name
    return rc;
  }

  int MkDir(const std::string& path) override {
    if (int rc = CheckLinks(path, /*follow_last=*/false); rc != 0) return rc;
    return CreateDirectoryW(WidePath(path).c_str(), nullptr) ? 0 : LastErrno();
  }

  // Creates every missing folder along `path`. Returns 0 when the last part was created, EEXIST
  // when it was already a folder, and ENOTDIR when any part is a file. Trailing separators are
  // stripped, but a single character such as "\" is kept.
  int MkDirs(const std::string& path) override {
    std::string p = path;
    while (p.size() > 1 && kRules.IsSeparator(p.back())) p.pop_back();
    if (p.empty()) return EINVAL;
    if (int rc = CheckLinks(p, /*follow_last=*/true); rc != 0) return rc;
    std::vector<std::string_view> parts;
    kRules.ForEachPart(p, [&](std::string_view part) { parts.push_back(part); });
    std::string at;
    // The leading separators, two for a UNC path and one for a rooted path, are put back by hand
    // before the first part is added.
    if (p.size() >= 2 && kRules.IsSeparator(p[0]) && kRules.IsSeparator(p[1])) {
      at = "\\\\";
    } else if (kRules.IsSeparator(p[0])) {
      at = "\\";
    }
    int last = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      at += parts[i];
      // A first part such as "C:" names a drive, which is never created, so `last` is left
      // unchanged for it.
      const bool drive = i == 0 && parts[i].size() == 2 && parts[i][1] == ':';
      if (!drive) {
        if (CreateDirectoryW(WidePath(at).c_str(), nullptr)) {
          last = 0;
        } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
          const DWORD attributes = GetFileAttributesW(WidePath(at).c_str());
          if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
          if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
          last = EEXIST;
        } else if (i + 1 == parts.size() || GetLastError() != ERROR_ACCESS_DENIED) {
          return LastErrno();
        }
      }
      at += '\\';
    }
    return last;
  }

  // ListDir and ListDirTypes return the same entries, since List fills in types for both.
  int ListDir(const std::string& dir, const std::string& pattern,
              std::vector<DirEntry>* out) override {
    return List(dir, pattern, out);
  }
  int ListDirTypes(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>* out) override {
    return List(dir, pattern, out);
  }
  // Entries that List marks as untrusted links carry no folder flag, so only real folders and
  // trusted reparse points appear here.
  int ListSubDirs(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    std::vector<DirEntry> entries;
    if (int rc = List(dir, "*", &entries); rc != 0) return rc;
    for (DirEntry& e : entries) {
      if (e.is_dir) names->push_back(std::move(e.name));
    }
    return 0;
  }
  int OpenDirReader(const std::string& dir, std::unique_ptr<DirReader>* out) override {
    // Only the folder's path is handed to WinDirReader, so the link and folder checks hold for the
    // path as it was at this moment.
    if (int rc = CheckLinks(dir, /*follow_last=*/true); rc != 0) return rc;
    const DWORD attributes = GetFileAttributesW(WidePath(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    *out = std::make_unique<WinDirReader>(dir);
    return 0;
  }

  // A stream beside the file would be the place, but it does not follow
  // the file everywhere a rename or a copy takes it: no tags here, and a
  // partial download starts over.
  int GetFileTag(const std::string& path, const std::string&, std::string*) override {
    // Stat runs first, so a missing or refused path reports its own error rather than ENODATA.
    FileInfo info;
    if (int rc = Stat(path, &info); rc != 0) return rc;
    return ENODATA;
  }
  int SetFileTag(const std::string& path, const std::string&, const std::string& value) override {
    FileInfo info;
    if (int rc = Stat(path, &info); rc != 0) return rc;
    // Clearing a tag succeeds because none can exist; setting one is ENOTSUP.
    return value.empty() ? 0 : ENOTSUP;
  }

  // After the link check, asks Windows for the normalized final path of an open handle; when the
  // open fails or the result does not fit 4096 characters, falls back to GetFullPathNameW, which
  // makes the path absolute from its text alone without resolving any link.
  int ResolveTrusted(const std::string& path, std::string* resolved) override {
    bool link = false;
    if (int rc = CheckLinks(path, /*follow_last=*/true, &link); rc != 0) return rc;
    if (link) return ELOOP;
    Handle h = OpenForInfo(WidePath(path), /*follow=*/true);
    if (h.valid()) {
      wchar_t buf[4096];
      const DWORD n = GetFinalPathNameByHandleW(h.get(), buf, 4096, FILE_NAME_NORMALIZED);
      // GetFileInformationByHandle is not needed here: GetFinalPathNameByHandleW returns the
      // length without its terminator when it fits, and the size it would need otherwise, so n at
      // or past 4096 means the buffer was too small.
      if (n > 0 && n < 4096) {
        std::wstring w(buf, n);
        // The long-path prefix is dropped only when fewer than MAX_PATH characters remain:
        // "\\?\C:\a\b" (10 characters) becomes "C:\a\b".
        if (w.rfind(L"\\\\?\\", 0) == 0 && w.size() < MAX_PATH + 4) w = w.substr(4);
        *resolved = win::Narrow(w);
        return 0;
      }
    }
    wchar_t full[4096];
    const DWORD n = GetFullPathNameW(WidePath(path).c_str(), 4096, full, nullptr);
    if (n == 0 || n >= 4096) return ENAMETOOLONG;
    *resolved = win::Narrow(std::wstring_view(full, n));
    return 0;
  }

  std::string ExecutablePath() override {
    // 32768 wide characters holds the longest extended-length path; a result that fills the buffer
    // means it was cut short and gives the empty string.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::string();
    buf.resize(n);
    return win::Narrow(buf);
  }

  std::optional<std::string> GetEnv(const char* name) override {
    const std::wstring w = win::Wide(name);
    // Asked with no buffer, the call returns the size needed including the terminator; the second
    // call returns the length copied without it.
    const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(w.c_str(), value.data(), n);
    // A result that no longer fits means the value grew between the two calls, and it is then
    // reported as unset.
    if (got >= n) return std::nullopt;
    value.resize(got);
    return win::Narrow(value);
  }

  // The child is started and left running: both of its handles are closed at once and nothing
  // waits for it or reads its exit status.
  int Spawn(const std::vector<std::string>& argv) override {
    PROCESS_INFORMATION pi{};
    if (int rc = StartProcess(argv, nullptr, &pi); rc != 0) return rc;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }

  // The child's stdout and stderr go into a pipe that is read to its end before the wait, so a
  // child that fills the pipe buffer is never left blocked while the parent waits. Returns 0 once
  // the child has been started, whatever its exit status.
  int RunAndWait(const std::vector<std::string>& argv, std::string* output,
                 int* exit_status) override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return LastErrno();
    Handle reader(read_end);
    Handle writer(write_end);
    // The read end is made non-inheritable, so the child never holds it.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi{};
    const int rc = StartProcess(argv, write_end, &pi);
    // The parent's write end must be gone before reading: ReadFile reports the end of the pipe
    // only once no write handle is left open, and the child holds its own inherited copy.
    writer.Reset();
    if (rc != 0) return rc;
    Handle process(pi.hProcess);
    CloseHandle(pi.hThread);
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      if (output != nullptr) output->append(buf, got);
    }
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    if (exit_status != nullptr) *exit_status = static_cast<int>(code);
    return 0;
  }

  int SyncFileSystem(const std::string& path) override {
    // A volume is flushed only by an administrator's handle on it; the
    // folder's own flush is what every user may do.
    return MakeDurable({path});
  }

  // Flushes each path and then its parent folder, each folder only once: "d\a" and "d\b" flush
  // d\a, d and d\b. Returns the first error in path order, and within one path the file's error
  // comes before its folder's.
  int MakeDurable(const std::vector<std::string>& paths) override {
    int first = 0;
    std::vector<std::wstring> folders;
    for (const std::string& path : paths) {
      const std::wstring w = WidePath(path);
      int rc = Flush(w);
      std::wstring folder = WidePath(kRules.DirName(path));
      // An empty folder name is taken as the current folder.
      if (folder.empty()) folder = L".";
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
        const int folder_rc = Flush(folder);
        if (rc == 0) rc = folder_rc;
      }
      if (first == 0) first = rc;
    }
    return first;
  }

  int RootFsId(uint32_t* id) override {
    DWORD serial = 0;
    // The id is the serial number of the volume at C:\.
    if (!GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
      return LastErrno();
    }
    *id = serial;
    return 0;
  }

  int FreeSpace(const std::string& path, int64_t* bytes) override {
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(WidePath(path).c_str(), &available, &total, nullptr)) {
      return LastErrno();
    }
    *bytes = static_cast<int64_t>(std::min<uint64_t>(available.QuadPart, INT64_MAX));
    return 0;
  }

  int DiskSize(const std::string& path, int64_t* bytes) override {
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(WidePath(path).c_str(), &available, &total, nullptr)) {
      return LastErrno();
    }
    *bytes = static_cast<int64_t>(std::min<uint64_t>(total.QuadPart, INT64_MAX));
    return 0;
  }

 private:
  // Retries after the first rename attempt while another handle blocks the replacement.
  static constexpr int kRenameTries = 20;
  static constexpr DWORD kRenameWaitMs = 100;

  // Opens for writing with FILE_FLAG_BACKUP_SEMANTICS so that a folder opens too, and with
  // FILE_FLAG_OPEN_REPARSE_POINT so that a link is flushed itself, not its target.
  static int Flush(const std::wstring& path) {
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
      // A folder opened for writing needs rights a reader lacks: its
      // entries are on the disk once the files' metadata is.
      const int rc = LastErrno();
      const DWORD attributes = GetFileAttributesW(path.c_str());
      // A path that is not a folder, or whose attributes cannot be read, keeps the open's error.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
      return rc;
    }
    return FlushFileBuffers(h.get()) ? 0 : LastErrno();
  }

  // Goes through CopyFile, so the copy is made in full, synced and renamed into place before the
  // source is removed; failure to remove the source still returns 0.
  int MoveAcross(const std::string& from, const std::string& to) {
    if (int rc = CopyFile(from, to); rc != 0) return rc;  // Env's own
    (void)Unlink(from);  // best effort: the copy is in place; a leftover is swept
    return 0;
  }

  // Enumerates every name with "*" and filters by Matches here, so matching follows Matches rather
  // than Windows' own rules for patterns. FindExInfoBasic leaves short names unfilled, and
  // FIND_FIRST_EX_LARGE_FETCH fetches in larger batches.
  static int List(const std::string& dir, const std::string& pattern,
                  std::vector<DirEntry>* out) {
    out->clear();
    if (int rc = CheckLinks(dir, /*follow_last=*/true); rc != 0) return rc;
    const std::string folder = kRules.AsDir(dir.empty() ? "." : dir);
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileExW(WidePath(folder + "*").c_str(), FindExInfoBasic, &fd,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      // A search that finds nothing at all is an empty list, not an error.
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return 0;
      return win::ErrnoOf(e);
    }
    do {
      const std::string name = win::Narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      if (!Matches(pattern, name)) continue;
      DirEntry entry;
      entry.name = name;
      const bool reparse = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      // A reparse point that TrustedReparsePoint does not accept gets only its name and is_link,
      // with no folder flag, size or time, so callers never descend into it.
      if (reparse && !TrustedReparsePoint(WidePath(folder + name), WidePath(folder))) {
        entry.is_link = true;
      } else {
        entry.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!entry.is_dir) {
          // The size is put together from its two 32-bit halves; folders keep the default size.
          entry.size = (static_cast<int64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        }
        entry.mtime_ns = FileTimeNs(fd.ftLastWriteTime);
      }
      out->push_back(std::move(entry));
    } while (FindNextFileW(find, &fd));
    // The error is read right after FindNextFileW fails and before FindClose can change it;
    // ERROR_NO_MORE_FILES is the normal end, and entries gathered before any other error stay in
    // *out.
    const DWORD e = GetLastError();
    FindClose(find);
    return e == ERROR_NO_MORE_FILES ? 0 : win::ErrnoOf(e);
  }
};

}  // namespace

// Every call returns the same instance; a function-local static is initialized exactly once, even
// when several threads make the first call at the same time.
Env* Env::Default() {
  static WindowsEnv* e = new WindowsEnv;  // never destroyed: threads may use it at exit
  return e;
}

}  // namespace doz
