// The web server's progress lines. They go to standard output; a test can
// take them instead to see what the server thread reported.
#pragma once

#include <functional>
#include <string_view>

namespace doz {

void ServerConsole(std::string_view text);

// Sends every server console line to `sink` for its lifetime (tests only).
// The sink runs on the server thread and must not print through ServerConsole.
class ScopedServerConsoleForTesting {
 public:
  explicit ScopedServerConsoleForTesting(std::function<void(std::string_view)> sink);
  ~ScopedServerConsoleForTesting();
  ScopedServerConsoleForTesting(const ScopedServerConsoleForTesting&) = delete;
  ScopedServerConsoleForTesting& operator=(const ScopedServerConsoleForTesting&) = delete;
};

}  // namespace doz
