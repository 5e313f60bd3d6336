// Request parsing, decoding, content types, the state and cross-site rules,
// and the path checks of file answers, without sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/escape.h"
#include "console/console.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "webserver/content_lookup.h"
#include "webserver/dispatch.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The limit counts output characters: "abcdef" stops at "abc", and in "ab%4" the incomplete escape
// is copied literally and then cut to three. "%2e%2e%2F" decodes to "../", so the decoder leaves
// dot segments for the path checks further on. "%00x" yields an embedded NUL, so results must be
// handled by length, not as C strings.
TEST(UrlDecodeTest, DecodesPlusAndPercentAndKeepsAShortEscape) {
  const struct {
    std::string in, out;
    size_t max_chars;
  } cases[] = {
      {"a+b%41%2", "a bA%2", SIZE_MAX},
      {"100%", "100%", SIZE_MAX},
      {"Spot%20One.mp3", "Spot One.mp3", SIZE_MAX},
      {"%7e%7E", "~~", SIZE_MAX},
      {"%2e%2e%2F", "../", SIZE_MAX},
      {"%00x", std::string("\0x", 2), SIZE_MAX},
      {"%zz", "S", SIZE_MAX},  // not rejected: ('z'-'a'+10) * 16 + ('z'-'a'+10), as a byte
      {"", "", SIZE_MAX},
      {"abcdef", "abc", 3},
      {"ab%4", "ab%", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, UrlDecode(c.in, c.max_chars)) << c.in;
}

// Outcomes, case by case: the method is matched by case, so "get" gives kMethodOther. "/" or an
// empty path becomes "/index.html". The query is everything after the first '?', later '?'
// included. A 3,000-character path is cut to a slash plus 2,066 characters.
TEST(ParseRequestTest, RequestLineGivesMethodPathAndQuery) {
  const struct {
    std::string line;
    int method;
    std::string path, query;
  } cases[] = {
      {"GET /xconfig_cgi?cmd=get&x=1?y HTTP/1.1", kMethodGet, "/xconfig_cgi", "cmd=get&x=1?y"},
      {"POST /a.html HTTP/1.1", kMethodPost, "/a.html", ""},
      {"HEAD / HTTP/1.0", kMethodHead, "/index.html", ""},
      {"GET ?q HTTP/1.1", kMethodGet, "/index.html", "q"},
      {"get /a.html HTTP/1.1", kMethodOther, "/a.html", ""},
      {"GET /" + std::string(3000, 'a') + " HTTP/1.1", kMethodGet, "/" + std::string(2066, 'a'), ""},
  };
  for (const auto& c : cases) {
    ConsoleRequest req;
    // Every line gets the same "\r\n\r" ending, so only the request line differs between cases.
    EXPECT_TRUE(ParseRequest(c.line + "\r\n\r", &req));
    EXPECT_EQ(c.method, req.method) << c.line;
    EXPECT_EQ(c.path, req.path) << c.line;
    EXPECT_EQ(c.query, req.query) << c.line;
  }
}

// Matching follows each header's exact form, not a general rule. Lowercase "content-length" and
// "connection" are taken. In the second request, "host:" followed by "HOST:" leaves host unset,
// and "Accept-Language:" with no space after the colon is not taken.
TEST(ParseRequestTest, RecognisesTheSixHeaderFormsExactly) {
  ConsoleRequest req;
  ASSERT_TRUE(ParseRequest(
      "GET / HTTP/1.1\r\n"
      "content-length: 42\r\n"
      "connection: keep-alive\r\n"
      "Host: console:8080\r\n"
      "user-agent: agent\r\n"
      "accept: text/xml\r\n"
      "accept-language: fr\r\n"
      "Accept-Language: en\r\n"  // a later line replaces an earlier one
      "\r\n\r",
      &req));
  // content_length is numeric. The other five are optionals that stay empty when no matching line
  // is seen, hence value_or("-") in the checks.
  EXPECT_EQ(42, req.content_length);
  EXPECT_EQ("keep-alive", req.connection.value_or("-"));
  EXPECT_EQ("console:8080", req.host.value_or("-"));
  EXPECT_EQ("agent", req.user_agent.value_or("-"));
  EXPECT_EQ("text/xml", req.accept.value_or("-"));
  EXPECT_EQ("en", req.accept_language.value_or("-"));

  ConsoleRequest other;
  ASSERT_TRUE(ParseRequest(
      "GET / HTTP/1.1\r\nContent-Length: 7\r\nConnection: close\r\nUser-Agent: U\r\n"
      "Accept: */*\r\nhost: lower\r\nHOST: upper\r\nACCEPT: x\r\nAccept-Language:nospace\r\n\r",
      &other));
  EXPECT_EQ(7, other.content_length);
  EXPECT_EQ("close", other.connection.value_or("-"));
  EXPECT_EQ("U", other.user_agent.value_or("-"));
  EXPECT_EQ("*/*", other.accept.value_or("-"));
  EXPECT_FALSE(other.host.has_value());
  EXPECT_FALSE(other.accept_language.has_value());
}

// The NUL right after the first CRLF leaves the next line empty as read, so parsing fails.
// AnswerRequest then produces no answer text at all rather than an error page.
TEST(ParseRequestTest, LineEmptiedByANulByteStopsParsing) {
  using namespace std::string_literals;
  const std::string text = "GET / HTTP/1.1\r\n\0junk\r\n\r"s;
  ConsoleRequest req;
  EXPECT_FALSE(ParseRequest(text, &req));
  EXPECT_EQ("", AnswerText(AnswerRequest(text, "/nonexistent/")));
}

// Header lines are separated by bare "\n", and only the last ends with "\r\n\r\n". The length is
// 64-bit, so 5000000000 is printed in full. Extra lines go after Content-Length, each ending in
// its own "\n". ReplyBytes adds the status from HttpStatus and appends the body.
TEST(ResponseHeaderTest, HasItsExactLineEnds) {
  EXPECT_EQ(
      "HTTP/1.1 200 OK\nContent-Type: audio/mpeg\nContent-Length: 5000000000\n"
      "X-Content-Type-Options: nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n",
      ResponseHeader("audio/mpeg", 5000000000));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: 0\nX-Content-Type-Options: "
      "nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n",
      ResponseHeader("text/html", 0));
  EXPECT_EQ(
      "HTTP/1.1 503 Service Unavailable\nContent-Type: application/json\nContent-Length: 2\n"
      "X-Content-Type-Options: nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n{}",
      ReplyBytes(Reply::Json("{}", HttpStatus::kUnavailable)));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\nContent-Type: x/y\nContent-Length: 3\nA: b\n"
      "X-Content-Type-Options: nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n",
      ResponseHeader("x/y", 3, "A: b\n"));
}

