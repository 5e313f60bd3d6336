// End to end: the real executable in console mode ("-debug") against the
// content network simulator on loopback, with its own settings file, store,
// log and content directory in a temporary directory. The executable is
// copied into <tmp>/BIN/ so that its store lives in <tmp>/WWW/.
//
// Every run below starts the process, lets its first pass (or a forced
// pass) finish, and stops it; accounts.xml is written before each run with
// an empty lastdownload, so each run's pass finds the account due.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "eventlog/time_text.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sim::Endpoint;
using testing::ChildProcess;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;

using testing::kSerial;
namespace fs = std::filesystem;

using testing::Count;

class InboxEndToEndTest : public ::testing::Test {
 protected:
  InboxEndToEndTest() {
    fs::create_directories(dir());
    tmp_.InstallExecutable(DOZ_BINARY);
    console_port_ = testing::FreeLoopbackPort();
    WriteSettings("");
    EXPECT_TRUE(sim_.Start());
    sim_.AddAccount(kSerial);
    ResetSimulator();
  }
  ~InboxEndToEndTest() override {
    if (child_) Stop();
  }

  std::string exe() const { return tmp_.exe(); }
  std::string dir() const { return tmp_.content(); }
  std::string Log() const { return tmp_.Log(); }
  std::string Accounts() const { return ReadFile(tmp_ / "WWW/accounts.xml"); }

