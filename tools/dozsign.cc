// dozsign: the key pair and the signed manifests of the upgrades a content
// network offers. The client runs an offered upgrade only when the files
// "<upgrade file>.manifest" (product, version, file name and SHA-256 of the
// package; inbox/upgrade_manifest.h) and "<upgrade file>.manifest.sig" (the
// Ed25519 signature of the manifest, made with the secret key whose public
// key is the client's setting upgrade_public_key) lie beside it on the
// content server, and they describe it.
//
//   dozsign keygen KEYFILE          a new key pair: the secret key into KEYFILE
//                                   (made with mode 0600, never overwritten),
//                                   the public key printed
//   dozsign public KEYFILE          prints the public key of KEYFILE again
//   dozsign sign KEYFILE FILE...    writes FILE.manifest and FILE.manifest.sig
//                                   beside each FILE (an upgrade file name,
//                                   whose version the manifest carries)
//   dozsign verify PUBLICKEY FILE   checks FILE.manifest.sig, FILE.manifest
//                                   and FILE (exit 0 when the manifest is
//                                   signed by PUBLICKEY and describes FILE)
//
// Keys and signatures are written as one line of base64 text of their raw
// bytes (32 for the public key, 64 for the secret key and a signature).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "inbox/upgrade_manifest.h"
#include "platform/signature.h"

namespace {

using doz::DecodeBase64;
using doz::EncodeBase64;

constexpr char kUsage[] =
    "Usage: dozsign keygen KEYFILE\n"
    "       dozsign public KEYFILE\n"
    "       dozsign sign KEYFILE FILE...\n"
    "       dozsign verify PUBLICKEY FILE\n"
    "Makes the key pair of a content network's upgrades and signs upgrade files\n"
    "(upgrade_dozurav_<version in hex>.msi or .exe):\n"
    "  keygen   writes a new secret key into KEYFILE (mode 0600, never over an\n"
    "           existing file) and prints its public key, the value of the\n"
    "           client's setting upgrade_public_key\n"
    "  public   prints the public key of the secret key in KEYFILE\n"
    "  sign     writes FILE.manifest (product, version, name and SHA-256 of FILE)\n"
    "           and FILE.manifest.sig (the base64 of the manifest's Ed25519\n"
    "           signature) beside each FILE; offer both on the content server\n"
    "           beside FILE\n"
    "  verify   checks FILE.manifest.sig with the public key (base64), and that\n"
    "           FILE.manifest describes FILE\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "dozsign: %s\n", message.c_str());
  return 1;
}

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The secret key in `path`; none (after a line on standard error) when it
// cannot be read or is not one.
std::optional<std::string> ReadSecretKey(const std::string& path) {
  const std::optional<std::string> text = ReadAll(path);
  if (!text) {
    Fail("cannot read the key file " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::optional<std::string> key = DecodeBase64(doz::Trim(*text, " \t\r\n"));
  if (!key || key->size() != doz::kSecretKeyBytes) {
    Fail(path + " holds no secret key (" + std::to_string(doz::kSecretKeyBytes) +
         " bytes in base64)");
    return std::nullopt;
  }
  return key;
}

// Writes `text` into a new file `path` with `mode`; `exclusive` refuses a
// file that is there already.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    Fail("cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_error = errno;
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) Fail("cannot write " + path + ": " + std::strerror(write_error));
  return ok;
}

int KeyGen(const std::string& key_file) {
  std::string public_key, secret_key;
  if (doz::MakeKeyPair(&public_key, &secret_key) != 0) return Fail("the crypto library cannot start");
  if (!WriteNew(key_file, EncodeBase64(secret_key) + "\n", 0600, true)) return 1;
  std::printf("%s\n", EncodeBase64(public_key).c_str());
  std::fflush(stdout);  // the key before the note, where both go to one place
  std::fprintf(stderr,
               "dozsign: secret key written to %s; keep it off the stations. The line above is "
               "the public key: set it as upgrade_public_key in each station's VELK.INI.\n",
               key_file.c_str());
  return 0;
}

int Public(const std::string& key_file) {
  const std::optional<std::string> secret_key = ReadSecretKey(key_file);
  if (!secret_key) return 1;
  std::printf("%s\n", EncodeBase64(doz::PublicKeyOf(*secret_key)).c_str());
  return 0;
}

