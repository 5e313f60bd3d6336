// The accounts page: the account list document, the forced download, the
// first-visit redirect, and adding and deleting accounts through the
// registration exchange with scripted registration servers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "inbox/activity.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/wellformed.h"
#include "tests/helpers/world.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using ::testing::Not;
using testing::RawHttpServer;
using testing::RawReply;

// Registration server answers.
enum class Answer {
  kAccept,       // an XML result page
  kHtmlPage,     // a web server's HTML error page (status 500)
  kServerError,  // an error element with type 17 and a message holding markup
  kPlain503,     // status 503 with a plain text body
  kUnreachable,  // nothing listens
  kNotGiven,     // no server named (secondary only)
};

// The message holds quotes, angle brackets and an ampersand, so the cases can check each output's
// escaping: the JSON text escapes the quotes with backslashes, and the log line shows the
// ampersand as &amp; while the angle brackets stay.
constexpr char kServerMsg[] = "Code <script>alert(\"x\")</script> & more";

// kUnreachable and kNotGiven fall to the 404 default, a reply no case reaches because Servers
// replaces those hosts.
RawReply ReplyFor(Answer a) {
  switch (a) {
    case Answer::kAccept:
      return {HttpReply(200, "OK", "<?xml version=\"1.0\"?>\r\n<result>ok</result>\r\n")};
    case Answer::kHtmlPage:
      return {HttpReply(500, "Internal Server Error",
                        "<!DOCTYPE html>\r\n<HTML><BODY><H1>500</H1></BODY></HTML>\r\n")};
    case Answer::kServerError:
      return {HttpReply(
          200, "OK", std::string("<error><type>17</type><msg>") + kServerMsg + "</msg></error>")};
    case Answer::kPlain503:
      return {HttpReply(503, "Service Unavailable", "<result>busy</result>")};
    default:
      return {HttpReply(404, "Not Found", "")};
  }
}

// "127.0.0.1:<port>" of a port on which nothing listens any more.
std::string ClosedPort() {
  // The server is destroyed when the function returns, after its host text has been copied, so the
  // port it held is left with no listener.
  RawHttpServer gone;
  return gone.host();
}

// Two scripted servers; each answers every request the same way.
struct Servers {
  // Both servers run in every case; kUnreachable and kNotGiven only change the host text handed to
  // the page, to a closed port or an empty name.
  Servers(Answer p, Answer s) {
    primary.SetDefault(ReplyFor(p));
    secondary.SetDefault(ReplyFor(s));
    primary_host = p == Answer::kUnreachable ? ClosedPort() : primary.host();
    secondary_host = s == Answer::kUnreachable ? ClosedPort()
                     : s == Answer::kNotGiven  ? ""
                                               : secondary.host();
  }
  RawHttpServer primary, secondary;
  std::string primary_host, secondary_host;
};

std::string Enc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ':') {
      out += "%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class XaccountTest : public ::testing::Test {
 protected:
  // tmp_ is declared before env_ and scoped_env_, so the world exists before the environment built
  // on it is installed. The account list, force flag and stall timeout are process-wide, so each
  // test starts from an empty list, an unset flag and a 5000 ms stall limit.
  XaccountTest() : env_(tmp_.exe()), scoped_env_(&env_) {
    std::filesystem::create_directories(data_dir());
    tmp_.WriteSettings("final_file_path=" + data_dir() + "\n");
    HTTPRequest::SetStallTimeoutMsForTesting(5000);
    ClearAccounts();
    ForceFlag().store(false);
  }
  // Restores the shared state so later tests see the default timeout and no leftover accounts.
  ~XaccountTest() override {
    ClearAccounts();
    ForceFlag().store(false);
    HTTPRequest::SetStallTimeoutMsForTesting(HTTPRequest::kDefaultTimeoutMs);
  }

  // The account list is shared with the inbox thread, so every read or change here holds its
  // mutex.
  static void ClearAccounts() {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }
  static size_t AccountCount() {
    MutexLock lock(AccountList().mutex());
    return AccountList().Count();
  }
  // The serial is given without its QRVP- prefix; the list document adds it, so serial 123456789
  // shows as QRVP-123456789. ASSERT_EQ in this void helper returns only from the helper, not from
  // the test.
  static void AddLocal(const std::string& serial, const std::string& code,
                       const std::string& network = "Tiskel Radio") {
    MutexLock lock(AccountList().mutex());
    ASSERT_EQ(AccountList().Add({.network = network,
                                 .serial = serial,
                                 .server1 = "s1.example",
                                 .server2 = "s2.example",
                                 .code = code,
                                 .contentpath = "/data/",
                                 .registrationdate = "01-02-2024 10:00:00",
                                 .lastdownload = "never",
                                 .lastfilecount = "n/a",
                                 .nextdownload = "n/a"}),
              kAccountAdded);
  }

  // Ends in a slash; the fixture writes it as final_file_path, and it becomes the content path of
  // newly registered accounts.
  std::string data_dir() const { return tmp_ / "DATA/"; }
  // A store file of WWW/ as its document text.
  std::string Store(const std::string& name) const {
    return StoreScrambler(testing::ReadFile(tmp_ / ("WWW/" + name)));
  }
  std::string Log() const { return tmp_.Log(); }
  // The level comes between tabs before the text, and the match runs to the line end: Logged(9,
  // "X") looks for "\t9\tX\r\n", so text must be the whole rest of the line.
  bool Logged(int level, const std::string& text) const {
    return Log().find("\t" + std::to_string(level) + "\t" + text + "\r\n") != std::string::npos;
  }
  // Full paths of the files in BIN whose names begin with account_dump_.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "BIN")) {
      if (e.path().filename().string().starts_with("account_dump_")) out.push_back(e.path());
    }
    return out;
  }

  // Runs the handler; the answer must be a well-formed document.
  std::string Run(const std::string& query) {
    // The body is returned even when an expectation fails, so the test goes on to report its own
    // checks.
    const Reply reply = xaccount(query);
    EXPECT_STREQ(reply.type, "text/xml");
    EXPECT_EQ(testing::XmlProblem(reply.body), "") << reply.body;
    return reply.body;
  }

  // The serial keeps its QRVP- prefix in the query, while the registration request sends only the
  // digits; the network name's space is sent as a plus.
  std::string AddQuery(const Servers& s, const std::string& serial = "QRVP-123456789",
                       const std::string& code = "07AB12") {
    return "cmd=make&serialAdd=" + serial + "&primaryserverAdd=" + Enc(s.primary_host) +
           "&secondaryserverAdd=" + Enc(s.secondary_host) + "&codeAdd=" + code +
           "&networkAdd=Tiskel+Radio";
  }
  // Every key carries the row suffix, and the delete<row> key names the row the page acts on; the
  // network's space is sent as %20 here.
  std::string DeleteQuery(const Servers& s, const std::string& row = "3",
                          const std::string& serial = "QRVP-123456789") {
    return "cmd=delete" + row + "=Delete&serial" + row + "=" + serial + "&primaryserver" + row +
           "=" + Enc(s.primary_host) + "&secondaryserver" + row + "=" + Enc(s.secondary_host) +
           "&code" + row + "=07AB12&network" + row + "=Tiskel%20Radio";
  }

  testing::World tmp_;
  testing::ExeEnv env_;  // the store files in the world's WWW/
  ScopedEnv scoped_env_;
  testing::ScopedNoProxy no_proxy_;
};

