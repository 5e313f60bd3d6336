// Disk faults during an inbox pass against the content network simulator:
// a metadata file that cannot be written, a download that hits a full or
// failing disk. The pass leaves the previous files as they were and logs
// what failed; the next pass, with the disk healthy, brings everything up
// to date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using testing::FaultEnv;
using testing::ReadFile;
using testing::WriteFile;

using testing::kSerial;

std::string Bytes(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + salt) & 0xFF);
  return s;
}

// A fault of the disk, and what it is.
struct Fault {
  const char* what;
  FaultEnv::Op op;
  int error;
  int64_t after_bytes;
};

// Names of leftovers of an unfinished write or download in a directory.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.starts_with("~") ||
        (e.is_regular_file() && e.path().parent_path().filename() == "TEMP")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// The simulated world, with file system faults (FaultEnv) over its clock.
class InboxFaultTest : public testing::SimulatedWorldTest {
 protected:
  void WriteSettings(const std::string& extra) { tmp_.WriteSettings(extra); }
  std::string meta(const std::string& name) const { return MetaFilePath(dir(), name); }

  AccountRecord Account() { return SimulatedWorldTest::Account(sim_.host()); }
  int Deliver(const std::string& fname, const std::string& content, int revision) {
    sim::Delivery d = sim::MakeDelivery(fname, content, env_.NowSeconds());
    d.revision = std::to_string(revision);
    return sim_.AddDelivery(kSerial, d);
  }
  // One pass of the account, an hour after the previous one.
  void Pass() {
    env_.Advance(3600);
    Schedule().cycle_start_time = env_.NowSeconds();
    AccountRecord account = Account();
    RunAccountCycle(account);
  }

  FaultEnv faults_{&env_};
  ScopedEnv scoped_faults_{&faults_};
};

// A metadata file that cannot be written (no room to create it, the disk
// filling up part way, the replacing rename failing), both for a new
// delivery and for a newer revision of a held one.
TEST_F(InboxFaultTest, MetadataWriteFaultKeepsThePreviousRecordAndTheNextPassRecovers) {
  const Fault faults[] = {
      {"no room to create", FaultEnv::kCreate, ENOSPC, 0},
      {"disk full part way", FaultEnv::kWrite, ENOSPC, 20},
      {"rename fails", FaultEnv::kRename, EIO, 0},
  };
  const std::string rev1 = Bytes(50'000, 1), rev2 = Bytes(60'000, 2);
  int id = Deliver("spot.mp3", rev1, 1);
  Pass();
  ASSERT_EQ(ReadFile(dir() + "spot.mp3"), rev1);
  const std::string held_meta = ReadFile(meta("spot.mp3"));
  ASSERT_THAT(held_meta, HasSubstr("revision=1\r\n"));
  sim_.RemoveDelivery(kSerial, id);
  id = Deliver("spot.mp3", rev2, 2);

  for (bool first_delivery : {false, true}) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(f.what) + (first_delivery ? ", new delivery" : ", new revision"));
      std::filesystem::remove_all(dir());
      std::filesystem::create_directories(dir() + "META");
      if (!first_delivery) {
        WriteFile(dir() + "spot.mp3", rev1);
        WriteFile(meta("spot.mp3"), held_meta);
      }
      WriteFile(log_path(), "");

      sim_.SetDeliveryStatus(kSerial, id, 0);
      faults_.Fail(f.op, "/META/", f.error, f.after_bytes);
      Pass();
      faults_.Clear();
      if (first_delivery) {
        EXPECT_FALSE(std::filesystem::exists(meta("spot.mp3")));
      } else {
        EXPECT_EQ(ReadFile(meta("spot.mp3")), held_meta);
      }
      EXPECT_THAT(Leftovers(dir()), ::testing::IsEmpty());
      // A file whose record could not be written is not confirmed.
      EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
      EXPECT_THAT(Log(), HasSubstr(StrFormat("\t3\t%sFailed to write metadata file '%s' (%d).",
                                             DiskFullPrefix(f.error), meta("spot.mp3").c_str(),
                                             f.error)));

      // The disk is healthy again: the next pass records and holds revision 2.
      Pass();
      EXPECT_EQ(ReadFile(dir() + "spot.mp3"), rev2);
      const std::string record = ReadFile(meta("spot.mp3"));
      EXPECT_THAT(record, HasSubstr("filename=spot.mp3\r\n"));
      EXPECT_THAT(record, HasSubstr("revision=2\r\n"));
      EXPECT_THAT(record, HasSubstr("network=Net A\r\n"));
      EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
      EXPECT_THAT(Leftovers(dir()), ::testing::IsEmpty());
    }
  }
}

// A download that hits a full or failing disk, in both download modes (the
// partial file is in TEMP/ for both; they differ in how errors are
// reported, and in place the file's data is made durable by one sync of the
// file system for a group of files, in move mode by a sync of the file). A file held from an earlier pass stays whole; the failed one is
// neither kept half nor confirmed, and the log names a full disk; the next
// pass fetches and confirms it.
TEST_F(InboxFaultTest, DownloadDiskFaultInAPassIsRecoveredByTheNextPass) {
  const std::string held = Bytes(30'000, 3), big = Bytes(300'000, 4);
  Deliver("held.mp3", held, 1);
  for (bool move_mode : {false, true}) {
    WriteSettings(move_mode ? "move_content_mode=true\n" : "");
    const char* part = "/TEMP/big";
    const Fault faults[] = {
        {"no room to create", FaultEnv::kCreate, ENOSPC, 0},
        {"disk full part way", FaultEnv::kWrite, ENOSPC, 100'000},
        {"write error", FaultEnv::kWrite, EIO, 0},
        {"flush to disk fails", move_mode ? FaultEnv::kSync : FaultEnv::kSyncFs, EIO, 0},
    };
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(f.what) + (move_mode ? ", moved" : ", in place"));
      std::filesystem::remove_all(dir());
      Pass();  // holds held.mp3
      ASSERT_EQ(ReadFile(dir() + "held.mp3"), held);
      const int id = Deliver("big.mp3", big, 1);
      WriteFile(log_path(), "");

      faults_.Fail(f.op, f.op == FaultEnv::kSyncFs ? "/TEMP/" : part, f.error, f.after_bytes);
      Pass();
      faults_.Clear();
      EXPECT_GE(faults_.fired(), 1);
      EXPECT_FALSE(std::filesystem::exists(dir() + "big.mp3"));
      EXPECT_EQ(ReadFile(dir() + "held.mp3"), held);
      EXPECT_THAT(Leftovers(dir()), ::testing::IsEmpty());
      EXPECT_THAT(ReadFile(meta("big.mp3")), HasSubstr("\r\ndownloaded=\r\n"));  // not stamped
      EXPECT_NE(sim_.DeliveryStatus(kSerial, id), 1);
      EXPECT_THAT(Log(), HasSubstr(StrFormat("\t3\t%sDownload of big.mp3 failed writing '%s' (%d)",
                                             DiskFullPrefix(f.error),
                                             (dir() + "TEMP/big.mp3").c_str(), f.error)));

      Pass();
      EXPECT_EQ(ReadFile(dir() + "big.mp3"), big);
      EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
      EXPECT_THAT(ReadFile(meta("big.mp3")), HasSubstr("network=Net A\r\n"));
      EXPECT_THAT(Leftovers(dir()), ::testing::IsEmpty());
      sim_.RemoveDelivery(kSerial, id);
    }
  }
}

}  // namespace
}  // namespace doz