// The file's name without its folders.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The manifest of the package `file`; none (after a line on standard
// error) when its name carries no version or it cannot be read.
std::optional<doz::UpgradeManifest> ManifestOf(const std::string& file) {
  doz::UpgradeManifest m;
  m.product = doz::kUpgradeProduct;
  m.file = BaseName(file);
  const std::optional<uint32_t> version = doz::UpgradeVersionOfName(m.file);
  if (!version) {
    Fail(m.file + " is not an upgrade file name (upgrade_dozurav_, one to six hexadecimal "
         "digits of its version, .msi or .exe)");
    return std::nullopt;
  }
  m.version = *version;
  std::string digest;
  if (const int rc = doz::FileSha256(file, &digest); rc != 0) {
    Fail("cannot read " + file + ": " + std::strerror(rc));
    return std::nullopt;
  }
  m.sha256 = doz::HexText(digest);
  return m;
}

int Sign(const std::string& key_file, const std::vector<std::string>& files) {
  const std::optional<std::string> secret_key = ReadSecretKey(key_file);
  if (!secret_key) return 1;
  int failures = 0;
  for (const std::string& file : files) {
    const std::optional<doz::UpgradeManifest> manifest = ManifestOf(file);
    if (!manifest) {
      ++failures;
      continue;
    }
    const std::string text = doz::ManifestText(*manifest);
    const std::string signature = doz::SignMessage(text, *secret_key);
    const std::string manifest_file = file + doz::kManifestSuffix;
    if (!WriteNew(manifest_file, text, 0644, false) ||
        !WriteNew(manifest_file + doz::kSignatureSuffix, EncodeBase64(signature) + "\n", 0644,
                  false)) {
      ++failures;
      continue;
    }
    std::printf("%s (version %s)\n%s%s\n", manifest_file.c_str(),
                doz::UpgradeVersionText(manifest->version).c_str(), manifest_file.c_str(),
                doz::kSignatureSuffix);
  }
  return failures == 0 ? 0 : 1;
}

int Verify(const std::string& public_text, const std::string& file) {
  const std::optional<std::string> public_key = DecodeBase64(doz::Trim(public_text, " \t\r\n"));
  if (!public_key || !doz::IsValidPublicKey(*public_key)) {
    return Fail("not a public key: " + public_text);
  }
  const std::string manifest_file = file + doz::kManifestSuffix;
  const std::string signature_file = manifest_file + doz::kSignatureSuffix;
  const std::optional<std::string> manifest_text = ReadAll(manifest_file);
  if (!manifest_text) return Fail("cannot read " + manifest_file + ": " + std::strerror(errno));
  const std::optional<std::string> text = ReadAll(signature_file);
  if (!text) return Fail("cannot read " + signature_file + ": " + std::strerror(errno));
  const std::optional<std::string> signature = DecodeBase64(doz::Trim(*text, " \t\r\n"));
  if (!signature || signature->size() != doz::kSignatureBytes) {
    return Fail(signature_file + " holds no signature (64 bytes in base64)");
  }
  if (!doz::VerifySignature(*manifest_text, *signature, *public_key)) {
    return Fail(signature_file + " is not the signature of " + manifest_file + " by this key");
  }
  std::string why;
  const std::optional<doz::UpgradeManifest> manifest = doz::ReadManifest(*manifest_text, &why);
  if (!manifest) return Fail(manifest_file + " is not a manifest: " + why);
  const std::optional<doz::UpgradeManifest> actual = ManifestOf(file);
  if (!actual) return 1;
  if (manifest->product != actual->product || manifest->file != actual->file ||
      manifest->version != actual->version || manifest->sha256 != actual->sha256) {
    return Fail(manifest_file + " does not describe " + file);
  }
  std::printf("%s: signed manifest valid (version %s)\n", file.c_str(),
              doz::UpgradeVersionText(manifest->version).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "keygen" && args.size() == 2) return KeyGen(args[1]);
  if (command == "public" && args.size() == 2) return Public(args[1]);
  if (command == "sign" && args.size() >= 3) {
    return Sign(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (command == "verify" && args.size() == 3) return Verify(args[1], args[2]);
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
