// The inbox steps and the schedule, in process: the account inbox against
// scripted replies, the account cycle and the thread against the content
// network simulator on loopback, all on a fake clock (hours of schedule run
// in simulated time) and a real file system in a temporary directory.
#include "inbox/inbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "console/console.h"
#include "eventlog/eventlog.h"
#include "inbox/activity.h"
#include "inbox/fetch_plan.h"
#include "metadata/audio_length.h"
#include "eventlog/time_text.h"
#include "platform/env.h"
#include "platform/signature.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using sim::Endpoint;
using sim::Ranges;
using sim::Simulator;
using testing::HttpReply;
using testing::RawHttpServer;
using testing::ReadFile;
using testing::WriteFile;

using testing::kDown;
using testing::kSerial;
using testing::kT0;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

sim::Revocation Revoke(const std::string& name) {
  sim::Revocation r;
  r.file_name = name;
  return r;
}

using testing::Count;

class InboxTest : public testing::SimulatedWorldTest {
 protected:
  InboxTest() { Schedule().cycle_start_time = kT0; }

  int AddDelivery(const std::string& fname, const std::string& content) {
    return sim_.AddDelivery(kSerial, sim::MakeDelivery(fname, content, env_.NowSeconds()));
  }
};

// ---- Reporting window and polling floor ------------------------------------

TEST(ReportingWindowTest, WindowArithmetic) {
  auto at = [](int h, int m, int s) { return kT0 - 8 * 3600 + h * 3600 + m * 60 + s; };
  struct Case {
    int hr, min, sec, duration;
    int64_t t;
    bool inside;
  } cases[] = {
      {0, 0, 0, 86400, at(13, 0, 0), true},  // the default: always
      {10, 0, 0, 1440, at(3, 0, 0), true},   // a whole day or more: always
      {22, 0, 0, 240, at(23, 59, 59), true},  // wraps past midnight
      {22, 0, 0, 240, at(1, 0, 0), true},
      {22, 0, 0, 240, at(2, 0, 0), true},  // both bounds inclusive
      {22, 0, 0, 240, at(22, 0, 0), true},
      {22, 0, 0, 240, at(2, 0, 1), false},
      {22, 0, 0, 240, at(21, 59, 59), false},
      {10, 50, 0, 20, at(11, 10, 0), true},
      {10, 50, 0, 20, at(11, 10, 1), false},
      {10, 50, 0, 20, at(10, 49, 59), false},
      {10, 50, 0, 0, at(10, 50, 0), true},  // duration 0: one second
      {10, 50, 0, 0, at(10, 50, 1), false},
      {24, 0, 0, 10, at(3, 0, 0), true},  // out-of-range settings: always
      {10, 60, 0, 10, at(3, 0, 0), true},
      {10, 0, -1, 10, at(3, 0, 0), true},
      {10, 0, 0, -5, at(3, 0, 0), true},
  };
  for (const Case& c : cases) {
    InboxSchedule s;
    s.window_start_hr = c.hr;
    s.window_start_min = c.min;
    s.window_start_sec = c.sec;
    s.window_duration = c.duration;
    EXPECT_EQ(InReportingWindow(s, c.t), c.inside)
        << c.hr << ":" << c.min << ":" << c.sec << " +" << c.duration << " at " << c.t;
  }
}

TEST_F(InboxTest, PollingIntervalHasAThirtyMinuteFloor) {
  struct Case {
    const char* setting;
    int64_t ms;
  } cases[] = {{nullptr, 240 * 60'000}, {"5", 1'800'000}, {"30", 1'800'000},
               {"45", 2'700'000},       {"-3", 1'800'000}, {"0", 1'800'000}};
  for (const Case& c : cases) {
    WriteFile(ini(), c.setting ? std::string("[velk]\ninbox_freq=") + c.setting + "\n" : "[velk]\n");
    EXPECT_EQ(ReadPollingIntervalMs(), c.ms) << (c.setting ? c.setting : "(none)");
  }
}

// ---- Account inbox ------------------------------------------------------------

class AccountInboxTest : public InboxTest {
 protected:
  std::string FileXml(int id, const std::string& fname, int64_t kill, const std::string& extra = "") {
    return "<file id=\"" + std::to_string(id) + "\"><title>T</title><fname>" + fname +
           "</fname><isci>I" + std::to_string(id) + "</isci><size>5</size><secs>1.5</secs>" +
           "<create>" + sim::LocalTimeText(kT0 - 3600) + "</create><due>" +
           sim::LocalTimeText(kT0) + "</due><kill>" + sim::LocalTimeText(kill) + "</kill>" + extra +
           "</file>";
  }
  void Reply(const std::string& body) { server_.Push({HttpReply(200, "OK", body)}); }
  RawHttpServer server_;
};

TEST_F(AccountInboxTest, DeliveriesAreRecordedCountedAndRefusedByTheirKind) {
  Reply("<inbox><files>" + FileXml(1, "upgrade_dozurav_10109.msi", kT0 + 999) +
        FileXml(2, "old.mp3", kT0 - 1) +
        FileXml(3, "Tom &amp;amp; Jerry &amp; Co.mp3", kT0 + 999,
                "<revision>2</revision><status value=\"1\"/></status>") +
        FileXml(4, "../escape.mp3", kT0 + 999) + "</files></inbox>");
  AccountRecord account = Account(server_.host());
  InboxLists lists;
  ASSERT_TRUE(RequestAccountInbox(account, &lists));

  ASSERT_EQ(lists.deliveries.size(), 2u);
  EXPECT_EQ(lists.deliveries[0].fname, "upgrade_dozurav_10109.msi");
  const DeliveryRecord& d = lists.deliveries[1];
  EXPECT_EQ(d.fname, "Tom & Jerry & Co.mp3");
  EXPECT_EQ(d.id, 3);
  EXPECT_EQ(d.isci, "I3");
  EXPECT_EQ(d.size, 5);
  EXPECT_FLOAT_EQ(d.secs, 1.5f);
  EXPECT_EQ(d.due, kT0);
  EXPECT_EQ(d.kill, kT0 + 999);
  EXPECT_EQ(d.revision, 2);
  EXPECT_EQ(d.status, 1);

  // Only the ordinary delivery has a metadata file and is counted.
  EXPECT_TRUE(Exists(dir() + "META/Tom & Jerry & Co.mp3.meta"));
  EXPECT_FALSE(Exists(dir() + "META/upgrade_dozurav_10109.msi.meta"));
  EXPECT_THAT(Log(), HasSubstr("1\tInbox received 1 file delivery from Net A. Starting needed downloads.... \r\n"));
  EXPECT_THAT(Log(), HasSubstr("2\tRefused file name '../escape.mp3' from the inbox of QRVP-1234567"));
  EXPECT_FALSE(Exists(tmp_ / "escape.mp3.meta"));
  EXPECT_EQ(account.lastfilecount.str(), "1");
  EXPECT_EQ(account.lastdownload.str(), FormatLocalDateTime(kT0) + "\t");
  EXPECT_EQ(account.nextdownload.str(), FormatLocalDateTime(kT0 + 1800) + "\t");
  EXPECT_THAT(server_.Requests()[0],
              HasSubstr("GET /pub/inbox.aspx?sn=1234567&id=" + MachineId() + "&token=" +
                        RequestToken() + " HTTP/1.1"));
}

TEST_F(AccountInboxTest, MissingValuesTakeTheirDefaultsFileByFile) {
  const std::string bare = "<file id=\"7\"><fname>a.mp3</fname><revision>4</revision></file>";
  const std::string unparsable = "<file id=\"8\"><fname>b.mp3</fname><kill>soon</kill></file>";
  // Out of order: kill before create is not found.
  const std::string disordered = "<file id=\"9\"><fname>c.mp3</fname><kill>" +
                                 sim::LocalTimeText(kT0 + 50) + "</kill><create>" +
                                 sim::LocalTimeText(kT0) + "</create></file>";
  Reply("<inbox><files>" + bare + unparsable + disordered + "</files></inbox>");
  AccountRecord account = Account(server_.host());
  InboxLists lists;
  ASSERT_TRUE(RequestAccountInbox(account, &lists));
  ASSERT_EQ(lists.deliveries.size(), 3u);
  EXPECT_EQ(lists.deliveries[0].kill, kT0 + 2'592'000);
  EXPECT_EQ(lists.deliveries[0].revision, 4);
  EXPECT_EQ(lists.deliveries[0].status, 0);
  EXPECT_EQ(lists.deliveries[1].kill, kT0 + 2'592'000);
  EXPECT_EQ(lists.deliveries[1].revision, 0);
  EXPECT_EQ(lists.deliveries[2].kill, kT0 + 2'592'000);
  EXPECT_THAT(Log(), HasSubstr("Inbox received 3 file deliveries from Net A."));
}

TEST_F(AccountInboxTest, LongNamesAreDecodedThenCutAndEachDeliveryKeepsItsOwn) {
  // Longer than a plain name as sent, short enough once decoded: kept.
  const std::string escaped = std::string(200, 'a');
  std::string amps;
  for (int i = 0; i < 10; ++i) amps += "&amp;";
  const std::string kept = escaped + std::string(10, '&') + ".mp3";
  // Too long even decoded: refused, and named cut to 259 characters.
  const std::string too_long = std::string(300, 'z');
  const std::string long_title(5000, 't');
  Reply("<inbox><files>" + FileXml(1, escaped + amps + ".mp3", kT0 + 999) +
        FileXml(2, too_long, kT0 + 999) + FileXml(3, "b.mp3", kT0 + 999) +
        "<file id=\"4\"><title>" + long_title + "</title><fname>c.mp3</fname></file>" +
        "</files></inbox>");
  AccountRecord account = Account(server_.host());
  InboxLists lists;
  ASSERT_TRUE(RequestAccountInbox(account, &lists));
  ASSERT_EQ(lists.deliveries.size(), 3u);
  EXPECT_EQ(lists.deliveries[0].fname, kept);
  EXPECT_EQ(lists.deliveries[0].isci, "I1");
  EXPECT_TRUE(Exists(dir() + "META/" + kept + ".meta"));
  EXPECT_THAT(Log(), HasSubstr("Refused file name '" + std::string(259, 'z') + "' from"));
  EXPECT_EQ(lists.deliveries[1].fname, "b.mp3");
  EXPECT_EQ(lists.deliveries[1].title, "T");
  EXPECT_EQ(lists.deliveries[2].fname, "c.mp3");
  EXPECT_EQ(lists.deliveries[2].title, long_title);
  EXPECT_EQ(lists.deliveries[2].isci, "");
  EXPECT_EQ(lists.deliveries.network(), "Net A");
}

TEST_F(AccountInboxTest, RevocationsAreCountedAndTheUnexpiredOnesRecorded) {
  Reply("<inbox><revokes><revoke><fileName>a&amp;b.mp3</fileName><fileISCI>X1</fileISCI></revoke>"
        "<revoke><fileName>old.mp3</fileName><fileISCI></fileISCI><expiration>" +
        sim::LocalTimeText(kT0 - 10) +
        "</expiration></revoke><revoke><fileName>..</fileName></revoke></revokes></inbox>");
  AccountRecord account = Account(server_.host());
  InboxLists lists;
  ASSERT_TRUE(RequestAccountInbox(account, &lists));
  ASSERT_EQ(lists.revocations.size(), 1u);
  EXPECT_EQ(lists.revocations[0].fname, "a&b.mp3");
  EXPECT_EQ(lists.revocations[0].isci, "X1");
  EXPECT_THAT(Log(), HasSubstr("1\tInbox received 3 revokes from Net A."));
  EXPECT_THAT(Log(), HasSubstr("2\tRefused revoked file name '..'"));
  // No files element: the bookkeeping stays as it was.
  EXPECT_FALSE(account.lastdownload.present());
  EXPECT_THAT(Log(), Not(HasSubstr("file deliver")));
}

TEST_F(AccountInboxTest, FailureCountersFollowTheServersAnswers) {
  AccountRecord account = Account(kDown);
  InboxLists lists;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RequestAccountInbox(account, &lists));
  EXPECT_EQ(account.failedinboxcount, 3);
  EXPECT_EQ(account.failedfilecount, 3);
  EXPECT_EQ(Count(Log(), "2\tAll inbox sites failed for account 1234567."), 3);

  // The second server answers: one failure line for the first, counters reset.
  account.server2.Set(server_.host());
  Reply("<inbox></inbox>");
  EXPECT_TRUE(RequestAccountInbox(account, &lists));
  EXPECT_EQ(account.failedinboxcount, 3);
  EXPECT_EQ(account.failedfilecount, 0);
  EXPECT_EQ(Count(Log(), "2\tInbox server '127.0.0.1:1' request failed."), 4);

  // A refusal is no inbox, but no failed call either.
  account.failedfilecount = 2;
  account.server1.Set(server_.host());
  Reply("<error><msg>Unknown serial</msg></error>");
  EXPECT_FALSE(RequestAccountInbox(account, &lists));
  EXPECT_EQ(account.failedfilecount, 0);
  EXPECT_THAT(Log(), HasSubstr("2\tInbox server rejected request for 'QRVP-1234567': Unknown serial"));

  // No server at all.
  AccountRecord none = Account("");
  none.failedfilecount = 5;
  EXPECT_FALSE(RequestAccountInbox(none, &lists));
  EXPECT_EQ(none.failedfilecount, 0);
  EXPECT_TRUE(lists.deliveries.empty());
}

