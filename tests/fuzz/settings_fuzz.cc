// The settings reader and writer over arbitrary settings file bytes.
//
// Every key the file names, and the program's own keys, are read; then one
// key is written. The write must read back as written, must change no
// other key's value, and must leave a file that reads the same way again.
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "settings/settings.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace doz::fuzz {
namespace {

constexpr const char* kSections[] = {"velk", "other"};
constexpr const char* kKeys[] = {"baseport", "final_file_path", "temp_file_path", "log_path",
                                 "proxy_server", "move_content_mode", "nulligate_encryption",
                                 "overwrite_files", "version"};
// Written values that read back unchanged: no blanks at the ends, no
// enclosing quotes, no line ends.
constexpr const char* kValues[] = {"8080", "/opt/QRV/DATA/", "a b", "-12", "\"x", "=", "[velk]", ""};

// Key names as the file spells them: the text before "=" of each line.
std::vector<std::string> KeysNamedIn(std::string_view text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size() && keys.size() < 8) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) keys.emplace_back(line.substr(0, eq));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return keys;
}

struct Value {
  std::string section, key;
  std::optional<std::string> value;
};

std::vector<Value> ReadAll(const std::string& path, const std::vector<std::string>& keys) {
  std::vector<Value> out;
  for (const char* section : kSections) {
    for (const std::string& key : keys) {
      std::optional<std::string> value = IniRead(path, section, key);
      if (value) IniParseInt(*value);
      out.push_back({section, key, std::move(value)});
    }
  }
  return out;
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  doz::fuzz::Sandbox::Get(/*with_event_log=*/false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  using fuzz::Check;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get(false);
  fuzz::Bytes bytes(data, size);
  const uint8_t pick_section = bytes.Take();
  const uint8_t pick_key = bytes.Take();
  const uint8_t pick_value = bytes.Take();
  const std::string_view file = bytes.Rest();
  box.WriteSettings(file);
  const std::string& path = box.settings_path();

  std::vector<std::string> keys(std::begin(fuzz::kKeys), std::end(fuzz::kKeys));
  for (std::string& k : fuzz::KeysNamedIn(file)) keys.push_back(std::move(k));
  const std::vector<fuzz::Value> before = fuzz::ReadAll(path, keys);

  // The settings accessor reads the same file.
  Settings settings;
  settings.ReadInt("baseport", 1);
  Check(settings.ReadText("final_file_path", kMaxPathKey).size() <= kMaxPathKey,
        "ReadText keeps to its limit");

  // One write; the written key must be a key name that reads back as itself
  // (no "=", no line end, no blanks at its ends, not a section line).
  const std::string section = fuzz::kSections[pick_section % 2];
  std::string key = keys[pick_key % keys.size()];
  const std::string value = fuzz::kValues[pick_value % std::size(fuzz::kValues)];
  bool plain_key = !key.empty() && key.find_first_of("=\r\n[") == std::string::npos &&
                   key.front() != ' ' && key.front() != '\t' && key.back() != ' ' &&
                   key.back() != '\t';
  if (!plain_key) key = "written_key";
  Check(IniWrite(path, section, key, value), "a write succeeds");

  std::optional<std::string> read_back = IniRead(path, section, key);
  Check(read_back.has_value(), "a written key is there");
  const std::string expected =
      value.size() >= 2 && value.front() == '"' && value.back() == '"'
          ? value.substr(1, value.size() - 2)
          : value;
  Check(*read_back == expected, "a written key reads back as written");

  // No other key changed.
  const std::vector<fuzz::Value> after = fuzz::ReadAll(path, keys);
  for (size_t i = 0; i < before.size(); ++i) {
    if (EqualsNoCase(before[i].section, section) && EqualsNoCase(before[i].key, key)) {
      continue;
    }
    Check(before[i].value == after[i].value, "a write changes no other key");
  }
  return 0;
}
