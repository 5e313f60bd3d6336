/*
 * Wraps libsodium for base64 text and Ed25519 keys and signatures. Every signing, checking and
 * hashing call first asks SodiumReady. When the library failed to start, a check gives false,
 * FileSha256 and MakeKeyPair give EIO, and PublicKeyOf and SignMessage give empty strings. File
 * checks read the whole file through ReadSignedFile and work on those bytes in memory.
 */
#include "platform/signature.h"

#include <sodium.h>

#include <cerrno>
#include <vector>

#include "platform/signed_file.h"

namespace doz {
namespace {

// The library's own set-up, once; false when it cannot start (it then
// verifies nothing).
bool SodiumReady() {
  // A function-local static is initialised once, even when first calls race. sodium_init returns
  // -1 only on failure, so 0 and 1 both count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length counts the terminating zero that sodium_bin2base64 writes: 32 bytes give 44
  // characters plus 1.
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), Bytes(bytes), bytes.size(), variant);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // This allows 3 bytes per 4 characters, plus 3 spare for an unpadded last group. For example, 43
  // unpadded characters of a 32-byte key get a 33-byte buffer.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  // The padded variant is tried first and the unpadded one second. The first that consumes the
  // whole text wins.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, the decoder can stop at a character it cannot take and still
    // return 0. The end must therefore reach the text's end.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          text.data(), text.size(), nullptr, &length, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      bytes.resize(length);
      return bytes;
    }
  }
  return std::nullopt;
}

bool IsValidPublicKey(std::string_view public_key) {
  return SodiumReady() && public_key.size() == kPublicKeyBytes &&
         crypto_core_ed25519_is_valid_point(Bytes(public_key)) == 1;
}

bool VerifySignature(std::string_view message, std::string_view signature,
                     std::string_view public_key) {
  static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
  static_assert(kSignatureBytes == crypto_sign_BYTES);
  // Lengths are checked first because the library reads fixed-size signature and key buffers. A
  // result of 0 means the signature is valid.
  return SodiumReady() && public_key.size() == kPublicKeyBytes &&
         signature.size() == kSignatureBytes &&
         crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(),
                                     Bytes(public_key)) == 0;
}

int VerifyFileSignature(const std::string& path, std::string_view signature,
                        std::string_view public_key, bool* valid) {
  *valid = false;
  std::string bytes;
  // On a read error, *valid stays false and the read's errno is returned.
  if (int rc = ReadSignedFile(path, &bytes); rc != 0) return rc;
  *valid = VerifySignature(bytes, signature, public_key);
  return 0;
}

int FileSha256(const std::string& path, std::string* digest) {
  digest->clear();
  if (!SodiumReady()) return EIO;
  std::string bytes;
  if (const int rc = ReadSignedFile(path, &bytes); rc != 0) return rc;
  // The digest is sized to 32 bytes first so the hash is written straight into the string's
  // storage.
  digest->assign(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest->data()), Bytes(bytes), bytes.size());
  return 0;
}

int MakeKeyPair(std::string* public_key, std::string* secret_key) {
  static_assert(kSecretKeyBytes == crypto_sign_SECRETKEYBYTES);
  if (!SodiumReady()) return EIO;
  public_key->assign(kPublicKeyBytes, '\0');
  secret_key->assign(kSecretKeyBytes, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key->data()),
                      reinterpret_cast<unsigned char*>(secret_key->data()));
  return 0;
}

std::string PublicKeyOf(std::string_view secret_key) {
  // A wrong length gives an empty string before the library's start is even checked.
  if (secret_key.size() != kSecretKeyBytes || !SodiumReady()) return std::string();
  std::string public_key(kPublicKeyBytes, '\0');
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(public_key.data()),
                               Bytes(secret_key));
  return public_key;
}

std::string SignMessage(std::string_view message, std::string_view secret_key) {
  if (secret_key.size() != kSecretKeyBytes || !SodiumReady()) return std::string();
  std::string signature(kSignatureBytes, '\0');
  // The length output is null because a detached signature is always 64 bytes.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       Bytes(message), message.size(), Bytes(secret_key));
  return signature;
}

}  // namespace doz