TEST_F(XaccountTest, AccountListDocumentEscapesEveryValue) {
  {
    MutexLock lock(AccountList().mutex());
    EXPECT_EQ(AccountList().Add({.network = "R&B <Net>",
                                 .serial = "123456789",
                                 .server1 = "a.example",
                                 .server2 = "b.example",
                                 .code = "07\"x'",
                                 .contentpath = "/data/<c>&/",
                                 .registrationdate = "01-02-2024 10:00:00\t",
                                 .lastdownload = "never",
                                 .lastfilecount = "n/a",
                                 .nextdownload = "n/a"}),
              kAccountAdded);
  }
  // The serial gains its QRVP- prefix, each of & < > " ' becomes an entity, the tab in the
  // registration date stays as it is, and no line break follows defaultpath.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
      "<xml>\r\n"
      "    <accounts>\r\n"
      "    <defaultpath>" +
      data_dir() +
      "</defaultpath>"
      "        <account>\r\n"
      "            <network>R&amp;B &lt;Net&gt;</network>\r\n"
      "            <serial>QRVP-123456789</serial>\r\n"
      "            <server1>a.example</server1>\r\n"
      "            <server2>b.example</server2>\r\n"
      "            <code>07&quot;x&apos;</code>\r\n"
      "            <contentpath>/data/&lt;c&gt;&amp;/</contentpath>\r\n"
      "            <registrationdate>01-02-2024 10:00:00\t</registrationdate>\r\n"
      "            <lastdownload>never</lastdownload>\r\n"
      "            <lastfilecount>n/a</lastfilecount>\r\n"
      "            <nextdownload>n/a</nextdownload>\r\n"
      "        </account>\r\n"
      "    </accounts>\r\n"
      "</xml>\r\n";
  // An empty query and any command the page does not know answer the list.
  for (const char* query : {"", "cmd=list", "x=1&cmd=make&serialAdd=QRVP-1"}) {
    // The third query is a make command without a code or a primary server, and it too answers the
    // plain list.
    EXPECT_EQ(Run(query), expected) << query;
  }
}

