// The content listing the console keeps between requests (console/
// kept_listing.h), against a fresh reading of the folders (the whole
// document), as account cycles change the content and as other programs do,
// and across a stop and a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "console/console.h"
#include "console/kept_listing.h"
#include "console/listing.h"
#include "inbox/inbox.h"
#include "metadata/content_changes.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/wellformed.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using testing::kSerial;
using testing::kT0;
using testing::ReadFile;
using testing::WriteFile;

// Counts what the listing does with the content folder: listings of it or of
// its META directory, and records opened through an open META directory.
class CountingEnv : public EnvWrapper {
 public:
  CountingEnv(Env* target, std::string dir) : EnvWrapper(target), dir_(std::move(dir)) {}
  int ListDir(const std::string& d, const std::string& p, std::vector<DirEntry>* o) override {
    if (d.starts_with(dir_)) ++listings;
    return EnvWrapper::ListDir(d, p, o);
  }
  int OpenDirReader(const std::string& d, std::unique_ptr<DirReader>* o) override {
    if (d.starts_with(dir_)) ++readers;
    return EnvWrapper::OpenDirReader(d, o);
  }
  void Reset() { listings = readers = 0; }

  std::atomic<int> listings{0}, readers{0};

 private:
  std::string dir_;
};

// Every file element of a document, as a set: the page and the whole
// document order their files differently.
std::multiset<std::string> Elements(const std::string& doc) {
  std::multiset<std::string> out;
  for (size_t at = 0; (at = doc.find("        <file id", at)) != std::string::npos;) {
    const size_t end = doc.find("</file>\r\n", at) + 9;
    out.insert(doc.substr(at, end - at));
    at = end;
  }
  return out;
}

class KeptListingTest : public testing::SimulatedWorldTest {
 protected:
  KeptListingTest() : counting_(&env_, dir()), scoped_(&counting_) {
    Schedule().cycle_start_time = kT0;
    {
      listing::KeptListing& kept = listing::TheKeptListing();
      MutexLock lock(kept.mutex());
      kept.Clear();
    }
    (void)ContentChanges().Take();
    for (const char* name : {"a.mp3", "b.mp3", "spot.mp3", "withdrawn.mp3"}) {
      ids_[name] = sim_.AddDelivery(kSerial, sim::MakeDelivery(name, std::string("one ") + name, kT0));
    }
    account_ = Account(sim_.host());
    RunAccountCycle(account_);
    // A file past its kill date a day from now, held since before.
    WriteFile(dir() + "old.mp3", "old audio");
    WriteFile(dir() + "META/old.mp3.meta",
              "filename=old.mp3\r\nduedate=1\r\nkilldate=" + std::to_string(kT0 + 3600) +
                  "\r\nrevision=1\r\nstatus=1\r\ndownloaded=1\r\nnetwork=Net A\r\n");
    MutexLock lock(AccountList().mutex());
    EXPECT_EQ(AccountList().Add({.network = "Net A",
                                 .serial = kSerial,
                                 .server1 = sim_.host(),
                                 .code = "01AB",
                                 .contentpath = dir()}),
              kAccountAdded);
  }
  ~KeptListingTest() override {
    listing::KeptListing& kept = listing::TheKeptListing();
    MutexLock lock(kept.mutex());
    kept.Clear();
  }

  // The page of every file, from the kept listing; the reads it made are
  // left in counting_.
  std::string Page() {
    counting_.Reset();
    const Reply reply = xmlout(Query("count=1000"));
    EXPECT_EQ(testing::XmlProblem(reply.body), "") << reply.body;
    return reply.body;
  }
  // The whole document: the folders read afresh.
  static std::string Fresh() { return xmlout(Query("")).body; }

  void ExpectAsFresh(const std::string& page) {
    const std::multiset<std::string> kept = Elements(page), fresh = Elements(Fresh());
    EXPECT_EQ(kept, fresh);
    EXPECT_FALSE(fresh.empty());
    EXPECT_THAT(page, ::testing::HasSubstr("<total>" + std::to_string(fresh.size()) + "</total>"));
  }

  CountingEnv counting_;
  ScopedEnv scoped_;
  AccountRecord account_;
  std::map<std::string, int> ids_;
};