// ---- Account cycle against the simulator ------------------------------------

TEST_F(InboxTest, CycleDownloadsConfirmsAndThenHoldsWhatItHas) {
  int id1 = AddDelivery("one.mp3", "first file");
  int id2 = AddDelivery("Two & Three.mp3", std::string(200'000, 'x'));
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);

  EXPECT_EQ(ReadFile(dir() + "one.mp3"), "first file");
  EXPECT_EQ(ReadFile(dir() + "Two & Three.mp3").size(), 200'000u);
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id1), 1);
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id2), 1);
  auto confirms = RequestsTo(Endpoint::kConfirm);
  ASSERT_EQ(confirms.size(), 2u);
  for (const auto& c : confirms) EXPECT_EQ(c.status, 200);
  EXPECT_THAT(ReadFile(dir() + "META/one.mp3.meta"),
              HasSubstr("\r\ndownloaded=" + std::to_string(kT0) + "\r\nnetwork=Net A\r\n"));
  EXPECT_THAT(Log(), HasSubstr("1\tInbox finished: 2 new files downloaded. Already had 0 files."));

  // Again: everything is held and confirmed; nothing is fetched or sent.
  sim_.ClearRequests();
  env_.Advance(3600);
  RunAccountCycle(account);
  EXPECT_EQ(RequestsTo(Endpoint::kGetFile).size(), 0u);
  EXPECT_EQ(RequestsTo(Endpoint::kConfirm).size(), 0u);
  EXPECT_THAT(Log(), HasSubstr("1\tInbox from Net A has no new content: No files downloaded."));

  // The server lists one as unconfirmed: it is confirmed once more. Its
  // record has no arrival, as after a stop between the file's rename and
  // its record's: it gets one before the receipt.
  const std::string meta1 = dir() + "META/one.mp3.meta";
  std::string record = ReadFile(meta1);
  record.erase(record.find("downloaded=") + 11, std::to_string(kT0).size());
  WriteFile(meta1, record);
  sim_.SetDeliveryStatus(kSerial, id1, 0);
  RunAccountCycle(account);
  EXPECT_THAT(ReadFile(meta1), HasSubstr("\r\ndownloaded=" + std::to_string(kT0 + 3600) + "\r\n"));
  EXPECT_THAT(ReadFile(meta1), HasSubstr("\r\nrevision=1\r\n"));
  EXPECT_EQ(RequestsTo(Endpoint::kConfirm).size(), 1u);
  EXPECT_EQ(RequestsTo(Endpoint::kGetFile).size(), 0u);
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id1), 1);
  EXPECT_THAT(Log(), HasSubstr("0\tAlready have file one.mp3, but inbox says receipt is "
                               "unconfirmed. Re-sending file confirmation."));

  // Nothing in the inbox.
  sim_.RemoveDelivery(kSerial, id1);
  sim_.RemoveDelivery(kSerial, id2);
  RunAccountCycle(account);
  EXPECT_THAT(Log(), HasSubstr("1\tInbox from Net A is empty: No files downloaded."));
}

TEST_F(InboxTest, CycleReplacesNewerRevisionsRevokesAndPurges) {
  sim::Delivery spot = sim::MakeDelivery("spot.mp3", "revision one", kT0);
  spot.revision = "1";
  int id = sim_.AddDelivery(kSerial, spot);
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  ASSERT_EQ(ReadFile(dir() + "spot.mp3"), "revision one");

  sim_.RemoveDelivery(kSerial, id);
  spot.id = 0;
  spot.revision = "2";
  spot.content = "revision two";
  sim_.AddDelivery(kSerial, spot);
  // Expired content on disk beside it, and a revoked file.
  for (auto [name, hours] : {std::pair{"k23.mp3", 23}, std::pair{"k25.mp3", 25}}) {
    WriteFile(dir() + name, "old");
    WriteFile(dir() + "META/" + name + ".meta",
              "filename=" + std::string(name) + "\r\nkilldate=" + std::to_string(kT0 - hours * 3600) +
                  "\r\nnetwork=Net A\r\n");
  }
  WriteFile(dir() + "revoked.mp3", "withdrawn");
  WriteFile(dir() + "META/revoked.mp3.meta", "killdate=" + std::to_string(kT0 + 9999) + "\r\n");
  sim_.AddRevocation(kSerial, Revoke("revoked.mp3"));
  env_.Advance(120);
  RunAccountCycle(account);

  EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "revision two");
  EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nrevision=2\r\n"));
  EXPECT_TRUE(Exists(dir() + "k23.mp3"));
  EXPECT_FALSE(Exists(dir() + "k25.mp3"));
  EXPECT_FALSE(Exists(dir() + "META/k25.mp3.meta"));
  EXPECT_FALSE(Exists(dir() + "revoked.mp3"));
  EXPECT_FALSE(Exists(dir() + "META/revoked.mp3.meta"));
}