TEST_F(XaccountTest, FirstVisitRedirectsOnlyWhenAccountsExist) {
  // With no account, first=true answers the plain list.
  std::string empty = Run("first=true");
  EXPECT_THAT(empty, HasSubstr("<accounts>"));
  EXPECT_THAT(empty, Not(HasSubstr("<redirect>")));

  AddLocal("1", "07AA");
  // Key and value match without regard to case, and the redirect's location escapes each & as
  // &amp;.
  EXPECT_EQ(Run("FIRST=TRUE"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
            "<xml>\r\n"
            "<redirect><location>xmlout_cgi?filterIndex=0&amp;filter=*.mp2&amp;filter=*.mp3&amp;"
            "filter=*.wav&amp;filter=*.wma&amp;filter=*.aiff&amp;filter=*.m4a&amp;filter=*.mp4&amp;"
            "filter=*.m4p&amp;filter=*.aac&amp;filter=*.mid&amp;sort=title&amp;order=up</location>"
            "</redirect></xml>\r\n");
}

TEST_F(XaccountTest, ForcedDownloadSetsTheFlagAndCountsAccounts) {
  AddLocal("1", "07AA");
  // The answer is the account list itself, with no error block.
  std::string answer = Run("cmd=forceload");
  EXPECT_TRUE(ForceFlag().load());
  EXPECT_THAT(answer, HasSubstr("<serial>QRVP-1</serial>"));
  EXPECT_THAT(answer, Not(HasSubstr("<error>")));
  // With one account the log line uses the singular.
  EXPECT_TRUE(Logged(9, "Forced inbox download started for 1 account."));

  AddLocal("2", "07AB");
  AddLocal("3", "07AC");
  // Key and value again match without regard to case, an extra parameter is ignored, and three
  // accounts give the plural.
  Run("Cmd=ForceLoad&x=1");
  EXPECT_TRUE(Logged(9, "Forced inbox download started for 3 accounts."));
}

TEST_F(XaccountTest, AddOutcomes) {
  // One row per pair of server answers; a type of 200 means success, any other a failure whose
  // message, resolution, log line and cause are checked.
  struct Case {
    const char* name;
    Answer primary, secondary;
    int type;                // result type shown; 200 success
    const char* msg;         // the result object's msg as JSON text (failures)
    const char* resolution;  // a piece of the resolution (failures)
    const char* log;         // the level 2 line, %P = primary host, %S = secondary
    bool secondary_asked;
    // Why no server answered, beside the message and under the log line;
    // null when the answer has no cause.
    const char* cause = nullptr;
  };
  // A type 17 error from the primary ends the attempt without asking the secondary, while an HTML
  // page or a plain 503 from the primary passes it on. A lone server answering 500, with no
  // secondary named, ends as 404 with that status as the cause.
  const Case cases[] = {
      {"accepted by the primary", Answer::kAccept, Answer::kAccept, 200, nullptr, nullptr, nullptr,
       false},
      {"HTML page, secondary accepts", Answer::kHtmlPage, Answer::kAccept, 200, nullptr, nullptr,
       nullptr, true},
      {"503 without error element, secondary accepts", Answer::kPlain503, Answer::kAccept, 200,
       nullptr, nullptr, nullptr, true},
      {"server error from the primary", Answer::kServerError, Answer::kAccept, 17,
       "Invalid activation code: Code <script>alert(\\\"x\\\")</script> & more",
       "Contact Affiliate Relations regarding this activation code.",
       "Failed to register account with activation code 07AB12: Code <script>alert(\"x\")</script> "
       "&amp; more",
       false},
      {"server error from the secondary", Answer::kHtmlPage, Answer::kServerError, 17,
       "Invalid activation code: Code <script>alert(\\\"x\\\")</script> & more",
       "If you are sure that this activation code should be valid", nullptr, true},
      {"both unreachable", Answer::kUnreachable, Answer::kUnreachable, 404,
       "Primary and secondary registration sites not found.", "'%P'(primary) and '%S'(secondary)",
       "Failed to register account with activation code 07AB12: No response from primary and "
       "secondary registration servers.",
       true, "cannot connect to %P; cannot connect to %S"},
      {"single server unreachable", Answer::kHtmlPage, Answer::kNotGiven, 404,
       "Registration site not found.", "regarding the registration server '%P'.",
       "Failed to register account with activation code 07AB12: No response from registration "
       "server.",
       false, "server %P answered 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no accounts and no store file, so the failure branch can check that
    // nothing was saved.
    ClearAccounts();
    std::filesystem::remove(tmp_ / "WWW/accounts.xml");
    Servers s(c.primary, c.secondary);
    // Replaces every %P and %S with this case's hosts; each mark is two characters long, and no
    // host contains a mark, so the inner loop ends.
    auto fill = [&s](std::string text) {
      for (auto [mark, host] :
           {std::pair{"%P", s.primary_host}, std::pair{"%S", s.secondary_host}}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, host);
      }
      return text;
    };
    std::string answer = Run(AddQuery(s));

    // The request path carries the serial without its QRVP- prefix, the machine id, and a token
    // whose value is not checked.
    std::string expected_path = "GET /pub/register.aspx?sn=123456789&id=" + MachineId() + "&token=";
    // With an unreachable primary the scripted server receives nothing, so its requests are not
    // checked.
    if (c.primary != Answer::kUnreachable) {
      ASSERT_EQ(s.primary.Requests().size(), 1u);
      EXPECT_THAT(s.primary.Requests()[0], HasSubstr(expected_path));
    }
    // The secondary is asked at most once, and only in the rows marked secondary_asked.
    if (c.secondary != Answer::kUnreachable && c.secondary != Answer::kNotGiven) {
      EXPECT_EQ(s.secondary.Requests().size(), c.secondary_asked ? 1u : 0u);
    }

    std::optional<std::string> json = testing::FirstElementText(answer, "json");
    ASSERT_TRUE(json.has_value()) << answer;
    EXPECT_TRUE(testing::IsValidJson(*json)) << *json;
    EXPECT_EQ(testing::FirstElementText(answer, "type"), std::to_string(c.type));
    if (c.type == 200) {
      EXPECT_THAT(answer, HasSubstr("    <success>\r\n\t\t<type>200</type>\r\n"));
      EXPECT_EQ(*json,
                "{ \"valid\" : \"1\",  \"msg\" : \"You have successfully added a new account "
                "(QRVP-123456789) on the Tiskel Radio Network. You will now automatically receive "
                "content intended for this account. Its first download starts now: its progress "
                "shows below.\"  }");
      // ... and the inbox thread is asked to check it at once.
      const std::vector<AccountActivity> board = Activity().Snapshot().accounts;
      EXPECT_TRUE(std::any_of(board.begin(), board.end(), [](const AccountActivity& a) {
        return a.serial == "123456789" && a.check_asked > 0 && a.check_not_before == 0;
      }));
      MutexLock lock(AccountList().mutex());
      const AccountRecord* a = AccountList().FindBySerial("123456789");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->network.str(), "Tiskel Radio");
      EXPECT_EQ(a->server1.str(), s.primary_host);
      EXPECT_EQ(a->server2.str(), s.secondary_host);
      EXPECT_EQ(a->code.str(), "07AB12");
      // The content path comes from the data directory the settings name, not from the query.
      EXPECT_EQ(a->contentpath.str(), data_dir());
      // Date, then time, then a trailing tab, as in the list document.
      EXPECT_THAT(a->registrationdate.str(),
                  ::testing::MatchesRegex("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9:]{8}\t"));
      EXPECT_EQ(a->lastdownload.str(), "never");
      EXPECT_EQ(a->lastfilecount.str(), "n/a");
      EXPECT_EQ(a->nextdownload.str(), "n/a");
      // The log names whichever server accepted: the secondary when it was asked.
      const std::string& answered = c.secondary_asked ? s.secondary_host : s.primary_host;
      EXPECT_TRUE(Logged(9, "Registered new account QRVP-123456789 for server " + answered + "."))
          << Log();
      // Saved and backed up.
      EXPECT_THAT(Store("accounts.xml"), HasSubstr("123456789"));
      EXPECT_THAT(Store("accounts.bu.xml"), HasSubstr("123456789"));
    } else {
      EXPECT_THAT(answer, HasSubstr("    <error>\r\n"));
      EXPECT_THAT(*json, HasSubstr("\"valid\" : \"0\", \"operation\" : \"Register a new account "
                                   "with activation code '07AB12'.\""));
      // c.msg is JSON text, so the quotes of the server's message appear backslash-escaped in it.
      EXPECT_THAT(*json, HasSubstr("\"msg\" : \"" + std::string(c.msg) + "\""));
      EXPECT_THAT(*json, HasSubstr(fill(c.resolution)));
      if (c.log != nullptr) {
        EXPECT_TRUE(Logged(2, c.log)) << Log();
      }
      if (c.cause != nullptr) {
        // The cause is the last member of the JSON object.
        EXPECT_TRUE(json->ends_with(", \"cause\" : \"" + fill(c.cause) + "\" }")) << *json;
        // The line right under the log's line.
        const std::string log = Log();
        // The log is not cleared between cases, but each row with a cause has its own log text, so
        // the first match is this case's line; the next line starts after that text and its
        // two-character line break.
        const size_t line = log.find(std::string(c.log) + "\r\n");
        ASSERT_NE(line, std::string::npos) << log;
        const size_t next = line + std::string(c.log).size() + 2;
        const std::string under = log.substr(next, log.find("\r\n", next) - next);
        // The following line is a level 2 line whose last field, after an empty one, is the filled
        // cause.
        EXPECT_TRUE(under.ends_with("\t2\t\t" + fill(c.cause))) << under;
      } else {
        EXPECT_THAT(*json, Not(HasSubstr("\"cause\"")));
      }
      // A failed add leaves neither an account nor a store file.
      EXPECT_EQ(AccountCount(), 0u);
      EXPECT_FALSE(FileExists(tmp_ / "WWW/accounts.xml"));
    }
  }
}

