// HTTPRequest against a scripted loopback server: requests as sent, bodies
// read into memory, status checks, downloads and their failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/download.h"
#include "inbox/inbox.h"
#include "platform/http_transport.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"

namespace doz {
namespace {

// `options` in the move mode (DownloadOptions::MoveMode).
DownloadOptions MoveModeWith(DownloadOptions options) {
  // Only the log channel and the move flag are changed, so whatever limits the caller already set
  // (expected_size, min_free_bytes, observer) carry over into move mode; tests that use it check
  // the log rather than stdout.
  options.lines = FailureLines::kLogged;
  options.move_mode = true;
  return options;
}

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HttpReply;
using testing::RawHttpServer;
using testing::RawReply;

// Puts the binary directory inside the test's directory and can make
// renames out of a directory fail.
class ClientEnv : public testing::ExeEnv {
 public:
  using ExeEnv::ExeEnv;
  // A rename fails with EACCES only when a non-empty fail_rename_from_ occurs anywhere in the
  // source path and the counter is not zero. Because the counter starts at -1 and only decrements,
  // it never reaches zero, so every matching rename fails; set it to 1 and only the first one
  // fails.
  int Rename(const std::string& from, const std::string& to) override {
    if (!fail_rename_from_.empty() && from.find(fail_rename_from_) != std::string::npos &&
        renames_to_fail_ != 0) {
      // Counting down here is what lets a test fail one move and then let the retried, in-place
      // download succeed.
      --renames_to_fail_;
      // The "(13)" in the expected log lines below is this EACCES code.
      return EACCES;
    }
    // Any rename not singled out goes through to the wrapped environment unchanged.
    return EnvWrapper::Rename(from, to);
  }
  // A non-negative free_bytes_ pins the reported free space, so disk-space checks are exact
  // regardless of the real disk; a negative value defers to the real query.
  int FreeSpace(const std::string& path, int64_t* bytes) override {
    if (free_bytes_ < 0) return EnvWrapper::FreeSpace(path, bytes);
    *bytes = free_bytes_;
    return 0;
  }
  std::string fail_rename_from_;
  int renames_to_fail_ = -1;  // -1: every one
  int64_t free_bytes_ = -1;   // -1: what the disk says
};

// Bytes follow (i*7919 + i/251) & 0xFF, so consecutive bytes differ and a body that is shifted,
// truncated or joined at the wrong offset fails comparison. For example, i=0 gives 0, i=1 gives
// 7919 & 0xFF = 239, i=2 gives 15838 & 0xFF = 222.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return s;
}

class ServerClientTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tmp_ exists before env_ reads tmp_.exe() and env_
  // exists before scoped_env_ takes its address. The stall timeout is cut to 400 ms so that the
  // tests with silent servers finish quickly.
  ServerClientTest() : env_(tmp_.exe()), scoped_env_(&env_) {
    HTTPRequest::SetStallTimeoutMsForTesting(400);
  }
  // The timeout is a static setting shared by every HTTPRequest, so it is put back for the tests
  // that follow.
  ~ServerClientTest() override {
    HTTPRequest::SetStallTimeoutMsForTesting(HTTPRequest::kDefaultTimeoutMs);
  }

