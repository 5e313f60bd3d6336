// The placement on its own: whole downloads handed to it as the fetch
// hands them over, against the content network simulator, with the file
// system's syncs and renames noted (and failed through the fault Env).
#include "inbox/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "metadata/content_upkeep.h"
#include "metadata/record_writer.h"
#include "platform/thread.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

namespace fs = std::filesystem;
using sim::Endpoint;
using testing::FaultEnv;
using testing::ReadFile;
using testing::WriteFile;

// What the placement did to the file system and what the server received,
// in one order: "rename <to>", "sync", "synced <rc>", "receipt <id>".
class Journal : public EnvWrapper {
 public:
  explicit Journal(Env* target) : EnvWrapper(target) {}
  int Rename(const std::string& from, const std::string& to) override {
    const int rc = EnvWrapper::Rename(from, to);
    if (rc == 0) Note("rename " + to);
    return rc;
  }
  // A sync may run on the placement's worker: noted when it starts and
  // when it is done.
  int SyncFileSystem(const std::string& p) override {
    Note("sync");
    const int rc = EnvWrapper::SyncFileSystem(p);
    Note("synced " + std::to_string(rc));
    return rc;
  }
  // Each reading of the clock is a second later, so a receipt's request
  // path stamped twice differs.
  int64_t NowSeconds() override { return EnvWrapper::NowSeconds() + ticks_++; }
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(what));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::atomic<int64_t> ticks_{0};
};

class PlacementTest : public testing::SimulatedWorldTest {
 protected:
  PlacementTest() : faults_(&env_), journal_(&faults_), scoped_(&journal_) {
    sim_.SetRequestObserver([this](const sim::LoggedRequest& r) {
      if (r.endpoint == Endpoint::kConfirm) {
        journal_.Note("receipt " + sim::QueryValue(r.query, "file").value_or("?"));
      }
    });
    Fresh();
  }

  // A cycle from nothing: no content, no deliveries, nothing noted.
  void Fresh() {
    writer_.reset();
    cache_ = std::make_unique<MetaCache>();
    writer_ = std::make_unique<RecordWriter>(*cache_);
    fs::remove_all(dir());
    fs::create_directories(dir());
    deliveries_ = CFileList();
    deliveries_.reserve(kFiles);
    for (const auto& d : sim_.Deliveries(testing::kSerial)) {
      sim_.RemoveDelivery(testing::kSerial, d.id);
    }
    sim_.ClearRequests();
    journal_.Clear();
  }
  ~PlacementTest() override { sim_.SetRequestObserver(nullptr); }

  static constexpr int kFiles = 40;

  // `count` deliveries the server offers, recorded as the inbox step does
  // (no record yet for files still to come), each downloaded whole:
  // into TEMP/ when grouped, else into place.
  void Arrive(int count, bool grouped) {
    writer_->Defer(true);
    for (int i = 0; i < count; ++i) {
      const std::string name = StrFormat("f%02d.mp3", i);
      const std::string bytes(500 + i, 'b');
      DeliveryRecord d;
      d.id = sim_.AddDelivery(testing::kSerial, sim::MakeDelivery(name, bytes, env_.NowSeconds()));
      d.fname = name;
      d.revision = 1;
      d.kill = testing::kT0 + 86400;
      d.size = static_cast<int64_t>(bytes.size());
      deliveries_.push_back(std::move(d));
      DeliveryRecord& kept = deliveries_.back();
      RecordDelivery(kept, dir(), "Net A", *writer_, /*fetch_follows=*/true);
      // As the download leaves it: whole in TEMP/, or renamed into place.
      fs::create_directories(dir() + "TEMP");
      WriteFile(dir() + "TEMP/" + name, bytes);
      if (!grouped) {
        ASSERT_EQ(env().Rename(dir() + "TEMP/" + name, dir() + name), 0);
      }
      kept.status = kDeliveryMissing;
    }
    ASSERT_TRUE(writer_->CommitAll(dir()).empty());
  }

  PlacementSetup Setup(bool grouped, size_t parallel) {
    return {testing::kSerial, sim_.host(), "",      dir(),     writer_.get(),
            grouped,          parallel,    "Net A", &requests_};
  }

