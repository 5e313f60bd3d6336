/*
 * The Windows side of the console password: DesCrypt goes through the portable
 * TraditionalDesCrypt, legacy hashes never match, and ReadSecretLine clears the console's echo
 * flag while it reads standard input, then restores it.
 */
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform/des_crypt.h"
#include "platform/password.h"
#include "platform/password_legacy.h"
#include "platform/std_streams.h"

namespace doz {

std::string DesCrypt(const std::string& key, const char salt[3]) {
  // Only the first two characters of salt are passed on.
  return TraditionalDesCrypt(key, std::string_view(salt, 2));
}

// No version before this one ran here: every stored hash is Argon2.
bool LegacyPasswordMatches(std::string_view, const std::string&) { return false; }

bool InputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int ReadSecretLine(std::string_view prompt, std::string* line) {
  constexpr size_t kMaxSecretBytes = 4096;
  line->clear();
  StdErr(prompt);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = GetConsoleMode(in, &mode) != 0;
  // Only a console gets its mode changed; a pipe or file is read as it is.
  if (console) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  int rc = 0;
  bool any = false;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      // Each outcome breaks out of the loop instead of returning, so the console mode below is
      // restored on every path.
      rc = std::ferror(stdin) ? EIO : any ? 0 : ENODATA;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line->size() >= kMaxSecretBytes) {
      rc = EMSGSIZE;
      break;
    }
    line->push_back(static_cast<char>(c));
  }
  if (console) {
    SetConsoleMode(in, mode);
    // With echo off the Enter is not shown, so a newline is written to move past the prompt.
    StdErr("\n");
  }
  // Drops the '\r' of a line that ended in CRLF.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return rc;
}

}  // namespace doz
