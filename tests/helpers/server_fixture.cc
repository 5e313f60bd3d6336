/*
 * Drives the web server on a thread of its own. SetUp picks a port and writes it into velk.ini
 * before any server starts, StartServer runs RunWebServer with the handshake and waits for its
 * started event, and StopServer sets the stop flag and joins. Server output reaches console_
 * through the capture callback, which appends under mu_ and notifies printed_; every console
 * reader here takes the same lock.
 */
#include "tests/helpers/server_fixture.h"

#include <chrono>

#include "platform/env.h"
#include "tests/helpers/loopback_client.h"

namespace doz::testing {

ServerTimings WebServerFixture::FastTimings() {
  ServerTimings t;
  t.retry_ms = 20;
  t.restart_delay_ms = 10;
  t.poll_timeout_ms = 50;
  t.request_timeout_ms = 10000;
  t.drain_ms = 200;
  return t;
}

void WebServerFixture::SetUp() {
  port_ = FreeLoopbackPort();
  // The port is written into the settings file here, and this must happen before StartServer
  // launches the server.
  WriteBasePort(port_);
  UseEventLog(tmp_ / "log.txt");
  ASSERT_EQ(0, env().MkDirs(www_));
}

void WebServerFixture::WriteBasePort(int port) {
  WriteFile(tmp_ / "velk.ini", "[velk]\nbaseport=" + std::to_string(port) + "\n");
}

void WebServerFixture::StartServer(const ServerTimings& timings, bool wait_listening) {
  // timings is captured by value because the caller's reference need not outlive this call.
  thread_ = std::thread([this, timings] { RunWebServer(hs_, restart_, www_, timings); });
  // A failed ASSERT returns from this function only; the thread keeps running and TearDown stops
  // it.
  ASSERT_TRUE(hs_.started.WaitFor(5000));
  if (wait_listening) {
    ASSERT_TRUE(WaitForConsole(ListeningLine(port_)));
  }
}

void WebServerFixture::StopServer() {
  // Returns at once when no thread runs, so a test may stop the server itself before TearDown
  // calls this again.
  if (!thread_.joinable()) return;
  hs_.stop.store(true);
  EXPECT_TRUE(hs_.stopped.WaitFor(10000));
  thread_.join();
}

std::string WebServerFixture::ListeningLine(int port) const {
  return "HTTP Server open on port " + std::to_string(port) + " @ " + www_ + "\n";
}

std::string WebServerFixture::Console() {
  std::lock_guard<std::mutex> lock(mu_);
  return console_;
}

bool WebServerFixture::Printed(std::string_view needle) {
  std::lock_guard<std::mutex> lock(mu_);
  return console_.find(needle) != std::string::npos;
}

size_t WebServerFixture::CountConsole(std::string_view needle) {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(Count(console_, std::string(needle)));
}

bool WebServerFixture::WaitForConsole(std::string_view needle, size_t times, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return printed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t count = 0;
    // Counting stops once `times` is reached, and overlapping matches count: "aa" is found twice
    // in "aaa".
    for (size_t at = console_.find(needle); at != std::string::npos && count < times;
         at = console_.find(needle, at + 1)) {
      ++count;
    }
    return count >= times;
  });
}

std::string WebServerFixture::Exchange(std::string_view request, int port) {
  // A port of 0 selects port_.
  LoopbackClient c(port ? port : port_);
  EXPECT_TRUE(c.connected());
  c.Send(request);
  return c.ReadAll();
}

}  // namespace doz::testing
