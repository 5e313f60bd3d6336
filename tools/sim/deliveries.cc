// Deliveries from a content directory and its description file.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "base/format.h"
#include "tools/sim/internal.h"

namespace doz::sim::internal {
namespace {

// The description file taken from the content directory when the caller names none and a file of
// this name is there; it is then left out of the deliveries.
constexpr const char* kDefaultDescription = "deliveries.txt";

// Strips leading and trailing whitespace as isspace sees it; an all-blank text gives an empty
// string.
std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// "now", "+N" or "-N" with an optional unit s, m, h, d: a time relative to
// `now` as a local time text. Anything else is sent as written.
std::string TimeValue(const std::string& value, int64_t now) {
  if (value == "now") return LocalTimeText(now);
  if (value.size() < 2 || (value[0] != '+' && value[0] != '-')) return value;
  size_t digits_end = 1;
  while (digits_end < value.size() && std::isdigit(static_cast<unsigned char>(value[digits_end]))) {
    ++digits_end;
  }
  // Takes only one to twelve digits after the sign and at most one unit letter after them: "+5mm"
  // and a bare "+" come back as written, and "+5x" reaches the switch default. Example: "+2h" with
  // now 1000 gives LocalTimeText(1000 + 7200) = LocalTimeText(8200).
  if (digits_end == 1 || digits_end > 13 || digits_end + 1 < value.size()) return value;
  int64_t unit = 1;
  if (digits_end < value.size()) {
    switch (value[digits_end]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return value;
    }
  }
  // With at most twelve digits stoll cannot overflow, and even in days the product stays below
  // about 9e16.
  int64_t amount = std::stoll(value.substr(1, digits_end - 1)) * unit;
  return LocalTimeText(value[0] == '+' ? now + amount : now - amount);
}

// Splits on commas, trims each item and drops the empty ones: " a, ,b" gives {"a", "b"}.
std::vector<std::string> CommaList(const std::string& value) {
  std::vector<std::string> out;
  std::stringstream in(value);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = Trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool ApplyValue(Delivery* d, const std::string& key, const std::string& value, int64_t now,
                std::string* error) {
  // Both must be a whole decimal number with nothing after it, so "7x" and an empty value fail the
  // load.
  if (key == "id" || key == "status") {
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') {
      *error = StrFormat("%s is not a number: '%s'", key.c_str(), value.c_str());
      return false;
    }
    (key == "id" ? d->id : d->status) = static_cast<int>(n);
  } else if (key == "title") {
    d->title = value;
  } else if (key == "isci") {
    d->isci = value;
  } else if (key == "size") {
    d->size = value;
  } else if (key == "secs") {
    d->secs = value;
  } else if (key == "create") {
    // Only the three time keys go through TimeValue; every other text key is stored as written.
    d->create = TimeValue(value, now);
  } else if (key == "due") {
    d->due = TimeValue(value, now);
  } else if (key == "kill") {
    d->kill = TimeValue(value, now);
  } else if (key == "revision") {
    d->revision = value;
  } else if (key == "omit") {
    // Replaces any earlier omit list rather than adding to it; InboxXml leaves out the elements it
    // names.
    d->omit = CommaList(value);
  } else {
    *error = StrFormat("unknown key '%s'", key.c_str());
    // Any key other than those above fails the whole load.
    return false;
  }
  return true;
}

using Section = std::vector<std::pair<std::string, std::string>>;

// Fills `sections` by name from "[name]" headers and "key = value" lines; blank lines and lines
// starting with '#' are skipped. A repeated [name] appends to the earlier section. A key line
// before any header, or a line with no '=', fails with its line number.
bool ReadDescription(const std::string& path, std::map<std::string, Section>* sections,
                     std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = StrFormat("cannot read %s", path.c_str());
    return false;
  }
  std::string line, current;
  int number = 0;
  bool in_section = false;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // A header creates its section even when no key follows, so an empty section must still name a
    // file that is present.
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      in_section = true;
      (*sections)[current];
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) {
      *error = StrFormat("%s:%d: expected [name] or key = value", path.c_str(), number);
      return false;
    }
    (*sections)[current].emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return true;
}

}  // namespace

// Lists the regular, non-hidden files of `dir` with their sizes, sorted by name. It checks that
// every section other than "*" names one of them. It then builds one delivery per file, applying
// "*" before the file's own section, so the file's values win.
bool DeliveriesFromDirectory(const std::string& dir, const std::string& description, int64_t now,
                             std::vector<Delivery>* out, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base(dir);
  std::string desc_path = description;
  // An explicit description path is used as given, even when it lies outside `dir`.
  if (desc_path.empty() && fs::exists(base / kDefaultDescription, ec)) {
    desc_path = (base / kDefaultDescription).string();
  }

  std::vector<std::pair<std::string, int64_t>> files;
  fs::directory_iterator it(base, ec), end;
  if (ec) {
    *error = StrFormat("cannot list %s: %s", dir.c_str(), ec.message().c_str());
    return false;
  }
  for (; it != end; it.increment(ec)) {
    // An error while iterating ends the listing quietly and keeps the files found so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !it->is_regular_file(ec)) continue;
    // The description file itself never becomes a delivery.
    if (!desc_path.empty() && fs::equivalent(it->path(), desc_path, ec)) continue;
    files.emplace_back(name, static_cast<int64_t>(it->file_size(ec)));
  }
  // Sorting by name makes the deliveries, and the ids AddDelivery later assigns to them, follow
  // name order.
  std::sort(files.begin(), files.end());

  std::map<std::string, Section> sections;
  if (!desc_path.empty() && !ReadDescription(desc_path, &sections, error)) return false;
  for (const auto& [name, section] : sections) {
    if (name == "*") continue;
    bool present = std::any_of(files.begin(), files.end(),
                               [&, n = name](const auto& f) { return f.first == n; });
    if (!present) {
      *error = StrFormat("%s describes '%s', which is not in %s", desc_path.c_str(), name.c_str(),
                         dir.c_str());
      return false;
    }
  }

  // A file that goes with another of the directory (an upgrade's signed
  // manifest, "<file>.manifest" and "<file>.manifest.sig", or any
  // "<file>.sig") is served but not listed in the inbox.
  auto goes_with_another = [&files](const std::string& name) {
    for (const char* suffix : {".manifest.sig", ".manifest", ".sig"}) {
      const std::string_view s(suffix);
      if (name.size() <= s.size() || !std::string_view(name).ends_with(s)) continue;
      const std::string owner = name.substr(0, name.size() - s.size());
      if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == owner; })) {
        return true;
      }
    }
    return false;
  };
  for (const auto& [name, size] : files) {
    Delivery d = MakeDelivery(name, "", now);
    d.size = std::to_string(size);
    d.content_path = (base / name).string();
    // Such files keep their content_path, so getfile still serves them, but InboxXml skips them.
    d.listed = !goes_with_another(name);
    for (const char* section_name : {"*", name.c_str()}) {
      auto found = sections.find(section_name);
      if (found == sections.end()) continue;
      for (const auto& [key, value] : found->second) {
        if (!ApplyValue(&d, key, value, now, error)) {
          *error = StrFormat("%s [%s]: %s", desc_path.c_str(), section_name, error->c_str());
          return false;
        }
      }
    }
    out->push_back(std::move(d));
  }
  return true;
}

}  // namespace doz::sim::internal
