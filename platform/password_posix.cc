/*
 * The POSIX side of the console password: DesCrypt and the legacy check both call crypt_rn with a
 * crypt_data of their own, and ReadSecretLine reads standard input under an EchoOff guard. EchoOff
 * saves the terminal modes when built and puts them back when destroyed, so every return of
 * ReadSecretLine, the error returns included, leaves the terminal as it found it.
 */
#include <crypt.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/password.h"
#include "platform/password_legacy.h"
#include "platform/std_streams.h"

namespace doz {
namespace {

// Restores the terminal's modes when it goes out of scope.
class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter, so the cursor moves past the hidden line.
    quiet.c_lflag |= ECHONL;
    // active_ is true only when the modes were really changed; input that is not a terminal is
    // never touched, and the destructor restores nothing then.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::string DesCrypt(const std::string& key, const char salt[3]) {
  // The crypt state is on the heap, one per call, so concurrent calls share nothing.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(key.c_str(), salt, data.get(), static_cast<int>(sizeof(crypt_data)));
  // A DES result is always 13 characters; any other length means no DES text was made, and the
  // caller gets an empty string.
  if (out == nullptr || std::strlen(out) != 13) return "";
  return std::string(out, 13);
}

bool LegacyPasswordMatches(std::string_view password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = ::crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  // A result starting with '*' is a failure marker, which must never count as a match.
  if (out == nullptr || out[0] == '*') return false;
  std::string_view computed(out);
  if (computed.size() != hash.size()) return false;
  unsigned char diff = 0;
  // Every byte is XORed into diff rather than stopping at the first difference, so the time spent
  // does not show where the texts differ.
  for (size_t i = 0; i < hash.size(); ++i) {
    diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  }
  return diff == 0;
}

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

int ReadSecretLine(std::string_view prompt, std::string* line) {
  constexpr size_t kMaxSecretBytes = 4096;
  line->clear();
  StdErr(prompt);
  EchoOff quiet;
  bool any = false;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) return EIO;
      // End of input after part of a line still returns 0 with what was read.
      return any ? 0 : ENODATA;
    }
    any = true;
    if (c == '\n') break;
    // The limit is checked before appending: 4,096 bytes are accepted, and a 4,097th returns
    // EMSGSIZE.
    if (line->size() >= kMaxSecretBytes) return EMSGSIZE;
    line->push_back(static_cast<char>(c));
  }
  // Drops the '\r' of a line that ended in CRLF.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return 0;
}

}  // namespace doz