// Delivered files come from the content servers: only what a browser plays
// or shows inertly keeps its type, and every one is sandboxed.
TEST(ContentFileHeadTest, NothingABrowserRunsKeepsItsType) {
  // Every case carries the sandbox line. Unknown extensions and types a browser would render or
  // run become application/octet-stream with an attachment line. Extensions match without case, as
  // ".WAV" and ".HTM" show.
  const std::string sandbox = "Content-Security-Policy: sandbox\n";
  const std::string attachment = sandbox + "Content-Disposition: attachment\n";
  const struct {
    const char* path;
    const char* type;
    std::string extra;
  } cases[] = {
      {"/content/1/spot.mp3", "audio/mpeg", sandbox},
      {"/content/1/spot.WAV", "audio/x-wav", sandbox},
      {"/content/1/clip.mpg", "video/mpeg", sandbox},
      {"/content/1/logo.png", "image/png", sandbox},
      {"/content/1/notes.txt", "text/plain", sandbox},
      {"/content/1/station_notes.html", "application/octet-stream", attachment},
      {"/content/1/page.HTM", "application/octet-stream", attachment},
      {"/content/1/page.xhtml", "application/octet-stream", attachment},
      {"/content/1/feed.xml", "application/octet-stream", attachment},
      {"/content/1/style.xsl", "application/octet-stream", attachment},
      {"/content/1/app.js", "application/octet-stream", attachment},
      {"/content/1/look.css", "application/octet-stream", attachment},
      {"/content/1/README", "application/octet-stream", attachment},
      {"/content/1/image.svg", "application/octet-stream", attachment},
  };
  for (const auto& c : cases) {
    ContentFileHead head = ContentFileHeadFor(c.path);
    EXPECT_STREQ(c.type, head.type) << c.path;
    EXPECT_EQ(c.extra, head.extra_lines) << c.path;
  }
}