TEST_F(XaccountTest, AddingAKnownSerialRegistersThenAnswers403) {
  AddLocal("123456789", "07AB12", "Old Network");
  Servers s(Answer::kAccept, Answer::kNotGiven);
  std::string answer = Run(AddQuery(s));
  // The primary is still asked to register a serial already in the list; the 403 follows its
  // answer.
  EXPECT_EQ(s.primary.Requests().size(), 1u);
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "403");
  // The operation of this refusal reads Create rather than Register.
  EXPECT_EQ(testing::FirstElementText(answer, "json"),
            "{ \"valid\" : \"0\", \"operation\" : \"Create account with activation code "
            "'07AB12'.\", \"msg\" : \"Account already exists.\" , \"resolution\" : [ \"Remove "
            "existing account with activation code '07AB12' before creating a new one.\" ] }");
  EXPECT_TRUE(Logged(2,
                     "Failed to create account with activation code 07AB12: Account already "
                     "exists."));
  MutexLock lock(AccountList().mutex());
  EXPECT_EQ(AccountList().Count(), 1u);
  // The existing record is kept as it was, not replaced by the new network.
  EXPECT_EQ(AccountList().FindBySerial("123456789")->network.str(), "Old Network");
}

// A registration server that keeps the page waiting does not keep the
// inbox thread from the account list: the request runs without the lock.
TEST_F(XaccountTest, RegistrationRequestsRunWithoutTheAccountLock) {
  testing::RawHttpServer slow;
  // The server takes the request and says nothing for 3000 ms, under the 5000 ms stall limit the
  // fixture set, and then closes.
  slow.Push({"", SIZE_MAX, /*stall_ms=*/3000});  // silent, then closes
  std::string answer;
  std::thread page([&] {
    answer = Run("cmd=make&serialAdd=QRVP-123456789&primaryserverAdd=" + slow.host() +
                 "&secondaryserverAdd=&codeAdd=07AB12&networkAdd=N");
  });
  // Waits until the request has reached the server, so the page thread is inside the registration
  // when the lock is tried.
  ASSERT_TRUE(testing::WaitUntil(5000, [&] { return slow.Requests().size() == 1; }));
  // TryLock succeeds only if no thread holds the list's mutex at this moment; it is released at
  // once so the page can finish.
  const bool free_while_waiting = AccountList().mutex().TryLock();
  if (free_while_waiting) AccountList().mutex().Unlock();
  page.join();
  EXPECT_TRUE(free_while_waiting);
  // With no secondary named, the closed connection from the only server gives 404 and no account.
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "404");
  EXPECT_EQ(AccountCount(), 0u);
}

TEST_F(XaccountTest, AddRefusesValuesTheStoreCannotKeepWithoutAsking) {
  Servers s(Answer::kAccept, Answer::kAccept);
  struct Case {
    std::string query;
    const char* msg;
  };
  // The first query appends x to the first network value, making it Tiskel Radiox, and its second
  // networkAdd must be ignored. The others carry a newline in the code, a closing network tag in
  // the name, and a code of 1100 characters, over the 1023 limit.
  const Case cases[] = {
      {AddQuery(s) + "x&networkAdd=a%3C%2Fnetwork%3E", nullptr},  // second networkAdd ignored
      {"cmd=make&serialAdd=QRVP-1&primaryserverAdd=" + Enc(s.primary_host) +
           "&codeAdd=07%0AAB&networkAdd=N",
       "The activation code contains characters that cannot be stored."},
      {"cmd=make&serialAdd=QRVP-1&primaryserverAdd=" + Enc(s.primary_host) +
           "&codeAdd=07AB&networkAdd=a%3C%2Fnetwork%3E",
       "The network name contains characters that cannot be stored."},
      {"cmd=make&serialAdd=QRVP-1&primaryserverAdd=" + Enc(s.primary_host) +
           "&codeAdd=" + std::string(1100, '7') + "&networkAdd=N",
       "The activation code is longer than 1023 characters."},
  };
  // The first case shows that only the first value of a name counts: it
  // registers normally.
  Run(cases[0].query);
  EXPECT_EQ(AccountCount(), 1u);
  ClearAccounts();
  std::filesystem::remove(tmp_ / "WWW/accounts.xml");
  // The primary's request count after the first case; the refused cases must add none.
  size_t requests = s.primary.Requests().size();
  for (size_t i = 1; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].msg);
    std::string answer = Run(cases[i].query);
    // Each refusal is a 400 error block decided before any server is asked.
    EXPECT_EQ(testing::FirstElementText(answer, "type"), "400");
    std::string json = testing::FirstElementText(answer, "json").value_or("");
    EXPECT_TRUE(testing::IsValidJson(json)) << json;
    EXPECT_THAT(json, HasSubstr(std::string("\"msg\" : \"") + cases[i].msg + "\""));
    EXPECT_EQ(AccountCount(), 0u);
  }
  EXPECT_EQ(s.primary.Requests().size(), requests);  // nothing was registered
  EXPECT_FALSE(FileExists(tmp_ / "WWW/accounts.xml"));
}