// A newer revision is fetched beside the held file and takes its place in
// one rename once whole; its record changes only then. Whatever spoils the
// fetch, the old revision stays playable with its old record, nothing is
// confirmed, and the next cycle tries again.
TEST_F(InboxTest, NewRevisionReplacesTheHeldFileOnlyWhenWhole) {
  const std::string rev1(50'000, '1'), rev2(80'000, '2');
  sim::Delivery spot = sim::MakeDelivery("spot.mp3", rev1, kT0);
  int id = sim_.AddDelivery(kSerial, spot);
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  ASSERT_EQ(ReadFile(dir() + "spot.mp3"), rev1);
  const std::string held_meta = ReadFile(dir() + "META/spot.mp3.meta");
  sim_.RemoveDelivery(kSerial, id);
  spot.id = 0;
  spot.revision = "2";
  spot.content = rev2;
  id = sim_.AddDelivery(kSerial, spot);

  HTTPRequest::SetStallTimeoutMsForTesting(500);
  const struct {
    const char* what;
    sim::Fault fault;
  } faults[] = {
      {"server error", {.status = 500}},
      {"cut short", {.cut_after_bytes = 30'000}},
      {"cut short, no length", {.omit_content_length = true, .cut_after_bytes = 30'000}},
      {"stalled", {.cut_after_bytes = 30'000, .stall = true, .stall_ms = 5'000}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    sim_.SetFault(Endpoint::kGetFile, f.fault);
    sim_.ClearRequests();
    env_.Advance(3600);
    RunAccountCycle(account);
    EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 1);
    EXPECT_EQ(ReadFile(dir() + "spot.mp3"), rev1);
    EXPECT_EQ(ReadFile(dir() + "META/spot.mp3.meta").substr(0, held_meta.find("killdate=")),
              held_meta.substr(0, held_meta.find("killdate=")));
    EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nrevision=1\r\n"));
    EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 0);
    EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
    EXPECT_FALSE(Exists(dir() + "TEMP/spot.mp3"));
  }
  HTTPRequest::SetStallTimeoutMsForTesting(HTTPRequest::kDefaultTimeoutMs);

  sim_.ClearFaults();
  env_.Advance(3600);
  RunAccountCycle(account);
  EXPECT_EQ(ReadFile(dir() + "spot.mp3"), rev2);
  EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nrevision=2\r\n"));
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  EXPECT_THAT(Log(), HasSubstr("0\tReplaced file '" + dir() + "spot.mp3' with revision 2."));
  // Held from now on.
  sim_.ClearRequests();
  RunAccountCycle(account);
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 0);
}

// A download cut part way (or by a stop, a crash, a restart) waits in TEMP/
// when the server names the file's version; the start-up sweep leaves it,
// and the next pass asks for the rest. A server that answers ranges sends
// only the rest; one that refuses them, or whose file changed, sends the
// whole file. Either way only the whole file takes its name, with its
// record and its receipt, and nothing is left in TEMP/.
TEST_F(InboxTest, ACutDownloadResumesOnTheNextPass) {
  std::string v1 = sim::MakeSampleAudio(20), v2 = v1;
  v2[v2.size() / 2] ^= 0x55;
  ASSERT_GT(v1.size(), 200'000u);
  const struct {
    const char* what;
    Ranges ranges;
    bool changed;
    int answer;
  } cases[] = {
      {"ranges answered", Ranges::kAnswer, false, 206},
      {"ranges refused", Ranges::kRefuse, false, 200},
      {"file changed between the attempts", Ranges::kAnswer, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    sim_.ClearRequests();
    sim_.SetRanges(c.ranges);
    sim::Delivery spot = sim::MakeDelivery("spot.mp3", v1, env_.NowSeconds());
    const int id = sim_.AddDelivery(kSerial, spot);
    AccountRecord account = Account(sim_.host());
    sim_.SetFault(Endpoint::kGetFile, {.cut_after_bytes = 100'000, .times = 1});
    RunAccountCycle(account);
    EXPECT_FALSE(Exists(dir() + "spot.mp3"));
    EXPECT_EQ(std::filesystem::file_size(dir() + "TEMP/spot.mp3"), 100'000u);
    EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\ndownloaded=\r\n"));
    EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 0);

    RemoveLeftovers(dir());  // what a restart does first
    ASSERT_TRUE(Exists(dir() + "TEMP/spot.mp3"));
    if (c.changed) {
      sim_.RemoveDelivery(kSerial, id);
      spot.content = v2;
      sim_.AddDelivery(kSerial, spot);
    }
    env_.Advance(3600);
    RunAccountCycle(account);
    const auto fetches = RequestsTo(Endpoint::kGetFile);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[1].range, "bytes=100000-");
    EXPECT_FALSE(fetches[1].if_range.empty());
    EXPECT_EQ(fetches[1].status, c.answer);
    EXPECT_TRUE(ReadFile(dir() + "spot.mp3") == (c.changed ? v2 : v1));
    EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), Not(HasSubstr("\r\ndownloaded=\r\n")));
    // The play length (the delivery gives none): from the bytes as they
    // arrived when they all came in this pass, else from the file.
    const int64_t secs = EstimateAudioSeconds(dir() + "spot.mp3");
    EXPECT_GE(secs, 19);
    EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"),
                HasSubstr("\r\nsecs=" + std::to_string(secs) + "\r\n"));
    EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 1);
    EXPECT_FALSE(Exists(dir() + "TEMP/spot.mp3"));
    for (const auto& d : sim_.Deliveries(kSerial)) sim_.RemoveDelivery(kSerial, d.id);
  }
}

// Many new files share their syncs, and the order that makes a crash safe
// holds for each: a downloaded file's data and a record's temporary are
// made durable (a sync of the file system) before they are renamed into
// place, and a file's receipt is sent only after a sync that follows the
// last rename of its record.
TEST_F(InboxTest, NewFilesShareTheirSyncsAndEachRecordIsDurableBeforeItsReceipt) {
  // Notes what the client does to its files, each with the number of
  // receipts the server had received by then.
  struct Event {
    std::string what;
    int receipts;
  };
  class OrderEnv : public EnvWrapper {
   public:
    OrderEnv(Env* target, const Simulator& sim) : EnvWrapper(target), sim_(sim) {}
    int OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* out) override {
      if (p.find(".meta.tmp") != std::string::npos) Note("write " + p.substr(0, p.find(".tmp")));
      const int rc = EnvWrapper::OpenFile(p, m, out);
      // A download's partial file <dir>TEMP/<name>, noted by its final name
      // when it is closed, after its last write.
      if (const size_t at = p.find("/TEMP/"); rc == 0 && at != std::string::npos &&
                                              m != OpenMode::kRead) {
        *out = std::make_unique<ClosingFile>(std::move(*out), this,
                                             "write " + p.substr(0, at + 1) + p.substr(at + 6));
      }
      return rc;
    }
    int Rename(const std::string& from, const std::string& to) override {
      int rc = EnvWrapper::Rename(from, to);
      if (rc == 0) Note("rename " + to);
      return rc;
    }
    // A sync may run on a thread of the placement's own: noted when it
    // starts and when it is done.
    int SyncFileSystem(const std::string& p) override {
      Note("sync");
      const int rc = EnvWrapper::SyncFileSystem(p);
      Note("synced");
      return rc;
    }
    void Note(std::string what) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back({std::move(what), sim_.CountRequests(Endpoint::kConfirm)});
    }
    std::mutex mutex;
    class ClosingFile : public FileWrapper {
     public:
      ClosingFile(std::unique_ptr<File> f, OrderEnv* env, std::string note)
          : FileWrapper(std::move(f)), env_(env), note_(std::move(note)) {}
      int Close() override {
        env_->Note(note_);
        return FileWrapper::Close();
      }

     private:
      OrderEnv* env_;
      std::string note_;
    };
    std::vector<Event> events;  // guarded by mutex while the pass runs

   private:
    const Simulator& sim_;
  };
  OrderEnv order(&env_, sim_);
  ScopedEnv scoped(&order);
  constexpr int kFiles = 40;
  std::map<int, std::string> meta_of;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = StrFormat("n%02d.mp3", i);
    meta_of[AddDelivery(name, std::string(1000 + i, 'n'))] = dir() + "META/" + name + ".meta";
  }
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);

  const std::vector<Event>& events = order.events;
  std::map<std::string, size_t> last_write, last_rename;
  std::map<std::string, int> writes, renames;
  // Where the last sync done started (one runs at a time), and where the
  // sync under way started.
  size_t last_sync = SIZE_MAX, sync_start = SIZE_MAX;
  int syncs = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& e = events[i].what;
    if (e == "sync") {
      ++syncs;
      sync_start = i;
    } else if (e == "synced") {
      last_sync = sync_start;
    } else if (e.rfind("write ", 0) == 0) {
      last_write[e.substr(6)] = i;
      ++writes[e.substr(6)];
    } else if (e.rfind("rename " + dir(), 0) == 0) {  // into the content folder
      const std::string placed = e.substr(7);
      ASSERT_TRUE(last_write.count(placed)) << e;
      EXPECT_TRUE(last_sync != SIZE_MAX && last_sync > last_write[placed]) << e << " at " << i;
      last_rename[placed] = i;
      ++renames[placed];
    }
  }
  // A new file's record is written once, whole, with its arrival.
  for (const auto& [id, meta] : meta_of) {
    EXPECT_EQ(writes[meta], 1) << meta;
    EXPECT_EQ(renames[meta], 1) << meta;
  }
  // Receipt k (counted from 1) arrived after a sync that started after the
  // last rename of its file's record, and was done.
  int k = 0;
  for (const auto& r : RequestsTo(Endpoint::kConfirm)) {
    ++k;
    const std::string meta = meta_of[std::atoi(sim::QueryValue(r.query, "file")->c_str())];
    ASSERT_TRUE(last_rename.count(meta)) << meta;
    bool synced = false, started = false;
    for (size_t i = last_rename[meta] + 1; i < events.size() && !synced; ++i) {
      started = started || events[i].what == "sync";
      synced = started && events[i].what == "synced" && events[i].receipts < k;
    }
    EXPECT_TRUE(synced) << "receipt " << k << " for " << meta;
  }
  EXPECT_EQ(k, kFiles);
  for (const auto& [id, meta] : meta_of) {
    const std::string name = meta.substr(meta.rfind('/') + 1, meta.size() - meta.rfind('/') - 6);
    EXPECT_TRUE(last_rename.count(dir() + name)) << name << " placed by a rename";
  }
  // One per group (the files' data with their records, and the renames of
  // the group before), then one for the last renames before their receipts.
  EXPECT_LE(syncs, 3);
  for (const auto& [id, meta] : meta_of) {
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
    EXPECT_THAT(ReadFile(meta), HasSubstr("\r\nrevision=1\r\n"));
    EXPECT_THAT(ReadFile(meta), Not(HasSubstr("\r\ndownloaded=\r\n")));
  }
  EXPECT_THAT(Log(), HasSubstr("Inbox finished: 40 new files downloaded. Already had 0 files."));
}