TEST(MimeTypeTest, UsesTheFirstFourExtensionCharactersWithoutCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/INDEX.HTM", "text/html"},  {"/a.jpeg", "image/jpeg"},   {"/page.xhtml", "*/*"},
      {"/x.TIFF", "image/tiff"},    {"/spot.mp4", "audio/mpeg"}, {"/spot.M4A", "audio/mpeg"},
      {"/s.xsl", "text/xml"},       {"/a.js", "application/javascript"},
      {"/noext", "*/*"},            {"/dir.d/file", "*/*"},      {"/x.s48", "video/mpeg"},
      {"/x.au", "audio/basic"},     {"/x.", "*/*"},
  };
  for (const auto& [path, type] : cases) EXPECT_STREQ(type, MimeTypeFor(path)) << path;
}

// Mode names compare without case. For xconfig, anything but a get is a set, and the later cmd
// decides: "cmd=get&port=9&cmd=set" changes state, and "cmd=set\ncmd=get" counts as a get. For
// xaccount only a leading cmd counts. For xlogs, purge=true anywhere counts, while xmlout ignores
// purge.
TEST(StateRulesTest, MarkTheCommandsThatChangeSomething) {
  const struct {
    const char* path;
    const char* query;
    bool changes;
  } cases[] = {
      {"/xconfig_cgi", "cmd=get", false},
      {"/xconfig_cgi", "CMD=GET&x=1", false},
      {"/xconfig_cgi", "cmd=set&port=9", true},
      {"/xconfig_cgi", "", true},  // no mode is a set
      {"/xconfig_cgi", "cmd=get&port=9&cmd=set", true},
      {"/xconfig_cgi", "cmd=set\ncmd=get", false},
      {"/xaccount_cgi", "cmd=forceload", true},
      {"/xaccount_cgi", "CMD=MAKE&serialAdd=QRVP-1", true},
      {"/xaccount_cgi", "cmd=delete3&serial3=QRVP-1", true},
      {"/xaccount_cgi", "first=true", false},
      {"/xaccount_cgi", "", false},
      {"/xaccount_cgi", "x=1&cmd=make", false},  // the command is the first parameter only
      {"/xlogs_cgi", "x=1&purge=true", true},
      {"/xlogs_cgi", "", false},
      {"/xmlout_cgi", "sort=title&purge=true", false},
      {"/xsetaccountpath_svc", "path=%2Ftmp&sn=QRVP-1", true},
      {"/xgetnetowrk_svc", "netCode=AB", false},
      {"/xconnection_svc", "", false},
      {"/index.html", "cmd=set", false},
  };
  for (const auto& c : cases) {
    // This form takes the raw query string; the agreement test below passes a parsed Query
    // instead.
    EXPECT_EQ(c.changes, ConsoleRoutes().ChangesState(c.path, c.query)) << c.path << "?" << c.query;
  }
}

// The rule that decides whether a request changes anything reads the same
// parsed query as the handler, so for any query they agree: the rule says
// "changes" exactly when the handler then changes something.
class StateRuleAgreementTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: tmp_, then faults_, then scoped_env_. So scoped_env_
  // installs a fully built FaultEnv, and it is destroyed before faults_. The body runs after all
  // three, when tmp_.exe() and env() are ready.
  StateRuleAgreementTest() : faults_(Env::Default()), scoped_env_(&faults_) {
    faults_.SetExecutablePath(tmp_.exe());
    EXPECT_EQ(0, env().MkDirs(tmp_ / "DATA/"));
    tmp_.WriteSettings("final_file_path=" + (tmp_ / "DATA/") + "\ninbox_freq=30\n");
  }
  // xlogs reads and purges this log path.
  testing::World tmp_{{.log = "BIN/log.txt"}};
  testing::FaultEnv faults_;
  ScopedEnv scoped_env_;
};

