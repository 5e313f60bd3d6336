// What the console tells the operator: the activity board the inbox thread
// and the downloads report to, failures in plain words, the status the
// pages poll, /metrics, and the log view's pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "eventlog/eventlog.h"
#include "inbox/activity.h"
#include "inbox/health_file.h"
#include "metadata/removal_history.h"
#include "platform/env.h"
#include "platform/http_transport.h"
#include "serverclient/http_request.h"
#include "store/store.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "webserver/access.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kNow = testing::kT0;

// Both clocks moved by the test.
class Clocks : public testing::FakeRunEnv {
 public:
  // The program's place is `exe`, so its WWW directory is the test's own.
  explicit Clocks(std::string exe) : FakeRunEnv(kNow, std::move(exe)) {}
  int64_t MonotonicMs() override { return mono_.load(); }
  void Pass(int64_t ms) {
    mono_ += ms;
    Advance(0);
    Set(kNow + (mono_.load() - kMonoStart) / 1000);
  }

 private:
  static constexpr int64_t kMonoStart = 5'000'000;
  std::atomic<int64_t> mono_{kMonoStart};
};

DownloadResult Whole(int64_t bytes) {
  DownloadResult r;
  r.complete = true;
  r.received = bytes;
  r.status = 200;
  return r;
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : clocks_(tmp_.exe()), scoped_(&clocks_) { Activity().Reset(); }
  ~StatusTest() override {
    Activity().Reset();
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }
  // The account list holds one account, serial 100 of `network`, its
  // content in `contentpath`.
  static void OnlyAccount(const std::string& network, const std::string& contentpath) {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    EXPECT_EQ(AccountList().Add({.network = network,
                                 .serial = "100",
                                 .server1 = "s",
                                 .code = "07",
                                 .contentpath = contentpath}),
              kAccountAdded);
  }
  static AccountActivity Account(const ActivitySnapshot& s, const std::string& serial) {
    for (const AccountActivity& a : s.accounts) {
      if (a.serial == serial) return a;
    }
    ADD_FAILURE() << "no account " << serial;
    return {};
  }

  testing::World tmp_{{.settings = "min_free_mb=0\n"}};
  Clocks clocks_;
  ScopedEnv scoped_;
};

