// Ed25519 signatures (libsodium): whether a text or a file was signed with
// the secret key that goes with a public key, a file's SHA-256, and the
// making of keys and signatures for the signing tool (tools/dozsign.cc)
// and the tests. Keys and signatures
// travel as standard base64 text of their raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doz {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;  // the seed and the public key
inline constexpr size_t kSignatureBytes = 64;
// The largest file VerifyFileSignature reads (it holds the file's bytes
// while it checks them).
inline constexpr int64_t kMaxSignedFileBytes = int64_t{1} << 30;

// Standard base64 (the RFC 4648 alphabet, "=" padding). Reading takes the
// text with or without its padding, and nothing else: no blanks, no line
// ends, no other characters; none when it is not base64.
std::string EncodeBase64(std::string_view bytes);
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);

// True when `public_key` is 32 bytes that make a usable Ed25519 public key
// (a point of the curve's main subgroup, not one of small order).
[[nodiscard]] bool IsValidPublicKey(std::string_view public_key);

// True when `signature` (64 bytes) is the Ed25519 signature of `message`
// made with the secret key of `public_key` (32 bytes). False for anything
// else, including keys and signatures of the wrong length.
[[nodiscard]] bool VerifySignature(std::string_view message, std::string_view signature,
                                   std::string_view public_key);

// VerifySignature over the bytes of the regular file `path`, read in chunks
// from one descriptor opened without following a symbolic link (so the bytes
// checked are those of the file the name held when it was opened). 0 with
// *valid set, or the errno: ELOOP for a symbolic link, EINVAL for anything
// but a regular file, EFBIG for a file over kMaxSignedFileBytes, or the
// open's or read's own.
[[nodiscard]] int VerifyFileSignature(const std::string& path, std::string_view signature,
                                      std::string_view public_key, bool* valid);

// The SHA-256 of the bytes of the regular file `path` (32 bytes), read as
// VerifyFileSignature reads them (one handle opened without following a
// link, at most kMaxSignedFileBytes). 0 with *digest set, or its errno.
[[nodiscard]] int FileSha256(const std::string& path, std::string* digest);

// A new key pair from the system's random source. 0, or EIO when the
// library cannot start.
[[nodiscard]] int MakeKeyPair(std::string* public_key, std::string* secret_key);
// The public key that goes with `secret_key` (64 bytes); empty when it is
// not 64 bytes.
[[nodiscard]] std::string PublicKeyOf(std::string_view secret_key);
// The Ed25519 signature of `message` with `secret_key` (64 bytes); empty
// when the key is not 64 bytes.
[[nodiscard]] std::string SignMessage(std::string_view message, std::string_view secret_key);

}  // namespace doz