// A sync that fails keeps back every receipt it was to cover: the group
// whose files it was to make durable is not placed (their records are
// written as the inbox gave them, at the end), and the group before, whose
// renames it was to make durable, is placed but not confirmed. No
// descriptor of a replaced record outlives the pass. The next pass fetches
// what is missing and confirms what is held.
TEST_F(InboxTest, AFailedGroupSyncSendsNoReceiptItCoversAndTheNextPassRecovers) {
  // Fails the n-th sync of the file system (counted from 1) of the pass.
  class SyncFault : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int SyncFileSystem(const std::string& p) override {
      return ++count == fail_at ? EIO : EnvWrapper::SyncFileSystem(p);
    }
    std::atomic<int> count = 0;  // a group's sync runs on a thread of its own
    int fail_at = 0;
  };
  // Open descriptors of files that no longer have a name.
  auto deleted_open = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += std::filesystem::read_symlink(e.path(), ec).string().ends_with(" (deleted)");
    }
    return n;
  };
  constexpr int kFiles = 40;  // a group of 32, then 8
  struct Case {
    const char* what;
    int fail_at;  // 1, 2: each group's; 3: the last
    int confirmed;
    int held;
    // The last is left out when no receipt waits for it; one more writes
    // the records of the files not placed.
    int syncs;
  } cases[] = {
      {"the first group's sync", 1, 8, 8, 4},
      {"the second group's sync", 2, 0, 32, 3},
      {"the last sync", 3, 32, 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    sim_.ClearRequests();
    std::map<int, std::string> name_of;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = StrFormat("g%02d.mp3", i);
      name_of[AddDelivery(name, std::string(2000 + i, 'g'))] = name;
    }
    AccountRecord account = Account(sim_.host());
    {
      SyncFault fault(&env_);
      fault.fail_at = c.fail_at;
      ScopedEnv scoped(&fault);
      RunAccountCycle(account);
      EXPECT_EQ(fault.count, c.syncs);
    }
    EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), c.confirmed);
    int held = 0;
    for (const auto& [id, name] : name_of) {
      held += Exists(dir() + name);
      // Each delivery has its record; only a file in place has its arrival.
      EXPECT_EQ(ReadFile(dir() + "META/" + name + ".meta").find("\r\ndownloaded=\r\n") ==
                    std::string::npos,
                Exists(dir() + name))
          << name;
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(deleted_open(), 0);

    env_.Advance(3600);
    RunAccountCycle(account);
    for (const auto& [id, name] : name_of) {
      EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1) << name;
      EXPECT_EQ(ReadFile(dir() + name).size(), 2000u + (name[1] - '0') * 10 + (name[2] - '0'));
      EXPECT_THAT(ReadFile(dir() + "META/" + name + ".meta"),
                  Not(HasSubstr("\r\ndownloaded=\r\n")));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir() + "TEMP"));
    for (const auto& [id, name] : name_of) sim_.RemoveDelivery(kSerial, id);
  }
}

// The receipts leave beside the downloads; the pass ends only once each is
// answered, and a delivery counts as held (the board's pending files) only
// when its receipt was taken. A receipt the server refuses, or one cut by
// a stop, leaves its file in place unconfirmed: the next pass confirms it
// without downloading it again.
TEST_F(InboxTest, ThePassWaitsForEveryReceiptAndOneNotTakenIsSentAgain) {
  constexpr int kFiles = 100;  // the first groups' receipts leave while later files download
  struct Case {
    const char* what;
    sim::Fault fault;  // the receipts' answer
    bool stop;         // the pass is stopped at the first receipt
    int receipts;      // asked for in the pass
    int confirmed;     // deliveries held with their receipt taken after it
  } cases[] = {
      {"answered late", {}, false, kFiles, kFiles},
      {"refused", {.status = 500}, false, kFiles, 0},
      {"hanging, then stopped", {.stall = true}, true, 1, 0},
  };
  auto pending = [] {
    const ActivitySnapshot board = Activity().Snapshot();
    for (const AccountActivity& a : board.accounts) {
      if (a.serial == kSerial) return a.files_pending;
    }
    return -1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    WriteFile(log_path(), "");
    sim_.ClearRequests();
    std::map<int, std::string> name_of;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = StrFormat("r%03d.mp3", i);
      name_of[AddDelivery(name, std::string(500 + i, 'r'))] = name;
    }
    sim_.SetFault(Endpoint::kConfirm, c.fault);
    // The first receipt is answered only once the last file was asked for:
    // the receipts leave beside the downloads, not between them.
    std::atomic<bool> first{true}, beside{false};
    sim_.SetRequestObserver([this, &c, &first, &beside](const sim::LoggedRequest& r) {
      if (r.endpoint != Endpoint::kConfirm) return;
      if (c.stop) {
        InboxHandshake().stop = true;
      } else if (first.exchange(false)) {
        beside = sim_.WaitForRequests(Endpoint::kGetFile, kFiles, 10'000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each answer a little late
    });
    AccountRecord account = Account(sim_.host());
    const auto start = std::chrono::steady_clock::now();
    {
      RequestScope scope(&InboxHandshake().stop);
      RunAccountCycle(account);
    }
    // A hanging receipt is cut by the stop, not by its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    sim_.SetRequestObserver(nullptr);
    InboxHandshake().stop = false;
    EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), c.receipts);
    if (!c.stop) {  // a stopped pass shows no pending files and does not reach the last file
      EXPECT_TRUE(beside);
      EXPECT_EQ(pending(), kFiles - c.confirmed);
    }
    int confirmed = 0;
    for (const auto& [id, name] : name_of) confirmed += sim_.DeliveryStatus(kSerial, id) == 1;
    EXPECT_EQ(confirmed, c.confirmed);

    // The next pass: each file held, each receipt taken.
    sim_.SetFault(Endpoint::kConfirm, {});
    sim_.ClearRequests();
    const int downloaded = sim_.CountRequests(Endpoint::kGetFile);
    env_.Advance(3600);
    RunAccountCycle(account);
    EXPECT_EQ(pending(), 0);
    for (const auto& [id, name] : name_of) {
      EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1) << name;
      EXPECT_EQ(ReadFile(dir() + name).size(), 500u + std::stoi(name.substr(1, 3))) << name;
    }
    if (!c.stop) {
      EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), downloaded);
      EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), kFiles - c.confirmed);
      EXPECT_EQ(Count(Log(), "inbox says receipt is unconfirmed. Re-sending file confirmation."),
                kFiles - c.confirmed);
    }
    for (const auto& [id, name] : name_of) sim_.RemoveDelivery(kSerial, id);
  }
}

// A whole file waits for its group's sync only while that is short: it is
// in place before a large download (or one of unknown size) starts, and
// before any download once it has waited five seconds.
TEST_F(InboxTest, AWaitingFileGoesOnAirBeforeALongDownload) {
  struct Case {
    const char* what;
    std::string next;    // the second delivery's content
    bool next_sized;     // the inbox gives its size
    int64_t middle_takes; // seconds the download between them takes
    bool placed;         // the first file is in place when the second is asked for
  } cases[] = {
      {"small file next", "small", true, 0, false},
      {"large file next", std::string(9 * 1'048'576, 'L'), true, 0, true},
      {"size unknown", "small", false, 0, true},
      {"waited five seconds", "small", true, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    sim_.ClearRequests();
    const int first = AddDelivery("first.mp3", "audio");
    const int middle = AddDelivery("middle.mp3", "audio");
    sim::Delivery next = sim::MakeDelivery("next.mp3", c.next, env_.NowSeconds());
    if (!c.next_sized) next.omit = {"size"};
    const int second = sim_.AddDelivery(kSerial, next);
    std::atomic<int> seen{-1};  // the first file held when the second was asked for
    sim_.SetRequestObserver([&](const sim::LoggedRequest& r) {
      if (r.endpoint != Endpoint::kGetFile) return;
      if (r.query.find("file=middle.mp3") != std::string::npos) env_.Advance(c.middle_takes);
      if (r.query.find("file=next.mp3") != std::string::npos) seen = Exists(dir() + "first.mp3");
    });
    AccountRecord account = Account(sim_.host());
    RunAccountCycle(account);
    sim_.SetRequestObserver(nullptr);
    EXPECT_EQ(seen.load(), c.placed ? 1 : 0);
    EXPECT_EQ(ReadFile(dir() + "first.mp3"), "audio");
    EXPECT_EQ(ReadFile(dir() + "next.mp3"), c.next);
    for (int id : {first, middle, second}) sim_.RemoveDelivery(kSerial, id);
  }
}

// Downloads under way side by side (parallel_downloads 4, a server that
// takes 20 ms per request, one transfer cut) keep every rule of the inbox:
// no partial file under a final name, a receipt only for a whole file, and
// the same records and the same lines, in the same order, as one at a time.
TEST_F(InboxTest, ParallelDownloadsKeepEveryRuleOfTheInbox) {
  constexpr int kFiles = 12;
  std::map<std::string, std::string> content;
  std::map<std::string, int> id_of;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = StrFormat("p%02d.mp3", i);
    std::string bytes(60'000 + 20'000 * i, static_cast<char>('a' + i));
    bytes[i] = '#';
    content[name] = bytes;
    id_of[name] = AddDelivery(name, bytes);
  }
  sim_.SetRequestDelayMs(20);
  struct Run {
    std::string dir;
    std::string log;
    std::map<std::string, std::string> meta;
    size_t receipts = 0;
  };
  auto run = [&](int parallel, bool cut) {
    Run r;
    r.dir = tmp_ / StrFormat("content-%d/", parallel);
    WriteFile(ini(), StrFormat("[velk]\nlog_path=%s\nparallel_downloads=%d\n", log_path().c_str(),
                               parallel));
    WriteFile(log_path(), "");
    for (const auto& [name, id] : id_of) sim_.SetDeliveryStatus(kSerial, id, 0);
    sim_.ClearRequests();
    if (cut) sim_.SetFault(Endpoint::kGetFile, {.cut_after_bytes = 50'000, .times = 1});
    AccountRecord account = Account(sim_.host());
    account.contentpath.Set(r.dir);
    RunAccountCycle(account);
    EXPECT_EQ(static_cast<int>(RequestsTo(Endpoint::kGetFile).size()), kFiles);
    r.log = Log();
    r.receipts = RequestsTo(Endpoint::kConfirm).size();
    for (const auto& [name, bytes] : content) r.meta[name] = ReadFile(r.dir + "META/" + name + ".meta");
    return r;
  };
  const Run one = run(1, false);
  const Run four = run(4, true);

  std::string missing;
  for (const auto& [name, bytes] : content) {
    SCOPED_TRACE(name);
    if (!Exists(four.dir + name)) {
      EXPECT_TRUE(missing.empty()) << "only the one cut transfer may fail";
      missing = name;
      EXPECT_NE(sim_.DeliveryStatus(kSerial, id_of[name]), 1);
      EXPECT_THAT(four.meta.at(name), HasSubstr("\r\ndownloaded=\r\n"));
      continue;
    }
    EXPECT_TRUE(ReadFile(four.dir + name) == bytes);
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, id_of[name]), 1);
    EXPECT_EQ(four.meta.at(name), one.meta.at(name));
  }
  EXPECT_FALSE(missing.empty()) << "the cut transfer";
  // One receipt per whole file, none twice (the receipts went side by side too).
  EXPECT_EQ(one.receipts, static_cast<size_t>(kFiles));
  EXPECT_EQ(four.receipts, static_cast<size_t>(kFiles - 1));
  // The same lines in the same order, but for the cut file's.
  auto lines = [&](const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = log.find("\tDownloaded ", at)) != std::string::npos; ++at) {
      const std::string line = log.substr(at, log.find('\r', at) - at);
      if (line.find(missing) == std::string::npos) out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(lines(four.log), lines(one.log));
  EXPECT_EQ(lines(one.log).size(), static_cast<size_t>(kFiles - 1));
  sim_.SetRequestDelayMs(0);
}

