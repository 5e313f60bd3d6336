// The console password's hash, alike on every system: Argon2id through
// libsodium, in its standard text form.
#include <sodium.h>

#include <cerrno>
#include <string>

#include "platform/password.h"
#include "platform/password_legacy.h"

namespace doz {
namespace {

// A view can hold a NUL in its middle, which the library's C-string handling would cut short; such
// passwords are refused instead.
bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool SodiumReady() {
  // The function-local static runs sodium_init only on the first call, and C++ runs that
  // initialization once even across threads; later calls reuse its answer, a failure included.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// rfind at position 0 is a prefix test: "$argon2id$..." passes, while any other text goes to the
// legacy check.
bool IsArgon2Hash(const std::string& hash) { return hash.rfind("$argon2", 0) == 0; }

}  // namespace

int HashPassword(std::string_view password, std::string* hash) {
  hash->clear();
  if (password.empty() || HoldsNul(password)) return EINVAL;
  if (!SodiumReady()) return EIO;
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return ENOMEM;
  }
  *hash = out;
  return 0;
}

bool PasswordMatches(std::string_view password, const std::string& hash) {
  if (password.empty() || hash.empty() || HoldsNul(password)) return false;
  if (!IsArgon2Hash(hash)) return LegacyPasswordMatches(password, hash);
  // A text of STRBYTES or more cannot have come from crypto_pwhash_str, whose output and its NUL
  // fit that buffer.
  if (!SodiumReady() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  // The library compares in constant time.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace doz