TEST_F(XaccountTest, AddKeepsEncodedAmpersandsAndNeedsSerialCodeAndPrimary) {
  Servers s(Answer::kAccept, Answer::kNotGiven);
  // Missing pieces: nothing is asked, the plain list answers.
  for (std::string query :
       {"cmd=make&serialAdd=QRVP-&primaryserverAdd=" + Enc(s.primary_host) + "&codeAdd=07AB",
        "cmd=make&serialAdd=QRVP-1&primaryserverAdd=" + Enc(s.primary_host) + "&codeAdd=",
        std::string("cmd=make&serialAdd=QRVP-1&primaryserverAdd=&codeAdd=07AB")}) {
    // The three queries lack, in turn, the digits after QRVP-, the code, and the primary server.
    std::string answer = Run(query);
    EXPECT_THAT(answer, Not(HasSubstr("<error>")));
    EXPECT_THAT(answer, Not(HasSubstr("<success>")));
  }
  EXPECT_EQ(s.primary.Requests().size(), 0u);

  // The command is upper case, %26 decodes to an ampersand inside its value instead of splitting
  // the query there, and + becomes a space.
  std::string answer = Run("CMD=MAKE&serialAdd=QRVP-42&primaryserverAdd=" + Enc(s.primary_host) +
                           "&codeAdd=07%26B&networkAdd=Rock+%26+Roll");
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "200");
  EXPECT_THAT(answer, HasSubstr("<network>Rock &amp; Roll</network>"));
  EXPECT_THAT(answer, HasSubstr("<code>07&amp;B</code>"));
  MutexLock lock(AccountList().mutex());
  // The serial is stored as 42, without the QRVP- prefix.
  ASSERT_NE(AccountList().FindBySerial("42"), nullptr);
  EXPECT_EQ(AccountList().FindBySerial("42")->network.str(), "Rock & Roll");
}

