// The system inbox against the content network simulator on loopback:
// reporting window, polling and status frequencies over several accounts,
// host changes, network names, and a network rename carried through to the
// metadata files by the inbox thread. Fake clock, real files in a temporary
// directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sim::Endpoint;
using sim::Simulator;
using testing::ReadFile;
using testing::WriteFile;

using testing::kDown;
using testing::kSerial;
using testing::kT0;

using testing::Count;

class SystemInboxTest : public testing::SimulatedWorldTest {
 protected:
  // The settings text given here is the prefix that WriteSettings repeats, so rewriting the
  // settings in a test never drops nulligate_encryption.
  SystemInboxTest() : SimulatedWorldTest(kT0, {.settings = "nulligate_encryption=true\n"}) {
    // Polling starts at 240 minutes (240 * 60'000 ms), well above every frequency announced below,
    // so a taken value always shows as a change.
    Schedule().polling_interval_ms = 240 * 60'000;
  }

  // Replaces the whole settings file, so each call restates nulligate_encryption along with the
  // keys under test.
  void WriteSettings(const std::string& extra) {
    tmp_.WriteSettings("nulligate_encryption=true\n" + extra);
  }

  // What the simulator announces: `changes` applied to settings that repeat
  // the account's own (its name, its host, no backup) and the default window.
  void Announce(const std::function<void(sim::NetworkSettings&)>& changes) {
    // These defaults match the account's current state, so only the fields that `changes` sets
    // differ; a frequency left as std::nullopt is what the frequency cases treat as nothing
    // announced.
    sim::NetworkSettings net;
    net.name = "Net A";
    net.backup = std::nullopt;
    net.window_start = "00:00:00";
    net.window_duration = "86400";
    net.report_frequency = std::nullopt;
    net.inbox_frequency = std::nullopt;
    changes(net);
    // Every later request in the test sees this announcement; the repeated request in the first
    // test relies on it to announce the same values twice.
    sim_.SetNetwork(net);
  }
};

// ---- Reporting window ------------------------------------------------------------

