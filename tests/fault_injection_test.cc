// Faults injected through the platform layer: a full disk and failing
// writes, syncs, renames and reads while a store, the settings file or a
// download is written, and content servers that die, stall or answer
// garbage. Each fault leaves the previous file whole, is logged as an
// error, and the next attempt, once the fault is gone, succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;
using testing::FaultEnv;
using testing::HttpReply;
using testing::RawHttpServer;
using testing::RawReply;
using testing::ReadFile;
using testing::WriteFile;

struct Fault {
  const char* what;
  FaultEnv::Op op;
  const char* path_part;
  int error;
  int64_t after_bytes = 0;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  FaultInjectionTest() {
    faults_.SetExecutablePath(tmp_.exe());
    tmp_.WriteSettingsText(
        "[velk]\r\nbaseport=8080\r\nnulligate_encryption=true\r\nmove_content_mode=true\r\n"
        "\r\n[other]\r\nkeep=me\r\n");
  }

  std::string ini_path() const { return tmp_.ini(); }
  std::string log_path() const { return tmp_.log_path(); }
  std::string Log() const { return tmp_.Log(); }

  testing::World tmp_{{.log = "BIN/log.txt"}};
  FaultEnv faults_{Env::Default()};
  ScopedEnv scoped_env_{&faults_};
};

TEST_F(FaultInjectionTest, StoreSaveFaultsKeepTheOldStore) {
  const Fault faults[] = {
      {"no room for the new file", FaultEnv::kCreate, ".tmp", ENOSPC},
      {"disk full part way", FaultEnv::kWrite, ".tmp", ENOSPC, 100},
      {"flush to disk fails", FaultEnv::kSync, ".tmp", EIO},
      {"rename over the store fails", FaultEnv::kRename, ".tmp", EIO},
  };
  const std::string store = tmp_ / "WWW/accounts.xml";
  CAcctList accounts;
  for (const char* sn : {"100200", "2"}) {
    EXPECT_EQ(
        accounts.Add({.network = "Tiskel Radio", .serial = sn, .server1 = "s1", .code = "07AB"}),
        kAccountAdded);
  }
  ASSERT_TRUE(SaveAccounts(accounts, store, false));
  const std::string old_bytes = ReadFile(store);
  EXPECT_EQ(
      accounts.Add({.network = "Tiskel Radio", .serial = "3", .server1 = "s1", .code = "07AB"}),
      kAccountAdded);

  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    faults_.Fail(f.op, f.path_part, f.error, f.after_bytes);
    const int fired = faults_.fired();
    EXPECT_FALSE(SaveAccounts(accounts, store, false));
    EXPECT_GT(faults_.fired(), fired) << "the fault was hit";
    faults_.Clear();
    EXPECT_EQ(ReadFile(store), old_bytes);
    EXPECT_EQ(Names(tmp_ / "WWW"), std::vector<std::string>{"accounts.xml"}) << "no temporary left";
    CAcctList loaded;
    LoadAccounts(loaded, store);
    EXPECT_EQ(loaded.Count(), 2u);
  }
  const std::string message = "\t3\tOpening the accounts.xml for writing failed. Check disk.\r\n";
  size_t logged = 0;
  for (size_t at = Log().find(message); at != std::string::npos; at = Log().find(message, at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, std::size(faults)) << Log();

  // The disk has room again: the next save writes all three.
  ASSERT_TRUE(SaveAccounts(accounts, store, false));
  CAcctList loaded;
  LoadAccounts(loaded, store);
  EXPECT_EQ(loaded.Count(), 3u);
}

TEST_F(FaultInjectionTest, SettingsWriteFaultsKeepEveryKey) {
  const Fault faults[] = {
      {"no room for the new file", FaultEnv::kCreate, ".tmp", ENOSPC},
      {"disk full part way", FaultEnv::kWrite, ".tmp", ENOSPC, 10},
      {"flush to disk fails", FaultEnv::kSync, ".tmp", EIO},
      {"rename over the file fails", FaultEnv::kRename, ".tmp", EIO},
      {"the old file cannot be read", FaultEnv::kOpen, "VELK.INI", EIO},
  };
  const std::string old_bytes = ReadFile(ini_path());
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    faults_.Fail(f.op, f.path_part, f.error, f.after_bytes);
    EXPECT_FALSE(Settings().WriteText("baseport", "9090"));
    faults_.Clear();
    EXPECT_EQ(ReadFile(ini_path()), old_bytes);
    EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"BIN", "VELK.INI", "WWW"}));
    EXPECT_THAT(Log(), HasSubstr("\t3\tWriting the setting baseport to " + ini_path() +
                                 " failed (" + std::to_string(f.error) + "). Check disk.\r\n"));
  }
  ASSERT_TRUE(Settings().WriteText("baseport", "9090"));
  EXPECT_EQ(Settings().ReadInt("baseport", 1), 9090);
  EXPECT_EQ(Settings().ReadText("move_content_mode", 10), "true");
  EXPECT_EQ(Settings().ReadText("nulligate_encryption", 10), "true");
}

class DownloadFaultTest : public FaultInjectionTest {
 protected:
  DownloadFaultTest() { HTTPRequest::SetStallTimeoutMsForTesting(400); }
  ~DownloadFaultTest() override {
    HTTPRequest::SetStallTimeoutMsForTesting(HTTPRequest::kDefaultTimeoutMs);
  }

