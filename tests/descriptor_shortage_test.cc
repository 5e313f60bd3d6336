// This machine out of descriptors. Requests and log lines of a process that
// may open no more files (its soft limit lowered for a moment), and the
// client itself: the real executable ("-debug") under a limit of 64 open
// files, with many accounts on the content network simulator, while
// connections to its console take every descriptor it has left for a while
// in the middle of its first pass. The shortage is this machine's, so no
// account and no server may be blamed for it: every account is still
// served once the descriptors come back, the store is saved, and the log
// lines that could not be written are counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "inbox/partial_download.h"
#include "platform/http_transport.h"
#include "platform/process.h"
#include "serverclient/http_request.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/descriptors.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sim::Endpoint;
using testing::ChildProcess;
using testing::Count;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

namespace fs = std::filesystem;

constexpr int kAccounts = 150;
constexpr int kOpenFiles = 64;

// Idle connections to the client's console: each one it accepts takes one
// of its descriptors, and those waiting to be accepted take the next ones
// it frees. Closed by Release or the destructor.
class ConsoleHog {
 public:
  ~ConsoleHog() { Release(); }
  void Open(int port, int count) {
    std::lock_guard<std::mutex> lock(mu_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
      fds_.push_back(fd);
    }
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

// Descriptors the process `pid` holds.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string Serial(int i) { return std::to_string(2'000'000 + i); }

// A request or download that cannot open its socket, or look up its
// server's name, is named as the shortage it is, told to the thread's
// scope and counted against no server; with descriptors again, the same
// request to a closed port is the server's failure to answer.
TEST(DescriptorShortageTest, RequestsWithoutADescriptorAreThisMachinesShortage) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kSanitizedSkip;
  TempDir tmp;
  RequestScope scope(nullptr);
  HTTPRequest warm;  // the thread's transfer set-up is made while it can be
  warm.GetResponse("127.0.0.1:1", "/");
  scope.TakeShortage();
  struct Outcome {
    int error;
    int shortage;
    HttpResult download;
  };
  auto attempt = [&](const std::string& server) {
    Outcome o;
    HTTPRequest request;
    request.GetResponse(server, "/pub/inbox.aspx");
    o.error = request.LastError();
    HTTPRequest file_request;
    PartialDownload download(ContentFolder(tmp.path()), "a.mp3", DownloadOptions::MoveMode());
    EXPECT_FALSE(download.Fetch(file_request, server, "/pub/getfile.aspx?file=a.mp3"));
    o.download = download.result();
    o.shortage = scope.TakeShortage();
    return o;
  };
  const std::string server = "127.0.0.1:1";  // nothing listens there
  Outcome short_of_files;
  {
    testing::NoMoreDescriptors limit;
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ShortageNow(), EMFILE);
    short_of_files = attempt(server);
  }
  EXPECT_EQ(short_of_files.error, kHttpErrTooManyOpenFiles);
  EXPECT_STREQ(HTTPRequest::ErrorName(short_of_files.error), "(Too many open files)");
  EXPECT_EQ(short_of_files.shortage, EMFILE);
  EXPECT_EQ(short_of_files.download.disk_error, EMFILE);
  EXPECT_EQ(FailureInWords(server, short_of_files.download),
            "this machine ran short (Too many open files), not the server");
  EXPECT_FALSE(fs::exists(tmp / "TEMP/a.mp3"));

  const Outcome refused = attempt(server);
  EXPECT_EQ(refused.error, kHttpErrCannotConnect);
  EXPECT_EQ(refused.shortage, 0);
  EXPECT_EQ(refused.download.disk_error, 0);
  EXPECT_EQ(FailureInWords(server, refused.download), "cannot connect to " + server);
}

