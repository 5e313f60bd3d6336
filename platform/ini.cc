#include "platform/ini.h"

#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/env.h"

namespace doz {
namespace {

std::mutex g_ini_mutex;  // serialises every read-modify-write of an INI file

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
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
  bool in_section = false;
  for (const std::string& line : SplitLines(text)) {
    if (auto s = SectionOf(line)) {
      in_section = EqualNoCase(*s, section);
      continue;
    }
    if (!in_section) continue;
    auto kv = KeyOf(line);
    if (kv && EqualNoCase(kv->first, key)) return CleanValue(kv->second);
  }
  return std::nullopt;
}

bool IniWrite(const std::string& path, const std::string& section, const std::string& key,
              const std::string& value, int* error) {
  std::lock_guard<std::mutex> lock(g_ini_mutex);
  std::string text;
  // A missing file starts empty; one that cannot be read is not replaced,
  // or every other key in it would be lost.
  int read_rc = ReadWholeFile(path, &text);
  if (read_rc != 0 && read_rc != ENOENT) {
    if (error != nullptr) *error = read_rc;
    return false;
  }
  std::vector<std::string> lines = SplitLines(text);
  const std::string new_line = key + "=" + value;

  bool in_section = false;
  long section_end = -1;  // index after the last line of the matching section
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto s = SectionOf(lines[i])) {
      in_section = EqualNoCase(*s, section);
      if (in_section) section_end = static_cast<long>(i) + 1;
      continue;
    }
    if (!in_section) continue;
    if (Trim(lines[i]).size() > 0) section_end = static_cast<long>(i) + 1;
    auto kv = KeyOf(lines[i]);
    if (kv && EqualNoCase(kv->first, key)) {
      bool crlf = !lines[i].empty() && lines[i].back() == '\r';
      lines[i] = new_line + (crlf ? "\r" : "");
      done = true;
    }
  }
  if (!done) {
    if (section_end < 0) {
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
      lines.push_back("[" + section + "]");
      lines.push_back(new_line);
    } else {
      lines.insert(lines.begin() + section_end, new_line);
    }
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  int rc = WriteFileAtomic(path, out);
  if (error != nullptr) *error = rc;
  return rc == 0;
}

int IniParseInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    ++i;
  }
  long long v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 0xFFFFFFFFLL) v = 0xFFFFFFFFLL;  // saturate; the value wraps like a DWORD below
  }
  uint32_t r = static_cast<uint32_t>(v);
  return static_cast<int32_t>(neg ? 0u - r : r);
}

}  // namespace doz
