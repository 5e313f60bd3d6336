// Which content directory a "/content/<serial>[s]/..." path names.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace doz {

// What the web server needs of an account to serve its content files.
struct ContentAccount {
  std::string contentpath;  // the account's content directory, ending with '/'
  std::string network;      // the account's network (name of the network folder)
};

// The account whose serial equals `serial` exactly (case-sensitive), or
// absent when none does. Reads the live account list under its lock and
// releases the lock before returning.
std::optional<ContentAccount> LookUpContentAccount(const std::string& serial);

// Puts `lookup` in place of the account list for its lifetime (tests only).
class ScopedContentLookupForTesting {
 public:
  using Lookup = std::function<std::optional<ContentAccount>(const std::string& serial)>;
  explicit ScopedContentLookupForTesting(Lookup lookup);
  ~ScopedContentLookupForTesting();
  ScopedContentLookupForTesting(const ScopedContentLookupForTesting&) = delete;
  ScopedContentLookupForTesting& operator=(const ScopedContentLookupForTesting&) = delete;
};

}  // namespace doz
