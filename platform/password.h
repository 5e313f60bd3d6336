// Console password hashes (Argon2id through libsodium, read alike by every
// edition), the traditional DES crypt of the request token, and reading a
// secret from the terminal without echo.
#pragma once

#include <string>
#include <string_view>

namespace doz {

// An Argon2id hash of `password` with a fresh random salt, in the
// "$argon2id$v=19$m=...,t=...,p=...$salt$hash" form; never the password
// itself. EINVAL for an empty password or one holding a NUL byte, EIO when
// the library cannot start, ENOMEM when the hash cannot get its memory.
[[nodiscard]] int HashPassword(std::string_view password, std::string* hash);

// True when `password` hashes to `hash` (the comparison takes the same
// time wherever the texts differ): an Argon2 hash as HashPassword makes
// them, or, on Linux, a crypt(3) hash as earlier versions made them
// ("$y$...", "$6$..."), which still count. False for an empty hash or
// password.
[[nodiscard]] bool PasswordMatches(std::string_view password, const std::string& hash);

// The traditional DES crypt(3) of `key` with the two-character `salt`: 13
// characters, or empty when none can be made. Thread-safe: the crypt
// state lives on the call's own storage. (libxcrypt on Linux, the portable
// TraditionalDesCrypt of des_crypt.h elsewhere: the same characters.)
std::string DesCrypt(const std::string& key, const char salt[3]);

// Writes `prompt` to standard error and reads one line from standard input
// (without its line end). On a terminal the typed characters are not
// echoed. ENODATA at the end of the input before any line, EMSGSIZE for a
// line longer than 4,096 bytes.
[[nodiscard]] int ReadSecretLine(std::string_view prompt, std::string* line);
// True when standard input is a terminal.
bool InputIsTerminal();

}  // namespace doz
