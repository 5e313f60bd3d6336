// The web server's lines on standard output. Two kinds:
//
//   ServerProgress  the server's own state and what went wrong: the
//                   listener opened or failed, a poll or accept failed, the
//                   connection table was full, a request was refused (its
//                   Host, a password, another site, a path), a send failed;
//                   always printed.
//   ServerTrace     one line per connection, request or file sent (a new
//                   connection, "Requested ...", "*opened", "*sent", a peer
//                   that hung up or timed out); printed only while the trace
//                   is on: the setting show_trace, or -verbose on the
//                   command line. An open console page makes about a hundred
//                   of them a minute, which would bury the errors.
//
// A test can take every line of both kinds instead, to see what the server
// thread reported.
#pragma once

#include <functional>
#include <string_view>

namespace doz {

void ServerProgress(std::string_view text);
void ServerTrace(std::string_view text);

// -verbose: ServerTrace lines are printed whatever show_trace says.
void ShowServerTraceAlways(bool always);

// Sends every line of both kinds to `sink` for its lifetime (tests only).
// The sink runs on the server thread and must not print through ServerProgress.
class ScopedServerProgressForTesting {
 public:
  explicit ScopedServerProgressForTesting(std::function<void(std::string_view)> sink);
  ~ScopedServerProgressForTesting();
  ScopedServerProgressForTesting(const ScopedServerProgressForTesting&) = delete;
  ScopedServerProgressForTesting& operator=(const ScopedServerProgressForTesting&) = delete;
};

}  // namespace doz