TEST_F(XaccountTest, DeleteOutcomes) {
  // removed says whether the local account goes; a type of 0 means the answer has no error block.
  struct Case {
    const char* name;
    Answer primary, secondary;
    bool removed;
    int type;  // 0: no block
    const char* resolution;
    const char* log;  // level 2 line, or none
  };
  // A type 17 error from the primary counts as already unregistered and removes the account; the
  // same error from the secondary keeps it. Unreachable servers give 404 and keep it, and a lone
  // unreachable primary logs no level 2 line.
  const Case cases[] = {
      {"accepted", Answer::kAccept, Answer::kAccept, true, 0, nullptr, nullptr},
      {"HTML page, secondary accepts", Answer::kHtmlPage, Answer::kAccept, true, 0, nullptr,
       nullptr},
      {"already unregistered at the primary", Answer::kServerError, Answer::kAccept, true, 17,
       "[ \"Account removed.\" ]", "Unregistered account with activation code 07AB12 removed"},
      {"server error from the secondary", Answer::kHtmlPage, Answer::kServerError, false, 17,
       "[ \"Contact Affiliate Relations explaining that you can not unregister your account.\" ]",
       "Failed to unregister account with activation code 07AB12: Code <script>alert(\"x\")"
       "</script> &amp; more"},
      {"both unreachable", Answer::kUnreachable, Answer::kUnreachable, false, 404,
       "'(secondary).\" ]",
       "Failed to unregister account with activation code 07AB12: Primary and secondary site not "
       "found."},
      {"single server unreachable", Answer::kUnreachable, Answer::kNotGiven, false, 404,
       "regarding the unregistration server '", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAccounts();
    // A second account shows that only the chosen serial is removed.
    AddLocal("123456789", "07AB12");
    AddLocal("555", "07CC");
    Servers s(c.primary, c.secondary);
    // Only the lines this case writes are checked, taken as what follows the earlier log's length.
    std::string log_before = Log();
    std::string answer = Run(DeleteQuery(s));

    if (c.primary != Answer::kUnreachable) {
      ASSERT_EQ(s.primary.Requests().size(), 1u);
      EXPECT_THAT(s.primary.Requests()[0],
                  HasSubstr("GET /pub/unregister.aspx?sn=123456789&id=" + MachineId() + "&token="));
    }
    {
      MutexLock lock(AccountList().mutex());
      EXPECT_EQ(AccountList().FindBySerial("123456789") == nullptr, c.removed);
      EXPECT_NE(AccountList().FindBySerial("555"), nullptr);
    }
    std::string new_log = Log().substr(log_before.size());
    EXPECT_EQ(new_log.find("\t9\tDeleted account QRVP-123456789.\r\n") != std::string::npos,
              c.removed);
    if (c.removed) {
      std::string store = Store("accounts.xml");
      EXPECT_THAT(store, Not(HasSubstr("123456789")));
      EXPECT_THAT(store, HasSubstr("555"));
      // The backup holds the same contents as the store.
      EXPECT_EQ(Store("accounts.bu.xml"), store);
    }
    if (c.type == 0) {
      EXPECT_THAT(answer, Not(HasSubstr("<error>")));
    } else {
      EXPECT_EQ(testing::FirstElementText(answer, "type"), std::to_string(c.type));
      std::string json = testing::FirstElementText(answer, "json").value_or("");
      EXPECT_TRUE(testing::IsValidJson(json)) << json;
      EXPECT_THAT(json, HasSubstr("\"operation\" : \"Unregister account with activation code "
                                  "'07AB12'.\""));
      EXPECT_THAT(json, HasSubstr(c.resolution));
      // The message follows the type: 404 for servers that could not be contacted, 17 for a code
      // already unregistered.
      EXPECT_THAT(json, HasSubstr(c.type == 404 ? "Can not contact primary or secondary "
                                                  "unregistration servers."
                                                : "Activation code is already unregistered."));
    }
    if (c.log != nullptr) {
      EXPECT_THAT(new_log, HasSubstr(std::string("\t2\t") + c.log + "\r\n"));
    } else {
      EXPECT_THAT(new_log, Not(HasSubstr("\t2\t")));
    }
  }
}

TEST_F(XaccountTest, DeletingTheOnlyAccountWritesAnEmptyStoreWithoutADump) {
  AddLocal("123456789", "07AB12");
  Servers s(Answer::kAccept, Answer::kNotGiven);
  // The row suffix picks the keys: serial7=, primaryserver7= ...
  Run(DeleteQuery(s, "7") + "&serial3=QRVP-999");
  EXPECT_EQ(AccountCount(), 0u);
  // With no account left the store is written without any serial element, and no account dump is
  // made.
  EXPECT_THAT(Store("accounts.xml"), Not(HasSubstr("<serial>")));
  EXPECT_TRUE(Dumps().empty());
}

// A change the running list takes but accounts.xml does not is told as
// such, never as success, and the save stays due until one succeeds: the
// inbox thread's next pass makes it, also for a list left empty.
TEST_F(XaccountTest, AChangeTheStoreDoesNotTakeIsToldAndStaysDue) {
  auto save_due = [] {
    MutexLock lock(AccountList().mutex());
    return AccountList().save_due();
  };
  // faults wraps env_ and is installed over it for the rest of the test; creating accounts.xml
  // fails with ENOSPC until Clear.
  testing::FaultEnv faults(&env_);
  ScopedEnv scoped(&faults);
  Servers s(Answer::kAccept, Answer::kNotGiven);
  faults.Fail(testing::FaultEnv::kCreate, "accounts.xml", ENOSPC);
  // The account stays in the running list though the save failed.
  std::string reply = Run(AddQuery(s));
  EXPECT_EQ(AccountCount(), 1u);
  EXPECT_THAT(reply, HasSubstr("The account was added, but accounts.xml could not be saved."));
  EXPECT_THAT(reply, Not(HasSubstr("successfully")));
  EXPECT_TRUE(save_due());

  faults.Clear();
  // With the fault cleared, the pass makes the pending save.
  RunStatusPass(/*startup=*/true);  // saves the list the pass found
  EXPECT_FALSE(save_due());
  EXPECT_THAT(Store("accounts.xml"), HasSubstr("<serial>123456789</serial>"));

  faults.Fail(testing::FaultEnv::kCreate, "accounts.xml", ENOSPC);
  // The delete's failed save leaves the file as it was, still holding the removed serial.
  reply = Run(DeleteQuery(s));
  EXPECT_EQ(AccountCount(), 0u);
  EXPECT_THAT(reply, HasSubstr("The account was removed, but accounts.xml could not be saved."));
  EXPECT_TRUE(save_due());
  EXPECT_THAT(Store("accounts.xml"), HasSubstr("<serial>123456789</serial>"));

  faults.Clear();
  // Even for an empty list, a due save is made, writing a store without serials.
  RunStatusPass(/*startup=*/true);  // no account left, but the save is due
  EXPECT_FALSE(save_due());
  EXPECT_THAT(Store("accounts.xml"), Not(HasSubstr("<serial>")));
}

// A store that cannot be read at start, made so three ways: scrambling
// switched off, or on (nulligate_encryption "TRUE" is not "true"), since it
// was written, or scrambled with a table this program does not have. It
// loads no account and is held: a level 3 line names it and the cause, a
// copy of its bytes lies beside it (owner only), the console's status
// tells it with what to do, a registration is refused before any server
// is asked, and neither it nor its backup is written over. Restored, it
// loads whole and is held no more.
TEST_F(XaccountTest, AStoreThatCannotBeReadSurvivesARegistration) {
  struct Case {
    const char* what;
    const char* written_with;  // nulligate_encryption when saved ("" : scrambled)
    const char* read_with;     // ... when loaded
    bool other_table;          // the saved bytes scrambled once more with another table
    const char* cause;
  } cases[] = {
      {"scrambling switched off", "", "true", false,
       "it was written scrambled (nulligate_encryption not \"true\"), and nulligate_encryption is "
       "\"true\" now"},
      {"scrambling switched on", "true", "TRUE", false,
       "it was written as plain text (nulligate_encryption \"true\"), and nulligate_encryption is "
       "not \"true\" now"},
      {"another table", "", "", true,
       "it holds no accounts list (it was scrambled with a table this program does not have, or "
       "it is damaged)"},
  };
  const std::string store = AccountStorePath();
  const std::string backup = AccountStoreBackupPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetUnreadableStoresForTesting();
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "WWW")) {
      std::filesystem::remove(e.path());
    }
    // The setting in force at save time decides how the store is written; the empty text scrambles
    // it.
    ASSERT_TRUE(Settings().WriteText("nulligate_encryption", c.written_with));
    AddLocal("111", "07AA");
    AddLocal("222", "07BB");
    {
      MutexLock lock(AccountList().mutex());
      ASSERT_TRUE(SaveAccountStore(AccountList()));
    }
    ASSERT_TRUE(BackUpAccounts());
    if (c.other_table) {
      std::string bytes = testing::ReadFile(store);
      // XORs every byte with a key that cycles through seven values, so the file no longer reads
      // under either setting.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ (0x35 + i % 7));
      testing::WriteFile(store, bytes);
    }
    // The bytes as they stand before loading, to show later that nothing wrote over them.
    const std::string bytes = testing::ReadFile(store);
    const std::string backup_bytes = testing::ReadFile(backup);
    ASSERT_TRUE(Settings().WriteText("nulligate_encryption", c.read_with));
    ClearAccounts();
    // The log is emptied so the count of the not-saved line below starts from zero.
    testing::WriteFile(tmp_.log_path(), "");

    LoadAccountStore();

    EXPECT_EQ(AccountCount(), 0u);
    EXPECT_THAT(Log(), HasSubstr("\t3\taccounts.xml (" + store + ") could not be read: " +
                                 c.cause + ". A copy of it is kept as " + store +
                                 ".unreadable-"));
    ASSERT_TRUE(StoreHeld(store));
    const std::vector<UnreadableStore> held = UnreadableStores();
    ASSERT_EQ(held.size(), 1u);
    // The copy's name ends in a 14-digit stamp.
    EXPECT_THAT(held[0].copy, ::testing::MatchesRegex(".*/accounts\\.xml\\.unreadable-[0-9]{14}"));
    EXPECT_EQ(testing::ReadFile(held[0].copy), bytes);
    // Only the owner's read and write bits remain on the copy.
    EXPECT_EQ(std::filesystem::status(held[0].copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The console says so, and what to do.
    const std::string status = xstatus({}).body;
    EXPECT_THAT(status, HasSubstr("\"unreadable_stores\":[{\"file\":\"accounts.xml\""));
    EXPECT_THAT(status, HasSubstr("Neither accounts.xml nor accounts.bu.xml is saved over until it "
                                  "is restored, and no account can be added or removed."));

    // A registration: refused before any server is asked.
    Servers s(Answer::kAccept, Answer::kNotGiven);
    const std::string reply = Run(AddQuery(s));
    EXPECT_THAT(reply, HasSubstr("accounts.xml could not be read at start, so no account is added "
                                 "or removed until it is restored."));
    EXPECT_TRUE(s.primary.Requests().empty());
    EXPECT_EQ(AccountCount(), 0u);
    // A save of a list that lacks its records is refused, once told.
    AddLocal("333", "07CC");
    {
      // Both saves of the list now holding 333 fail, and the log tells the refusal only once, as
      // counted below.
      MutexLock lock(AccountList().mutex());
      EXPECT_FALSE(SaveAccountStore(AccountList()));
      EXPECT_FALSE(SaveAccountStore(AccountList()));
    }
    // The backup is refused as well, so neither file changes.
    EXPECT_FALSE(BackUpAccounts());
    EXPECT_EQ(testing::Count(Log(), "\t3\taccounts.xml not saved: it could not be read at start"), 1);
    EXPECT_EQ(testing::ReadFile(store), bytes);
    EXPECT_EQ(testing::ReadFile(backup), backup_bytes);

    // Restored as it was written, it loads whole and is released.
    if (!c.other_table) {
      // Only when the bytes were left unaltered: the setting used when saving lets the same file
      // load both accounts again.
      ASSERT_TRUE(Settings().WriteText("nulligate_encryption", c.written_with));
      ClearAccounts();
      LoadAccountStore();
      EXPECT_EQ(AccountCount(), 2u);
      EXPECT_FALSE(StoreHeld(store));
    }
    ClearAccounts();
  }
  // Leaves no held store for later tests.
  ForgetUnreadableStoresForTesting();
}