TEST_F(StateRuleAgreementTest, RulesAndHandlersReadQueriesAlike) {
  // That is 1,020 + 8 = 1,028 characters, so a trailing cmd=get lies past the limit. The case
  // checks that rule and handler treat such a query alike.
  const std::string past_limit = std::string(1020, 'a') + "&cmd=get";  // beyond 1,024 characters
  const struct {
    const char* path;
    std::string query;
  } cases[] = {
      {"/xconfig_cgi", "cmd=get"},           {"/xconfig_cgi", "CMD=GET"},
      {"/xconfig_cgi", "cmd=get&cmd=set"},   {"/xconfig_cgi", "cmd=set&cmd=get"},
      {"/xconfig_cgi", "cmd=set\ncmd=get"}, {"/xconfig_cgi", "cmd=get%26cmd=set"},
      {"/xconfig_cgi", "x=1&cmd=gets"},      {"/xconfig_cgi", past_limit},
      {"/xconfig_cgi", ""},                  {"/xlogs_cgi", "purge=true"},
      {"/xlogs_cgi", "PURGE=TRUE"},          {"/xlogs_cgi", "x=1\napurge=true"},
      {"/xlogs_cgi", "purge%3Dtrue"},        {"/xaccount_cgi", "cmd=forceload"},
      {"/xaccount_cgi", "CMD=FORCELOAD"},    {"/xaccount_cgi", "x=1&cmd=forceload"},
      {"/xaccount_cgi", "x=1\ncmd=forceload"}, {"/xaccount_cgi", "cmd=forceload%26x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query.substr(0, 40));
    // The query is parsed once and handed to both the handler and ChangesState, so both read
    // identical parameters.
    const Query query(c.query);
    bool changed = false;
    if (std::string_view(c.path) == "/xconfig_cgi") {
      // The closing settings element in the reply body is taken as evidence that xconfig wrote
      // settings.
      changed = xconfig(query).body.find("        </settings>\r\n") != std::string::npos;
    } else if (std::string_view(c.path) == "/xlogs_cgi") {
      // Recreated empty before each call, so every xlogs case starts from the same log.
      WriteFile(tmp_ / "BIN/log.txt", "");
      changed = xlogs(query).body.find("Log file purged.") != std::string::npos;
    } else {
      // Cleared before the call, then swapped back to false, so a forced load in one case cannot
      // leak into the next. The exchange returns whether this call set it.
      ForceFlag().store(false);
      (void)xaccount(query);  // the force flag tells
      changed = ForceFlag().exchange(false);
    }
    EXPECT_EQ(changed, ConsoleRoutes().ChangesState(c.path, query));
  }
}

TEST(CrossSiteTest, RefusesOtherSitesByFetchSiteOrOrigin) {
  const struct {
    const char* headers;
    bool cross;
  } cases[] = {
      {"", false},
      {"Sec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: none\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"sec-fetch-site:SAME-SITE\r\n", true},
      {"Origin: http://127.0.0.1:5000\r\n", false},
      {"Origin: HTTP://127.0.0.1:5000\r\n", false},
      {"Origin: http://127.0.0.1:5001\r\n", true},
      {"Origin: http://localhost:5000\r\n", true},
      {"Origin: https://127.0.0.1:5000\r\n", false},
      {"Origin: null\r\n", true},
      {"origin: http://evil.example\r\n", true},
  };
  for (const auto& c : cases) {
    ConsoleRequest req;
    ASSERT_TRUE(ParseRequest(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n") +
                                 c.headers + "\r\n\r",
                             &req));
    EXPECT_EQ(c.cross, IsCrossSiteRequest(req)) << c.headers;
  }
  // A Host without a port matches an Origin without one, and "Console" matches "console". An
  // Origin with no Host at all counts as cross-site.
  ConsoleRequest port80, no_host;
  ASSERT_TRUE(ParseRequest("GET / HTTP/1.1\r\nHost: Console\r\nOrigin: http://console\r\n\r", &port80));
  EXPECT_FALSE(IsCrossSiteRequest(port80));
  ASSERT_TRUE(ParseRequest("GET / HTTP/1.1\r\nOrigin: http://console\r\n\r", &no_host));
  EXPECT_TRUE(IsCrossSiteRequest(no_host));
}

// File answers whose paths are unsafe or too long are refused, never served
// or cut short.
class FilePathTest : public ::testing::Test {
 protected:
  // WWW is the site root, DATA is the content account's folder, and secret.txt lies outside both
  // as the target of the traversal and link cases.
  void SetUp() override {
    ASSERT_EQ(0, env().MkDirs(tmp_ / "WWW/"));
    ASSERT_EQ(0, env().MkDirs(tmp_ / "DATA/NET/"));
    WriteFile(tmp_ / "DATA/spot.mp3", "spot");
    WriteFile(tmp_ / "secret.txt", "secret");
  }

  std::string Answer(const std::string& target) {
    // The request carries no headers, only the request line.
    return AnswerText(AnswerRequest("GET " + target + " HTTP/1.1\r\n\r", tmp_ / "WWW/"));
  }

  // shown is the path echoed on the page and error the errno value. The header's length counts the
  // page bytes.
  static std::string Invalid(const std::string& shown, int error) {
    const std::string page = "<HTML>\n<BODY>\n<H1>Invalid Request " + shown + ". Error " +
                             std::to_string(error) + ".</H1>\n</BODY>\n</HTML>\n";
    return ResponseHeader("text/html", static_cast<int64_t>(page.size())) + page;
  }

  TempDir tmp_;
  std::string network_ = "NET";
  // Only serial "42" resolves; any other serial gets nullopt. network_ is read each time the
  // lambda runs, so a test can change it between answers.
  ScopedContentLookupForTesting lookup_{[this](const std::string& serial) {
    std::optional<ContentAccount> found;
    if (serial == "42") found = ContentAccount{tmp_ / "DATA", network_};  // no trailing '/'
    return found;
  }};
  // Progress messages are discarded.
  ScopedServerProgressForTesting quiet_{[](std::string_view) {}};
};

// For content targets, the page echoes only "/content/<serial>". Dot-dot, raw or percent-encoded,
// and even "/a..b.html", gets no answer at all. Control bytes after decoding give EINVAL. A
// 300-character name or a 32-character serial gives ENAMETOOLONG rather than a shortened lookup. A
// bare folder gives ENOENT, and a trailing slash gives EISDIR.
TEST_F(FilePathTest, RefusesUnsafeAndOverlongPaths) {
  const std::string long_name(300, 'n');
  const struct {
    std::string target, reply;
  } cases[] = {
      {"/content/42/spot.mp3",
       ResponseHeader("audio/mpeg", 4, "Content-Security-Policy: sandbox\n") + "spot"},
      {"/content/42/../secret.txt", ""},
      {"/content/42/%2E%2E/secret.txt", ""},
      {"/content/42/a/..", ""},
      {"/content/42/spot.mp3%00.txt", Invalid("/content/42", EINVAL)},
      {"/content/42/spot%0a.mp3", Invalid("/content/42", EINVAL)},
      {"/content/42/" + long_name, Invalid("/content/42", ENAMETOOLONG)},
      {"/content/" + std::string(32, '4') + "/spot.mp3",
       Invalid("/content/" + std::string(32, '4'), ENAMETOOLONG)},
      {"/content/42", Invalid("/content/42", ENOENT)},
      {"/content/42/", Invalid("/content/42", EISDIR)},
      {"/content/43/spot.mp3", Invalid("/content/43", ENOENT)},
      {"/content//spot.mp3", Invalid("/content/", ENOENT)},
      {"/" + long_name + ".html", Invalid("/" + long_name + ".html", ENAMETOOLONG)},
      {"/a..b.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply, Answer(c.target)) << c.target;
}

// A link in a content folder or among the console's files is answered like
// a missing file, wherever it points: the file is never sent.
TEST_F(FilePathTest, LinksAreAnsweredLikeMissingFiles) {
  // Four links: a content link to a file outside DATA, a link to a real content file, a directory
  // link leading out of DATA, and a link in the site root. Error 2 is ENOENT, the same answer as a
  // missing file.
  ASSERT_EQ(::symlink((tmp_ / "secret.txt").c_str(), (tmp_ / "DATA/leak.mp3").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "DATA/spot.mp3").c_str(), (tmp_ / "DATA/alias.mp3").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (tmp_ / "DATA/up").c_str()), 0);
  ASSERT_EQ(::symlink((tmp_ / "secret.txt").c_str(), (tmp_ / "WWW/leak.txt").c_str()), 0);
  for (const char* target : {"/content/42/leak.mp3", "/content/42/alias.mp3",
                             "/content/42/up/secret.txt", "/leak.txt"}) {
    const std::string reply = Answer(target);
    EXPECT_THAT(reply, ::testing::HasSubstr(". Error 2.</H1>")) << target;
    EXPECT_THAT(reply, ::testing::Not(::testing::HasSubstr("secret"))) << target;
  }
}

TEST_F(FilePathTest, NetworkNameThatLeavesTheContentDirectoryIsRefused) {
  for (const char* network : {"..", "", "a/b"}) {
    // The lookup lambda reads this member on its next call.
    network_ = network;
    EXPECT_EQ(Invalid("/content/42s", ENOENT), Answer("/content/42s/spot.mp3")) << network;
  }
}

}  // namespace
}  // namespace doz
