// The console's web server thread in a test: on a free loopback port (the
// settings file "velk.ini" of a temporary directory names it), serving the
// directory's WWW/, with the event log beside it and what the server prints
// captured. The test's SetUp calls this one's first and then starts the
// server with the timings it wants; TearDown stops it.
//
//   class PagesTest : public testing::WebServerFixture {
//     void SetUp() override {
//       WebServerFixture::SetUp();
//       WriteFile(www_ + "hello.txt", "hello\n");
//       StartServer();
//     }
//   };
//   TEST_F(PagesTest, ...) {
//     EXPECT_THAT(Exchange("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), EndsWith("hello\n"));
//   }
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event.h"
#include "tests/helpers/test_util.h"
#include "webserver/http_server.h"
#include "webserver/server_progress.h"

namespace doz::testing {

class WebServerFixture : public ::testing::Test {
 protected:
  // Short waits, long enough for a loaded machine.
  static ServerTimings FastTimings();

  // port_, the settings file naming it, the event log, WWW/.
  void SetUp() override;
  void TearDown() override { StopServer(); }

  void WriteBasePort(int port);
  // Runs the server thread and waits until it started and, with
  // `wait_listening`, until it printed ListeningLine(port_).
  void StartServer(const ServerTimings& timings = FastTimings(), bool wait_listening = true);
  void StopServer();
  std::string ListeningLine(int port) const;

  // What the server printed so far.
  std::string Console();
  bool Printed(std::string_view needle);
  size_t CountConsole(std::string_view needle);
  // Waits (at most `timeout_ms`) until `needle` has been printed `times` times.
  bool WaitForConsole(std::string_view needle, size_t times = 1, int timeout_ms = 5000);

  // `request` on a new loopback connection to `port` (port_ when 0); the
  // whole reply, read until the server closes.
  std::string Exchange(std::string_view request, int port = 0);

  TempDir tmp_;
  ScopedSettingsFile settings_{tmp_ / "velk.ini"};
  std::string www_ = tmp_ / "WWW/";
  int port_ = 0;
  WorkerHandshake hs_;
  ManualResetEvent restart_;
  std::mutex mu_;
  std::string console_;  // what the server printed; guarded by mu_

 private:
  std::condition_variable printed_;
  ScopedServerProgressForTesting capture_{[this](std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    console_.append(text);
    printed_.notify_all();
  }};
  std::thread thread_;
};

}  // namespace doz::testing