TEST_F(SystemInboxTest, WindowStartWritesOnlyTheChangedKeysAndLogsTheOldStartPadded) {
  // Only start and duration differ from the defaults, so only those keys may reach the ini file.
  Announce([](sim::NetworkSettings& n) {
    n.window_start = "05:30:00";
    n.window_duration = "240";
  });
  AccountRecord account = Account(sim_.host());
  int inbox = -1, report = -1;
  // Both frequencies come back 0 because neither is announced.
  EXPECT_TRUE(RequestSystemInbox(account, &inbox, &report));
  EXPECT_EQ(inbox, 0);
  EXPECT_EQ(report, 0);

  // The seconds in "05:30:00" are 0 and equal the current 0, so rw_start_sec is never written;
  // hour and minute are written without padding.
  const std::string ini_text = ReadFile(ini());
  EXPECT_THAT(ini_text, HasSubstr("rw_start_hr=5\n"));
  EXPECT_THAT(ini_text, HasSubstr("rw_start_min=30\n"));
  EXPECT_THAT(ini_text, Not(HasSubstr("rw_start_sec")));
  EXPECT_THAT(ini_text, HasSubstr("rw_duration=240\n"));
  EXPECT_EQ(Schedule().window_start_hr, 5);
  EXPECT_EQ(Schedule().window_start_min, 30);
  EXPECT_EQ(Schedule().window_duration, 240);
  // The old start is logged as space-padded fields (" 0: 0: 0"), while the new one keeps the
  // announced text; level 1 marks an applied change, and the old duration is the default 86400
  // shown in minutes.
  EXPECT_THAT(Log(), HasSubstr("\t1\tChanged Reporting Window Start from  0: 0: 0 GMT to 05:30:00 GMT.\r\n"));
  EXPECT_THAT(Log(), HasSubstr("\t1\tChanged Reporting Window Duration from 86400 minutes to 240 minutes.\r\n"));
  // The level 0 request line holds the URL with its ampersand written as &amp; and carries sys=1.
  EXPECT_THAT(Log(), HasSubstr("\t0\tInbox Request: " + sim_.host() + "/pub/inbox.aspx?sn=1234567&amp;sys=1\r\n"));

  // The same announcement again changes and logs nothing.
  RequestSystemInbox(account, &inbox, &report);
  // Still 2, the start and duration lines from the first request: the second request adds none.
  EXPECT_EQ(Count(Log(), "Changed Reporting Window"), 2);

  // A time of day is taken; a text that is none keeps the current start
  // and says so at level 2.
  struct Case {
    // `usable` says whether hr, min and sec are expected; an unusable row expects the 1:1:1 start
    // set before each request. For example, "12:05" gives 12, 5, 0, " 06:07:08 " is trimmed, and
    // "1:2:3", "25:00:00" and "12:60:00" are refused.
    const char* text;
    bool usable;
    int hr, min, sec;
  } cases[] = {{"23:59:59", true, 23, 59, 59}, {"12:05", true, 12, 5, 0},
               {" 06:07:08 ", true, 6, 7, 8},  {"7", false, 0, 0, 0},
               {"", false, 0, 0, 0},           {"ab:cd:ef", false, 0, 0, 0},
               {"25:00:00", false, 0, 0, 0},   {"12:60:00", false, 0, 0, 0},
               {"1:2:3", false, 0, 0, 0},      {"12:00:00x", false, 0, 0, 0}};
  for (const Case& c : cases) {
    // Empty the log so that Count sees only this case's lines.
    WriteFile(log_path(), "");
    // The schedule and the settings file both start at 1:1:1, so a refused text shows as 1s in
    // both places.
    Schedule().window_start_hr = Schedule().window_start_min = Schedule().window_start_sec = 1;
    WriteSettings("rw_start_hr=1\nrw_start_min=1\nrw_start_sec=1\n");
    Announce([&](sim::NetworkSettings& n) { n.window_start = c.text; });
    RequestSystemInbox(account, &inbox, &report);
    // Expected values: "12:05" gives 12, 5, 0, while "7" keeps 1, 1, 1.
    const int hr = c.usable ? c.hr : 1, min = c.usable ? c.min : 1, sec = c.usable ? c.sec : 1;
    EXPECT_EQ(Schedule().window_start_hr, hr) << c.text;
    EXPECT_EQ(Schedule().window_start_min, min) << c.text;
    EXPECT_EQ(Schedule().window_start_sec, sec) << c.text;
    // The file must agree with the schedule; -1 would mean the key was removed instead of kept.
    EXPECT_EQ(Settings().ReadInt("rw_start_sec", -1), sec) << c.text;
    // A refused text logs exactly one level 2 line, and a taken one logs none.
    EXPECT_EQ(Count(Log(), "\t2\tSystem inbox for SN 1234567 announced the reporting window start '" +
                               std::string(c.text) +
                               "', which is not a usable value. Keeping the current setting."),
              c.usable ? 0 : 1)
        << c.text;
  }
}

// An empty or unreadable duration or frequency keeps the current setting
// (a 0-minute window would stop every regular pass).
TEST_F(SystemInboxTest, UnusableDurationAndFrequenciesKeepTheCurrentSettings) {
  AccountRecord account = Account(sim_.host());
  // Each text fails a different way: empty, no digits, negative, trailing characters, and a number
  // beyond int range.
  const char* texts[] = {"", "abc", "-5", "12x", "99999999999"};
  for (const char* text : texts) {
    WriteFile(log_path(), "");
    // Reset to 240 in memory and on disk, so a refused duration shows as 240 in both.
    Schedule().window_duration = 240;
    WriteSettings("rw_duration=240\n");
    // The same text goes into all three values, so each of the three must log its own refusal.
    Announce([&](sim::NetworkSettings& n) {
      n.window_duration = text;
      n.report_frequency = text;
      n.inbox_frequency = text;
    });
    int inbox = -1, report = -1;
    EXPECT_TRUE(RequestSystemInbox(account, &inbox, &report));
    EXPECT_EQ(Schedule().window_duration, 240) << text;
    EXPECT_EQ(Settings().ReadInt("rw_duration", -1), 240) << text;
    // A refused frequency is returned as 0, the same as one that is not announced.
    EXPECT_EQ(inbox, 0) << text;
    EXPECT_EQ(report, 0) << text;
    for (const char* what : {"the reporting window duration", "the status report frequency",
                             "the inbox frequency"}) {
      EXPECT_THAT(Log(), HasSubstr(StrFormat("\t2\tSystem inbox for SN 1234567 announced %s '%s', "
                                             "which is not a usable value. Keeping the current "
                                             "setting.",
                                             what, text)))
          << text;
    }
  }
  // A number is taken, blanks around it allowed.
  Announce([](sim::NetworkSettings& n) {
    // The blanks around 90 are trimmed; report_frequency stays unannounced through Announce's
    // defaults.
    n.window_duration = " 90 ";
    n.inbox_frequency = "45";
  });
  int inbox = -1, report = -1;
  EXPECT_TRUE(RequestSystemInbox(account, &inbox, &report));
  EXPECT_EQ(Schedule().window_duration, 90);
  // The inbox frequency is returned as announced, 45 minutes.
  EXPECT_EQ(inbox, 45);
}

