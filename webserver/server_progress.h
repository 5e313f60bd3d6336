// The web server's progress lines (connections, requests, files sent). They
// go to standard output; a test can take them instead to see what the
// server thread reported.
#pragma once

#include <functional>
#include <string_view>

namespace doz {

void ServerProgress(std::string_view text);

// Sends every progress line to `sink` for its lifetime (tests only).
// The sink runs on the server thread and must not print through ServerProgress.
class ScopedServerProgressForTesting {
 public:
  explicit ScopedServerProgressForTesting(std::function<void(std::string_view)> sink);
  ~ScopedServerProgressForTesting();
  ScopedServerProgressForTesting(const ScopedServerProgressForTesting&) = delete;
  ScopedServerProgressForTesting& operator=(const ScopedServerProgressForTesting&) = delete;
};

}  // namespace doz
