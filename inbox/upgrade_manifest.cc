// The upgrade manifest's text and the versions of upgrade names; see
// inbox/upgrade_manifest.h.
#include "inbox/upgrade_manifest.h"

#include <array>

#include "base/format.h"
#include "metadata/content_folder.h"

namespace doz {
namespace {

// A SHA-256 digest is 32 bytes, written as two hexadecimal digits each.
constexpr size_t kSha256HexDigits = 64;

// Takes both letter cases, so upgrade names may carry upper-case digits; -1 marks any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only lower case passes, because the digest text from HexText is lower case and is compared
// exactly; empty text passes, so callers check the length first.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A printable, short form of a value from outside, for a refusal's words.
std::string Shown(std::string_view value) {
  std::string out;
  // Keeps at most 80 bytes, and turns control bytes, 0x7f and all non-ASCII bytes into '?', so a
  // refusal stays one printable line.
  for (char c : value.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u >= 0x7f ? '?' : c;
  }
  if (value.size() > 80) out += "...";
  return out;
}

}  // namespace

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high nibble comes first: byte 0xA5 gives "a5".
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 0xf];
  }
  return out;
}

std::string UpgradeVersionText(uint32_t version) {
  // Only the low three bytes count, as decimal numbers: 0x010109 gives "1.1.9".
  return StrFormat("%u.%u.%u", (version >> 16) & 0xffu, (version >> 8) & 0xffu, version & 0xffu);
}

std::optional<uint32_t> ParseUpgradeVersion(std::string_view text) {
  uint32_t version = 0;
  // The first two parts end at a dot and the third at the end of the text, so a fourth part fails
  // the digit check: "1.1.9" builds 0x01, then 0x0101, then 0x010109.
  for (int part = 0; part < 3; ++part) {
    const size_t dot = part < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    // At most three digits keeps the value under 1000 before the 255 check; "01" passes but "0001"
    // does not.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 255) return std::nullopt;
    version = (version << 8) | value;
    text.remove_prefix(part < 2 ? dot + 1 : dot);
  }
  return version;
}

std::optional<uint32_t> UpgradeVersionOfName(std::string_view name) {
  // sizeof counts the terminating null.
  constexpr size_t kPrefix = sizeof(kUpgradePrefix) - 1;
  constexpr size_t kExtension = 4;
  constexpr size_t kMaxDigits = 6;
  // With `<=`, at least one digit must stand between the prefix and the extension.
  if (name.size() <= kPrefix + kExtension || name.substr(0, kPrefix) != kUpgradePrefix) {
    return std::nullopt;
  }
  const std::string_view ext = name.substr(name.size() - kExtension);
  // The extension must be lower case: ".MSI" is no upgrade name.
  if (ext != ".msi" && ext != ".exe") return std::nullopt;
  const std::string_view digits = name.substr(kPrefix, name.size() - kPrefix - kExtension);
  // Six digits are at most 24 bits, so no name carries more than kMaxUpgradeVersion.
  if (digits.size() > kMaxDigits) return std::nullopt;
  uint32_t version = 0;
  for (char c : digits) {
    const int v = HexValue(c);
    if (v < 0) return std::nullopt;
    version = (version << 4) | static_cast<uint32_t>(v);
  }
  return version;
}

std::string ManifestText(const UpgradeManifest& m) {
  // Keys come in a fixed order with LF ends; ReadManifest accepts this text, and any other key
  // order too.
  return "product=" + m.product + "\nversion=" + UpgradeVersionText(m.version) + "\nfile=" +
         m.file + "\nsha256=" + m.sha256 + "\n";
}

std::optional<UpgradeManifest> ReadManifest(std::string_view text, std::string* why) {
  // The size is checked before the scan, so the loop never passes 4096 bytes.
  if (text.size() > kMaxManifestBytes) {
    *why = StrFormat("it is larger than %zu bytes", kMaxManifestBytes);
    return std::nullopt;
  }
  UpgradeManifest m;
  std::array<bool, 4> seen{};
  static constexpr std::array<std::string_view, 4> kKeys = {"product", "version", "file",
                                                            "sha256"};
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // When no LF is left, the rest is the last line.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // Dropping a CR before the LF makes CR LF text read like LF text; empty lines are skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The key ends at the first '=', so a value may hold '='; a key with blanks around it matches
    // none.
    const size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    size_t k = 0;
    while (k < kKeys.size() && kKeys[k] != key) ++k;
    if (eq == std::string_view::npos || k == kKeys.size()) {
      *why = "it holds the line '" + Shown(line) + "', which is not one of its keys";
      return std::nullopt;
    }
    if (seen[k]) {
      *why = "it names " + std::string(key) + " twice";
      return std::nullopt;
    }
    seen[k] = true;
    switch (k) {
      // Product and file are taken as they stand, even empty; UpgradeRefusal compares them with
      // the expected values.
      case 0:
        m.product = std::string(value);
        break;
      case 1: {
        const std::optional<uint32_t> version = ParseUpgradeVersion(value);
        if (!version) {
          *why = "its version '" + Shown(value) +
                 "' is not a version (three numbers of 0 to 255, such as 1.1.9)";
          return std::nullopt;
        }
        m.version = *version;
        break;
      }
      case 2:
        m.file = std::string(value);
        break;
      default:
        if (value.size() != kSha256HexDigits || !IsLowerHex(value)) {
          *why = "its sha256 is not 64 lower-case hexadecimal digits";
          return std::nullopt;
        }
        m.sha256 = std::string(value);
        break;
    }
  }
  // Every key must stand once; the first missing one is named.
  for (size_t k = 0; k < kKeys.size(); ++k) {
    if (!seen[k]) {
      *why = "it names no " + std::string(kKeys[k]);
      return std::nullopt;
    }
  }
  return m;
}

}  // namespace doz