  void AddAll(Placement& placement, int count) {
    for (int i = 0; i < count; ++i) {
      placement.Add({&deliveries_[static_cast<size_t>(i)], dir(), true, false, false, "", -1});
    }
  }

  int Held() const {
    return static_cast<int>(std::count_if(deliveries_.begin(), deliveries_.end(),
                                          [](const auto& d) { return d.status == kDeliveryHeld; }));
  }

  // Files left under way: partial downloads and records' temporaries.
  int Leftovers() const {
    int n = 0;
    for (const char* sub : {"TEMP", "META"}) {
      if (!fs::exists(dir() + sub)) continue;
      for (const auto& e : fs::directory_iterator(dir() + sub)) {
        n += std::string(sub) == "TEMP" || e.path().string().find(".tmp") != std::string::npos;
      }
    }
    return n;
  }

  FaultEnv faults_;
  Journal journal_;
  ScopedEnv scoped_;
  std::unique_ptr<MetaCache> cache_;
  std::unique_ptr<RecordWriter> writer_;
  std::atomic<bool> stop_{false};
  RequestContext requests_{&stop_};
  CFileList deliveries_;
};

// Every receipt leaves once, only after its file and its record took their
// names and a sync that began after those renames succeeded: grouped (one
// sync ahead per group of 32), one file at a time in place, with four
// receipts under way at once, and grouped without a thread to be had (the
// workers' jobs run on the placement's own thread). One at a time, they
// arrive in order.
TEST_F(PlacementTest, EachReceiptLeavesOnceAfterItsFileAndRecordAreDurable) {
  struct Case {
    bool grouped;
    size_t parallel;
    bool no_threads;
  } cases[] = {{true, 1, false}, {false, 1, false}, {false, 4, false}, {true, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(StrFormat("grouped %d, parallel %zu, threads %d", c.grouped, c.parallel,
                           !c.no_threads));
    SerialWorker::RefuseThreadsForTesting(c.no_threads);
    Arrive(kFiles, c.grouped);
    {
      Placement placement(Setup(c.grouped, c.parallel));
      AddAll(placement, kFiles);
      placement.Flush();
      EXPECT_EQ(placement.new_files(), kFiles);
    }
    SerialWorker::RefuseThreadsForTesting(false);
    EXPECT_EQ(Held(), kFiles);
    EXPECT_EQ(Leftovers(), 0);
    const std::vector<std::string> events = journal_.events();
    std::map<std::string, size_t> renamed;  // path -> where it last took its name
    std::map<int, int> receipts;            // id -> receipts that reached the server
    std::vector<int> order;
    for (size_t at = 0; at < events.size(); ++at) {
      const std::string& e = events[at];
      if (e.rfind("rename ", 0) == 0) renamed[e.substr(7)] = at;
      if (e.rfind("receipt ", 0) != 0) continue;
      const int id = std::atoi(e.c_str() + 8);
      ++receipts[id];
      order.push_back(id);
      const auto d = std::find_if(deliveries_.begin(), deliveries_.end(),
                                  [id](const DeliveryRecord& r) { return r.id == id; });
      ASSERT_NE(d, deliveries_.end()) << e;
      const std::string file = dir() + std::string(d->fname);
      for (const std::string& path : {file, MetaFilePath(dir(), d->fname.str())}) {
        ASSERT_TRUE(renamed.count(path)) << path << " had not taken its name before " << e;
        // A sync that began after the rename and succeeded before the receipt.
        bool durable = false, began = false;
        for (size_t i = renamed[path] + 1; i < at && !durable; ++i) {
          began = began || events[i] == "sync";
          durable = began && events[i] == "synced 0";
        }
        EXPECT_TRUE(durable) << path << " was not durable before " << e;
      }
    }
    EXPECT_EQ(receipts.size(), static_cast<size_t>(kFiles));
    for (const auto& [id, n] : receipts) EXPECT_EQ(n, 1) << "receipt of " << id;
    if (c.parallel == 1) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
    Fresh();
  }
}

// A stop during a group's receipts ends the request under way and sends
// none after it, and every whole file is still placed with its record: a
// stop loses nothing the next cycle would have to fetch again.
TEST_F(PlacementTest, AStopMidGroupPlacesEveryFileAndSendsNoMoreReceipts) {
  Arrive(kFiles, true);
  sim::Fault stall;
  stall.stall = true;
  stall.stall_ms = 60'000;  // answered after that: the stop did not end it
  sim_.SetFault(Endpoint::kConfirm, stall);
  {
    Placement placement(Setup(true, 1));
    AddAll(placement, kFiles);  // the first group's sync runs ahead
    std::thread stopper([this] {
      sim_.WaitForRequests(Endpoint::kConfirm, 1, 20'000);
      stop_.store(true);
    });
    placement.Flush();
    stopper.join();
  }
  EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 1);
  EXPECT_EQ(Held(), 0);
  for (const DeliveryRecord& d : deliveries_) {
    EXPECT_EQ(ReadFile(dir() + std::string(d.fname)).size(),
              static_cast<size_t>(500 + (&d - &deliveries_[0])));
    EXPECT_NE(ReadFile(MetaFilePath(dir(), d.fname.str())).find("\r\ndownloaded=1"),
              std::string::npos)
        << d.fname;
  }
  EXPECT_EQ(Leftovers(), 0);
}

// A sync that fails sends no receipt the sync was to make safe: when the
// waiting files' sync fails they are dropped (neither file nor record is
// kept, the next cycle fetches them); when only the last sync fails, the
// files and records stay and their receipts wait for the next cycle.
TEST_F(PlacementTest, AFailedSyncSendsNoReceiptItWasToMakeSafe) {
  struct Case {
    const char* what;
    bool grouped;
    std::string part;  // of the path whose sync fails
    int passes;        // matching syncs that succeed first
    bool placed;
  } cases[] = {
      {"the waiting files' sync", true, "/TEMP/", 0, false},
      {"the sync after the records' renames", false, dir(), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arrive(5, c.grouped);
    faults_.FailAfter(FaultEnv::kSyncFs, c.part, EIO, c.passes);
    {
      Placement placement(Setup(c.grouped, 1));
      AddAll(placement, 5);
      placement.Flush();
    }
    faults_.Clear();
    EXPECT_EQ(sim_.CountRequests(Endpoint::kConfirm), 0);
    EXPECT_EQ(Held(), 0);
    EXPECT_EQ(Leftovers(), 0);
    for (const DeliveryRecord& d : deliveries_) {
      EXPECT_EQ(fs::exists(dir() + std::string(d.fname)), c.placed) << d.fname;
      const std::string record = fs::exists(MetaFilePath(dir(), d.fname.str()))
                                     ? ReadFile(MetaFilePath(dir(), d.fname.str()))
                                     : "";
      EXPECT_EQ(record.find("\r\ndownloaded=1") != std::string::npos, c.placed) << d.fname;
    }
    if (!c.placed) {
      EXPECT_NE(Log().find("failed writing"), std::string::npos);
    }
    Fresh();
  }
}

// With four receipts under way on a kept connection, the server dropping
// one of them (reset without an answer) costs that receipt alone: every
// other is answered once, none reaches the server twice, and only those
// answered 200 are confirmed.
TEST_F(PlacementTest, ADroppedReceiptConnectionSendsNoReceiptTwice) {
  sim_.SetKeepAlive(true);
  Arrive(12, false);
  sim::Fault drop;
  drop.refuse = true;
  drop.times = 1;
  {
    Placement placement(Setup(false, 4));
    sim_.SetFault(Endpoint::kConfirm, drop);
    AddAll(placement, 12);
    placement.Flush();
  }
  std::map<int, int> answered;  // id -> requests answered 200
  for (const sim::LoggedRequest& r : RequestsTo(Endpoint::kConfirm)) {
    if (r.status == 200) ++answered[std::atoi(sim::QueryValue(r.query, "file")->c_str())];
  }
  for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << "receipt of " << id;
  EXPECT_GE(answered.size(), 11u);
  for (const DeliveryRecord& d : deliveries_) {
    EXPECT_EQ(d.status == kDeliveryHeld, answered.count(d.id) == 1) << d.fname;
  }
}

}  // namespace
}  // namespace doz