// ---- Frequencies over all accounts -------------------------------------------------

TEST_F(SystemInboxTest, SmallestPositiveFrequenciesOverAllAccountsAreApplied) {
  // A second simulator serving account 7654321 on the fixture's fake clock, so both servers see
  // the same time.
  Simulator other;
  other.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(other.Start());
  other.AddAccount("7654321");
  using Freq = std::optional<std::string>;
  // inbox1 and report1 are announced by sim_, inbox2 and report2 by other; nullopt means not
  // announced. The result is the smallest positive value, with polling raised to 30 minutes at
  // least, and `written` says whether the settings key is set and a change is logged. For example,
  // "raised to the floor" takes 10 over "" and lifts it to 30, yet status takes 5 as it stands.
  struct Case {
    const char* what;
    int old_poll_min;
    Freq inbox1, inbox2;
    int poll_min;
    bool poll_written;
    Freq report1, report2;
    int status_min;
    bool status_written;
  } cases[] = {
      {"smallest of both", 240, "45", "60", 45, true, "20", "25", 20, true},
      {"raised to the floor", 240, "10", "", 30, true, "30", "5", 5, true},
      {"floor to floor is no change", 30, "10", "-5", 30, false, std::nullopt, "0", 30, false},
      {"same as now", 45, "90", "45", 45, false, "30", "30", 30, false},
      {"nothing announced", 240, std::nullopt, "0", 240, false, std::nullopt, std::nullopt, 30,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettings("");
    WriteFile(log_path(), "");
    // Polling and status are reset on each pass (status to 30 minutes, in seconds), so each change
    // line names a known old value.
    Schedule().polling_interval_ms = int64_t{c.old_poll_min} * 60'000;
    Schedule().status_interval_s = 30 * 60;
    Announce([&](sim::NetworkSettings& n) {
      n.inbox_frequency = c.inbox1;
      n.report_frequency = c.report1;
    });
    // The second network copies sim_'s announcement, so the two differ only in frequencies and in
    // an empty primary.
    sim::NetworkSettings second = sim_.network();
    second.inbox_frequency = c.inbox2;
    second.report_frequency = c.report2;
    second.primary = "";
    other.SetNetwork(second);
    std::vector<AccountRecord> accounts = {Account(sim_.host()), Account(other.host())};
    // The second record carries the serial that the other simulator knows.
    accounts[1].serial.Set("7654321");

    // Asks every account's server and applies the combined result once.
    ApplyServerFrequencies(accounts);
    EXPECT_EQ(Schedule().polling_interval_ms, int64_t{c.poll_min} * 60'000);
    EXPECT_EQ(Schedule().status_interval_s, int64_t{c.status_min} * 60);
    // -1 means the key is absent: a frequency left unchanged writes nothing.
    EXPECT_EQ(Settings().ReadInt("inbox_freq", -1), c.poll_written ? c.poll_min : -1);
    EXPECT_EQ(Settings().ReadInt("stats_report_freq", -1), c.status_written ? c.status_min : -1);
    EXPECT_EQ(Count(Log(), StrFormat("\t1\tChanged Polling Interval from %d minutes to %d minutes.",
                                     c.old_poll_min, c.poll_min)),
              c.poll_written ? 1 : 0);
    EXPECT_EQ(Count(Log(), StrFormat("\t1\tChanged Status Frequency from 30 minutes to %d minutes.",
                                     c.status_min)),
              c.status_written ? 1 : 0);
    // Both simulators received the same number of system inbox requests, so each call asked both
    // accounts alike.
    EXPECT_EQ(sim_.CountRequests(Endpoint::kSystemInbox), other.CountRequests(Endpoint::kSystemInbox));
  }
}

// ---- Hosts ---------------------------------------------------------------------------

TEST_F(SystemInboxTest, NewHostsAreTakenOnlyWhenTheyAnswer) {
  // A second simulator that knows the same serial, used as a new primary that does answer.
  Simulator moved;
  moved.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(moved.Start());
  moved.AddAccount(kSerial);
  {
    // Network "01", named "Net A" at sim_'s host, gives a taken primary a record to update and a
    // reason to write networks.xml.
    MutexLock lock(NetworkList().mutex());
    ASSERT_TRUE(NetworkList().Add("01", "Net A", sim_.host(), ""));
  }
  AccountRecord account = Account(sim_.host());
  int inbox = 0, report = 0;

  // Neither new host answers: both stay, and each change is reported ignored.
  Announce([](sim::NetworkSettings& n) {
    n.primary = kDown;
    n.backup = "127.0.0.1:2";
  });
  RequestSystemInbox(account, &inbox, &report);
  EXPECT_EQ(account.server1.str(), sim_.host());
  EXPECT_FALSE(account.server2.present());
  EXPECT_THAT(Log(), HasSubstr("\t2\tPrimary IP change from '" + sim_.host() +
                               "' to '127.0.0.1:1' ignored for SN 1234567 (unable to connect to "
                               "new Primary).\r\n"));
  EXPECT_THAT(Log(), HasSubstr("\t2\tBackup IP change from '' to '127.0.0.1:2' ignored for SN "
                               "1234567 (unable to connect to new Backup).\r\n"));
  // Nothing was taken, so networks.xml is not written.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "WWW/networks.xml"));

  // The new primary answers the same request: it is taken, and the network's
  // record follows it into networks.xml.
  Announce([&](sim::NetworkSettings& n) { n.primary = moved.host(); });
  // The request still goes to sim_, which now announces moved; the inbox probes moved and takes it
  // as server1.
  RequestSystemInbox(account, &inbox, &report);
  EXPECT_EQ(account.server1.str(), moved.host());
  // The single request at moved is the probe; the inbox itself was fetched from sim_.
  EXPECT_EQ(moved.CountRequests(Endpoint::kSystemInbox), 1);
  EXPECT_THAT(Log(), HasSubstr("\t1\tPrimary IP changed from '" + sim_.host() + "' to '" +
                               moved.host() + "' for SN 1234567.\r\n"));
  EXPECT_THAT(Log(), HasSubstr("\t1\tUpdated networks.xml file with inbox settings for Network Net A.\r\n"));
  {
    MutexLock lock(NetworkList().mutex());
    EXPECT_EQ(NetworkList().FindById("01")->site.str(), moved.host());
  }
  EXPECT_THAT(ReadFile(tmp_ / "WWW/networks.xml"), HasSubstr(moved.host()));
  // The same name: no pending rename.
  EXPECT_EQ(Settings().ReadText("network_target", 259, "(none)"), "(none)");

  // Nobody answers: nothing changes, the frequencies stay 0.
  AccountRecord lost = Account(kDown);
  // Both are preset to 7 to show that a failed request resets them to 0.
  inbox = report = 7;
  // False when the account's only server does not answer; the record keeps its host.
  EXPECT_FALSE(RequestSystemInbox(lost, &inbox, &report));
  EXPECT_EQ(inbox, 0);
  EXPECT_EQ(report, 0);
  EXPECT_EQ(lost.server1.str(), kDown);
  EXPECT_THAT(Log(), HasSubstr("\t2\tInbox server '127.0.0.1:1' request failed.\r\n"));
}

// A content server (or anyone in its path) announces hosts holding markup,
// paths or line breaks. Only a host name or an IP literal is taken (and
// probed); anything else is refused with a level 2 line, and the store
// written afterwards loads with every account's content directory as it was.
TEST_F(SystemInboxTest, AnnouncedHostsThatAreNoHostNamesAreRefused) {
  testing::RawHttpServer server;  // answers every request with the reply set below
  const std::string self = server.host();
  const std::string port = std::to_string(server.port());
  // Each host is announced as both Primary and Backup. The refused texts hold XML tags including a
  // contentpath element, a path after the port, a blank, a CRLF with a header line, a quote, an
  // ampersand, or 256 characters.
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {self + "/</server1><server2>x</server2><contentpath>/some/dir/</contentpath>", false},
      {"127.0.0.1:" + port + "/etc/cron.d", false},
      {"evil host:" + port, false},
      {self + "\r\nX-Extra: 1", false},
      {"a\"b", false},
      {"a&b", false},
      {std::string(256, 'a'), false},
      {"localhost:" + port, true},  // answers: taken
      {"[::1]:1", true},            // a host, though nobody answers there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.host));
    // Each case starts from empty lists and then adds the same two accounts.
    ClearLists();
    WriteFile(log_path(), "");
    // The reply places the case's text in both host elements.
    const std::string reply =
        "<?xml version=\"1.0\"?>\r\n<inbox><System><Hosts><Primary>" + c.host +
        "</Primary><Backup>" + c.host + "</Backup></Hosts></System></inbox>\r\n";
    server.SetDefault({testing::HttpReply(200, "OK", reply)});
    {
      MutexLock lock(AccountList().mutex());
      // Two accounts of one network with different content directories; the second must keep its
      // own directory whatever is announced to the first.
      ASSERT_EQ(kAccountAdded, AccountList().Add({.network = "Net A", .serial = kSerial,
                                                  .server1 = self, .code = "01AB",
                                                  .contentpath = dir()}));
      ASSERT_EQ(kAccountAdded, AccountList().Add({.network = "Net A", .serial = "other",
                                                  .server1 = self, .code = "01AB",
                                                  .contentpath = tmp_ / "other/"}));
    }
    std::vector<AccountRecord> copies;
    {
      MutexLock lock(AccountList().mutex());
      // The request works on a copy taken under the lock, and the copy is merged back afterwards.
      copies = AccountList().Snapshot();
    }
    const size_t requests_before = server.Requests().size();
    int inbox = 0, report = 0;
    EXPECT_TRUE(RequestSystemInbox(copies[0], &inbox, &report));
    // Requests beyond the one inbox request are probes of announced hosts: 2 for localhost, one
    // each for primary and backup.
    const size_t probes = server.Requests().size() - requests_before - 1;
    {
      MutexLock lock(AccountList().mutex());
      AccountList().MergeBack(copies);
      // The store is saved and reloaded from disk, so the checks below read what the file holds
      // rather than memory.
      ASSERT_TRUE(SaveAccountStore(AccountList()));
      AccountList().Clear();
    }
    LoadAccountStore();
    MutexLock lock(AccountList().mutex());
    ASSERT_EQ(AccountList().Count(), 2u);
    const AccountRecord* attacked = AccountList().FindBySerial(std::string_view(kSerial));
    ASSERT_NE(attacked, nullptr);
    EXPECT_EQ(attacked->contentpath.str(), dir());
    EXPECT_EQ(AccountList().FindBySerial(std::string_view("other"))->contentpath.str(),
              tmp_ / "other/");
    // Only localhost answers, so only it is taken; "[::1]:1" passes the host-name check, but its
    // probe fails, so server1 is not checked for it.
    if (c.valid) {
      EXPECT_THAT(Log(), Not(HasSubstr("is not a host name")));
      if (c.host.starts_with("localhost")) {
        EXPECT_EQ(probes, 2u) << "each new host is probed before it is taken";
        EXPECT_EQ(attacked->server1.str(), c.host);
      }
    } else {
      EXPECT_EQ(attacked->server1.str(), self);
      EXPECT_EQ(attacked->server2.str(), "");
      EXPECT_EQ(probes, 0u) << "a refused host is never asked";
      // One refusal line for the primary and another for the backup, and no IP change line, since
      // a refused host is never probed.
      EXPECT_EQ(Count(Log(), "\t2\tPrimary host '"), 1);
      EXPECT_THAT(Log(), HasSubstr("' announced for SN 1234567 is not a host name. Keeping '" +
                                   self + "'.\r\n"));
      EXPECT_THAT(Log(), HasSubstr("\t2\tBackup host '"));
      EXPECT_THAT(Log(), Not(HasSubstr("IP change")));
    }
  }
  ClearLists();
}

// ---- Network names --------------------------------------------------------------------

TEST_F(SystemInboxTest, NetworkNameThatCannotBeADirectoryIsNotApplied) {
  {
    MutexLock lock(NetworkList().mutex());
    ASSERT_TRUE(NetworkList().Add("01", "Net A", sim_.host(), ""));
  }
  // Each name would leave or split a directory, be empty, be "..", or hold a tab.
  for (const char* name : {"../evil", "a/b", "back\\slash", "", "..", "tab\there"}) {
    SCOPED_TRACE(name);
    WriteFile(log_path(), "");
    Announce([&](sim::NetworkSettings& n) { n.name = name; });
    AccountRecord account = Account(sim_.host());
    int inbox = 0, report = 0;
    RequestSystemInbox(account, &inbox, &report);
    // The refused name leaves the account in its network.
    EXPECT_EQ(account.network.str(), "Net A");
    EXPECT_THAT(Log(), HasSubstr("\t2\tNetwork name '"));
    EXPECT_THAT(Log(), HasSubstr("' announced for SN 1234567 cannot be used as a directory name. "
                                 "Keeping 'Net A'.\r\n"));
    // No account change is detected and no rename is recorded in the settings.
    EXPECT_THAT(Log(), Not(HasSubstr("Detected Account Change")));
    EXPECT_EQ(Settings().ReadText("network_target", 259, "(none)"), "(none)");
  }
}

// A rename moves the account's records to the new name in the same pass,
// before its cycle (so nothing it holds is fetched again), with the copies
// in the old name's sub-directory. The pending rename recorded in the
// settings then runs the fixed replacements, which leave a network alone
// while an account still uses it.
TEST_F(SystemInboxTest, RenameMovesTheRecordsBeforeTheCycleAndSparesLiveNetworks) {
  // The settings name network A, the name the rename starts from.
  WriteSettings("network=A\n");
  {
    MutexLock lock(NetworkList().mutex());
    // Id "07" matches the announced id and appears in the log as NetworkID 7.
    ASSERT_TRUE(NetworkList().Add("07", "A", sim_.host(), ""));
  }
  {
    MutexLock lock(AccountList().mutex());
    ASSERT_EQ(AccountList().Add({.network = "A",
                                 .serial = kSerial,
                                 .server1 = sim_.host(),
                                 .code = "07AB",
                                 .contentpath = dir()}),
              kAccountAdded);
    // An account of another network in the same content directory.
    ASSERT_EQ(AccountList().Add({.network = "Tiskel Radio",
                                 .serial = "7654321",
                                 .server1 = kDown,
                                 .code = "08AB",
                                 .contentpath = dir()}),
              kAccountAdded);
  }
  // The same network id with a new name is a rename from A to B.
  Announce([](sim::NetworkSettings& n) {
    n.id = "07";
    n.name = "B";
  });
  // Writes an audio file and its .meta, with a killdate ten days after kT0 and the given network.
  auto meta = [this](const std::string& name, const std::string& network) {
    WriteFile(dir() + name, "audio of " + name);
    WriteFile(dir() + "META/" + name + ".meta",
              "filename=" + name + "\r\nkilldate=" + std::to_string(kT0 + 86400 * 10) +
                  "\r\nrevision=1\r\nnetwork=" + network + "\r\n");
  };
  std::filesystem::create_directories(dir() + "META");
  std::filesystem::create_directories(dir() + "A/META");
  meta("mine.mp3", "A");
  // This network is still used by the second account, so the fixed replacements must leave this
  // file alone.
  meta("old.mp3", "Tiskel Radio");
  // This network name is one that a fixed replacement maps to another name, whatever the rename.
  meta("mid.mp3", "Dorrin Media");
  // Neither name is involved, so the file is logged as skipped and kept.
  meta("other.mp3", "Other");
  meta("sub.mp3", "Other");  // so A's copy is kept in A's sub-directory
  // A/sub.mp3 is A's copy and must move to B/ when the rename is applied.
  WriteFile(dir() + "A/sub.mp3", "A's copy");
  WriteFile(dir() + "A/META/sub.mp3.meta",
            "filename=sub.mp3\r\nkilldate=" + std::to_string(kT0 + 86400 * 10) +
                "\r\nrevision=1\r\nnetwork=A\r\n");
  // The account's inbox still lists what it holds.
  for (const char* name : {"mine.mp3", "sub.mp3"}) {
    // The inbox lists both held files with a kill five days after kT0; both are already held, so
    // they must not be fetched.
    sim::Delivery d = sim::MakeDelivery(name, "new bytes", kT0);
    d.kill = sim::LocalTimeText(kT0 + 86400 * 5);
    sim_.AddDelivery(kSerial, d);
  }

  // Runs the inbox thread on the fake clock up to kT0 + 10, long enough for the rename pass and
  // the cycle.
  RunThreadUntil(kT0 + 10);

  auto network_of = [this](const std::string& path) { return ReadMetaValue(dir() + path, "network"); };
  EXPECT_EQ(network_of("META/mine.mp3.meta"), "B");
  EXPECT_EQ(network_of("META/old.mp3.meta"), "Tiskel Radio");  // still used by an account
  EXPECT_EQ(network_of("META/mid.mp3.meta"), "Morvane Media");
  EXPECT_EQ(network_of("META/other.mp3.meta"), "Other");
  EXPECT_EQ(network_of("B/META/sub.mp3.meta"), "B");
  EXPECT_EQ(ReadFile(dir() + "B/sub.mp3"), "A's copy");
  EXPECT_FALSE(std::filesystem::exists(dir() + "A/sub.mp3"));
  // Only the network line is rewritten, and nothing held is fetched again.
  EXPECT_THAT(ReadFile(dir() + "META/mine.mp3.meta"), HasSubstr("filename=mine.mp3\r\n"));
  EXPECT_EQ(ReadFile(dir() + "mine.mp3"), "audio of mine.mp3");
  // No GetFile request: the moved records are recognised as held.
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 0);
  EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 2);  // the server listed both unconfirmed

  Settings settings;
  // A fresh Settings reads from disk: the new name and the pending rename target with its id were
  // saved there.
  EXPECT_EQ(settings.ReadText("network", 259), "B");
  EXPECT_EQ(settings.ReadText("network_target", 259), "B");
  EXPECT_EQ(settings.ReadInt("network_target_id", -1), 7);
  {
    MutexLock lock(AccountList().mutex());
    EXPECT_EQ(AccountList().FindBySerial(kSerial)->network.str(), "B");
  }

  const std::string log = Log();
  const std::string m = dir() + "META/";
  // The order in the log proves the sequence: detection, then the metadata move, then the
  // account's cycle request.
  const size_t detected = log.find("\t1\tDetected Account Change for Serial Number 1234567: Network "
                                   "Name change from 'A' to 'B'.\r\n");
  const size_t moved = log.find("\t0\tMetafile '" + m + "mine.mp3.meta' created replacing network "
                                "reference A with B.\r\n");
  const size_t cycle = log.find("Inbox Request: " + sim_.host() + "/pub/inbox.aspx?sn=1234567&amp;id=");
  const size_t updating = log.find("\t1\tUpdating Network References from A to B for NetworkID 7.\r\n");
  ASSERT_NE(detected, std::string::npos);
  ASSERT_NE(moved, std::string::npos);
  ASSERT_NE(cycle, std::string::npos);
  ASSERT_NE(updating, std::string::npos);
  EXPECT_LT(detected, moved);
  EXPECT_LT(moved, cycle);  // before the account's cycle
  // The pending rename runs its replacements once.
  EXPECT_EQ(Count(log, "Updating Network References"), 1);
  EXPECT_THAT(log, Not(HasSubstr("replacing network reference Tiskel Radio")));
  EXPECT_THAT(log, HasSubstr("\t0\tMetafile '" + m + "mid.mp3.meta' created replacing network "
                             "reference Dorrin Media with Morvane Media.\r\n"));
  // A .meta naming neither network is logged as not referencing the replaced name and is skipped.
  EXPECT_THAT(log, HasSubstr("\t0\t" + m + "other.mp3.meta does not reference Dorrin Media. Skipping.\r\n"));
}

}  // namespace
}  // namespace doz