// Each change, made the way it happens at a station, then the page: as a
// fresh reading of the folder. What the client changed it learns from the
// changes it was told, without listing the folder again; what another
// program changed moves the folder's time, and the folder is read again.
TEST_F(KeptListingTest, FollowsEveryChangeAsAFreshReadingWouldShowIt) {
  struct Step {
    const char* what;
    std::function<void()> before;  // a change of the clock, before the listing is up to date
    std::function<void()> change;
    bool read_again;  // the folder is listed again
    std::function<void(const std::string& page)> check;
  };
  auto has = [](const std::string& name) {
    return [name](const std::string& page) {
      EXPECT_THAT(page, ::testing::HasSubstr("<fname>" + name + "</fname>"));
    };
  };
  auto lacks = [](const std::string& name) {
    return [name](const std::string& page) {
      EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<fname>" + name + "</fname>")));
    };
  };
  const Step steps[] = {
      {"a new file delivered", nullptr,
       [&] {
         sim_.AddDelivery(kSerial, sim::MakeDelivery("new.mp3", "new audio", kT0));
         RunAccountCycle(account_);
       },
       false, has("new.mp3")},
      {"a newer revision replaces the held file", nullptr,
       [&] {
         sim_.RemoveDelivery(kSerial, ids_["spot.mp3"]);
         sim::Delivery spot = sim::MakeDelivery("spot.mp3", "revision two, longer", kT0);
         spot.revision = "2";
         spot.title = "Spot Two";
         sim_.AddDelivery(kSerial, spot);
         RunAccountCycle(account_);
       },
       false,
       [](const std::string& page) {
         EXPECT_THAT(page, ::testing::HasSubstr("<networktitle>Spot Two</networktitle>"));
       }},
      {"a file revoked", nullptr,
       [&] {
         sim::Revocation r;
         r.file_name = "withdrawn.mp3";
         sim_.AddRevocation(kSerial, r);
         RunAccountCycle(account_);
       },
       false, lacks("withdrawn.mp3")},
      {"a file past its kill date and the day after", [&] { env_.Advance(2 * 86400); },
       [&] { RunAccountCycle(account_); }, false, lacks("old.mp3")},
      {"a file removed by hand", nullptr,
       [&] { std::filesystem::remove(dir() + "a.mp3"); }, true, lacks("a.mp3")},
      {"a file copied in by hand", nullptr,
       [&] { WriteFile(dir() + "hand.mp3", "brought by hand"); }, true, has("hand.mp3")},
      {"a record replaced by hand", nullptr,
       [&] {
         std::string record = ReadFile(dir() + "META/b.mp3.meta");
         const size_t at = record.find("\r\ntitle=") + 8;
         record.replace(at, record.find("\r\n", at) - at, "Edited By Hand");
         WriteFile(dir() + "META/b.mp3.meta.edit", record);
         std::filesystem::rename(dir() + "META/b.mp3.meta.edit", dir() + "META/b.mp3.meta");
       },
       true,
       [](const std::string& page) {
         EXPECT_THAT(page, ::testing::HasSubstr("<networktitle>Edited By Hand</networktitle>"));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    // The listing as it is before the change.
    ExpectAsFresh(Page());
    step.change();
    const std::string page = Page();
    EXPECT_EQ(counting_.listings > 0, step.read_again) << counting_.listings;
    ExpectAsFresh(page);
    step.check(page);
  }
}

// The listing kept at the stop serves the first page after the start
// without reading a record; a folder changed while the service was stopped
// is read again, and one changed by a cycle after the start is brought up
// to date from what the cycle told.
TEST_F(KeptListingTest, ListingFileServesTheFirstPageAfterAStart) {
  ExpectAsFresh(Page());
  SaveContentListing(/*due_only=*/false);
  ASSERT_TRUE(std::filesystem::exists(WwwDir() + listing::KeptListing::kFileName));
  auto restart = [] {
    listing::KeptListing& kept = listing::TheKeptListing();
    {
      MutexLock lock(kept.mutex());
      kept.Clear();
    }
    (void)ContentChanges().Take();
    OpenContentListing();
  };

  restart();
  std::string page = Page();
  EXPECT_EQ(counting_.listings, 0);
  EXPECT_EQ(counting_.readers, 0);
  ExpectAsFresh(page);

  // A cycle after the start: told, not listed again.
  restart();
  sim_.AddDelivery(kSerial, sim::MakeDelivery("after.mp3", "after the start", kT0));
  RunAccountCycle(account_);
  page = Page();
  EXPECT_EQ(counting_.listings, 0);
  ExpectAsFresh(page);
  EXPECT_THAT(page, ::testing::HasSubstr("<fname>after.mp3</fname>"));

  // Changed while stopped: read again.
  SaveContentListing(false);
  std::filesystem::remove(dir() + "b.mp3");
  restart();
  page = Page();
  EXPECT_GT(counting_.listings, 0);
  ExpectAsFresh(page);
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<fname>b.mp3</fname>")));

  // A damaged file is not used.
  SaveContentListing(false);
  const std::string path = WwwDir() + listing::KeptListing::kFileName;
  std::string bytes = ReadFile(path);
  bytes[bytes.size() / 2] ^= 0x55;
  WriteFile(path, bytes);
  restart();
  page = Page();
  EXPECT_GT(counting_.listings, 0);
  ExpectAsFresh(page);
}

}  // namespace
}  // namespace doz
