// HTTP through the Windows edition's transport (libcurl on Schannel)
// against servers on Linux loopback (tests/windows/http_servers.py, started
// by ctest; DOZ_HTTP_PORT_FILE names the file with its port): a whole body,
// a body cut short, a server that stalls, a resumed download.
#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/http_transport.h"

namespace doz {
namespace {

// Each byte depends only on its absolute index i, as (i*7+3)%251, so Pattern(5000, 1000) equals
// the last 4000 bytes of Pattern(5000); index 0 gives byte 3 and index 1 gives byte 10.
std::string Pattern(size_t n, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < n; ++i) out += static_cast<char>((i * 7 + 3) % 251);
  return out;
}

class WindowsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> file = env().GetEnv("DOZ_HTTP_PORT_FILE");
    std::string port;
    // Retries the read up to 100 times at 100 ms, about ten seconds in all, while the server may
    // still be writing its port; with the variable unset the loop never runs and the test is
    // skipped.
    for (int i = 0; i < 100 && file && ReadWholeFile(*file, &port) != 0; ++i) env().SleepMs(100);
    if (port.empty()) GTEST_SKIP() << "no loopback HTTP server (DOZ_HTTP_PORT_FILE)";
    base_ = "http://127.0.0.1:" + port;
  }

  // The whole body of `path`, or the error that ended it.
  int Get(const std::string& path, HttpGetOptions options, std::string* body,
          std::string* headers = nullptr) {
    HttpTransfer t;
    options.user_agent = "DozURAV/1.0";
    // Prepare and Send run in this order; on either failure the body is left as it was and the
    // transport's code is returned.
    if (int rc = t.Prepare(base_ + path, options); rc != 0) return rc;
    if (int rc = t.Send(); rc != 0) return rc;
    if (headers != nullptr) *headers = t.raw_headers();
    body->clear();
    char buf[65536];
    for (;;) {
      size_t got = 0;
      // A zero count with a zero code ends the body; a nonzero code returns at once, leaving what
      // arrived so far in the body, which the cut-short test measures.
      if (int rc = t.Read(buf, sizeof buf, &got); rc != 0) return rc;
      if (got == 0) return 0;
      body->append(buf, got);
    }
  }

  std::string base_;
};

TEST_F(WindowsHttpTest, AWholeBodyArrivesAsSent) {
  std::string body, headers;
  ASSERT_EQ(0, Get("/whole/300000", {}, &body, &headers));
  EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
  EXPECT_EQ(body, Pattern(300000));
  // A 404 is still a completed transfer, so Get answers 0 and the status shows only in the
  // headers.
  EXPECT_EQ(0, Get("/missing", {}, &body, &headers));
  EXPECT_EQ(headers.rfind("HTTP/1.1 404", 0), 0u) << headers;
}

TEST_F(WindowsHttpTest, ABodyCutShortIsAnAbortedConnection) {
  std::string body;
  EXPECT_EQ(kHttpErrConnectionAborted, Get("/cut/200000", {}, &body));
  EXPECT_LT(body.size(), 200000u);
}

TEST_F(WindowsHttpTest, AStalledServerIsATimeOut) {
  HttpGetOptions options;
  options.stall_timeout_ms = 2000;
  std::string body;
  const int64_t start = env().MonotonicMs();
  EXPECT_EQ(kHttpErrTimeout, Get("/stall", options, &body));
  // A loose upper bound: the transfer must end from the 2000 ms stall limit, not from some much
  // longer wait.
  EXPECT_LT(env().MonotonicMs() - start, 20000);
}

TEST_F(WindowsHttpTest, ADownloadResumesWithRange) {
  HttpGetOptions options;
  options.extra_headers.push_back("Range: bytes=1000-");
  std::string body, headers;
  ASSERT_EQ(0, Get("/range/5000", options, &body, &headers));
  EXPECT_EQ(headers.rfind("HTTP/1.1 206", 0), 0u) << headers;
  EXPECT_NE(headers.find("Content-Range: bytes 1000-4999/5000"), std::string::npos) << headers;
  EXPECT_EQ(body, Pattern(5000, 1000));
}

TEST_F(WindowsHttpTest, ARefusedConnectionSaysSo) {
  HttpTransfer t;
  HttpGetOptions options;
  // Port 1 on loopback is expected to have no listener; the refusal shows at Send, not at Prepare.
  ASSERT_EQ(0, t.Prepare("http://127.0.0.1:1/", options));
  EXPECT_EQ(kHttpErrCannotConnect, t.Send());
}

}  // namespace
}  // namespace doz