// A partial download no delivery wants any more is removed after the pass.
TEST_F(InboxTest, APartialDownloadNoDeliveryWantsIsRemoved) {
  sim_.SetRanges(Ranges::kAnswer);
  const int id = AddDelivery("gone.mp3", std::string(300'000, 'g'));
  AccountRecord account = Account(sim_.host());
  sim_.SetFault(Endpoint::kGetFile, {.cut_after_bytes = 100'000, .times = 1});
  RunAccountCycle(account);
  ASSERT_TRUE(Exists(dir() + "TEMP/gone.mp3"));
  sim_.RemoveDelivery(kSerial, id);
  env_.Advance(3600);
  RunAccountCycle(account);
  EXPECT_FALSE(Exists(dir() + "TEMP/gone.mp3"));
  EXPECT_THAT(Log(), HasSubstr("\t1\tRemoved '" + dir() +
                               "TEMP/gone.mp3', a partial download no delivery wants.\r\n"));
}

// Names that could clash with the client's own files: a delivery named like
// another's partial file, like a sub-directory of the content directory, or
// like a directory already there. Each arrives whole under its own name or
// is refused; none is confirmed without a download.
TEST_F(InboxTest, DeliveryNamesNeverClashWithPartialFilesOrDirectories) {
  const int tilde = AddDelivery("~spot.mp3", std::string(70'000, 't'));
  const int spot = AddDelivery("spot.mp3", std::string(90'000, 's'));
  const int meta = AddDelivery("META", "not a directory");
  const int temp = AddDelivery("TEMP", "not a directory");
  const int dir_named = AddDelivery("Net B", "a directory is there");
  std::filesystem::create_directories(dir() + "Net B/META");
  AccountRecord account = Account(sim_.host());
  for (bool move_mode : {false, true}) {
    SCOPED_TRACE(move_mode ? "moved" : "in place");
    WriteFile(ini(), "[velk]\nlog_path=" + log_path() + (move_mode ? "\nmove_content_mode=true\n" : "\n"));
    std::filesystem::remove(dir() + "~spot.mp3");
    std::filesystem::remove(dir() + "spot.mp3");
    for (int id : {tilde, spot, meta, temp, dir_named}) sim_.SetDeliveryStatus(kSerial, id, 0);
    env_.Advance(3600);
    RunAccountCycle(account);
    EXPECT_EQ(ReadFile(dir() + "~spot.mp3"), std::string(70'000, 't'));
    EXPECT_EQ(ReadFile(dir() + "spot.mp3"), std::string(90'000, 's'));
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, tilde), 1);
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, spot), 1);
    for (int id : {meta, temp, dir_named}) EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 0) << id;
    EXPECT_TRUE(std::filesystem::is_directory(dir() + "META"));
    EXPECT_TRUE(std::filesystem::is_directory(dir() + "Net B"));
  }
  EXPECT_THAT(Log(), HasSubstr("2\tRefused file name 'META' from the inbox of QRVP-1234567"));
  EXPECT_THAT(Log(), HasSubstr("2\tRefused file name 'TEMP' from the inbox of QRVP-1234567"));
  EXPECT_THAT(Log(), HasSubstr("2\t'" + dir() + "Net B' is a directory: the delivery of that name "
                               "is not fetched."));
  for (const auto& r : RequestsTo(Endpoint::kGetFile)) {
    EXPECT_THAT(r.query, Not(HasSubstr("file=Net")));
  }
}

// min_free_mb: a download that would leave less free space waits, with a
// level 2 line and no receipt, for a later cycle; a second server is not
// asked for it (the disk would be just as full).
TEST_F(InboxTest, DownloadThatWouldLeaveTooLittleFreeSpaceWaits) {
  Simulator backup;
  backup.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(backup.Start());
  backup.AddAccount(kSerial);
  const int id = AddDelivery("spot.mp3", "audio");
  AccountRecord account = Account(sim_.host(), backup.host());
  WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\nmin_free_mb=2000000000\n");
  RunAccountCycle(account);
  EXPECT_FALSE(Exists(dir() + "spot.mp3"));
  EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
  EXPECT_EQ(backup.CountRequests(Endpoint::kGetFile), 0);
  EXPECT_THAT(Log(), HasSubstr("2\tNot enough free space for 'spot.mp3' (5 bytes): "));
  EXPECT_THAT(Log(), HasSubstr("must stay free (min_free_mb). Tried again on the next pass."));

  WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\nmin_free_mb=0\n");
  env_.Advance(3600);
  RunAccountCycle(account);
  EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "audio");
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
}

TEST_F(InboxTest, FileOfAnotherNetworkIsFetchedIntoTheNetworkSubDirectory) {
  std::filesystem::create_directories(dir() + "META");
  WriteFile(dir() + "spot.mp3", "B's copy");
  WriteFile(dir() + "META/spot.mp3.meta", "filename=spot.mp3\r\nkilldate=" +
                                              std::to_string(kT0 + 9999) + "\r\nnetwork=Net B\r\n");
  AddDelivery("spot.mp3", "A's copy");
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "B's copy");
  EXPECT_EQ(ReadFile(dir() + "Net A/spot.mp3"), "A's copy");
  EXPECT_THAT(ReadFile(dir() + "Net A/META/spot.mp3.meta"), HasSubstr("\r\nnetwork=Net A\r\n"));
  EXPECT_THAT(Log(), HasSubstr("2\tFile 'spot.mp3' already downloaded from network 'Net B'. "
                               "Saving file in sub-directory 'Net A'."));
  // Held from now on.
  sim_.ClearRequests();
  RunAccountCycle(account);
  EXPECT_EQ(RequestsTo(Endpoint::kGetFile).size(), 0u);
}

TEST_F(InboxTest, SecondServerIsUsedWhenTheFirstFails) {
  Simulator backup;
  backup.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(backup.Start());
  backup.AddAccount(kSerial);
  backup.AddDelivery(kSerial, sim::MakeDelivery("spot.mp3", "audio", kT0));
  AddDelivery("spot.mp3", "audio");
  sim_.SetFault(Endpoint::kGetFile, {.status = 500});
  AccountRecord account = Account(sim_.host(), backup.host());
  RunAccountCycle(account);
  EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "audio");
  // Confirmed at the server the file came from.
  EXPECT_EQ(backup.CountRequests(Endpoint::kConfirm), 1);
  EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 0);
}

TEST_F(InboxTest, UpgradeIsTakenOnlyWhenNewerThanTheProgram) {
  AddDelivery("upgrade_dozurav_10108.msi", "same version");
  AccountRecord account = Account(sim_.host());
  CFileList deliveries(1);
  deliveries[0].fname = "upgrade_dozurav_10108.msi";
  std::string command;
  FetchDeliveries(account, &deliveries, &command);
  EXPECT_TRUE(command.empty());
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 0);

  // Signed with the station's upgrade key (inbox/upgrade.cc checks it).
  std::string public_key, secret_key;
  ASSERT_EQ(MakeKeyPair(&public_key, &secret_key), 0);
  WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\nupgrade_public_key=" +
                       EncodeBase64(public_key) + "\n");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>("newer"), 5);
  std::string sha256;
  for (unsigned char c : digest) sha256 += StrFormat("%02x", c);
  const std::string manifest =
      "product=dozurav\nversion=1.1.9\nfile=upgrade_dozurav_10109.exe\nsha256=" + sha256 + "\n";
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"upgrade_dozurav_10109.exe.manifest", manifest},
        {"upgrade_dozurav_10109.exe.manifest.sig",
         EncodeBase64(SignMessage(manifest, secret_key))}}) {
    sim::Delivery beside = sim::MakeDelivery(name, text, env_.NowSeconds());
    beside.listed = false;
    sim_.AddDelivery(kSerial, beside);
  }
  const int id = AddDelivery("upgrade_dozurav_10109.exe", "newer");
  deliveries[0].fname = "upgrade_dozurav_10109.exe";
  deliveries[0].id = id;
  FetchDeliveries(account, &deliveries, &command);
  const std::string bin = tmp_ / "BIN/";
  EXPECT_EQ(command, "msiexec /qn /i \"" + bin + "upgrade_dozurav_10109.exe\" /l* \"" + bin +
                         "upgrade_log_file.txt\"");
  EXPECT_EQ(ReadFile(bin + "upgrade_dozurav_10109.exe"), "newer");
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  EXPECT_THAT(Log(), HasSubstr("0\tA Vedad eza Zazizud upgrade has been downloaded."));
  // Upgrades are neither new nor held files.
  EXPECT_THAT(Log(), HasSubstr("Inbox from Net A has no new content: No files downloaded."));

  // A newer one still (the one before counts as run) that cannot be fetched.
  sim_.SetFault(Endpoint::kGetFile, {.status = 404});
  deliveries[0].fname = "upgrade_dozurav_1010a.exe";
  deliveries[0].id = AddDelivery("upgrade_dozurav_1010a.exe", "newer still");
  FetchDeliveries(account, &deliveries, &command);
  EXPECT_TRUE(command.empty());
  EXPECT_THAT(Log(), HasSubstr("2\tAnd upgrade is available but the download request failed."));
}