  std::string ini_path() const { return tmp_.ini(); }
  std::string Log() const { return tmp_.Log(); }
  std::string content_dir() const { return tmp_ / "content/"; }
  // Dump files are found by name prefix alone in the binary directory; rfind(prefix, 0) == 0 is a
  // starts-with test.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "BIN")) {
      std::string name = e.path().filename().string();
      if (name.rfind("http_response_dump_", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  // Starting in move mode is what FailedMoveSwitchesModeAndFetchesAgainInPlace relies on when it
  // checks that the setting flips to false.
  testing::World tmp_{{.settings = "move_content_mode=true\n"}};
  ClientEnv env_;
  ScopedEnv scoped_env_;
  testing::ScopedNoProxy no_proxy_;
  RawHttpServer server_;
};

// The first reply pushed answers the first request; each test queues exactly the replies its calls
// consume.
TEST_F(ServerClientTest, GetResponseReadsBodyAndSendsAPlainUncachedGet) {
  server_.Push({HttpReply(200, "OK", "<inbox count=\"1\"/>")});
  HTTPRequest req;
  // 18 is the byte length of the body above; the space in the token must go out percent-encoded,
  // as checked below.
  ASSERT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx?sn=12&id=AB&token=x y"), 18);
  EXPECT_EQ(req.Response(), "<inbox count=\"1\"/>");
  EXPECT_EQ(req.StatusCode(), 200);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_THAT(head, HasSubstr("GET /pub/inbox.aspx?sn=12&id=AB&token=x%20y HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("Host: " + server_.host() + "\r\n"));
  EXPECT_THAT(head, HasSubstr("User-Agent: DozURAV/1.0\r\n"));
  EXPECT_THAT(head, HasSubstr("Accept: */*\r\n"));
  EXPECT_THAT(head, HasSubstr("Pragma: no-cache\r\n"));
  EXPECT_THAT(head, HasSubstr("Cache-Control: no-cache\r\n"));
  // A plain request carries no cookies.
  EXPECT_THAT(head, Not(HasSubstr("Cookie")));
}

// Characters allowed in a request target, including an existing "%20", are passed through
// untouched, so nothing is double-encoded. Quotes, angle brackets, backslash, caret, backtick,
// braces, pipe and '#' are encoded, and so is each byte of non-ASCII text or a control character,
// written as two upper-case hex digits.
TEST(RequestTargetTest, EncodesOnlyCharactersThatCannotStandInATarget) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/pub/getfile.aspx?f=Spot One.mp3", "/pub/getfile.aspx?f=Spot%20One.mp3"},
      {"/a%20b&c=d?e/f-_.~!$'()*+,;:@", "/a%20b&c=d?e/f-_.~!$'()*+,;:@"},
      {"/\"<>\\^`{|}#", "/%22%3C%3E%5C%5E%60%7B%7C%7D%23"},
      {"/caf\xC3\xA9\t\x7F", "/caf%C3%A9%09%7F"},
  };
  // Streaming c.in names the failing input in the assertion message.
  for (const auto& c : cases) EXPECT_EQ(EncodeRequestTarget(c.in), c.out) << c.in;
}

// Replies are consumed in order: the 404 answers GetResponse, then the second 404, the 302 and the
// 200 answer the three CheckRequest calls in turn.
TEST_F(ServerClientTest, StatusOtherThan200IsNoSuccessAndRedirectsAreNotFollowed) {
  const std::string page = "<html>no such account</html>";
  server_.Push({HttpReply(404, "Not Found", page)});
  server_.Push({HttpReply(404, "Not Found", page)});
  server_.Push({HttpReply(302, "Found", "", {"Location: http://" + server_.host() + "/moved"})});
  server_.Push({HttpReply(200, "OK", "")});

  HTTPRequest req;
  // The body of an error page is still returned in memory...
  EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), static_cast<int64_t>(page.size()));
  EXPECT_EQ(req.Response(), page);
  EXPECT_EQ(req.StatusCode(), 404);
  // ...but neither a 404 nor a redirect is success, and nothing is followed.
  EXPECT_FALSE(req.CheckRequest(server_.host(), "/pub/confirm.aspx"));
  EXPECT_FALSE(req.CheckRequest(server_.host(), "/pub/confirm.aspx"));
  EXPECT_TRUE(req.CheckRequest(server_.host(), "/pub/confirm.aspx"));
  // All four replies must have been served before the recorded requests are inspected.
  ASSERT_TRUE(server_.WaitForAnswered(4, 5000));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The fourth request is the third CheckRequest's own target, not the Location of the 302.
  EXPECT_THAT(requests[3], Not(HasSubstr("/moved")));
}

// The first reply declares a zero length alongside an extra header; the second, also with an empty
// body, serves the Download below.
TEST_F(ServerClientTest, DeclaredZeroLengthFailsWithOneDump) {
  server_.Push({HttpReply(200, "OK", "", {"X-Test: zero"})});
  server_.Push({HttpReply(200, "OK", "")});
  HTTPRequest req;
  EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 0);
  EXPECT_THAT(Log(), HasSubstr("\t3\tZedra Says Content-Length: ZERO BYTES. That can't be right. "
                               "Dumping http response...\r\n"));
  // Dumps are counted here, before the Download runs.
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  // The header text is cut after the length's value before it is dumped.
  EXPECT_EQ(testing::ReadFile(dumps[0]), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");

  // An empty body is no file: the download fails and nothing is created under the final name.
  EXPECT_FALSE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "empty.mp3",
                        DownloadOptions::MoveMode()));
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "empty.mp3"));
}

// 1.2 MB with no length and no chunking forces reading until the server closes the connection.
TEST_F(ServerClientTest, MissingLengthReadsTheWholeBodyToTheClose) {
  std::string body = Pattern(1'200'000);
  server_.Push({HttpReply(200, "OK", body, {"Server: test"}, /*with_length=*/false)});
  HTTPRequest req;
  ASSERT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 1'200'000);
  EXPECT_TRUE(req.Response() == body);
  EXPECT_THAT(Log(), HasSubstr("\t2\tContent-Length: parameter missing, reading to the end of "
                               "the connection (but all bets are off...)\r\n"));
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  // With no length value to cut after, the dumped header keeps its terminating blank line and the
  // Server header.
  EXPECT_EQ(testing::ReadFile(dumps[0]), "HTTP/1.1 200 OK\r\nServer: test\r\n\r\n");
  // Handed over whole, not copied.
  EXPECT_TRUE(req.TakeResponse() == body);
  EXPECT_TRUE(req.Response().empty());
}

