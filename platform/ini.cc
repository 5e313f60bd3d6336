#include "platform/ini.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>

#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/number.h"
#include "base/text.h"
#include "platform/env.h"

namespace doz {
namespace {

Mutex g_ini_mutex;  // serialises every read-modify-write of an INI file

// Blanks before the text; blanks and the CR of a CR LF line end after it.
std::string Trim(const std::string& s) {
  return std::string(TrimRight(TrimLeft(s, " \t"), " \t\r"));
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Section name of a "[name]" line, or nullopt.
std::optional<std::string> SectionOf(const std::string& line) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

// Key and raw value of a "key=value" line, or nullopt.
std::optional<std::pair<std::string, std::string>> KeyOf(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return std::make_pair(Trim(line.substr(0, eq)), line.substr(eq + 1));
}

std::string CleanValue(const std::string& raw) {
  std::string v = Trim(raw);
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') ||
                        (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::optional<std::string> IniRead(const std::string& path, const std::string& section,
                                   const std::string& key) {
  std::string text;
  if (ReadWholeFile(path, &text) != 0) return std::nullopt;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // an editor's byte-order mark
  bool in_section = false;
  for (const std::string& line : SplitLines(text)) {
    if (auto s = SectionOf(line)) {
      in_section = EqualsNoCase(*s, section);
      continue;
    }
    if (!in_section) continue;
    auto kv = KeyOf(line);
    if (kv && EqualsNoCase(kv->first, key)) return CleanValue(kv->second);
  }
  return std::nullopt;
}

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

// The text of a line without the byte-order mark an editor may put before the first line.
std::string WithoutBom(const std::string& line, size_t index) {
  if (index == 0 && line.rfind(kBom, 0) == 0) return line.substr(3);
  return line;
}

// The value as written, so that a read gives it back: a value with blanks
// around it, or one enclosed in quotes, is put in double quotes (the read
// removes the blanks around a value and one pair of enclosing quotes).
std::string StoredValue(const std::string& value) {
  if (value.empty()) return value;
  const char first = value.front(), last = value.back();
  const bool blank_edge = first == ' ' || first == '\t' || last == ' ' || last == '\t' || last == '\r';
  const bool quoted = value.size() >= 2 && first == last && (first == '"' || first == '\'');
  return blank_edge || quoted ? "\"" + value + "\"" : value;
}

// Sets `key` in `section` of the file's lines: replaces the key's line in
// place (unless `only_if_missing`), or adds it at the end of its section,
// creating the section at the end of the file. New lines take the file's
// own line end (`cr` is "\r" for a CR LF file).
void SetKey(std::vector<std::string>& lines, const std::string& section, const std::string& key,
            const std::string& value, bool only_if_missing, const std::string& cr) {
  const std::string new_line = key + "=" + StoredValue(value);
  bool in_section = false;
  long section_end = -1;  // index after the last line of the matching section
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = WithoutBom(lines[i], i);
    if (auto s = SectionOf(line)) {
      in_section = EqualsNoCase(*s, section);
      if (in_section) section_end = static_cast<long>(i) + 1;
      continue;
    }
    if (!in_section) continue;
    if (Trim(line).size() > 0) section_end = static_cast<long>(i) + 1;
    auto kv = KeyOf(line);
    if (kv && EqualsNoCase(kv->first, key)) {
      if (only_if_missing) return;
      bool crlf = !lines[i].empty() && lines[i].back() == '\r';
      lines[i] = (i == 0 && lines[i].rfind(kBom, 0) == 0 ? kBom : "") + new_line + (crlf ? "\r" : "");
      return;
    }
  }
  if (section_end < 0) {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(cr);
    lines.push_back("[" + section + "]" + cr);
    lines.push_back(new_line + cr);
  } else {
    lines.insert(lines.begin() + section_end, new_line + cr);
  }
}

// Whether the file holds a secret: a non-empty value of kIniPrivateKey.
bool HoldsPrivateKey(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto kv = KeyOf(WithoutBom(lines[i], i));
    if (kv && EqualsNoCase(kv->first, kIniPrivateKey) && !CleanValue(kv->second).empty()) return true;
  }
  return false;
}

// Replaces the file atomically beside its real location (a trusted link
// is written through to its target; a link another user could have put
// there is refused, ELOOP), keeping its owner, group and mode; a file that
// holds a secret is readable by its owner only. The temporary file is a new
// file of a name nobody can predict, readable by its owner only from its
// first byte; owner and mode are set on it while it is open, never by path.
int ReplaceFile(const std::string& path, const std::string& text, bool holds_secret) {
  std::string target;
  int rc = env().ResolveTrusted(path, &target);
  if (rc != 0) return rc;
  FileInfo old;
  const bool existed = env().Stat(target, &old) == 0;
  if (existed && (old.is_link || old.is_dir)) return old.is_link ? ELOOP : EISDIR;
  uint32_t mode = existed ? old.mode : 0600;
  if (holds_secret) mode &= ~uint32_t{077};
  std::string tmp;
  std::unique_ptr<File> f;
  rc = CreateTempFile(target, /*private_file=*/true, &tmp, &f);
  if (rc != 0) return rc;
  rc = f->Write(text.data(), text.size());
  // A file that cannot keep its owner is not replaced: the owner would lose it.
  if (rc == 0 && existed) rc = f->SetOwnerAndMode(old.uid, old.gid, mode);
  if (rc == 0) rc = f->Sync();
  int close_rc = f->Close();
  if (rc == 0) rc = close_rc;
  if (rc == 0) rc = env().Rename(tmp, target);
  if (rc != 0) (void)env().Unlink(tmp);  // best effort: the leftover sweeps know its name
  return rc;
}

// Reads the file, lets `change` edit its lines, and replaces it.
template <typename Change>
bool RewriteIni(const std::string& path, int* error, Change change) {
  MutexLock lock(g_ini_mutex);
  std::string text;
  // A missing file starts empty; one that cannot be read is not replaced,
  // or every other key in it would be lost.
  int read_rc = ReadWholeFile(path, &text);
  if (read_rc != 0 && read_rc != ENOENT) {
    if (error != nullptr) *error = read_rc;
    return false;
  }
  // The file's own line end: CR LF when its first line ends so.
  size_t first_nl = text.find('\n');
  const std::string cr = first_nl != std::string::npos && first_nl > 0 && text[first_nl - 1] == '\r'
                             ? "\r"
                             : "";
  const bool ends_open = !text.empty() && text.back() != '\n';
  std::vector<std::string> lines = SplitLines(text);
  // A last line without its line end gets the file's own.
  if (ends_open && !cr.empty() && lines.back().back() != '\r') lines.back() += cr;
  change(lines, cr);
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  int rc = ReplaceFile(path, out, HoldsPrivateKey(lines));
  if (error != nullptr) *error = rc;
  return rc == 0;
}

}  // namespace

bool IniWrite(const std::string& path, const std::string& section, const std::string& key,
              const std::string& value, int* error) {
  // A line break would end the value and start a line of its own.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    if (error != nullptr) *error = EINVAL;
    return false;
  }
  return RewriteIni(path, error, [&](std::vector<std::string>& lines, const std::string& cr) {
    SetKey(lines, section, key, value, false, cr);
  });
}

bool IniAddMissing(const std::string& path, const std::string& section,
                   const std::vector<std::pair<std::string, std::string>>& entries, int* error) {
  return RewriteIni(path, error, [&](std::vector<std::string>& lines, const std::string& cr) {
    for (const auto& [key, value] : entries) SetKey(lines, section, key, value, true, cr);
  });
}

bool IniRestoreText(const std::string& path, const std::string& text, int* error) {
  MutexLock lock(g_ini_mutex);
  const int rc = ReplaceFile(path, text, HoldsPrivateKey(SplitLines(text)));
  if (error != nullptr) *error = rc;
  return rc == 0;
}

int IniParseInt(const std::string& text) {
  // The 32-bit form of the leading-integer rule, as the settings file's
  // numbers have always been read: a magnitude beyond 32 bits counts as the
  // largest one, and the sign is applied in 32-bit arithmetic.
  const std::optional<int64_t> value = ParseLeadingInt64(text);
  if (!value) return 0;
  const uint64_t magnitude =
      *value < 0 ? (*value == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-*value))
                 : static_cast<uint64_t>(*value);
  const uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(magnitude, 0xFFFFFFFFu));
  return static_cast<int32_t>(*value < 0 ? 0u - r : r);
}

}  // namespace doz