// An account whose inbox this machine could not ask for, for want of a
// descriptor, is not counted as failed; one whose servers do not answer is.
TEST(DescriptorShortageTest, AnAccountIsNotBlamedForThisMachinesShortage) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kSanitizedSkip;
  TempDir tmp;
  RequestScope scope(nullptr);
  AccountRecord account;
  account.network.Set("Net A");
  account.serial.Set("1234567");
  account.server1.Set("127.0.0.1:1");  // nothing listens there
  account.server2.Set("127.0.0.1:2");
  account.code.Set("01AB");
  account.contentpath.Set(tmp / "content/");
  std::string failure;
  {
    testing::NoMoreDescriptors limit;
    ASSERT_TRUE(limit.ok());
    InboxLists lists;
    EXPECT_FALSE(RequestAccountInbox(account, &lists, &failure));
  }
  EXPECT_EQ(failure, "this machine ran short (Too many open files), not the server");
  EXPECT_EQ(account.failedinboxcount, 0);
  EXPECT_EQ(account.failedfilecount, 0);

  InboxLists lists;
  EXPECT_FALSE(RequestAccountInbox(account, &lists, &failure));
  EXPECT_EQ(failure, "cannot connect to 127.0.0.1:2");
  EXPECT_EQ(account.failedinboxcount, 1);
  EXPECT_EQ(account.failedfilecount, 1);
}

// A log line that cannot be written goes to standard error, and the next
// line that can be written is preceded by the count of those lost, naming
// the shortage.
TEST(DescriptorShortageTest, LostLogLinesAreCountedByTheNextLineWritten) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kSanitizedSkip;
  TempDir tmp;
  testing::UseEventLog(tmp / "log.txt");
  ::testing::internal::CaptureStderr();
  {
    testing::NoMoreDescriptors limit;
    ASSERT_TRUE(limit.ok());
    AppendToLogFormatted(kLogWarning, "first lost");
    AppendToLogFormatted(kLogInfo, "second lost");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  AppendToLogFormatted(kLogInfo, "written again");
  AppendToLogFormatted(kLogInfo, "and on");
  const std::string log = ReadFile(tmp / "log.txt");
  EXPECT_THAT(err, HasSubstr("Log line not written to " + (tmp / "log.txt") + ": 2\tfirst lost\n"));
  EXPECT_THAT(err, HasSubstr("Log line not written to " + (tmp / "log.txt") + ": 1\tsecond lost\n"));
  EXPECT_THAT(log, Not(HasSubstr("lost\r\n")));
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "\t2\t2 log lines could not be written \\(Too many open files\\)\\.\r\n"
                       "[^\t]*\t1\twritten again\r\n[^\t]*\t1\tand on\r\n$"));
  EXPECT_EQ(Count(log, "could not be written"), 1);
}