// A reply over 64 MiB is refused, whether its length says so at once or
// the bytes show it; the next request is answered as usual.
TEST_F(ServerClientTest, RepliesOverTheLimitAreRefused) {
  // One byte over the limit is enough; the log text puts the limit at 67108864 bytes, which is 64
  // × 1,048,576.
  const int64_t over = HTTPRequest::kMaxReplyBytes + 1;
  // This reply declares the oversized length but sends only "<inbox>", so it can be refused from
  // the header alone.
  const std::string declared =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(over) + "\r\n\r\n<inbox>";
  // This one declares nothing and actually sends over the limit in spaces, so refusal must come
  // from counting bytes.
  const std::string undeclared =
      HttpReply(200, "OK", std::string(static_cast<size_t>(over), ' '), {}, /*with_length=*/false);
  for (const std::string* reply : {&declared, &undeclared}) {
    server_.Push({*reply});
    HTTPRequest req;
    EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 0);
    EXPECT_TRUE(req.Response().empty());
  }
  // Exactly one refusal line per oversized reply.
  EXPECT_EQ(testing::Count(Log(), "\t2\tReply from " + server_.host() +
                                      "/pub/inbox.aspx refused: it is larger than 67108864 bytes."),
            2);
  // After both refusals the client still works: "<inbox/>" is 8 bytes.
  server_.Push({HttpReply(200, "OK", "<inbox/>")});
  HTTPRequest req;
  EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 8);
}

// Only a header named Content-Length declares the length, in any letter
// case; one whose name merely ends in "Length" does not.
TEST_F(ServerClientTest, OnlyTheContentLengthHeaderDeclaresTheLength) {
  // The first header named exactly Content-Length wins whatever its case: in the third case 7 is
  // taken over the later 9. Extra spaces after the colon are allowed, and names that only contain
  // or extend "Length" yield no length at all.
  struct Case {
    const char* headers;
    std::optional<int64_t> length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Orig-Length: 5\r\nContent-Length: 1000\r\n", 1000},
      {"HTTP/1.1 200 OK\r\ncontent-length:  42\r\n", 42},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\nContent-Length: 9\r\n", 7},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Lengths: 9\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    HTTPRequest req;
    // Parsing is checked directly on header text, with no connection.
    req.SetHeaderTextForTesting(c.headers);
    EXPECT_EQ(req.DeclaredLength(), c.length) << c.headers;
  }
  // Against a server: such a header before the real one does not spoil
  // the download.
  const std::string body = Pattern(1000);
  // The decoy header comes first; a download that believed it would stop after 5 of the 1000
  // bytes.
  server_.Push({HttpReply(200, "OK", body, {"X-Orig-Length: 5"})});
  HTTPRequest req;
  ASSERT_TRUE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "a.mp3"));
  EXPECT_EQ(testing::ReadFile(content_dir() + "a.mp3"), body);
}

// Seventy headers of about 1,012 bytes each, roughly 70 KB of header block, overflow the header
// buffer.
TEST_F(ServerClientTest, HeadersBeyondTheHeaderBufferEndTheRequest) {
  std::vector<std::string> headers;
  for (int i = 0; i < 70; ++i) headers.push_back("X-Filler-" + std::to_string(i) + ": " +
                                                 std::string(1000, 'h'));
  server_.Push({HttpReply(200, "OK", "body", headers)});
  HTTPRequest req;
  EXPECT_EQ(req.SendRequest(server_.host(), "/pub/inbox.aspx"), -1);
  // The overflow is logged at level 3 and SendRequest reports -1.
  EXPECT_THAT(Log(), HasSubstr("\t3\tHttpQueryInfo error: Response too large\r\n"));
}

TEST_F(ServerClientTest, NetworkFailuresAreReportedWithTheirErrorNames) {
  // A bound socket that never listens refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address with port 0 makes bind pick a free loopback port, which getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string refused = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string server;
    int code;
  } cases[] = {{refused, 12029}, {"content.invalid", 12007}};
  for (const auto& c : cases) {
    HTTPRequest req;
    EXPECT_EQ(req.SendRequest(c.server, "/pub/inbox.aspx"), -1) << c.server;
    EXPECT_EQ(req.LastError(), c.code) << c.server;
    // After a failed send, GetResponse yields 0 bytes and CheckRequest yields false, each logging
    // the send error with the code's name.
    EXPECT_EQ(req.GetResponse(c.server, "/pub/inbox.aspx"), 0);
    EXPECT_FALSE(req.CheckRequest(c.server, "/pub/confirm.aspx"));
    EXPECT_THAT(Log(), HasSubstr("\t3\tHttpSendRequest error to " + c.server +
                                 "/pub/inbox.aspx: " + HTTPRequest::ErrorName(c.code) + "\r\n"));
  }
  ::close(fd);
  EXPECT_STREQ(HTTPRequest::ErrorName(12029), "(Cannot connect)");
  EXPECT_STREQ(HTTPRequest::ErrorName(12007), "(Service Name Not Resolved)");
}