// A server that keeps connections open serves the whole pass on two: one
// for the inbox and each file, one for the receipts (sent beside the
// downloads).
TEST_F(InboxTest, APassReusesTheConnectionsTheServerKeepsOpen) {
  sim_.SetKeepAlive(true);
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) AddDelivery(name, "audio");
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  EXPECT_EQ(ReadFile(dir() + "c.mp3"), "audio");
  std::set<int> downloads, receipts;
  for (const auto& r : sim_.Requests()) {
    (r.endpoint == Endpoint::kConfirm ? receipts : downloads).insert(r.connection);
  }
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 3);
  EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 3);
  EXPECT_EQ(downloads.size(), 1u);
  EXPECT_EQ(receipts.size(), 1u);
}

// A pass's closing line says what it did not fetch and why; a pass whose
// downloads failed or were stopped never reads as one with nothing new,
// and a stopped cycle is no success on the board.
TEST_F(InboxTest, TheClosingLineSaysWhatWasNotFetchedAndWhy) {
  struct Case {
    const char* what;
    sim::Fault fault;
    bool stop_at_first_download;
    const char* line;       // level and text of the closing line
    const char* download;   // a download line that must be there ("" none)
  } cases[] = {
      {"the server answers 404", {.status = 404}, false,
       "2\tInbox from Net A not complete: No files downloaded; 3 downloads failed.\r\n",
       "Error downloading 'a.mp3'"},
      {"the server resets the connection (killed mid-download)", {.refuse = true}, false,
       "2\tInbox from Net A not complete: No files downloaded; 3 downloads failed.\r\n",
       " closed the connection before the end.\r\n"},
      {"a stop during the first download", {.stall = true, .stall_ms = 20'000}, true,
       "2\tInbox from Net A not complete: No files downloaded; 3 files not fetched: the service "
       "is stopping.\r\n",
       ""},
  };
  std::vector<int> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    WriteFile(log_path(), "");
    Activity().Reset();
    for (int id : ids) sim_.RemoveDelivery(kSerial, id);
    ids.clear();
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) ids.push_back(AddDelivery(name, "audio"));
    sim_.SetFault(Endpoint::kGetFile, c.fault);
    if (c.stop_at_first_download) {
      sim_.SetRequestObserver([](const sim::LoggedRequest& r) {
        if (r.endpoint == Endpoint::kGetFile) InboxHandshake().stop = true;
      });
    }
    AccountRecord account = Account(sim_.host());
    {
      RequestScope scope(&InboxHandshake().stop);
      RunAccountCycle(account);
    }
    sim_.SetRequestObserver(nullptr);
    sim_.ClearFaults();
    InboxHandshake().stop = false;
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr(c.line)) << log;
    EXPECT_THAT(log, Not(HasSubstr("has no new content")));
    if (*c.download) {
      EXPECT_THAT(log, HasSubstr(c.download));
    }
    if (c.fault.refuse) {
      EXPECT_THAT(log, Not(HasSubstr("does not have this file")));
    }
    const ActivitySnapshot board = Activity().Snapshot();
    ASSERT_EQ(board.accounts.size(), 1u);
    EXPECT_EQ(board.accounts[0].last_success, 0);
    EXPECT_EQ(board.accounts[0].consecutive_failures, c.stop_at_first_download ? 0 : 1);
  }
}

TEST_F(InboxTest, FetchStopsTakingDeliveriesAfterOnePollingInterval) {
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) AddDelivery(name, "audio");
  // Each download takes 20 minutes of the 30-minute interval.
  sim_.SetRequestObserver([this](const sim::LoggedRequest& r) {
    if (r.endpoint == Endpoint::kGetFile) env_.Advance(20 * 60);
  });
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  sim_.SetRequestObserver(nullptr);
  EXPECT_TRUE(Exists(dir() + "a.mp3"));
  EXPECT_TRUE(Exists(dir() + "b.mp3"));
  EXPECT_FALSE(Exists(dir() + "c.mp3"));
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 2);
  EXPECT_THAT(Log(), HasSubstr("1\tInbox finished: 2 new files downloaded. Already had 0 files."));
  EXPECT_THAT(Log(), HasSubstr("2\tInbox from Net A not complete: 1 file not begun: the cycle ran "
                               "out of time (one polling interval); a later cycle fetches them."));
  // The delivery not taken up has its record all the same, without arrival.
  EXPECT_THAT(ReadFile(dir() + "META/c.mp3.meta"), HasSubstr("\r\ndownloaded=\r\nnetwork=Net A\r\n"));
}

// The record of a file still to be fetched is written with the file. A
// cycle that ends after reading the inbox (the process killed before the
// fetch) leaves no record or temporary of it, while a held file's record
// has its new kill date; the next cycle fetches, records and confirms it.
TEST_F(InboxTest, ACycleCutAfterTheInboxLeavesNothingHalfAndTheNextOneFetches) {
  const int held_id = AddDelivery("held.mp3", "held audio");
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  ASSERT_EQ(sim_.DeliveryStatus(kSerial, held_id), 1);
  const std::string held_meta = ReadFile(dir() + "META/held.mp3.meta");
  sim_.RemoveDelivery(kSerial, held_id);
  env_.Advance(3600);
  AddDelivery("held.mp3", "held audio");  // again, with a later kill date
  const int new_id = AddDelivery("new.mp3", "new audio");
  {
    InboxLists lists;
    lists.fetch_follows = true;
    ASSERT_TRUE(RequestAccountInbox(account, &lists));
  }  // no fetch: as if killed here
  EXPECT_FALSE(Exists(dir() + "META/new.mp3.meta"));
  const std::string updated = ReadFile(dir() + "META/held.mp3.meta");
  EXPECT_NE(updated, held_meta);
  EXPECT_THAT(updated, HasSubstr("\r\nkilldate=" + std::to_string(env_.NowSeconds() + 2'592'000)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  RunAccountCycle(account);
  EXPECT_EQ(ReadFile(dir() + "new.mp3"), "new audio");
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, new_id), 1);
  const std::string record = ReadFile(dir() + "META/new.mp3.meta");
  EXPECT_THAT(record, HasSubstr("filename=new.mp3\r\n"));
  EXPECT_THAT(record, HasSubstr("\r\ndownloaded=" + std::to_string(env_.NowSeconds()) +
                                "\r\nnetwork=Net A\r\n"));
}

TEST_F(InboxTest, UnsafeNamesFromTheServerChangeNothingOutside) {
  AddDelivery("../outside.mp3", "evil");
  AddDelivery("ok.mp3", "fine");
  sim_.AddRevocation(kSerial, Revoke("../victim.txt"));
  WriteFile(tmp_ / "victim.txt", "keep me");
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  EXPECT_FALSE(Exists(tmp_ / "outside.mp3"));
  EXPECT_FALSE(Exists(tmp_ / "outside.mp3.meta"));
  EXPECT_EQ(ReadFile(tmp_ / "victim.txt"), "keep me");
  EXPECT_EQ(ReadFile(dir() + "ok.mp3"), "fine");
  EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 1);
  EXPECT_THAT(Log(), HasSubstr("Refused file name '../outside.mp3'"));
  EXPECT_THAT(Log(), HasSubstr("Refused revoked file name '../victim.txt'"));

  // A network name from the store or a server is never a path either.
  std::filesystem::remove(dir() + "ok.mp3");
  WriteFile(dir() + "ok.mp3", "another network's");
  WriteFile(dir() + "META/ok.mp3.meta", "killdate=" + std::to_string(kT0 + 9999) + "\r\nnetwork=B\r\n");
  account.network.Set("../../net");
  sim_.ClearRequests();
  RunAccountCycle(account);
  EXPECT_FALSE(Exists(tmp_ / "net"));
  EXPECT_FALSE(Exists(dir() + "../../net"));
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 0);
  EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 0);
}