  void WriteSettings(const std::string& extra, bool scrambled = false) {
    tmp_.WriteSettings("final_file_path=" + (tmp_ / "DATA/") + "\nbaseport=" +
                       std::to_string(console_port_) + "\nnulligate_encryption=" +
                       (scrambled ? "false" : "true") + "\n" + extra);
  }
  void WriteAccount(const std::string& server1, const std::string& server2 = "") {
    AccountTexts texts{.network = "Net A", .serial = kSerial, .server1 = server1, .code = "01AB"};
    if (!server2.empty()) texts.server2 = server2;
    texts.contentpath = dir();
    WriteAccounts({texts});
  }
  void WriteAccounts(const std::vector<AccountTexts>& accounts) {
    CAcctList list;
    for (const AccountTexts& texts : accounts) ASSERT_EQ(list.Add(texts), kAccountAdded);
    WriteFile(tmp_ / "WWW/accounts.xml", AccountsDocument(list));
  }
  // A request to the running client's console; the reply body.
  // The body of the console's answer to `path`, as a local tool (curl) of
  // root's asks for it; "" unless it was answered with 200. (Not the
  // client's own HTTP layer: the console lets nothing that carries the
  // client's user agent change anything by owner.)
  std::string Console(const std::string& path) {
    const std::string reply = testing::LoopbackGet(console_port_, path);
    const size_t body = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200 OK\n") || body == std::string::npos) return "";
    return reply.substr(body + 4);
  }
  // Takes away every delivery, revocation and fault of the simulator. The
  // network announces what the account already holds: its name, its
  // primary host and no backup, so only the tests' faults change a pass.
  void ResetSimulator() {
    for (const sim::Delivery& d : sim_.Deliveries(kSerial)) sim_.RemoveDelivery(kSerial, d.id);
    sim_.ClearRevocations(kSerial);
    sim_.ClearFaults();
    sim_.ClearRequests();
    sim::NetworkSettings net;
    net.name = "Net A";
    net.backup = std::nullopt;
    sim_.SetNetwork(net);
  }
  void Start() {
    child_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(child_->Start({exe(), "-debug"}, tmp_.ChildEnvironment(), tmp_ / "out.txt"));
  }
  void Stop() {
    child_->Signal(SIGINT);
    int status = -1;
    EXPECT_TRUE(child_->WaitExit(30'000, &status));
    child_.reset();
  }
  void Kill() {
    child_->Signal(SIGKILL);
    int status = -1;
    EXPECT_TRUE(child_->WaitExit(10'000, &status));
    child_.reset();
  }
  // Waits until the log holds `text` at least `count` times.
  bool WaitForLog(const std::string& text, int count = 1, int timeout_ms = 30'000) {
    return WaitUntil(timeout_ms, [&] { return Count(Log(), text) >= count; });
  }
  std::vector<sim::LoggedRequest> RequestsTo(Endpoint e) const {
    return testing::RequestsTo(sim_, e);
  }
  int Add(const std::string& fname, const std::string& content, const std::string& revision = "1") {
    sim::Delivery d = sim::MakeDelivery(fname, content, CurrentTime());
    d.revision = revision;
    return sim_.AddDelivery(kSerial, d);
  }
  void Seed(const std::string& name, const std::string& content, int64_t kill,
            const std::string& network, int revision = 1) {
    WriteFile(dir() + name, content);
    fs::create_directories(dir() + "META");
    WriteFile(dir() + "META/" + name + ".meta",
              "filename=" + name + "\r\nisci=\r\nduedate=0\r\nkilldate=" + std::to_string(kill) +
                  "\r\nrevision=" + std::to_string(revision) +
                  "\r\nstatus=1\r\ndownloaded=1\r\nnetwork=" + network + "\r\n");
  }

  testing::World tmp_{{.open_log = false}};  // the client's own log
  int console_port_ = 0;
  sim::Simulator sim_;
  std::unique_ptr<ChildProcess> child_;
};

TEST_F(InboxEndToEndTest, PassesDownloadConfirmReplaceRevokeAndPurge) {
  const int64_t now = CurrentTime();
  const std::string big(300'000, 'b');
  std::set<int> ids = {Add("one.mp3", "first"), Add("Two & Three.mp3", big),
                       Add("spot.mp3", "revision two", "2"), Add("other.mp3", "A's copy")};
  Add("../escape.mp3", "evil");
  Seed("spot.mp3", "revision one", now + 86400, "Net A", 1);
  Seed("other.mp3", "B's copy", now + 86400, "Net B");
  Seed("k23.mp3", "old", now - 23 * 3600, "Net A");
  Seed("k25.mp3", "old", now - 25 * 3600, "Net A");
  Seed("revoked.mp3", "withdrawn", now + 86400, "Net A");
  WriteFile(tmp_ / "victim.txt", "keep");
  sim::Revocation revoked, outside;
  revoked.file_name = "revoked.mp3";
  outside.file_name = "../victim.txt";
  sim_.AddRevocation(kSerial, revoked);
  sim_.AddRevocation(kSerial, outside);
  WriteAccount(sim_.host());

  // First pass: everything new arrives whole and is confirmed once.
  Start();
  ASSERT_TRUE(WaitForLog("Inbox finished: 4 new files downloaded. Already had 0 files."));
  Stop();
  EXPECT_EQ(ReadFile(dir() + "one.mp3"), "first");
  EXPECT_EQ(ReadFile(dir() + "Two & Three.mp3"), big);
  EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "revision two");
  EXPECT_EQ(ReadFile(dir() + "other.mp3"), "B's copy");
  EXPECT_EQ(ReadFile(dir() + "Net A/other.mp3"), "A's copy");
  EXPECT_TRUE(fs::exists(dir() + "k23.mp3"));
  EXPECT_FALSE(fs::exists(dir() + "k25.mp3"));
  EXPECT_FALSE(fs::exists(dir() + "META/k25.mp3.meta"));
  EXPECT_FALSE(fs::exists(dir() + "revoked.mp3"));
  EXPECT_FALSE(fs::exists(dir() + "META/revoked.mp3.meta"));
  EXPECT_FALSE(fs::exists(tmp_ / "escape.mp3"));
  EXPECT_FALSE(fs::exists(tmp_ / "escape.mp3.meta"));
  EXPECT_EQ(ReadFile(tmp_ / "victim.txt"), "keep");
  // The lines in their order, the dates in decimal, the download stamped,
  // the play length taken from the file (the delivery gave none).
  const std::string meta = ReadFile(dir() + "META/Two & Three.mp3.meta");
  const std::vector<std::string> prefixes = {"filename=Two & Three.mp3", "isci=", "duedate=",
                                             "killdate=", "revision=1", "status=0",
                                             "downloaded=", "network=Net A", "secs=",
                                             "title=Two & Three"};
  std::vector<std::string> lines;
  for (size_t at = 0; at < meta.size();) {
    size_t end = meta.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << meta;
    lines.push_back(meta.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), prefixes.size()) << meta;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
  for (size_t i : {2, 3, 6}) {
    std::string digits = lines[i].substr(prefixes[i].size());
    EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
        << lines[i];
  }
  EXPECT_GE(std::stoll(lines[6].substr(11)), now);
  EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nrevision=2\r\n"));
  std::set<int> confirmed;
  for (const auto& r : RequestsTo(Endpoint::kConfirm)) {
    EXPECT_EQ(r.status, 200) << r.query;  // the token was valid
    EXPECT_TRUE(confirmed.insert(std::stoi(sim::QueryValue(r.query, "file").value_or("0"))).second)
        << "confirmed twice: " << r.query;
  }
  EXPECT_EQ(confirmed, ids);
  EXPECT_THAT(Accounts(), HasSubstr("<lastfilecount>4</lastfilecount>"));

  // A forced pass: the pass at start-up cannot reach the inbox, the console's
  // forced download starts another, which finds everything held.
  WriteAccount(sim_.host());
  sim_.SetFault(Endpoint::kInbox, {.refuse = true, .times = 1});
  sim_.ClearRequests();
  Start();
  ASSERT_TRUE(WaitForLog("All inbox sites failed for account 1234567."));
  ASSERT_TRUE(WaitUntil(10'000, [&] {
    return !Console("/cgi-bin/xaccount?cmd=forceload").empty();
  }));
  ASSERT_TRUE(WaitForLog("Forced inbox download from Net A for QRVP-1234567 successful."));
  ASSERT_TRUE(WaitForLog("Inbox from Net A has no new content: No files downloaded."));
  Stop();
  EXPECT_EQ(RequestsTo(Endpoint::kGetFile).size(), 0u);
  EXPECT_EQ(RequestsTo(Endpoint::kConfirm).size(), 0u);

  // The server lists a held file as unconfirmed: one confirmation.
  const int one = *ids.begin();
  sim_.SetDeliveryStatus(kSerial, one, 0);
  WriteAccount(sim_.host());
  sim_.ClearRequests();
  Start();
  ASSERT_TRUE(WaitForLog("Inbox from Net A has no new content: No files downloaded.", 2));
  Stop();
  auto confirms = RequestsTo(Endpoint::kConfirm);
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(sim::QueryValue(confirms[0].query, "file"), std::to_string(one));
  EXPECT_EQ(confirms[0].status, 200);
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, one), 1);
  EXPECT_EQ(RequestsTo(Endpoint::kGetFile).size(), 0u);
  EXPECT_THAT(Log(), HasSubstr("Already have file one.mp3, but inbox says receipt is unconfirmed."));
}

// A store written before values were escaped (its list element has no
// mark) keeps its texts: the network name "R&amp;B Net" and the folder
// ".../a&lt;b/" are read as they stand, so deliveries land where they
// always did, in that folder and in that network's sub-folder. The pass
// saves the store with the mark and the texts escaped, and the next start
// reads back the same account: everything is held. Plain and scrambled.
TEST_F(InboxEndToEndTest, AStoreFromBeforeEscapingKeepsItsFolderAndNetwork) {
  const std::string network = "R&amp;B Net";
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled ? "scrambled" : "plain");
    const std::string folder = tmp_ / (scrambled ? "s&lt;b/" : "a&lt;b/");
    ResetSimulator();
    sim::NetworkSettings net;  // announces no network name
    net.id = std::nullopt;
    net.name = std::nullopt;
    net.backup = std::nullopt;
    sim_.SetNetwork(net);
    WriteSettings("", scrambled);
    testing::ScopedSettingsFile settings(tmp_ / "VELK.INI");  // for StoreScrambler here
    fs::remove(tmp_ / "WWW/accounts.bu.xml");
    WriteFile(tmp_ / "log.txt", "");
    const std::string before_escaping =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
        "<xml>\r\n    <accounts>\r\n        <account>\r\n"
        "            <network>" + network + "</network>\r\n"
        "            <serial>" + kSerial + "</serial>\r\n"
        "            <server1>" + sim_.host() + "</server1>\r\n"
        "            <server2></server2>\r\n"
        "            <code>01AB</code>\r\n"
        "            <contentpath>" + folder + "</contentpath>\r\n"
        "            <registrationdate></registrationdate>\r\n"
        "            <lastdownload></lastdownload>\r\n"
        "        </account>\r\n    </accounts>\r\n</xml>\r\n";
    WriteFile(tmp_ / "WWW/accounts.xml", StoreScrambler(before_escaping));
    // Another network's file of the same name holds the top of the folder.
    fs::create_directories(folder + "META");
    WriteFile(folder + "other.mp3", "B's copy");
    WriteFile(folder + "META/other.mp3.meta",
              "filename=other.mp3\r\nisci=\r\nduedate=0\r\nkilldate=" +
                  std::to_string(CurrentTime() + 86400) +
                  "\r\nrevision=1\r\nstatus=1\r\ndownloaded=1\r\nnetwork=Net B\r\n");
    Add("spot.mp3", "ours");
    Add("other.mp3", "our copy");