// The add and delete flows against two simulated content networks serving
// as primary and secondary registration servers.
class XaccountSimTest : public XaccountTest {
 protected:
  // EXPECT_TRUE reports a simulator that fails to start, and the test goes on.
  XaccountSimTest() {
    EXPECT_TRUE(primary_.Start());
    EXPECT_TRUE(secondary_.Start());
  }
  // The caller gives the digits only; Add puts the QRVP- prefix in front.
  std::string Add(const std::string& serial) {
    return Run("cmd=make&serialAdd=QRVP-" + serial + "&primaryserverAdd=" + Enc(primary_.host()) +
               "&secondaryserverAdd=" + Enc(secondary_.host()) +
               "&codeAdd=07AB12&networkAdd=Demo+Network");
  }
  std::string Delete(const std::string& serial) {
    // The delete0 key picks row 0; its value is x here, not Delete as in DeleteOutcomes.
    return Run("cmd=delete0=x&serial0=QRVP-" + serial + "&primaryserver0=" + Enc(primary_.host()) +
               "&secondaryserver0=" + Enc(secondary_.host()) + "&code0=07AB12&network0=Demo");
  }
  static bool Has(const std::string& serial) {
    MutexLock lock(AccountList().mutex());
    return AccountList().FindBySerial(serial) != nullptr;
  }

  sim::Simulator primary_, secondary_;
};

TEST_F(XaccountSimTest, HtmlPageFromThePrimaryThenTheSecondaryRegisters) {
  // Both simulators know the serial, which is not yet registered on either.
  primary_.AddAccount("123456789", false);
  secondary_.AddAccount("123456789", false);
  sim::Fault html;
  html.html_error_page = true;
  primary_.SetFault(sim::Endpoint::kRegister, html);

  std::string answer = Add("123456789");
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "200");
  EXPECT_FALSE(primary_.IsRegistered("123456789"));
  EXPECT_TRUE(secondary_.IsRegistered("123456789"));
  // The secondary recorded this machine's id with the registration.
  EXPECT_EQ(secondary_.RegisteredMachineId("123456789"), MachineId());
  EXPECT_TRUE(Has("123456789"));
  EXPECT_TRUE(
      Logged(9, "Registered new account QRVP-123456789 for server " + secondary_.host() + "."));
}

TEST_F(XaccountSimTest, BothNetworksRefusingConnectionsAnswer404) {
  primary_.AddAccount("123456789", false);
  sim::Fault refuse;
  refuse.refuse = true;
  // Both networks refuse every connection, for registration and unregistration alike.
  primary_.SetGlobalFault(refuse);
  secondary_.SetGlobalFault(refuse);

  std::string answer = Add("123456789");
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "404");
  EXPECT_THAT(testing::FirstElementText(answer, "json").value_or(""),
              HasSubstr("Primary and secondary registration sites not found."));
  EXPECT_FALSE(Has("123456789"));

  AddLocal("123456789", "07AB12");
  answer = Delete("123456789");
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "404");
  // A delete that reaches no server keeps the local account.
  EXPECT_TRUE(Has("123456789"));
}

TEST_F(XaccountSimTest, ServerErrorFromThePrimaryCarriesItsTypeAndMessage) {
  // The primary does not know the serial number.
  std::string answer = Add("4242");
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "410");
  EXPECT_THAT(testing::FirstElementText(answer, "json").value_or(""),
              HasSubstr("\"msg\" : \"Invalid activation code: Unknown serial number 4242.\""));
  // The primary's refusal ends the attempt; the secondary gets no registration request.
  EXPECT_EQ(secondary_.CountRequests(sim::Endpoint::kRegister), 0);
  EXPECT_FALSE(Has("4242"));
  EXPECT_TRUE(Logged(2,
                     "Failed to register account with activation code 07AB12: Unknown serial "
                     "number 4242."));
}