TEST(DescriptorShortageTest, RunningOutOfOpenFilesBlamesNoAccountAndLosesNothingUntold) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kSanitizedSkip;
  testing::World tmp({.open_log = false});  // the client's own log
  tmp.InstallExecutable(DOZ_BINARY);
  const int console_port = testing::FreeLoopbackPort();
  tmp.WriteSettings("final_file_path=" + (tmp / "DATA/") + "\nbaseport=" +
                    std::to_string(console_port) + "\nnulligate_encryption=true\n");
  sim::Simulator sim;
  ASSERT_TRUE(sim.Start());
  sim::NetworkSettings net;
  net.name = "Net A";
  net.backup = std::nullopt;
  sim.SetNetwork(net);
  CAcctList list;
  std::vector<int> ids;
  for (int i = 0; i < kAccounts; ++i) {
    sim.AddAccount(Serial(i));
    ids.push_back(
        sim.AddDelivery(Serial(i), sim::MakeDelivery("spot.mp3", "spot of " + Serial(i), CurrentTime())));
    ASSERT_EQ(list.Add(AccountTexts{.network = "Net A",
                                    .serial = Serial(i),
                                    .server1 = sim.host(),
                                    .code = "01AB",
                                    .contentpath = tmp / ("content/" + Serial(i) + "/")}),
              kAccountAdded);
  }
  WriteFile(tmp / "WWW/accounts.xml", AccountsDocument(list));

  // Part way through the account inboxes, the console's connections take
  // every descriptor the client has left, for a second and a half.
  ConsoleHog hog;
  std::atomic<int> inboxes{0};
  std::atomic<pid_t> client{-1};
  std::atomic<int> peak{0};
  std::thread release;
  sim.SetRequestObserver([&](const sim::LoggedRequest& r) {
    if (r.endpoint != Endpoint::kInbox || ++inboxes != kAccounts / 5) return;
    hog.Open(console_port, 2 * kOpenFiles);
    WaitUntil(3'000, [&] { return OpenDescriptors(client) >= kOpenFiles; });
    peak = OpenDescriptors(client);
    release = std::thread([&hog] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      hog.Release();
    });
  });

  // A hard limit of 64 and a soft one of 32: the client raises the soft one.
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c",
                           "ulimit -Sn 32 && ulimit -Hn " + std::to_string(kOpenFiles) + " && exec \"$0\" -debug",
                           tmp.exe()},
                          tmp.ChildEnvironment(), tmp / "out.txt"));
  client = child.pid();
  auto accounts = [&] { return ReadFile(tmp / "WWW/accounts.xml"); };
  const bool all_served = WaitUntil(90'000, [&] {
    return Count(accounts(), "<lastfilecount>1</lastfilecount>") == kAccounts;
  });
  const std::string limits = ReadFile("/proc/" + std::to_string(child.pid()) + "/limits");
  child.Signal(SIGINT);
  int status = -1;
  EXPECT_TRUE(child.WaitExit(30'000, &status));
  if (release.joinable()) release.join();
  const std::string log = ReadFile(tmp / "log.txt");
  const std::string out = ReadFile(tmp / "out.txt");

  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +64 +64 "));
  ASSERT_GE(peak.load(), kOpenFiles) << "the console's connections did not take the descriptors";
  // The client did run short, and said so as what it is.
  EXPECT_THAT(log + out, HasSubstr("(Too many open files)"));
  EXPECT_THAT(log + out, ::testing::ContainsRegex(
                             "This machine ran short \\(Too many open files\\) in the cycle of "
                             "QRVP-[0-9]+, not its servers"));

  // No account was blamed, every one was served and the store was saved.
  ASSERT_TRUE(all_served) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(Count(accounts(), "<failedinboxcount>0</failedinboxcount>"), kAccounts);
  EXPECT_EQ(Count(accounts(), "<failedfilecount>0</failedfilecount>"), kAccounts);
  EXPECT_THAT(log, Not(HasSubstr("All inbox sites failed")));
  EXPECT_THAT(log, Not(HasSubstr("The content server does not have this file")));
  for (int i = 0; i < kAccounts; ++i) {
    EXPECT_EQ(sim.DeliveryStatus(Serial(i), ids[i]), 1) << Serial(i);
    EXPECT_EQ(ReadFile(tmp / ("content/" + Serial(i) + "/spot.mp3")), "spot of " + Serial(i));
  }

  // Each line the log could not take went to standard error, and the lines
  // written afterwards count them all.
  const int lost = Count(out, "Log line not written to " + (tmp / "log.txt") + ": ");
  EXPECT_GT(lost, 0);
  // Each count is a line "<time>\t2\t<N> log line(s) could not be written[ (why)]."
  int counted = 0;
  bool named = false;
  for (size_t at = log.find(" could not be written"); at != std::string::npos;
       at = log.find(" could not be written", at + 1)) {
    const size_t line = log.rfind("\t2\t", at);
    ASSERT_NE(line, std::string::npos);
    counted += std::stoi(log.substr(line + 3));
    named = named || log.compare(at, 44, " could not be written (Too many open files).") == 0;
  }
  EXPECT_EQ(counted, lost);
  EXPECT_TRUE(named) << "no count of lost lines names the shortage";
}

}  // namespace
}  // namespace doz