    Start();
    ASSERT_TRUE(WaitForLog("Inbox finished: 2 new files downloaded."));
    Stop();
    EXPECT_EQ(ReadFile(folder + "spot.mp3"), "ours");
    EXPECT_THAT(ReadFile(folder + "META/spot.mp3.meta"),
                HasSubstr("\r\nnetwork=" + network + "\r\n"));
    EXPECT_EQ(ReadFile(folder + network + "/other.mp3"), "our copy");
    EXPECT_EQ(ReadFile(folder + "other.mp3"), "B's copy");

    std::string saved = StoreScrambler(Accounts());
    EXPECT_THAT(saved, HasSubstr("    <accounts escaped=\"1\">\r\n"));
    EXPECT_THAT(saved, HasSubstr("<network>R&amp;amp;B Net</network>"));
    const std::string saved_folder = tmp_ / (scrambled ? "s&amp;lt;b/" : "a&amp;lt;b/");
    EXPECT_THAT(saved, HasSubstr("<contentpath>" + saved_folder + "</contentpath>"));

    // The next start reads the saved store (made due again: its last
    // download is emptied) and finds every file where it left it.
    const size_t at = saved.find("<lastdownload>") + 14;
    saved.erase(at, saved.find("</lastdownload>") - at);
    WriteFile(tmp_ / "WWW/accounts.xml", StoreScrambler(saved));
    sim_.ClearRequests();
    Start();
    // (The log writes "&" as "&amp;".)
    ASSERT_TRUE(WaitForLog("Inbox from R&amp;amp;B Net has no new content: No files downloaded."))
        << Log();
    Stop();
    EXPECT_TRUE(RequestsTo(Endpoint::kGetFile).empty());
    EXPECT_FALSE(fs::exists(tmp_ / (scrambled ? "s<b" : "a<b")));
    EXPECT_FALSE(fs::exists(folder + "R&B Net"));
  }
}

