// Password hashes through crypt(3) (libxcrypt), the traditional DES crypt
// of the request token, and reading a secret from the terminal without echo.
#pragma once

#include <string>
#include <string_view>

namespace doz {

// A crypt(3) hash of `password` made with the strongest method libxcrypt
// offers and a fresh random salt; never the password itself. EINVAL for an
// empty password or one holding a NUL byte.
[[nodiscard]] int HashPassword(std::string_view password, std::string* hash);

// True when `password` hashes to `hash` (the comparison takes the same
// time wherever the texts differ). False for an empty hash or password.
[[nodiscard]] bool PasswordMatches(std::string_view password, const std::string& hash);

// The traditional DES crypt(3) of `key` with the two-character `salt`: 13
// characters, or empty when the library gives none. Thread-safe: the crypt
// state lives on the call's own storage.
std::string DesCrypt(const std::string& key, const char salt[3]);

// Writes `prompt` to standard error and reads one line from standard input
// (without its line end). On a terminal the typed characters are not
// echoed. ENODATA at the end of the input before any line, EMSGSIZE for a
// line longer than 4,096 bytes.
[[nodiscard]] int ReadSecretLine(std::string_view prompt, std::string* line);
// True when standard input is a terminal.
bool InputIsTerminal();

}  // namespace doz