  std::string content_dir() const { return tmp_ / "content/"; }
  // A file of the same name from an earlier delivery, which a failed
  // download must leave alone.
  void PutPreviousFile() {
    std::filesystem::create_directories(content_dir());
    WriteFile(content_dir() + "spot.mp3", "previous delivery");
  }
  void ExpectPreviousFileOnly() {
    EXPECT_EQ(ReadFile(content_dir() + "spot.mp3"), "previous delivery");
    EXPECT_FALSE(std::filesystem::exists(content_dir() + "TEMP/spot.mp3"));
    EXPECT_FALSE(std::filesystem::exists(content_dir() + "~spot.mp3"));
  }
  bool DownloadSpot(bool in_place) {
    HTTPRequest req;
    return in_place ? Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "spot.mp3")
                    : Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "spot.mp3",
                               DownloadOptions::MoveMode());
  }

  testing::ScopedEnvVar no_proxy_a_{"http_proxy", nullptr};
  testing::ScopedEnvVar no_proxy_b_{"all_proxy", nullptr};
  RawHttpServer server_;
};

std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST_F(DownloadFaultTest, DiskFaultsKeepThePreviousFile) {
  const std::string body = Body(200'000);
  const std::string partial = content_dir() + "TEMP/spot.mp3";
  const Fault faults[] = {
      {"no room for the file", FaultEnv::kCreate, "/TEMP/spot.mp3", ENOSPC},
      {"disk full part way", FaultEnv::kWrite, "/TEMP/spot.mp3", ENOSPC, 70'000},
      {"flush to disk fails", FaultEnv::kSync, "/TEMP/spot.mp3", EIO},
  };
  // (How many bytes went through before the disk filled depends on how the
  // body arrived; the line gives the count.)
  const std::string logged[] = {
      "\t3\tNo space left on the disk: Download of spot.mp3 failed writing '" + partial +
          "' (28) after 0 bytes. Nothing kept.\r\n",
      "\t3\tNo space left on the disk: Download of spot.mp3 failed writing '" + partial +
          "' (28) after ",
      "\t3\tDownload of spot.mp3 failed writing '" + partial +
          "' (5) after 200000 bytes. Nothing kept.\r\n",
  };
  for (bool in_place : {false, true}) {
    for (size_t i = 0; i < std::size(faults); ++i) {
      const Fault& f = faults[i];
      SCOPED_TRACE(std::string(f.what) + (in_place ? " in place" : ""));
      PutPreviousFile();
      WriteFile(log_path(), "");
      server_.Push({HttpReply(200, "OK", body)});
      faults_.Fail(f.op, f.path_part, f.error, f.after_bytes);
      HTTPRequest req;
      EXPECT_FALSE(
          in_place ? Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "spot.mp3")
                   : Download(req, server_.host(), "/pub/getfile.aspx", content_dir(), "spot.mp3",
                              DownloadOptions::MoveMode()));
      EXPECT_EQ(req.LastDiskError(), f.error);
      faults_.Clear();
      ExpectPreviousFileOnly();
      EXPECT_THAT(Log(), HasSubstr(logged[i]));
      // The server is not blamed for what the disk did.
      EXPECT_THAT(Log(), ::testing::Not(HasSubstr("does not have this file")));
    }
    // With room on the disk again, the next pass gets the new file.
    server_.Push({HttpReply(200, "OK", body)});
    EXPECT_TRUE(DownloadSpot(in_place));
    EXPECT_EQ(ReadFile(content_dir() + "spot.mp3"), body);
  }
}

// Content server faults the other tests leave out: an answer that is no
// HTTP at all, a declared length of 2 GiB with ten bytes behind it, and a
// server that closes in the middle of its header. The previous file stays,
// an in-memory reply is empty, and the next pass recovers.
TEST_F(DownloadFaultTest, BrokenServerAnswersKeepThePreviousFile) {
  const std::string two_gib = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n0123456789";
  const std::string header_cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nServ";
  const struct {
    const char* what;
    RawReply reply;
    std::string logged;
  } cases[] = {
      {"garbage", {"\x16\x03\x01\x02\x00garbage\r\n\r\n"s},
       "(Invalid HTTP Server Response)"},
      {"2 GiB declared, 10 bytes sent", {two_gib}, "10 of 2147483648 bytes received"},
      {"closed inside the header", {header_cut}, "HTTPRequest to " + server_.host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutPreviousFile();
    server_.Push(c.reply);
    EXPECT_FALSE(DownloadSpot(/*in_place=*/false));
    ExpectPreviousFileOnly();
    EXPECT_THAT(Log(), HasSubstr(c.logged));

    server_.Push(c.reply);
    HTTPRequest req;
    EXPECT_EQ(req.GetResponse(server_.host(), "/pub/inbox.aspx"), 0);
    EXPECT_TRUE(req.Response().empty());
  }
  server_.Push({HttpReply(200, "OK", "fresh")});
  EXPECT_TRUE(DownloadSpot(false));
  EXPECT_EQ(ReadFile(content_dir() + "spot.mp3"), "fresh");
}

}  // namespace
}  // namespace doz
