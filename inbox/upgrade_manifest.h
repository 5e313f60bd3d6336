// The signed manifest of an offered upgrade, and the versions upgrade
// names carry.
//
// An upgrade runs as root, so what is signed must say what is installed:
// the signature covers a small manifest, not the package alone. The
// content network serves, beside the package "upgrade_dozurav_10109.msi":
//
//   upgrade_dozurav_10109.msi.manifest      the manifest, text:
//       product=dozurav
//       version=1.1.9
//       file=upgrade_dozurav_10109.msi
//       sha256=<64 lower-case hexadecimal digits: the package's SHA-256>
//   upgrade_dozurav_10109.msi.manifest.sig  the base64 text of the Ed25519
//                                           signature of the manifest's bytes
//
// Each key stands once, in any order, one "key=value" a line (LF or CR
// LF); nothing else may stand in it, and it holds at most 4 KiB. The
// package runs only when the signature verifies with upgrade_public_key,
// the product is this program, the file is the package's own name, the
// version is the one its name carries and higher than the running one, it
// never ran here before, and the package's bytes have that SHA-256. A bare
// "<package>.sig" (a signature of the package's bytes alone) does not cover
// the version and is never taken. tools/dozsign writes both files.
//
// A version is three numbers from 0 to 255 ("1.1.9"); upgrade names write
// it as one to six hexadecimal digits, two for each number
// ("upgrade_dozurav_10109.msi" is 1.1.9, 0x010109). Nothing outside that
// range is a version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doz {

inline constexpr char kUpgradeProduct[] = "dozurav";
inline constexpr char kManifestSuffix[] = ".manifest";
inline constexpr char kSignatureSuffix[] = ".sig";
inline constexpr size_t kMaxManifestBytes = 4096;
inline constexpr uint32_t kMaxUpgradeVersion = 0xFFFFFF;

struct UpgradeManifest {
  std::string product;
  uint32_t version = 0;  // 0xMMmmpp, as names write it
  std::string file;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The manifest's text, as tools/dozsign writes it (LF line ends).
std::string ManifestText(const UpgradeManifest& manifest);
// The manifest a text holds; none, with *why in words, when it is not one.
std::optional<UpgradeManifest> ReadManifest(std::string_view text, std::string* why);

// "1.1.9" for 0x010109.
std::string UpgradeVersionText(uint32_t version);
// The version of "1.1.9" (three decimal numbers of 0 to 255, one to three
// digits each); none for anything else.
std::optional<uint32_t> ParseUpgradeVersion(std::string_view text);
// The version an upgrade file name carries ("upgrade_dozurav_", one to six
// hexadecimal digits, ".msi" or ".exe"); none when it is no upgrade name.
std::optional<uint32_t> UpgradeVersionOfName(std::string_view name);

// Lower-case hexadecimal digits of `bytes`.
std::string HexText(std::string_view bytes);

}  // namespace doz