// ---- The thread's schedule ------------------------------------------------------

class ScheduleTest : public InboxTest {
 protected:
  void AddLiveAccount(const std::string& server1, const std::string& window_log = "") {
    MutexLock lock(AccountList().mutex());
    ASSERT_EQ(AccountList().Add({.network = "Net A",
                                 .serial = kSerial,
                                 .server1 = server1,
                                 .code = "01AB",
                                 .contentpath = dir()}),
              kAccountAdded);
  }
  AccountRecord Live() {
    MutexLock lock(AccountList().mutex());
    return *AccountList().FindBySerial(kSerial);
  }
  std::vector<int64_t> InboxTimes() {
    std::vector<int64_t> out;
    for (const auto& r : RequestsTo(Endpoint::kInbox)) out.push_back(r.time - kT0);
    return out;
  }
};

TEST_F(ScheduleTest, ShortPollingSettingWaitsThirtyMinutesAndIsNotRewritten) {
  WriteFile(ini(),
            "[velk]\nlog_path=" + log_path() + "\ninbox_freq=5\nnulligate_encryption=true\n");
  AddDelivery("spot.mp3", "audio");
  AddLiveAccount(sim_.host());
  RunThreadUntil(kT0 + 100 * 60);
  // Passes at 0, 30, 60 and 90 minutes; the first also downloads.
  EXPECT_THAT(InboxTimes(), ElementsAre(0, 1800, 3600, 5400));
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 1);
  EXPECT_EQ(Settings().ReadInt("inbox_freq", 0), 5);
  EXPECT_THAT(Log(), HasSubstr("0\tInbox thread started."));
  // The merged account is saved after each pass.
  EXPECT_THAT(ReadFile(tmp_ / "WWW/accounts.xml"), HasSubstr("<lastfilecount>1</lastfilecount>"));
}

TEST_F(ScheduleTest, FailingAccountIsRetriedEveryFiveMinutesInsideTheWindowOnly) {
  struct Case {
    const char* window;
    int inbox_calls;
  } cases[] = {
      // Inside: the first pass, then a retry at each 5-minute status pass of
      // the 30-minute wait (the 30-minute one also precedes the next pass,
      // which finds the account due again).
      {"", 1 + 6 + 1},
      // Outside (a one-minute window at 20:00 UTC): no call at all.
      {"rw_start_hr=20\nrw_duration=1\n", 0},
  };
  for (const Case& c : cases) {
    ClearAccounts();
    WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\ninbox_freq=30\n" + c.window);
    WriteFile(log_path(), "");
    env_.Set(kT0);
    AddLiveAccount(kDown);
    RunThreadUntil(kT0 + 31 * 60);
    AccountRecord live = Live();
    EXPECT_EQ(live.failedfilecount, c.inbox_calls) << c.window;
    EXPECT_EQ(live.failedinboxcount, c.inbox_calls) << c.window;
    EXPECT_EQ(Count(Log(), "1\tAttempting download for account QRVP-1234567 because it failed "
                           "inbox call last time."),
              c.inbox_calls > 0 ? 6 : 0)
        << c.window;
    // The console's next try: the first status pass of the wait after the
    // pass at 30 minutes; none outside the window.
    ActivitySnapshot board = Activity().Snapshot();
    auto mine = std::find_if(board.accounts.begin(), board.accounts.end(),
                             [](const AccountActivity& a) { return a.serial == kSerial; });
    ASSERT_NE(mine, board.accounts.end());
    EXPECT_EQ(mine->next_try, c.inbox_calls > 0 ? kT0 + 35 * 60 : 0) << c.window;
  }
}

// Deliveries the server could not give (2 of 5 getfiles answer 404) are
// fetched again by the 5-minute status passes, not a polling interval
// later: 5 minutes after the cycle that left them, then 10, 20, 40 while
// the same files keep failing (up to the polling interval), each time with
// its own line. xstatus shows when the next try comes.
TEST_F(ScheduleTest, FailedFilesAreRetriedWithinMinutesBackingOff) {
  struct Case {
    const char* name;
    int64_t recovers_at;  // when the two files can be had; 0: never
    std::vector<int64_t> tries;  // getfile requests for each of the two, from kT0
    int retry_lines;
  } cases[] = {
      {"the server recovers", 60, {0, 300}, 1},
      {"the files keep failing", 0, {0, 300, 900, 2100, 4500}, 4},
  };
  auto set_available = [this](const std::string& name, bool available) {
    for (sim::Delivery d : sim_.Deliveries(kSerial)) {
      if (d.fname != name) continue;
      sim_.RemoveDelivery(kSerial, d.id);
      d.available = available;
      sim_.AddDelivery(kSerial, d);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAccounts();
    for (const sim::Delivery& d : sim_.Deliveries(kSerial)) sim_.RemoveDelivery(kSerial, d.id);
    sim_.ClearRequests();
    std::filesystem::remove_all(dir());
    env_.Set(kT0);
    WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\ninbox_freq=120\n");
    WriteFile(log_path(), "");
    sim_.SetNetwork({.name = "Net A", .backup = std::nullopt, .inbox_frequency = "120"});
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"}) {
      AddDelivery(name, std::string("audio of ") + name);
    }
    set_available("b.mp3", false);
    set_available("d.mp3", false);
    AddLiveAccount(sim_.host());
    Activity().Reset();
    std::string status_at_400;
    env_.on_sleep = [&](int64_t now) {
      if (c.recovers_at > 0 && now == kT0 + c.recovers_at) {
        set_available("b.mp3", true);
        set_available("d.mp3", true);
      }
      if (now == kT0 + 400) {
        status_at_400 = xstatus("").body;
      }
    };
    RunThreadUntil(kT0 + 100 * 60);

    std::map<std::string, std::vector<int64_t>> tries;
    for (const auto& r : RequestsTo(Endpoint::kGetFile)) {
      tries[sim::QueryValue(r.query, "file").value_or("")].push_back(r.time - kT0);
    }
    EXPECT_EQ(tries["b.mp3"], c.tries);
    EXPECT_EQ(tries["d.mp3"], c.tries);
    for (const char* held : {"a.mp3", "c.mp3", "e.mp3"}) {
      EXPECT_EQ(tries[held], std::vector<int64_t>{0}) << held;
    }
    EXPECT_EQ(Count(Log(), "\t1\tAttempting download for account QRVP-1234567 because 2 files "
                           "failed last time.\r\n"),
              c.retry_lines);
    EXPECT_EQ(Exists(dir() + "b.mp3"), c.recovers_at > 0);
    // The inbox call itself worked every time: no retry of that kind.
    EXPECT_EQ(Count(Log(), "because it failed inbox call"), 0);

    // After the first retry, the status shows the next one: none once the
    // files arrived; else 10 minutes after the first retry started.
    const std::string next_try =
        c.recovers_at > 0 ? "\"failed_files\":0,\"next_try\":null"
                          : "\"failed_files\":2,\"next_try\":" + std::to_string(kT0 + 900);
    EXPECT_THAT(status_at_400, HasSubstr(next_try));
    // At the end: the fourth retry (at 4500 s) would wait 80 minutes, past
    // the next pass at 120 minutes, which is then the next try.
    ActivitySnapshot board = Activity().Snapshot();
    ASSERT_EQ(board.accounts.size(), 1u);
    EXPECT_EQ(board.accounts[0].next_try, c.recovers_at > 0 ? 0 : kT0 + 7200);
  }
}

TEST_F(ScheduleTest, ForcedPassStartsWithinTwoSecondsAndIgnoresTheWindow) {
  // Outside the window: only forced passes reach the server.
  WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\nrw_start_hr=20\nrw_duration=1\n");
  sim_.SetNetwork({.name = "Net A", .window_start = "20:00:00", .window_duration = "1"});
  AddLiveAccount(sim_.host());
  env_.on_sleep = [](int64_t now) {
    if (now == kT0 + 600 || now == kT0 + 630) ForceFlag().store(true);
  };
  RunThreadUntil(kT0 + 3600);
  // The pass forced at 600 s runs the account. The one forced at 630 s
  // finds its last inbox under a minute old; the forced download is kept
  // and runs as soon as it may, at 660 s.
  EXPECT_THAT(InboxTimes(), ElementsAre(600, 660));
  EXPECT_EQ(Count(Log(), "1\tForced inbox download from Net A for QRVP-1234567 successful."), 2);
  EXPECT_FALSE(ForceFlag().load());
}

// A forced download whose account fails says so as it always did (level 1,
// ending in "."), and why on a line of its own under it.
TEST_F(ScheduleTest, AFailedForcedDownloadSaysWhyOnALineOfItsOwn) {
  AddLiveAccount(kDown);
  env_.on_sleep = [](int64_t now) {
    if (now == kT0 + 600) ForceFlag().store(true);
  };
  RunThreadUntil(kT0 + 700);
  const std::string log = Log();
  const std::string head = "\t1\tForced inbox download from Net A for QRVP-1234567 failed.\r\n";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string next = log.substr(at + head.size(), log.find("\r\n", at + head.size()) - at - head.size());
  EXPECT_THAT(next, HasSubstr("\t1\t\tcannot connect to 127.0.0.1:1."));
  EXPECT_THAT(log, Not(HasSubstr("failed: ")));
}