// An error element is a refusal whatever its type text says: nothing is
// added, and a refusal from the second unregistration server keeps the
// account. The type shown is the number when the text is a positive
// number, 400 otherwise; the block is an error block either way.
TEST_F(XaccountSimTest, AnErrorAnswerIsARefusalWhateverItsType) {
  struct Case {
    const char* type_text;
    const char* shown;
  } cases[] = {{"abc", "400"}, {"0", "400"}, {"", "400"}, {"12", "12"}, {"200", "200"}};
  primary_.AddAccount("123456789", false);
  // The secondary starts with the serial registered, so its refused unregistration later leaves it
  // registered.
  secondary_.AddAccount("123456789", true);
  sim::Fault html;
  html.html_error_page = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("type '") + c.type_text + "'");
    // Each case starts from no account, no faults, no recorded requests, an empty log and no store
    // file.
    ClearAccounts();
    primary_.ClearFaults();
    secondary_.ClearFaults();
    primary_.ClearRequests();
    secondary_.ClearRequests();
    testing::WriteFile(tmp_ / "log.txt", "");
    std::filesystem::remove(tmp_ / "WWW/accounts.xml");
    sim::Fault refusal;
    refusal.error_type = c.type_text;

    // Registration refused by the primary.
    primary_.SetFault(sim::Endpoint::kRegister, refusal);
    std::string answer = Add("123456789");
    EXPECT_FALSE(Has("123456789"));
    EXPECT_FALSE(primary_.IsRegistered("123456789"));
    // The primary's refusal means the secondary is never asked.
    EXPECT_EQ(secondary_.CountRequests(sim::Endpoint::kRegister), 0);
    EXPECT_THAT(answer, Not(HasSubstr("<success>")));
    EXPECT_THAT(answer, Not(HasSubstr("successfully")));
    EXPECT_THAT(answer, HasSubstr("    <error>\r\n"));
    EXPECT_EQ(testing::FirstElementText(answer, "type"), c.shown);
    EXPECT_THAT(testing::FirstElementText(answer, "json").value_or(""),
                HasSubstr("\"msg\" : \"Invalid activation code: Refused by the simulator.\""));
    EXPECT_TRUE(Logged(2, "Failed to register account with activation code 07AB12: Refused by "
                          "the simulator."));
    EXPECT_THAT(Log(), Not(HasSubstr("Registered new account")));
    EXPECT_FALSE(FileExists(tmp_ / "WWW/accounts.xml"));

    // Registration refused by the secondary after the primary's error page.
    primary_.SetFault(sim::Endpoint::kRegister, html);
    // The primary's HTML page passes the attempt to the secondary, whose refusal ends it with the
    // same shown type.
    secondary_.SetFault(sim::Endpoint::kRegister, refusal);
    answer = Add("123456789");
    EXPECT_FALSE(Has("123456789"));
    EXPECT_EQ(testing::FirstElementText(answer, "type"), c.shown);
    EXPECT_THAT(answer, Not(HasSubstr("<success>")));

    // Unregistration refused by the secondary: the account stays, on the
    // page and in the store.
    AddLocal("123456789", "07AB12");
    primary_.SetFault(sim::Endpoint::kUnregister, html);
    secondary_.SetFault(sim::Endpoint::kUnregister, refusal);
    answer = Delete("123456789");
    EXPECT_TRUE(Has("123456789"));
    EXPECT_TRUE(secondary_.IsRegistered("123456789"));
    EXPECT_EQ(testing::FirstElementText(answer, "type"), c.shown);
    EXPECT_THAT(answer, HasSubstr("<serial>QRVP-123456789</serial>"));
    EXPECT_TRUE(Logged(2, "Failed to unregister account with activation code 07AB12: Refused by "
                          "the simulator."));
    EXPECT_THAT(Log(), Not(HasSubstr("Deleted account")));

    // Refused by the primary: the registration is gone there, so the local
    // account goes too, and the page says why.
    primary_.SetFault(sim::Endpoint::kUnregister, refusal);
    // The primary now refuses too; its refusal counts as already unregistered and removes the
    // local account.
    answer = Delete("123456789");
    EXPECT_FALSE(Has("123456789"));
    EXPECT_EQ(testing::FirstElementText(answer, "type"), c.shown);
    EXPECT_THAT(answer, HasSubstr("    <error>\r\n"));
    EXPECT_THAT(testing::FirstElementText(answer, "json").value_or(""),
                HasSubstr("\"resolution\" : [ \"Account removed.\" ]"));
  }
}

TEST_F(XaccountSimTest, DuplicateSerialStillRegistersThenAnswers403) {
  primary_.AddAccount("123456789", false);
  AddLocal("123456789", "07AB12");
  std::string answer = Add("123456789");
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "403");
  // The primary registers the serial even though the local list already holds it.
  EXPECT_TRUE(primary_.IsRegistered("123456789"));
  EXPECT_EQ(AccountCount(), 1u);
}

TEST_F(XaccountSimTest, DeleteUnregistersOrRemovesAnAlreadyUnregisteredAccount) {
  // 111 starts registered at the primary and 222 does not.
  primary_.AddAccount("111", true);
  primary_.AddAccount("222", false);
  AddLocal("111", "07AA");
  AddLocal("222", "07BB");

  std::string answer = Delete("111");
  EXPECT_THAT(answer, Not(HasSubstr("<error>")));
  EXPECT_FALSE(primary_.IsRegistered("111"));
  EXPECT_FALSE(Has("111"));

  answer = Delete("222");
  // The simulator's already-unregistered answer shows as 403 and still removes the account.
  EXPECT_EQ(testing::FirstElementText(answer, "type"), "403");
  std::string json = testing::FirstElementText(answer, "json").value_or("");
  EXPECT_THAT(json, HasSubstr("\"msg\" : \"Activation code is already unregistered.\""));
  EXPECT_THAT(json, HasSubstr("\"resolution\" : [ \"Account removed.\" ]"));
  EXPECT_FALSE(Has("222"));
  EXPECT_EQ(AccountCount(), 0u);
  // Removing the last account makes no dump.
  EXPECT_TRUE(Dumps().empty());
}

}  // namespace
}  // namespace doz