TEST_F(ServerClientTest, SilentServerIsAbandonedAfterTheStallTimeout) {
  // The reply stays silent for 5000 ms, well past the 400 ms stall timeout set by the fixture, so
  // the client gives up first.
  server_.Push({"", SIZE_MAX, 5000});  // accepts, reads the request, says nothing
  HTTPRequest req;
  EXPECT_EQ(req.SendRequest(server_.host(), "/pub/inbox.aspx"), -1);
  // 12002 is the time-out code, as ErrorName confirms below.
  EXPECT_EQ(req.LastError(), 12002);
  EXPECT_THAT(Log(), HasSubstr("HttpSendRequest error to " + server_.host() +
                               "/pub/inbox.aspx: (Timeout)\r\n"));
}

// 12003 is not a named code, so it falls back just as 0 does.
TEST(ErrorNameTest, UnknownCodesHaveTheFallbackText) {
  EXPECT_STREQ(HTTPRequest::ErrorName(12002), "(Timeout)");
  EXPECT_STREQ(HTTPRequest::ErrorName(12159), "(TCP/IP not installed)");
  EXPECT_STREQ(HTTPRequest::ErrorName(12003), "(Error Not Found)");
  EXPECT_STREQ(HTTPRequest::ErrorName(0), "(Error Not Found)");
}

// A move-mode download writes under TEMP and then renames into the content directory, creating
// META along the way; nothing may remain in TEMP afterwards.
TEST_F(ServerClientTest, GetFileDownloadsIntoPlaceThroughTemp) {
  std::string body = Pattern(300'000);
  server_.Push({HttpReply(200, "OK", body)});
  HTTPRequest req;
  ASSERT_TRUE(Download(req, server_.host(), "/pub/getfile.aspx?f=Spot One.mp3", content_dir(),
                       "Spot One.mp3", DownloadOptions::MoveMode()));
  EXPECT_EQ(testing::ReadFile(content_dir() + "Spot One.mp3"), body);
  EXPECT_TRUE(std::filesystem::is_directory(content_dir() + "META"));
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/Spot One.mp3"));
  EXPECT_THAT(Log(), HasSubstr("\t1\tDownloaded 300000 bytes of file Spot One.mp3.\r\n"));
  // The file name's space is percent-encoded in the request line.
  EXPECT_THAT(server_.Requests()[0], HasSubstr("GET /pub/getfile.aspx?f=Spot%20One.mp3 "));
}

// A 404 for a file gives two lines: the raw status line, then a plain-words reason, and no file
// under the final name.
TEST_F(ServerClientTest, GetFileOfAMissingFileLogsTheStatusLine) {
  server_.Push({HttpReply(404, "Not Found", "gone")});
  HTTPRequest req;
  EXPECT_FALSE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "a.mp3",
                        DownloadOptions::MoveMode()));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("\t3\tGetFile HTTPResponse from " + server_.host() +
                             "/pub/getfile.aspx: HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(log, HasSubstr("\t2\tError downloading 'a.mp3'. The content server does not have "
                             "this file.\r\n"));
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "a.mp3"));
}

// An answer a download will not read is judged by its status alone, in
// either channel: the line says the status, and its length (missing, or 0)
// draws no complaint and no dump of its header.
TEST_F(ServerClientTest, AnAnswerNotReadIsJudgedByItsStatusAlone) {
  // One 404 has no length and a body; the other declares a length of 0. Neither should trigger the
  // zero-length complaint or a header dump.
  const std::string answers[] = {
      HttpReply(404, "Not Found", "gone", {}, /*with_length=*/false),
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& answer : answers) {
    // Default options print failure lines to stdout, while MoveMode logs them, so both channels
    // are covered.
    for (bool printed : {false, true}) {
      SCOPED_TRACE(answer + (printed ? " printed" : " logged"));
      // Emptying the log keeps each iteration's checks from seeing an earlier one's lines.
      testing::WriteFile(tmp_ / "log.txt", "");
      server_.Push({answer});
      HTTPRequest req;
      ::testing::internal::CaptureStdout();
      const bool ok =
          printed ? Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "a.mp3")
                  : Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "a.mp3",
                             DownloadOptions::MoveMode());
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_FALSE(ok);
      const std::string status_line = printed
          ? "\nHTTP/1.1 404 Not Found \n(for " + server_.host() + "/pub/getfile.aspx)\n"
          : "\t3\tGetFile HTTPResponse from " + server_.host() +
                "/pub/getfile.aspx: HTTP/1.1 404 Not Found\r\n";
      EXPECT_THAT(printed ? out : Log(), HasSubstr(status_line));
      // Because the body is never read, the length is never judged, and so "Content-Length" must
      // not appear.
      EXPECT_THAT(Log(), Not(HasSubstr("Content-Length")));
      EXPECT_TRUE(Dumps().empty());
    }
  }
}