TEST_F(InboxEndToEndTest, BothServersDownRaiseTheFailureCounters) {
  const std::string down1 = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  const std::string down2 = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  WriteAccount(down1, down2);
  Start();
  ASSERT_TRUE(WaitForLog("All inbox sites failed for account 1234567."));
  Stop();
  EXPECT_THAT(Log(), HasSubstr("Inbox server '" + down1 + "' request failed."));
  EXPECT_THAT(Log(), HasSubstr("Inbox server '" + down2 + "' request failed."));
  EXPECT_THAT(Accounts(), HasSubstr("<failedinboxcount>1</failedinboxcount>"));
  EXPECT_THAT(Accounts(), HasSubstr("<failedfilecount>1</failedfilecount>"));
}

TEST_F(InboxEndToEndTest, KilledDuringADownloadLeavesNoPartialFileUnderItsName) {
  struct Mode {
    const char* settings;
    const char* partial;  // where the bytes arrive before the move
  } modes[] = {{"", "TEMP/big.mp3"}, {"move_content_mode=true\n", "TEMP/big.mp3"}};
  std::string big(3'000'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
  const int id = Add("big.mp3", big);
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.partial);
    fs::remove_all(dir());
    fs::create_directories(dir());
    WriteSettings(m.settings);
    WriteAccount(sim_.host());
    sim_.SetDeliveryStatus(kSerial, id, 0);
    sim_.SetFault(Endpoint::kGetFile, {.bytes_per_second = 500'000});
    Start();
    const std::string partial = dir() + m.partial;
    ASSERT_TRUE(WaitUntil(20'000, [&] {
      std::error_code ec;
      return fs::file_size(partial, ec) > 100'000 && !ec;
    }));
    EXPECT_FALSE(fs::exists(dir() + "big.mp3"));
    Kill();
    EXPECT_FALSE(fs::exists(dir() + "big.mp3"));
    ASSERT_TRUE(fs::exists(partial));
    WriteFile(dir() + "META/big.mp3.meta.tmp99999", "half a record");

    // Started again, it clears what the killed run left, then fetches the
    // file whole.
    sim_.ClearFaults();
    sim_.ClearRequests();
    Start();
    ASSERT_TRUE(sim_.WaitForRequests(Endpoint::kConfirm, 1, 30'000));
    Stop();
    EXPECT_THAT(Log(), HasSubstr("\t1\tRemoved '" + partial + "', left by an interrupted download."));
    EXPECT_FALSE(fs::exists(dir() + "META/big.mp3.meta.tmp99999"));
    EXPECT_TRUE(ReadFile(dir() + "big.mp3") == big);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  }
}

// One pass against a server that breaks the rules in one way each (rows
// alike): nothing is written, kept or confirmed outside the rules, and what
// is held plays on until its replacement is whole.
TEST_F(InboxEndToEndTest, ServerFaultsNeverCostWhatIsHeld) {
  const std::string big(102'400, 'c'), held_bytes = "revision one";
  const int64_t kill = CurrentTime() + 86'400;
  struct Row {
    const char* what;
    std::function<void()> setup;
    const char* pass_done;  // a log line the pass writes when it is over
    std::function<void()> check;
  };
  int id = 0, id2 = 0;
  const Row rows[] = {
      {"a body cut short without a length",
       [&] {
         id = Add("cut.mp3", big);
         sim_.SetFault(Endpoint::kGetFile, {.omit_content_length = true, .cut_after_bytes = 30'000});
       },
       "\t2\tInbox from Net A not complete: No files downloaded; 1 download failed.",
       [&] {
         EXPECT_FALSE(fs::exists(dir() + "cut.mp3"));
         EXPECT_FALSE(fs::exists(dir() + "TEMP/cut.mp3"));
         EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
         EXPECT_THAT(Log(), HasSubstr("\t3\tDownload of cut.mp3 incomplete: 30000 of 102400 bytes "
                                      "received, length not declared, size from the inbox."));
       }},
      {"a header named like a length before Content-Length",
       [&] {
         id = Add("len.mp3", big);
         sim_.SetFault(Endpoint::kGetFile, {.extra_headers = "X-Orig-Length: 5\r\n"});
       },
       "Inbox finished: 1 new file downloaded.",
       [&] {
         EXPECT_TRUE(ReadFile(dir() + "len.mp3") == big);
         EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
       }},
      {"a new revision whose download fails",
       [&] {
         Seed("spot.mp3", held_bytes, kill, "Net A", 1);
         id = Add("spot.mp3", "revision two", "2");
         sim_.SetFault(Endpoint::kGetFile, {.status = 500});
       },
       "\t2\tInbox from Net A not complete: No files downloaded; 1 download failed.",
       [&] {
         EXPECT_EQ(ReadFile(dir() + "spot.mp3"), held_bytes);
         EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nrevision=1\r\n"));
         EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
         // The next pass, with the server well again, replaces it.
         sim_.ClearFaults();
         WriteAccount(sim_.host());
         Start();
         ASSERT_TRUE(WaitForLog("Inbox finished: 1 new file downloaded."));
         Stop();
         EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "revision two");
         EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nrevision=2\r\n"));
         EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
       }},
      {"names that clash with the client's own",
       [&] {
         id = Add("~spot.mp3", std::string(70'000, 't'));
         id2 = Add("spot.mp3", std::string(90'000, 's'));
         Add("META", "no");
         Add("TEMP", "no");
       },
       "Inbox finished: 2 new files downloaded.",
       [&] {
         EXPECT_TRUE(ReadFile(dir() + "~spot.mp3") == std::string(70'000, 't'));
         EXPECT_TRUE(ReadFile(dir() + "spot.mp3") == std::string(90'000, 's'));
         EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
         EXPECT_EQ(sim_.DeliveryStatus(kSerial, id2), 1);
         EXPECT_EQ(RequestsTo(Endpoint::kConfirm).size(), 2u);
         EXPECT_TRUE(fs::is_directory(dir() + "META"));
       }},
      {"a revocation of a copy in a network's sub-directory",
       [&] {
         Seed("other.mp3", "B's copy", kill, "Net B");
         fs::create_directories(dir() + "Net A/META");
         WriteFile(dir() + "Net A/other.mp3", "A's copy");
         WriteFile(dir() + "Net A/META/other.mp3.meta", "filename=other.mp3\r\nkilldate=" +
                                                            std::to_string(kill) +
                                                            "\r\nnetwork=Net A\r\n");
         sim::Revocation revoked;
         revoked.file_name = "other.mp3";
         sim_.AddRevocation(kSerial, revoked);
       },
       "Deleted revoked file 'Net A/other.mp3'.",
       [&] {
         EXPECT_FALSE(fs::exists(dir() + "Net A/other.mp3"));
         EXPECT_FALSE(fs::exists(dir() + "Net A/META/other.mp3.meta"));
       }},
      {"an announced rename",
       [&] {
         Seed("spot.mp3", held_bytes, kill, "Net A", 1);
         sim::Delivery d = sim::MakeDelivery("spot.mp3", "the same", CurrentTime());
         d.status = 1;
         id = sim_.AddDelivery(kSerial, d);
         sim::NetworkSettings net = sim_.network();
         net.name = "Net B";
         sim_.SetNetwork(net);
       },
       "Inbox from Net B has no new content: No files downloaded.",
       [&] {
         EXPECT_EQ(RequestsTo(Endpoint::kGetFile).size(), 0u);
         EXPECT_THAT(ReadFile(dir() + "META/spot.mp3.meta"), HasSubstr("\r\nnetwork=Net B\r\n"));
         EXPECT_EQ(ReadFile(dir() + "spot.mp3"), held_bytes);
         EXPECT_FALSE(fs::exists(dir() + "Net B"));
         EXPECT_THAT(Accounts(), HasSubstr("<network>Net B</network>"));
       }},
      {"a download that would leave too little free space",
       [&] {
         id = Add("big.mp3", big);
         WriteSettings("min_free_mb=2000000000\n");
       },
       "\t2\tInbox from Net A not complete: No files downloaded; 1 file held back: downloading "
       "would leave less free space than min_free_mb keeps.",
       [&] {
         EXPECT_FALSE(fs::exists(dir() + "big.mp3"));
         EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
         EXPECT_THAT(Log(), HasSubstr("\t2\tNot enough free space for 'big.mp3' (102400 bytes)"));
         WriteSettings("");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    WriteFile(tmp_ / "log.txt", "");
    ResetSimulator();
    row.setup();
    WriteAccount(sim_.host());
    Start();
    ASSERT_TRUE(WaitForLog(row.pass_done));
    Stop();
    row.check();
    EXPECT_FALSE(fs::exists(dir() + "TEMP") && !fs::is_empty(dir() + "TEMP"));
  }
}

// An inbox reply over 64 MiB (declared, or shown by its bytes) is refused;
// the process lives on and a forced download runs the next pass.
TEST_F(InboxEndToEndTest, OversizedInboxReplyIsRefusedAndTheNextPassRuns) {
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "length declared" : "no length");
    fs::remove_all(dir());
    WriteFile(tmp_ / "log.txt", "");
    ResetSimulator();
    const int id = Add("spot.mp3", "audio");
    sim_.SetFault(Endpoint::kInbox, {.omit_content_length = !with_length,
                                     .pad_body_bytes = 65 * 1'048'576,
                                     .times = 1});
    WriteAccount(sim_.host());
    Start();
    ASSERT_TRUE(WaitForLog("All inbox sites failed for account 1234567."));
    EXPECT_THAT(Log(), HasSubstr("\t2\tReply from " + sim_.host() + "/pub/inbox.aspx?sn=1234567"));
    EXPECT_THAT(Log(), HasSubstr("refused: it is larger than 67108864 bytes.\r\n"));
    ASSERT_TRUE(WaitUntil(10'000, [&] {
      return !Console("/cgi-bin/xaccount?cmd=forceload").empty();
    }));
    ASSERT_TRUE(WaitForLog("Forced inbox download from Net A for QRVP-1234567 successful."));
    ASSERT_TRUE(sim_.WaitForRequests(Endpoint::kConfirm, 1, 30'000));
    Stop();
    EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "audio");
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  }
}

// A server that drips its file at 1 byte/s. A stop ends the process within
// 5 s even in the middle of that transfer, with nothing kept or confirmed;
// the partial file never shows in the content listing.
TEST_F(InboxEndToEndTest, StopDuringADripEndsTheProcessAtOnce) {
  const int id = Add("drip.mp3", std::string(50'000, 'd'));
  Seed("held.mp3", "held audio", CurrentTime() + 86'400, "Net A");
  sim_.SetFault(Endpoint::kGetFile, {.bytes_per_second = 1});
  WriteAccount(sim_.host());
  Start();
  ASSERT_TRUE(sim_.WaitForRequests(Endpoint::kGetFile, 1, 30'000));
  ASSERT_TRUE(WaitUntil(10'000, [&] { return fs::exists(dir() + "TEMP/drip.mp3"); }));
  const std::string listing = Console("/xmlout_cgi");
  EXPECT_THAT(listing, HasSubstr("held.mp3"));
  EXPECT_THAT(listing, Not(HasSubstr("drip.mp3")));

  const auto asked = std::chrono::steady_clock::now();
  child_->Signal(SIGINT);
  int status = -1;
  EXPECT_TRUE(child_->WaitExit(5'000, &status)) << "still running 5 s after SIGINT";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  if (!WIFEXITED(status)) child_->WaitExit(60'000, &status);
  child_.reset();
  EXPECT_LT(seconds, 5.0);
  EXPECT_FALSE(fs::exists(dir() + "drip.mp3"));
  EXPECT_FALSE(fs::exists(dir() + "TEMP/drip.mp3"));
  EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
  EXPECT_THAT(Log(), Not(HasSubstr("does not have this file")));
  EXPECT_THAT(Log(), HasSubstr("VELK Client stopped."));
}

// The dripping server holds the first account's download for the
// low-speed bound (60 s) only, then the second account's pass runs. A
// "Download now" given meanwhile starts the next pass as soon as this one
// ends, and that pass gets the file whole.
TEST_F(InboxEndToEndTest, DripDelaysAnotherAccountOnlyByTheLowSpeedBound) {
  constexpr char kOther[] = "7654321";
  sim::Simulator other;
  ASSERT_TRUE(other.Start());
  other.AddAccount(kOther);
  sim::NetworkSettings net;
  net.name = "Net B";
  net.backup = std::nullopt;
  other.SetNetwork(net);
  const int other_id = other.AddDelivery(kOther, sim::MakeDelivery("b.mp3", "B's audio", CurrentTime()));
  const std::string body(50'000, 'd');
  const int id = Add("drip.mp3", body);
  sim_.SetFault(Endpoint::kGetFile, {.bytes_per_second = 1, .times = 1});
  WriteAccounts({{.network = "Net A", .serial = kSerial, .server1 = sim_.host(), .code = "01AB",
                  .contentpath = dir()},
                 {.network = "Net B", .serial = kOther, .server1 = other.host(), .code = "02AB",
                  .contentpath = dir() + "b/"}});
  Start();
  ASSERT_TRUE(sim_.WaitForRequests(Endpoint::kGetFile, 1, 30'000));
  const auto drip_started = std::chrono::steady_clock::now();
  // "Download now" during the pass.
  ASSERT_TRUE(WaitUntil(10'000, [&] {
    return !Console("/cgi-bin/xaccount?cmd=forceload").empty();
  }));
  ASSERT_TRUE(other.WaitForRequests(Endpoint::kConfirm, 1, 120'000));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - drip_started).count();
  EXPECT_LT(waited, 60.0 + 30.0) << "the second account waited " << waited << " s";
  EXPECT_GE(waited, 50.0) << "the drip ended before the low-speed bound";
  EXPECT_EQ(ReadFile(dir() + "b/b.mp3"), "B's audio");
  EXPECT_EQ(other.DeliveryStatus(kOther, other_id), 1);
  // (Whether drip.mp3 is confirmed yet is not asked here: the forced pass
  // may already have fetched it whole by the time this thread looks.)

  // The forced pass follows at once, not a polling interval later.
  ASSERT_TRUE(sim_.WaitForRequests(Endpoint::kConfirm, 1, 30'000));
  Stop();
  EXPECT_TRUE(ReadFile(dir() + "drip.mp3") == body);
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  EXPECT_THAT(Log(), HasSubstr("\t3\tDownload of drip.mp3 incomplete: "));
  EXPECT_THAT(Log(), HasSubstr("\t1\tForced inbox download from Net A for QRVP-1234567 successful."));
}

}  // namespace
}  // namespace doz