// "Check now" (and a new account, a new content folder): the waiting
// thread checks that account alone within 2 seconds, and not within a
// minute of its last inbox (it then waits until the minute is over).
TEST_F(ScheduleTest, ACheckOfOneAccountRunsAtOnceAndKeepsTheOneMinuteRule) {
  AddDelivery("spot.mp3", "audio");
  AddLiveAccount(sim_.host());
  std::vector<int64_t> asked_at_630;  // the board's check as the second request left it
  env_.on_sleep = [this, &asked_at_630](int64_t now) {
    if (now == kT0 + 600 || now == kT0 + 630) RequestAccountCheck(kSerial);
    if (now == kT0 + 632) {
      for (const AccountActivity& a : Activity().Snapshot().accounts) {
        if (a.serial == kSerial) asked_at_630 = {a.check_asked, a.check_not_before};
      }
    }
  };
  RunThreadUntil(kT0 + 800);
  EXPECT_THAT(InboxTimes(), ElementsAre(0, 600, 660));
  EXPECT_EQ(Count(Log(), "\t1\tChecking account QRVP-1234567 now, as the console asked.\r\n"), 2);
  EXPECT_THAT(asked_at_630, ElementsAre(kT0 + 630, kT0 + 660));
  for (const AccountActivity& a : Activity().Snapshot().accounts) {
    if (a.serial == kSerial) {
      EXPECT_EQ(a.check_asked, 0);
    }
  }
}

// An account checked just before a restart is checked again once its
// minute is over, not at the next pass hours later.
TEST_F(ScheduleTest, EveryAccountIsCheckedWithinAMinuteOfTheStart) {
  AddLiveAccount(sim_.host());
  {
    MutexLock lock(AccountList().mutex());
    AccountList().FindBySerial(kSerial)->lastdownload.Set(FormatLogTime(-20'000).value_or(""));  // 20 s before the start
  }
  RunThreadUntil(kT0 + 120);
  EXPECT_THAT(InboxTimes(), ElementsAre(40));
  EXPECT_EQ(Count(Log(), "\t1\tChecking account QRVP-1234567 now: it was checked less than a "
                         "minute before the start.\r\n"),
            1);
}

// "Download now" while a pass runs is not lost: the next pass starts as
// soon as the running one ends, not a polling interval later.
TEST_F(ScheduleTest, ForcedDownloadAskedForDuringAPassStartsTheNextPassAtItsEnd) {
  sim_.SetNetwork({.name = "Net A"});
  AddDelivery("spot.mp3", "audio");
  AddLiveAccount(sim_.host());
  sim_.SetRequestObserver([this](const sim::LoggedRequest& r) {
    if (r.endpoint != Endpoint::kGetFile) return;
    env_.Advance(120);  // the download takes two minutes
    ForceFlag().store(true);
  });
  RunThreadUntil(kT0 + 3600);
  sim_.SetRequestObserver(nullptr);
  EXPECT_THAT(InboxTimes(), ElementsAre(0, 120, 1920));
  EXPECT_THAT(Log(), HasSubstr("1\tForced inbox download from Net A for QRVP-1234567 successful."));
  EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), 1);
}

// Whatever a pass throws (here from the file system, in the middle of an
// account cycle) ends that pass with a level 3 line; the thread goes on
// with the next pass and stops when asked.
TEST_F(ScheduleTest, AnExceptionEndsThePassNotTheThread) {
  class ThrowingEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int ListDirTypes(const std::string& d, const std::string& p,
                     std::vector<DirEntry>* o) override {
      if (p == "*.meta" && throws_left > 0) {
        --throws_left;
        if (throws_left == 1) throw std::runtime_error("the disk is on fire");
        throw std::bad_alloc();
      }
      return EnvWrapper::ListDirTypes(d, p, o);
    }
    int throws_left = 2;
  };
  ThrowingEnv throwing(&env_);
  ScopedEnv scoped(&throwing);
  sim_.SetNetwork({.name = "Net A"});
  AddLiveAccount(sim_.host());
  RunThreadUntil(kT0 + 3 * 3600);
  EXPECT_THAT(Log(), HasSubstr("\t3\tThe inbox pass ended early: the disk is on fire. The next "
                               "one runs as planned.\r\n"));
  EXPECT_THAT(Log(), HasSubstr("\t3\tThe inbox pass ended early: std::bad_alloc. The next one "
                               "runs as planned.\r\n"));
  EXPECT_THAT(InboxTimes(), ElementsAre(0, 1800, 3600, 5400, 7200, 9000));
  EXPECT_EQ(throwing.throws_left, 0);
}

// What a pass did before an exception ended it (here: every cycle, after
// its inbox was read) is merged back and saved all the same.
TEST_F(ScheduleTest, APassEndedByAnExceptionKeepsWhatItDid) {
  class ThrowingEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int ListDirTypes(const std::string& d, const std::string& p,
                     std::vector<DirEntry>* o) override {
      if (p == "*.meta") throw std::runtime_error("the disk is on fire");
      return EnvWrapper::ListDirTypes(d, p, o);
    }
  };
  WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\nnulligate_encryption=true\n");
  ThrowingEnv throwing(&env_);
  ScopedEnv scoped(&throwing);
  sim_.SetNetwork({.name = "Net A"});
  AddDelivery("spot.mp3", "audio");
  AddLiveAccount(sim_.host());
  RunThreadUntil(kT0 + 60);
  EXPECT_THAT(Log(), HasSubstr("\t3\tThe inbox pass ended early: the disk is on fire."));
  EXPECT_FALSE(Live().lastdownload.view().empty());
  EXPECT_THAT(ReadFile(tmp_ / "WWW/accounts.xml"), HasSubstr("<lastfilecount>1</lastfilecount>"));
}

TEST_F(ScheduleTest, WithoutAccountsNothingIsSaved) {
  RunThreadUntil(kT0 + 3 * 3600);
  EXPECT_FALSE(Exists(tmp_ / "WWW/accounts.xml"));
  EXPECT_TRUE(RequestsTo(Endpoint::kInbox).empty());
}

// The plan for each delivery comes from the cycle's records alone: which
// copy is held (at the top, or in the network's sub-folder), in which
// revision, and whether the server still lacks its receipt.
TEST(FetchPlanTest, EachDeliveryIsPlannedFromTheRecords) {
  testing::TempDir tmp;
  const std::string dir = tmp / "content/";
  auto hold = [&](const std::string& at, const std::string& name, const std::string& record) {
    std::filesystem::create_directories(at + "META");
    WriteFile(at + name, "audio");
    if (!record.empty()) WriteFile(at + "META/" + name + ".meta", record);
  };
  hold(dir, "held.mp3", "revision=2\r\ndownloaded=5\r\nnetwork=Net A\r\n");
  hold(dir, "unstamped.mp3", "revision=2\r\ndownloaded=\r\nnetwork=Net A\r\n");
  hold(dir, "old.mp3", "revision=1\r\nnetwork=Net A\r\n");
  hold(dir, "other.mp3", "revision=9\r\nnetwork=Net B\r\n");
  hold(dir, "both.mp3", "revision=9\r\nnetwork=Net B\r\n");
  hold(dir + "Net A/", "both.mp3", "revision=2\r\nnetwork=Net A\r\n");
  hold(dir, "bare.mp3", "");
  using S = FetchStep;
  const struct {
    const char* name;
    int revision;
    int status;  // as the inbox gave it
    const char* network;
    FetchStep step;
    bool in_subfolder;
    bool reconfirm;
    bool stamp;
    // HeldInRevision: a file of the name at the top in the revision counts,
    // whichever network's record holds it.
    bool held;
  } cases[] = {
      {"missing.mp3", 1, 0, "Net A", S::kFetch, false, false, false, false},
      {"held.mp3", 2, 1, "Net A", S::kHold, false, false, false, true},
      {"held.mp3", 1, 3, "Net A", S::kHold, false, false, false, true},
      {"held.mp3", 2, 0, "Net A", S::kHold, false, true, false, true},
      {"unstamped.mp3", 2, 0, "Net A", S::kHold, false, true, true, true},
      {"unstamped.mp3", 1, 0, "Net A", S::kHold, false, true, false, true},
      {"unstamped.mp3", 2, 1, "Net A", S::kHold, false, false, false, true},
      {"old.mp3", 2, 1, "Net A", S::kReplace, false, false, false, false},
      {"other.mp3", 1, 0, "Net A", S::kSubFolder, true, false, false, true},
      {"other.mp3", 10, 0, "Net A", S::kSubFolder, true, false, false, false},
      {"both.mp3", 2, 1, "Net A", S::kHold, true, false, false, true},
      {"both.mp3", 3, 1, "Net A", S::kReplace, true, false, false, true},
      {"other.mp3", 1, 0, "../x", S::kRefuse, false, false, false, true},
      {"bare.mp3", 1, 0, "Net A", S::kSubFolder, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " revision " + std::to_string(c.revision) + " status " +
                 std::to_string(c.status) + " of " + c.network);
    DeliveryRecord d;
    d.fname = c.name;
    d.revision = c.revision;
    d.status = c.status;
    MetaCache cache;
    const DeliveryPlan plan = PlanDelivery(d, c.network, dir, cache);
    EXPECT_EQ(plan.step, c.step);
    EXPECT_EQ(plan.in_subfolder, c.in_subfolder);
    if (c.step != S::kRefuse) {
      EXPECT_EQ(plan.target, c.in_subfolder ? dir + c.network + "/" : dir);
    }
    EXPECT_EQ(plan.reconfirm, c.reconfirm);
    EXPECT_EQ(plan.stamp_arrival, c.stamp);
    EXPECT_EQ(plan.unrecorded_top, std::string(c.name) == "bare.mp3");
    EXPECT_EQ(HeldInRevision(d, c.network, dir, cache), c.held);
  }
}

}  // namespace
}  // namespace doz