// A transfer that ends early (connection closed, or stalled) is a failed
// download for both operations: no file under the final name, no
// temporary left, and a level-3 line with the byte counts.
TEST_F(ServerClientTest, TransferCutShortLeavesNoFile) {
  // full has a 200,000-byte body. huge declares 5,000,000,000 bytes, past 2 GiB, but sends only
  // 100,000. no_length sends 30,000 bytes with no length header.
  std::string full = HttpReply(200, "OK", Pattern(200'000));
  std::string huge = "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n" + Pattern(100'000);
  std::string no_length = HttpReply(200, "OK", Pattern(30'000), {}, /*with_length=*/false);
  // head is the byte length of the status line and headers, so head + 120,000 cuts the body after
  // 120,000 bytes.
  size_t head = full.size() - 200'000;
  struct Case {
    const char* what;
    RawReply reply;
    std::string expect;
  } cases[] = {
      {"closed early", {full, head + 120'000, 0}, "120000 of 200000 bytes received"},
      {"stalled", {full, head + 70'000, 5000}, "70000 of 200000 bytes received"},
      {"over 2 GiB declared", {huge, SIZE_MAX, 0}, "100000 of 5000000000 bytes received"},
      // Without a length, the inbox's size tells a whole file from a cut one.
      {"no length, shorter than the inbox said", {no_length, SIZE_MAX, 0},
       "30000 of 102400 bytes received, length not declared, size from the inbox"},
  };
  // expected_size is the inbox's size. It only decides the no-length case, where 30,000 received
  // of 102,400 expected marks the file as cut.
  DownloadOptions limits;
  limits.expected_size = 102'400;
  // in_place=true uses default options; false uses move mode, so both operations must clean up.
  for (bool in_place : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (in_place ? " in place" : ""));
      server_.Push(c.reply);
      HTTPRequest req;
      bool ok = in_place ? Download(req, server_.host(), "/pub/getfile.aspx", content_dir(),
                                    "cut.mp3", limits)
                         : Download(req, server_.host(), "/pub/getfile.aspx", content_dir(),
                                    "cut.mp3", MoveModeWith(limits));
      EXPECT_FALSE(ok);
      EXPECT_FALSE(std::filesystem::exists(content_dir() + "cut.mp3"));
      EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/cut.mp3"));
      EXPECT_THAT(Log(), HasSubstr("\t3\tDownload of cut.mp3 incomplete: " + c.expect));
    }
  }
  // The stalled case holds the connection for 5000 ms, longer than the 400 ms stall timeout, which
  // produces this read error.
  EXPECT_THAT(Log(), HasSubstr("\t3\tGetFile InternetReadFile: (Timeout)(12002)"));
  EXPECT_THAT(Log(), Not(HasSubstr("Downloaded")));
  // The same without a length, whole: kept.
  server_.Push({HttpReply(200, "OK", Pattern(102'400), {}, /*with_length=*/false)});
  HTTPRequest req;
  EXPECT_TRUE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "cut.mp3", limits));
  EXPECT_TRUE(testing::ReadFile(content_dir() + "cut.mp3") == Pattern(102'400));
}

// Two identical replies: the first rename out of TEMP fails (counter 1), the mode switches, and
// the second fetch succeeds because the counter has reached zero.
TEST_F(ServerClientTest, FailedMoveSwitchesModeAndFetchesAgainInPlace) {
  std::string body = Pattern(90'000);
  server_.Push({HttpReply(200, "OK", body)});
  server_.Push({HttpReply(200, "OK", body)});
  env_.fail_rename_from_ = "/TEMP/";
  env_.renames_to_fail_ = 1;
  HTTPRequest req;
  EXPECT_TRUE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "b.mp3",
                       DownloadOptions::MoveMode()));
  EXPECT_TRUE(testing::ReadFile(content_dir() + "b.mp3") == body);
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/b.mp3"));
  // The failed move persists move_content_mode=false in the settings, replacing the true the
  // fixture started with.
  EXPECT_EQ(Settings().ReadText("move_content_mode", 10), "false");
  EXPECT_THAT(Log(), HasSubstr("\t2\tError: GetFile_Move failed (13). Switching inbox file "
                               "system modes.\r\n"));
  // The body is fetched twice: the in-place retry does not reuse the copy that could not be moved.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// A copy that cannot take its name is not kept, not even as a partial file.
TEST_F(ServerClientTest, FailedMoveInPlaceReportsUpgradesAndContentDifferently) {
  // renames_to_fail_ stays at -1, so every rename from a /TEMP/ path fails. The in-place download
  // fails here too, so its rename also starts from such a path.
  env_.fail_rename_from_ = "/TEMP/";
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"upgrade_dozurav_1.2.msi", "Error getting upgrade_dozurav_1.2.msi update from " +
                                      server_.host() +
                                      ". Update downloaded but not renamed. Check your file "
                                      "system."},
      {"c.mp3", "Error downloading 'c.mp3'. Content downloaded but not renamed. Check your file "
                "system. (13)"},
  };
  // An upgrade file's message names the server and omits the error code, while content gets the
  // quoted name and "(13)".
  for (const auto& c : cases) {
    server_.Push({HttpReply(200, "OK", "data")});
    HTTPRequest req;
    EXPECT_FALSE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), c.name));
    EXPECT_FALSE(std::filesystem::exists(content_dir() + c.name));
    EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/" + c.name));
    EXPECT_THAT(Log(), HasSubstr("\t2\t" + c.message + "\r\n"));
  }
}

// A download that would leave less than min_free_mb free is not made (not
// even requested past its headers); the log says why and when it is tried
// again. The length the server declares counts, else the inbox's size.
TEST_F(ServerClientTest, DownloadThatWouldFillTheDiskIsSkipped) {
  // 256 MiB must stay free and 256 MiB + 50,000 bytes are free, which leaves room for exactly
  // 50,000 bytes. So 40,000 fits, 60,000 declared or 60,000 from the inbox does not, and with no
  // size known at all the 1,000 bytes are taken.
  constexpr int64_t kMiB = 1'048'576;
  DownloadOptions limits;
  limits.min_free_bytes = 256 * kMiB;
  env_.free_bytes_ = 256 * kMiB + 50'000;
  struct Case {
    const char* what;
    std::string reply;
    int64_t expected_size;
    bool room;
  } cases[] = {
      {"declared length fits", HttpReply(200, "OK", Pattern(40'000)), 0, true},
      {"declared length does not fit", HttpReply(200, "OK", Pattern(60'000)), 0, false},
      {"inbox size does not fit", HttpReply(200, "OK", Pattern(1'000), {}, false), 60'000, false},
      {"nothing known, fits", HttpReply(200, "OK", Pattern(1'000), {}, false), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no content directory, so the existence check reflects only this case.
    std::filesystem::remove_all(content_dir());
    server_.Push({c.reply});
    limits.expected_size = c.expected_size;
    HTTPRequest req;
    EXPECT_EQ(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "d.mp3",
                       MoveModeWith(limits)),
              c.room);
    EXPECT_EQ(std::filesystem::exists(content_dir() + "d.mp3"), c.room);
    // A skipped download sets ENOSPC as its disk error; a made one leaves 0.
    EXPECT_EQ(req.LastDiskError(), c.room ? 0 : ENOSPC);
  }
  // The free amount, 256 MiB plus 50,000 bytes, is shown rounded down to whole MiB.
  EXPECT_THAT(Log(), HasSubstr("\t2\tNot enough free space for 'd.mp3' (60000 bytes): 256 MiB "
                               "free in '" + content_dir() + "', 256 MiB must stay free "
                               "(min_free_mb). Tried again on the next pass.\r\n"));
  // A skip for space must not be mistaken for a missing file.
  EXPECT_THAT(Log(), Not(HasSubstr("does not have this file")));
}

// Every transfer is bounded: one that drips slower than the low-speed
// bound fails as a time-out, and a RequestScope's stop ends one in progress
// at once. After a time-out the scope skips that server for the rest of
// its pass.
TEST_F(ServerClientTest, DrippingAndStoppedTransfersEndAndSlowServersAreSkipped) {
  // The stall timeout goes back to its long default so that only the 1.5 s low-speed window can
  // end the drip.
  HTTPRequest::SetStallTimeoutMsForTesting(HTTPRequest::kDefaultTimeoutMs);
  HTTPRequest::SetLowSpeedWindowMsForTesting(1'500);
  std::atomic<bool> stop{false};
  RequestScope scope(&stop);
  const std::string body = HttpReply(200, "OK", Pattern(100'000));
  // 200 bytes, then nothing for longer than the window: under 1 KiB/s
  // over the window, long before the 40 s stall time-out.
  RawReply drip{body, 200, 20'000};
  server_.Push(drip);
  HTTPRequest req;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "s.mp3"));
  EXPECT_EQ(req.LastError(), 12002);
  // Finishing under 15 s, well before the 20 s hold ends, shows the low-speed bound ended the
  // transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "s.mp3"));
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/s.mp3"));

  // The same server is not asked again in this pass (said once)...
  EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 0);
  EXPECT_FALSE(req.CheckRequest(server_.host(), "/pub/confirm.aspx"));
  EXPECT_EQ(server_.Requests().size(), 1u);
  // The skip is logged once, naming the first request that was skipped.
  EXPECT_EQ(testing::Count(Log(), "\t2\tServer " + server_.host() +
                                      " timed out earlier in this pass: no more requests to it "
                                      "until the next pass (first skipped: " +
                                      server_.host() + "/pub/inbox.aspx).\r\n"),
            1);
  EXPECT_THAT(Log(), Not(HasSubstr("does not have this file")));
  // ...but in the next one.
  scope.ForgetSlowServers();
  server_.Push({drip});
  // The stop flag is raised after 300 ms, well inside the 1.5 s window, so it is the stop, not the
  // speed bound, that ends this transfer.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
  });
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "s.mp3"));
  stopper.join();
  // 12017 is the code for a stopped request, distinct from the 12002 time-out.
  EXPECT_EQ(req.LastError(), 12017);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/s.mp3"));
  // Stopped: nothing new is sent.
  EXPECT_FALSE(req.CheckRequest(server_.host(), "/pub/confirm.aspx"));
  EXPECT_EQ(server_.Requests().size(), 2u);
  // The low-speed window is restored from kLowSpeedSeconds, in milliseconds.
  HTTPRequest::SetLowSpeedWindowMsForTesting(HTTPRequest::kLowSpeedSeconds * 1000);
}

TEST_F(ServerClientTest, ProxySettingCarriesTheRequest) {
  // The proxy is the loopback server itself, so a request for an unresolvable host can still be
  // answered through it.
  tmp_.WriteSettings("proxy_server=" + server_.host() + "\n");
  ResetDerivedPathsForTesting();
  server_.Push({HttpReply(200, "OK", "via proxy")});
  HTTPRequest req;
  // "via proxy" is 9 bytes; content.invalid is never resolved directly.
  ASSERT_EQ(req.GetResponse("content.invalid", "/pub/inbox.aspx?sn=7"), 9);
  EXPECT_EQ(req.Response(), "via proxy");
  // Through a proxy, the request line carries the absolute URL.
  EXPECT_THAT(server_.Requests()[0],
              HasSubstr("GET http://content.invalid/pub/inbox.aspx?sn=7 HTTP/1.1\r\n"));
}

TEST_F(ServerClientTest, GetResponseOfACutBodyIsAFailure) {
  std::string full = HttpReply(200, "OK", "<inbox><delivery/></inbox>");
  // The reply is cut 5 bytes before its end and the connection closed, so the body is short of its
  // declared length.
  server_.Push({full, full.size() - 5, 0});
  HTTPRequest req;
  EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 0);
  EXPECT_TRUE(req.Response().empty());
}

// Close may be called repeatedly; it empties the held response, and the same object serves a new
// request ("second" is 6 bytes).
TEST_F(ServerClientTest, CloseTwiceAndReuseAreSafe) {
  server_.Push({HttpReply(200, "OK", "one")});
  server_.Push({HttpReply(200, "OK", "second")});
  HTTPRequest req;
  EXPECT_EQ(req.GetResponse(server_.host(), "/a"), 3);
  req.Close();
  req.Close();
  EXPECT_TRUE(req.Response().empty());
  EXPECT_EQ(req.GetResponse(server_.host(), "/b"), 6);
  EXPECT_EQ(req.Response(), "second");
}

// A download cut after the server named the file's version is kept and
// continued from its end on the next attempt, on condition that the version
// is unchanged; whatever the second answer is, the file that takes its
// final name is exactly the server's whole file.
TEST_F(ServerClientTest, CutDownloadsResumeWhereTheServerAllowsIt) {
  const std::string v1 = Pattern(200'000);
  std::string v2 = Pattern(200'000);
  // XOR with 0x55 always changes the byte, and at offset 150,000 it lies after the 120,000 held
  // bytes, so a file spliced from two versions would differ from both.
  v2[150'000] ^= 0x55;  // the file changed on the server between the attempts
  const std::string etag = "ETag: \"v1\"";
  // Builds a 206 reply for bytes from..total-1. For example, rest covers bytes
  // 120000-199999/200000 with Content-Length 80000.
  auto partial = [&](int64_t from, const std::string& body, int64_t total) {
    return "HTTP/1.1 206 Partial Content\r\n" + etag +
           StrFormat("\r\nContent-Range: bytes %lld-%lld/%lld\r\nContent-Length: %zu\r\n\r\n",
                     static_cast<long long>(from), static_cast<long long>(total - 1),
                     static_cast<long long>(total), body.size()) +
           body;
  };
  const std::string rest = partial(120'000, v1.substr(120'000), 200'000);
  struct Case {
    const char* what;
    std::vector<std::string> first_headers;  // of the cut answer
    std::string second;                      // the answer to the retry
    std::string expect_if_range;             // empty: no range is asked
    bool whole;
    std::string expect_file;
    std::string expect_log;
    bool still_held = false;  // the partial file is still kept after the retry
  } cases[] = {
      {"ranges answered", {etag}, rest, "\"v1\"", true,
       v1, "\t1\tDownload of r.mp3 resumed at 120000 of 200000 bytes.\r\n"},
      {"ranges ignored: the whole file again", {etag}, HttpReply(200, "OK", v1, {etag}),
       "\"v1\"", true, v1, "\t1\tDownloaded 200000 bytes of file r.mp3.\r\n"},
      {"changed file: If-Range answered with the whole body", {etag},
       HttpReply(200, "OK", v2, {"ETag: \"v2\""}), "\"v1\"", true, v2,
       "\t1\tDownloaded 200000 bytes of file r.mp3.\r\n"},
      {"Last-Modified as the version", {"Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT"},
       partial(120'000, v1.substr(120'000), 200'000), "Sat, 12 Dec 2026 10:00:00 GMT", true, v1,
       "resumed at 120000 of 200000 bytes"},
      {"a range that does not continue the held bytes", {etag},
       partial(100'000, v1.substr(100'000), 200'000), "\"v1\"", false, "",
       "\t3\tDownload of r.mp3: the server's partial answer does not continue the 120000 bytes "
       "held. They are dropped; the next attempt starts over.\r\n"},
      {"a range that stops short of the end", {etag},
       "HTTP/1.1 206 Partial Content\r\n" + etag +
           "\r\nContent-Range: bytes 120000-169999/200000\r\nContent-Length: 50000\r\n\r\n" +
           v1.substr(120'000, 50'000),
       "\"v1\"", false,
       "", "does not continue the 120000 bytes held"},
      {"range refused (416)", {etag}, HttpReply(416, "Range Not Satisfiable", ""), "\"v1\"", false,
       "", "GetFile HTTPResponse from"},
      {"weak version: nothing kept to resume", {"ETag: W/\"v1\""}, HttpReply(200, "OK", v1), "",
       true, v1, "Nothing kept."},
      {"the rest cut before its first byte: the held bytes stay", {etag},
       rest.substr(0, rest.size() - 80'000),
       "\"v1\"", false, "", "120000 of 200000 bytes held. Kept to be resumed.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(content_dir());
    testing::WriteFile(tmp_ / "log.txt", "");
    RawHttpServer server;
    const std::string first = HttpReply(200, "OK", v1, c.first_headers);
    // The first answer stops 80,000 bytes short, so 120,000 of the 200,000 bytes arrive.
    server.Push({first, first.size() - 80'000, 0});
    server.Push({c.second});
    HTTPRequest req;
    EXPECT_FALSE(Download(req, server.host(), "/pub/getfile.aspx", content_dir(), "r.mp3",
                          DownloadOptions::MoveMode()));
    // A range is asked for, and the partial file kept, only when the first answer named a strong
    // version: an ETag that is not weak, or Last-Modified.
    const bool kept = !c.expect_if_range.empty();
    EXPECT_EQ(std::filesystem::exists(content_dir() + "TEMP/r.mp3"), kept);
    EXPECT_FALSE(std::filesystem::exists(content_dir() + "r.mp3"));
    // Checks the held partial file and its "kept" line after the cut first attempt.
    if (kept && std::filesystem::exists(content_dir() + "TEMP/r.mp3")) {
      EXPECT_EQ(std::filesystem::file_size(content_dir() + "TEMP/r.mp3"), 120'000u);
      EXPECT_THAT(Log(), HasSubstr("\t3\tDownload of r.mp3 incomplete: 120000 of 200000 bytes "
                                   "held. Kept to be resumed.\r\n"));
    }

    // The console's view of the retry counts the whole file, held bytes included.
    struct Seen : TransferObserver {
      // first keeps the first progress value reported, last and total the latest ones, and ends
      // counts End calls.
      int64_t first = -1, last = 0, total = 0;
      int ends = 0;
      void Begin(const std::string&, int64_t) override {}
      void Bytes(int64_t received, int64_t of) override {
        if (first < 0) first = received;
        last = received;
        total = of;
      }
      void End(const DownloadResult&) override { ++ends; }
    } seen;
    DownloadOptions watched;
    watched.observer = &seen;
    HTTPRequest again;
    // The retry runs in move mode with the observer attached; whole says whether it should
    // succeed.
    EXPECT_EQ(Download(again, server.host(), "/pub/getfile.aspx", content_dir(), "r.mp3",
                       MoveModeWith(watched)),
              c.whole);
    EXPECT_GE(seen.ends, 1);
    if (c.whole) {
      EXPECT_EQ(seen.last, 200'000);
      EXPECT_EQ(seen.total, 200'000);
    }
    // For a resumed retry, progress starts above the held 120,000 bytes, because held bytes count
    // towards received.
    if (c.whole && std::string(c.expect_log).find("resumed") != std::string::npos) {
      EXPECT_GT(seen.first, 120'000);
    }
    ASSERT_EQ(server.Requests().size(), 2u);
    const std::string retry = server.Requests()[1];
    // The retry asks for the bytes after those held, on condition that the version is unchanged;
    // otherwise no Range header is sent at all.
    if (kept) {
      EXPECT_THAT(retry, HasSubstr("\r\nRange: bytes=120000-\r\n"));
      EXPECT_THAT(retry, HasSubstr("\r\nIf-Range: " + c.expect_if_range + "\r\n"));
    } else {
      EXPECT_THAT(retry, Not(HasSubstr("Range:")));
    }
    if (c.whole) {
      EXPECT_TRUE(testing::ReadFile(content_dir() + "r.mp3") == c.expect_file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(content_dir() + "r.mp3"));
    }
    // Nothing is left to resume once the file is whole or its bytes are distrusted.
    EXPECT_EQ(std::filesystem::exists(content_dir() + "TEMP/r.mp3"), c.still_held);
    EXPECT_THAT(Log(), HasSubstr(c.expect_log));
  }
}

}  // namespace
}  // namespace doz