// Failing since the first failure of a run of them; a file's failure taken
// back by a later whole transfer of it; a stop is neither.
// A restart does not make a failing account look healthy: the board's
// health is kept in the file of its own, given back at start, and the
// status, /healthz and /metrics go on saying the account fails (since
// when, why, with the files waiting) until a cycle of the new run says
// otherwise. A file that is not one is logged and ignored; an account gone
// from the list is dropped.
TEST_F(StatusTest, AFailingAccountStaysFailingAcrossARestart) {
  OnlyAccount("Net A", tmp_ / "content/");
  {
    MutexLock lock(AccountList().mutex());
    EXPECT_EQ(AccountList().Add({.network = "Net B", .serial = "200", .server1 = "s", .code = "08",
                                 .contentpath = tmp_ / "content/"}),
              kAccountAdded);
  }
  ActivityBoard& board = Activity();
  board.CycleStarted("200");
  board.CycleEnded("200", true, 0, -1);  // well
  clocks_.Pass(60'000);
  board.CycleStarted("100");
  board.Problem("100", "spot.mp3", "spot.mp3: 127.0.0.1:9 closed the connection before the end",
                ProblemCause{ProblemCause::Kind::kUnreachable, "127.0.0.1:9"});
  board.CycleEnded("100", true, 3, -1);
  const int64_t failing_since = Account(board.Snapshot(), "100").failing_since;
  const int64_t well_at = Account(board.Snapshot(), "200").last_success;
  // Saved as the failing cycle ends, not only at the pass's end (a power
  // cut mid-pass keeps it).
  KeepAccountHealthAfterCycle("100");
  const std::string file = tmp_ / "WWW/account_health.txt";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The restart: a new board, the file given back.
  board.Reset();
  clocks_.Pass(600'000);
  RestoreAccountHealth();
  const AccountActivity failing = Account(board.Snapshot(), "100");
  EXPECT_TRUE(failing.restored);
  EXPECT_EQ(failing.failing_since, failing_since);
  EXPECT_EQ(failing.consecutive_failures, 1);
  EXPECT_EQ(failing.files_pending, 3);
  EXPECT_EQ(failing.cause.kind, ProblemCause::Kind::kUnreachable);
  EXPECT_EQ(failing.last_error, "spot.mp3: 127.0.0.1:9 closed the connection before the end");
  EXPECT_EQ(Account(board.Snapshot(), "200").last_success, well_at);

  const std::string status = xstatus(Query("")).body;
  EXPECT_THAT(status, HasSubstr("\"serial\":\"100\",\"network\":\"Net A\","));
  EXPECT_THAT(status, HasSubstr("\"state\":\"failing\",\"last_attempt\":"));
  EXPECT_THAT(status, HasSubstr("\"failing_since\":" + std::to_string(failing_since) + ","));
  EXPECT_THAT(status, HasSubstr("\"files_pending\":3,"));
  EXPECT_THAT(status, HasSubstr("\"restored\":true,"));
  const Reply health = xhealthz(Query(""));
  EXPECT_EQ(health.status, HttpStatus::kUnavailable);
  EXPECT_THAT(health.body, HasSubstr("account QRVP-100 failing (1 failed cycle in a row)"));
  EXPECT_THAT(health.body, HasSubstr("\"serial\":\"100\""));
  EXPECT_THAT(health.body, Not(HasSubstr("\"serial\":\"200\"")));
  const std::string metrics = xmetrics(Query("")).body;
  EXPECT_THAT(metrics, HasSubstr("dozurav_account_up{account=\"QRVP-100\",network=\"Net A\"} 0\n"));
  EXPECT_THAT(metrics, HasSubstr("dozurav_account_up{account=\"QRVP-200\",network=\"Net B\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("dozurav_account_last_success_timestamp_seconds{account="
                                 "\"QRVP-200\",network=\"Net B\"} " +
                                 std::to_string(well_at) + "\n"));

  // A cycle of the new run says what holds now.
  board.CycleStarted("100");
  board.CycleEnded("100", true, 0, -1);
  EXPECT_FALSE(Account(board.Snapshot(), "100").restored);
  // (No worker thread runs in this test: /healthz names them, not the account.)
  EXPECT_THAT(xhealthz(Query("")).body, Not(HasSubstr("\"serial\":\"100\"")));

  // An account deleted meanwhile is dropped with the next save.
  {
    MutexLock lock(AccountList().mutex());
    ASSERT_TRUE(AccountList().RemoveBySerial("200"));
  }
  KeepAccountHealth();
  EXPECT_THAT(testing::ReadFile(file), Not(HasSubstr("\n200\t")));
  EXPECT_THAT(testing::ReadFile(file), HasSubstr("\n100\t"));

  // A file that is no health file: a warning, and nothing given back.
  testing::WriteFile(file, "<xml>not this</xml>\n");
  board.Reset();
  RestoreAccountHealth();
  EXPECT_TRUE(board.Snapshot().accounts.empty());
  EXPECT_THAT(testing::ReadFile(tmp_.log_path()),
              HasSubstr("\t2\tThe accounts' health kept in " + file +
                        " could not be read (not an account health file): it starts afresh "
                        "with the next check of each account.\r\n"));
}

TEST_F(StatusTest, HealthFollowsTheCycles) {
  ActivityBoard& b = Activity();
  b.CycleStarted("1");
  b.Problem("1", "", "cannot connect to 127.0.0.1:9");
  b.CycleEnded("1", false, -1, -1);
  const int64_t first_failure = kNow;
  clocks_.Pass(60'000);
  b.CycleStarted("1");
  b.Problem("1", "", "server 127.0.0.1:9 answered 500");
  b.CycleEnded("1", false, -1, -1);
  {
    const AccountActivity a = Account(b.Snapshot(), "1");
    EXPECT_EQ(a.consecutive_failures, 2);
    EXPECT_EQ(a.failing_since, first_failure);
    EXPECT_EQ(a.last_error, "server 127.0.0.1:9 answered 500");
    EXPECT_EQ(a.last_success, 0);
    EXPECT_EQ(a.failed_cycles, 2);
  }
  clocks_.Pass(60'000);
  b.CycleStarted("1");
  b.CycleStopped("1");
  EXPECT_EQ(Account(b.Snapshot(), "1").consecutive_failures, 2);

  // A file fails from the first server and arrives from the second.
  auto attempt = [](TransferWatch& watch, const DownloadResult& result) {
    watch.Begin("127.0.0.1:9", 100);
    watch.Bytes(result.received, 100);
    watch.End(result);
  };
  DownloadResult refused;
  refused.error = kHttpErrCannotConnect;
  DownloadResult full;
  full.disk_error = ENOSPC;
  b.CycleStarted("1");
  {
    TransferWatch watch(b, "1", "spot.mp3");
    attempt(watch, refused);
    attempt(watch, Whole(100));
  }
  b.CycleEnded("1", true, 0, 4096);
  const AccountActivity a = Account(b.Snapshot(), "1");
  EXPECT_EQ(a.consecutive_failures, 0);
  EXPECT_EQ(a.failing_since, 0);
  EXPECT_EQ(a.last_success, kNow + 120);
  EXPECT_EQ(a.files_downloaded, 1);
  EXPECT_EQ(a.bytes_downloaded, 100);
  EXPECT_EQ(a.payload_bytes, 4096);
  // The last error stays as history, with its time.
  EXPECT_EQ(a.last_error, "spot.mp3: cannot connect to 127.0.0.1:9");

  // A problem only with one file fails the cycle too.
  b.CycleStarted("1");
  {
    TransferWatch watch(b, "1", "big.mp3");
    attempt(watch, full);
  }
  b.CycleEnded("1", true, 1, -1);
  EXPECT_EQ(Account(b.Snapshot(), "1").consecutive_failures, 1);
  EXPECT_EQ(Account(b.Snapshot(), "1").last_error, "big.mp3: disk full");
  EXPECT_EQ(Account(b.Snapshot(), "1").files_pending, 1);
}

// "Download now": queued, running, then done or failed with the counts;
// queued again behind the one-minute rule.
TEST_F(StatusTest, ForcedDownloadGoesFromQueuedToDoneOrFailed) {
  using State = ForcedDownload::State;
  ActivityBoard& b = Activity();
  EXPECT_EQ(b.Snapshot().forced.state, State::kNone);
  b.ForceRequested();
  EXPECT_EQ(b.Snapshot().forced.state, State::kQueued);
  EXPECT_EQ(b.Snapshot().forced.requests, 1u);
  b.PassStarted(true);
  EXPECT_EQ(b.Snapshot().forced.state, State::kRunning);
  for (const char* serial : {"1", "2"}) {
    b.CycleStarted(serial);
    if (serial[0] == '2') b.Problem(serial, "", "the server refused the account: gone");
    const int64_t id = b.TransferBegan(serial, "f.mp3", "s", 10);
    b.TransferEnded(id, Whole(10));
    b.CycleEnded(serial, true, 0, -1);
  }
  b.PassEnded();
  ForcedDownload f = b.Snapshot().forced;
  EXPECT_EQ(f.state, State::kFailed);
  EXPECT_EQ(f.accounts, 2);
  EXPECT_EQ(f.failed_accounts, 1);
  EXPECT_EQ(f.new_files, 2);

  // Asked again within the minute: the pass defers it.
  b.ForceRequested();
  b.PassStarted(true);
  b.PassEnded();
  b.ForceDeferred(kNow + 45);
  f = b.Snapshot().forced;
  EXPECT_EQ(f.state, State::kQueued);
  EXPECT_EQ(f.not_before, kNow + 45);
  b.PassStarted(true);
  b.CycleStarted("1");
  b.CycleEnded("1", true, 0, -1);
  b.PassEnded();
  f = b.Snapshot().forced;
  EXPECT_EQ(f.state, State::kDone);
  EXPECT_EQ(f.accounts, 1);
  EXPECT_EQ(f.new_files, 0);
}

// A transfer that gets no byte for 10 s is stalled, with a speed of 0 (not
// a rate that decays while nothing arrives); the next byte ends that.
TEST_F(StatusTest, TransferWithoutBytesForTenSecondsIsStalled) {
  ActivityBoard& b = Activity();
  const int64_t id = b.TransferBegan("1", "a.mp3", "127.0.0.1:9", 100'000);
  auto shown = [&b] { return b.Snapshot().transfers.at(0); };
  clocks_.Pass(9'000);
  EXPECT_FALSE(shown().stalled) << "no byte yet, but not for 10 s";
  for (int i = 1; i <= 4; ++i) {
    clocks_.Pass(500);
    b.TransferBytes(id, i * 500, 100'000);  // 1,000 bytes a second
  }
  EXPECT_FALSE(shown().stalled);
  EXPECT_EQ(shown().bytes_per_second, 1000);
  EXPECT_EQ(shown().idle_seconds, 0);
  // Nothing arrives; a progress call that brings nothing new is no byte.
  clocks_.Pass(5'000);
  b.TransferBytes(id, 2000, 100'000);
  clocks_.Pass(4'500);
  EXPECT_FALSE(shown().stalled) << "9.5 s without a byte";
  EXPECT_GT(shown().bytes_per_second, 0) << "the rate over the window, decaying";
  clocks_.Pass(500);
  TransferActivity t = shown();
  EXPECT_TRUE(t.stalled);
  EXPECT_EQ(t.idle_seconds, 10);
  EXPECT_EQ(t.bytes_per_second, 0);
  EXPECT_THAT(xstatus("").body, HasSubstr("\"bytes_per_second\":0,\"seconds_left\":null,"
                                            "\"stalled\":true,\"idle_seconds\":10}"));
  clocks_.Pass(1'000);
  b.TransferBytes(id, 2500, 100'000);
  EXPECT_FALSE(shown().stalled);
  EXPECT_EQ(shown().idle_seconds, 0);
}

// What each failure is about, for the console's sentence: the server that
// cannot be reached or answers badly, or this machine's disk.
TEST(CauseOfTest, NamesTheServerOrTheDisk) {
  using Kind = ProblemCause::Kind;
  auto result = [](auto change) {
    DownloadResult r;
    change(r);
    return r;
  };
  struct Case {
    DownloadResult r;
    Kind kind;
    const char* server;
  } cases[] = {
      {result([](DownloadResult& r) { r.error = kHttpErrCannotConnect; }), Kind::kUnreachable,
       "s:1"},
      {result([](DownloadResult& r) { r.error = kHttpErrTimeout; }), Kind::kUnreachable, "s:1"},
      {result([](DownloadResult& r) { r.error = kHttpErrNameNotResolved; }), Kind::kUnreachable,
       "s:1"},
      {result([](DownloadResult& r) { r.status = 500; }), Kind::kServerFault, "s:1"},
      {result([](DownloadResult& r) {
         r.status = 200;
         r.expected = 10;
         r.received = 4;
       }),
       Kind::kServerFault, "s:1"},
      {result([](DownloadResult& r) { r.disk_error = ENOSPC; }), Kind::kDiskFull, ""},
      {result([](DownloadResult& r) {
         r.disk_error = ENOSPC;
         r.kept_free = true;
       }),
       Kind::kDiskFull, ""},
      {result([](DownloadResult& r) { r.disk_error = EROFS; }), Kind::kDisk, ""},
      {result([](DownloadResult& r) { r.disk_error = EMFILE; }), Kind::kLocal, ""},
      {result([](DownloadResult& r) { r.error = kHttpErrTooManyOpenFiles; }), Kind::kLocal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DownloadFailureInWords("s:1", c.r));
    const ProblemCause cause = CauseOf("s:1", c.r);
    EXPECT_EQ(CauseKindName(cause.kind), CauseKindName(c.kind));
    EXPECT_EQ(cause.server, c.server);
  }
}

// A folder whose account last failed on a full disk is full, whatever its
// free space reads now; the account's next success ends that.
TEST_F(StatusTest, StorageAgreesWithTheLastDiskFullFailure) {
  const std::string content = tmp_ / "content/";
  std::filesystem::create_directories(content);
  OnlyAccount("N", content);
  ActivityBoard& b = Activity();
  auto folder = [] {
    const std::string t = xstatus("").body;
    const size_t at = t.find("\"folders\":[");
    return t.substr(at, t.find("\"removed\":", at) - at);
  };
  EXPECT_THAT(folder(), HasSubstr("\"level\":\"ok\",\"disk_full\":null}"));
  b.CycleStarted("100");
  {
    TransferWatch watch(b, "100", "big.mp3");
    DownloadResult full;
    full.disk_error = ENOSPC;
    watch.Begin("s", 100);
    watch.End(full);
  }
  b.CycleEnded("100", true, 1, -1);
  EXPECT_THAT(folder(), HasSubstr("\"level\":\"full\",\"disk_full\":{\"account\":\"100\","
                                  "\"error\":\"big.mp3: disk full\",\"time\":1800000000}}"));
  b.CycleStarted("100");
  b.CycleEnded("100", true, 0, -1);
  EXPECT_THAT(folder(), HasSubstr("\"level\":\"ok\",\"disk_full\":null}"));
}

TEST_F(StatusTest, TransfersShowBytesAndSpeedAndLeaveWhenDone) {
  ActivityBoard& b = Activity();
  b.Queue("1", {{"", "a.mp3", 3000}, {"", "b.mp3", 0}});
  const int64_t id = b.TransferBegan("1", "a.mp3", "127.0.0.1:9", 3000);
  for (int i = 1; i <= 4; ++i) {
    clocks_.Pass(500);
    b.TransferBytes(id, i * 250, 3000);  // 500 bytes a second
  }
  ActivitySnapshot s = b.Snapshot();
  ASSERT_EQ(s.transfers.size(), 1u);
  EXPECT_EQ(s.transfers[0].bytes, 1000);
  EXPECT_EQ(s.transfers[0].total, 3000);
  EXPECT_EQ(s.transfers[0].bytes_per_second, 500);
  EXPECT_EQ(s.transfers[0].started, kNow);
  ASSERT_EQ(s.queue.size(), 2u);
  EXPECT_EQ(s.queue[0].account, "1");
  b.TransferEnded(id, Whole(3000));
  b.Settled("1", "a.mp3");
  b.Settled("1", "held.mp3");  // a held file was never queued: the queue stays
  b.Settled("2", "b.mp3");     // another account's file of that name
  s = b.Snapshot();
  EXPECT_TRUE(s.transfers.empty());
  ASSERT_EQ(s.queue.size(), 1u);
  EXPECT_EQ(s.queue[0].file, "b.mp3");
  // A watch left by an exception takes its transfer off the board.
  { TransferWatch watch(b, "1", "b.mp3"); watch.Begin("s", 0); }
  EXPECT_TRUE(b.Snapshot().transfers.empty());
}

TEST(FailureInWordsTest, SaysWhatWentWrongInPlainWords) {
  auto result = [](auto change) {
    DownloadResult r;
    change(r);
    return r;
  };
  struct Case {
    DownloadResult r;
    const char* words;
  } cases[] = {
      {result([](DownloadResult& r) { r.error = kHttpErrCannotConnect; }),
       "cannot connect to 127.0.0.1:9"},
      {result([](DownloadResult& r) { r.error = kHttpErrTimeout; }),
       "127.0.0.1:9 did not answer in time"},
      {result([](DownloadResult& r) { r.status = 500; }), "server 127.0.0.1:9 answered 500"},
      {result([](DownloadResult& r) { r.status = 404; }), "server 127.0.0.1:9 answered 404"},
      {result([](DownloadResult& r) { r.disk_error = ENOSPC; }), "disk full"},
      {result([](DownloadResult& r) {
         r.disk_error = ENOSPC;
         r.kept_free = true;
       }),
       "not enough free disk space (min_free_mb would not stay free)"},
      {result([](DownloadResult& r) { r.disk_error = EACCES; }),
       "no permission to write in the content folder"},
      {result([](DownloadResult& r) {
         r.status = 200;
         r.expected = 100;
         r.received = 40;
       }),
       "127.0.0.1:9 sent 40 of 100 bytes"},
      {result([](DownloadResult& r) {
         r.complete = true;
         r.status = 200;
       }),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadFailureInWords("127.0.0.1:9", c.r), c.words);
}

// The status document and /metrics from one account's passes.
TEST_F(StatusTest, StatusAndMetricsSayWhatThePassesDid) {
  const std::string content = tmp_ / "content/";
  std::filesystem::create_directories(content);
  OnlyAccount("Net \"A\"\\", content);
  ActivityBoard& b = Activity();
  b.ThreadStarted();
  b.CycleStarted("100");
  for (int64_t size : {1000, 2500}) {
    const int64_t id = b.TransferBegan("100", "f" + std::to_string(size), "s", size);
    b.TransferEnded(id, Whole(size));
  }
  clocks_.Pass(2'500);
  b.CycleEnded("100", true, 0, 3500);
  b.CycleStarted("100");
  b.Problem("100", "", "cannot connect to <s>", {ProblemCause::Kind::kUnreachable, "<s>"});
  b.CycleEnded("100", false, -1, -1);
  b.RetryPlanned("100", kNow + 300, 2);
  ConsoleGate gate;  // no password is set: a request from another machine is refused
  ASSERT_EQ(gate.Check("10.0.0.5", std::nullopt, 0), ConsoleGate::Verdict::kNoPassword);
  b.NextPassAt(kNow + 1800);
  clocks_.Pass(500);
  Removals().Record(std::vector<RemovedFile>{
      {kNow - 60, "100", "Net \"A\"\\", "Net \"A\"\\/b \"<i>\".mp3", RemovalReason::kRevoked},
      {kNow - 30, "100", "Net \"A\"\\", "old.mp3", RemovalReason::kExpired}});

  const std::string s = xstatus("").body;
  for (const char* part :
       {"\"now\":1800000003,", "\"inbox\":{\"state\":\"waiting\",", "\"next_pass\":1800001800,",
        "\"failing\":1,", "\"serial\":\"100\",\"network\":\"Net \\\"A\\\"\\\\\",",
        "\"state\":\"failing\",", "\"last_success\":1800000002,", "\"failing_since\":1800000002,",
        "\"consecutive_failures\":1,", "\"last_error\":\"cannot connect to <s>\",",
        "\"files_downloaded\":2,\"bytes_downloaded\":3500,",
        "\"payload_bytes\":3500,\"failed_files\":2,\"next_try\":1800000300,"
        "\"cause\":{\"kind\":\"unreachable\",\"server\":\"<s>\"},\"restored\":false,"
        "\"check\":null,\"disk\":null}",
        "\"transfers\":[],\"queue\":[]", "\"role\":\"content\",\"accounts\":[\"100\"],",
        // What left the air, newest first, every text escaped.
        "\"removed\":[{\"time\":1799999970,\"account\":\"100\",\"network\":\"Net \\\"A\\\"\\\\\","
        "\"file\":\"old.mp3\",\"why\":\"expired\"},{\"time\":1799999940,\"account\":\"100\","
        "\"network\":\"Net \\\"A\\\"\\\\\",\"file\":\"Net \\\"A\\\"\\\\/b \\\"<i>\\\".mp3\","
        "\"why\":\"revoked\"}],"
        "\"removed_totals\":{\"revoked\":1,\"expired\":1,\"replaced\":0}"}) {
    EXPECT_THAT(s, HasSubstr(part));
  }
  // The refused logins since the start, and the last one's peer and time.
  EXPECT_THAT(s, HasSubstr(",\"console\":{\"refused_logins\":" +
                           std::to_string(RefusedConsoleLogins()) +
                           ",\"last_refused_from\":\"10.0.0.5\",\"last_refused_at\":1800000002},"));
  // Every store loaded whole: none held; the settings file can be read.
  EXPECT_THAT(s, HasSubstr(",\"unreadable_stores\":[],"));
  EXPECT_THAT(s, ::testing::EndsWith(",\"problem\":null,\"savable\":true}}"));

  const std::string m = xmetrics("").body;
  const std::string labels = "{account=\"QRVP-100\",network=\"Net \\\"A\\\"\\\\\"}";
  for (const std::string& line :
       {"dozurav_account_last_success_timestamp_seconds" + labels + " 1800000002",
        "dozurav_account_consecutive_failures" + labels + " 1",
        "dozurav_account_files_downloaded_total" + labels + " 2",
        "dozurav_account_downloaded_bytes_total" + labels + " 3500",
        "dozurav_account_failed_cycles_total" + labels + " 1",
        "dozurav_account_last_pass_duration_seconds" + labels + " 0.000",
        std::string("dozurav_uptime_seconds 3"), std::string("# TYPE dozurav_account_files_downloaded_total counter"),
        std::string("dozurav_free_space_floor_bytes 0"),
        std::string("# TYPE dozurav_console_refused_logins_total counter"),
        "dozurav_console_refused_logins_total " + std::to_string(RefusedConsoleLogins()),
        std::string("# TYPE dozurav_files_removed_total counter"),
        std::string("dozurav_files_removed_total{reason=\"revoked\"} 1"),
        std::string("dozurav_files_removed_total{reason=\"expired\"} 1"),
        std::string("dozurav_files_removed_total{reason=\"replaced\"} 0")}) {
    EXPECT_THAT(m, HasSubstr("\n" + line + "\n"));
  }
  // Prometheus's own checker, where it is installed, takes the text.
  if (FileExists("/usr/bin/promtool")) {
    const std::string text_path = tmp_ / "metrics.txt";
    testing::WriteFile(text_path, m);
    std::string output;
    int status = -1;
    ASSERT_EQ(0, env().RunAndWait({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + text_path},
                                  &output, &status));
    EXPECT_EQ(0, status) << output;
  }
  // Every line is a comment or a sample of the text format.
  const std::regex sample(R"(^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)+\})? -?[0-9.e+]+$)");
  size_t at = 0;
  while (at < m.size()) {
    const size_t end = m.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
    const std::string line = m.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("# HELP ") || line.starts_with("# TYPE ") ||
                std::regex_match(line, sample))
        << line;
    at = end + 1;
  }
}

// Continuation lines under their line, newest first, filtered by level,
// text and account, in pages.
TEST_F(StatusTest, LogViewPagesFiltersAndContinuationLines) {
  OnlyAccount("Demo Net", tmp_ / "c/");
  std::string log =
      "12-06-2026 09:00:00\t1\tVELK Client Version 1.1.8 started.\r\n"
      "12-06-2026 09:00:00\t1\t\tBinary directory: /opt/BIN/\r\n"
      "12-06-2026 09:00:00\t1\t\tWWW directory: /opt/WWW/\r\n"
      "damaged line\r\n";
  for (int i = 0; i < 5; ++i) {
    log += "12-06-2026 09:01:0" + std::to_string(i) + "\t2\tInbox server 'Demo Net' step " +
           std::to_string(i) + ".\r\n";
  }
  log += "12-06-2026 09:02:00\t3\tForced inbox download for QRVP-100 failed.\r\n";
  log += "12-06-2026 09:03:00\t0\tA trace.\r\n";
  testing::WriteFile(tmp_ / "log.txt", log);

  auto view = [](const std::string& query) { return xlogview(query).body; };
  // Default: every level but trace (show_trace is off), damaged lines too.
  std::string all = view("");
  EXPECT_THAT(all, HasSubstr("\"readable\":true,\"entries_in_log\":9,\"matched\":8,"));
  EXPECT_THAT(all, HasSubstr("\"message\":\"VELK Client Version 1.1.8 started.\",\"more\":["
                             "\"Binary directory: /opt/BIN/\",\"WWW directory: /opt/WWW/\"]"));
  EXPECT_THAT(all, HasSubstr("\"level\":null,\"message\":\"damaged line\""));
  EXPECT_THAT(all, Not(HasSubstr("A trace.")));
  EXPECT_LT(all.find("failed."), all.find("step 4."));  // newest first

  EXPECT_THAT(view("levels=3"), HasSubstr("\"matched\":1,"));
  EXPECT_THAT(view("levels=0"), HasSubstr("A trace."));
  // The account by serial number or by its network's name.
  EXPECT_THAT(view("account=QRVP-100"), HasSubstr("\"matched\":6,"));
  EXPECT_THAT(view("levels=12&text=BINARY%20dir"), HasSubstr("\"matched\":1,"));
  const std::string page = view("levels=2&count=2&offset=2");
  EXPECT_THAT(page, HasSubstr("\"matched\":5,\"offset\":2,\"count\":2,"));
  EXPECT_THAT(page, HasSubstr("step 2."));
  EXPECT_THAT(page, HasSubstr("step 1."));
  EXPECT_THAT(page, Not(HasSubstr("step 3.")));
  EXPECT_THAT(page, Not(HasSubstr("step 0.")));
}

// The inbox side writes while console requests read: every snapshot is
// whole (run under the thread sanitizer).
TEST_F(StatusTest, SnapshotsWhileTheBoardChanges) {
  ActivityBoard& b = Activity();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      b.CycleStarted("1");
      const int64_t id = b.TransferBegan("1", "f", "s", 100);
      b.TransferBytes(id, 50, 100);
      b.TransferEnded(id, Whole(100));
      b.CycleEnded("1", true, 0, 100);
    }
    done = true;
  });
  int64_t seen = 0;
  for (int i = 0; i < 100000 && !done.load(); ++i) {
    for (const AccountActivity& a : b.Snapshot().accounts) {
      EXPECT_GE(a.files_downloaded, seen);
      seen = a.files_downloaded;
    }
  }
  writer.join();
  EXPECT_EQ(Account(b.Snapshot(), "1").files_downloaded, 2000);
}

}  // namespace
}  // namespace doz
