// Metadata files, receipts, revocation and expiry on a real file system in
// a temporary directory, with a fake clock and a scripted loopback server.
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <future>
#include <stdexcept>
#include <thread>

#include "eventlog/time_text.h"
#include "metadata/content_changes.h"
#include "metadata/content_upkeep.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeClockEnv;
using testing::FakeMonotonicEnv;
using testing::HttpReply;
using testing::RawHttpServer;
using testing::ReadFile;
using testing::WriteFile;

constexpr int64_t kNow = testing::kT0;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string MetaText(const std::string& fname, const std::string& isci, int64_t due, int64_t kill,
                     int revision, int status, const std::string& downloaded,
                     const std::string& network, const std::string& secs = "",
                     const std::string& title = "") {
  return "filename=" + fname + "\r\nisci=" + isci + "\r\nduedate=" + std::to_string(due) +
         "\r\nkilldate=" + std::to_string(kill) + "\r\nrevision=" + std::to_string(revision) +
         "\r\nstatus=" + std::to_string(status) + "\r\ndownloaded=" + downloaded +
         "\r\nnetwork=" + network + "\r\nsecs=" + secs + "\r\ntitle=" + title + "\r\n";
}

class MetadataTest : public ::testing::Test {
 protected:
  MetadataTest() {
    std::filesystem::create_directories(dir_ + "META");
    account_.network.Set("Net A");
    account_.serial.Set("1234567");
    account_.contentpath.Set(dir_);
  }
  std::string Log() const { return tmp_.Log(); }
  DeliveryRecord Delivery(const std::string& fname, int64_t due, int64_t kill, int revision) {
    DeliveryRecord d;
    d.fname = fname;
    d.isci = "ISCI1";
    d.due = due;
    d.kill = kill;
    d.revision = revision;
    d.status = 0;
    return d;
  }

  testing::World tmp_;
  testing::FakeRunEnv clock_{kNow, tmp_.exe()};  // the history of removals in tmp_/WWW
  ScopedEnv scoped_env_{&clock_};
  std::string dir_ = tmp_.content();
  AccountRecord account_;
};

TEST(PlainNameTest, RefusesEverythingThatIsNotASingleName) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"spot.mp3", true},      {"Spot One & Two.mp3", true}, {"..x", true},
      {"", false},             {".", false},                 {"..", false},
      {"../x", false},         {"a/b", false},               {"a\\b", false},
      {"a\nb", false},         {std::string("a\0b", 3), false}, {"a\x7f", false},
      // The longest name whose record's temporary name still fits 255 bytes.
      {std::string(239, '\xb0'), true}, {std::string(240, '\xb0'), false},
      // The sub-directories of a content directory.
      {"META", false},         {"TEMP", false},              {"~spot.mp3", true},
      {"meta", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << PrintableName(c.name);
}

TEST_F(MetadataTest, WriteMetaFileNeedsTheCoreFieldsOnlyForANewFile) {
  const std::string meta = MetaFilePath(dir_, "spot.mp3");
  MetaRecord stamp;
  stamp.downloaded = "123";
  EXPECT_FALSE(WriteMetaFile(meta, stamp));
  EXPECT_FALSE(Exists(meta));
  EXPECT_THAT(Log(), HasSubstr("0\tMissing a field when writing metadata file '" + meta + "'."));

  MetaRecord full;
  full.filename = "spot.mp3";
  full.duedate = "10";
  full.killdate = "20";
  full.revision = "1";
  full.status = "0";
  full.isci = "AB\r\nnetwork=Evil";  // a text from a server stays on its line
  ASSERT_TRUE(WriteMetaFile(meta, full));
  EXPECT_EQ(ReadFile(meta), MetaText("spot.mp3", "AB", 10, 20, 1, 0, "", ""));

  // Given values replace theirs; the others are kept.
  EXPECT_TRUE(WriteMetaFile(meta, stamp));
  EXPECT_EQ(ReadFile(meta), MetaText("spot.mp3", "AB", 10, 20, 1, 0, "123", ""));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "META"),
                          std::filesystem::directory_iterator()),
            1);
}

// A kill date counts only when the record says it whole: a key at the start
// of a line, a line of digits that ends before the text does.
TEST_F(MetadataTest, KillDateIsAWholeLineOfDigits) {
  const struct {
    std::string text;
    std::optional<int64_t> kill;
  } cases[] = {
      {"filename=a_killdate=99999999999.mp3\r\nisci=\r\nkilldate=1234\r\n", 1234},
      {"killdate=4102444800\r\n", 4102444800},  // past 2038
      {"killdate=77\n", 77},
      {"filename=b.mp3\r\n", std::nullopt},
      {"killdate=\r\n", std::nullopt},
      {"killdate=soon\r\n", std::nullopt},
      {"killdate=12abc\r\n", std::nullopt},
      {"killdate=-5\r\n", std::nullopt},
      {"filename=c.mp3\r\nkilldate=17", std::nullopt},  // cut inside the value
  };
  for (const auto& c : cases) {
    WriteFile(dir_ + "META/a.mp3.meta", c.text);
    MetaCache cache;
    EXPECT_EQ(KillDateOf(cache.RecordOf(dir_, "a.mp3")), c.kill) << c.text;
  }
  MetaCache cache;
  EXPECT_FALSE(cache.RecordOf(dir_, "missing.mp3").exists());
  EXPECT_EQ(KillDateOf(cache.RecordOf(dir_, "missing.mp3")), std::nullopt);
}

// The one reader of .meta texts (the inbox and the content listing both use
// it): a key counts only at the start of a line, the first line included,
// and a NUL byte is a byte like any other.
TEST(MetaValueTest, KeysAtLineStartsAndNulBytesAsBytes) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"network=N1\r\nduedate=5\r\n", "network", "N1"},
      {"filename=a.mp3\r\nduedate=5\r\n", "duedate", "5"},
      {"filename=x_duedate=9.mp3\r\n", "duedate", std::nullopt},
      {"networkid=3\r\n", "network", std::nullopt},
      {"isci=A\0B\r\nnetwork=N2\r\n"s, "network", "N2"},
      {"isci=A\0B\r\n"s, "isci", "A\0B"s},
      {"killdate=1\rnetwork=N3", "network", "N3"},
      {"network=" + std::string(300, 'n'), "network", std::string(255, 'n')},
      {"network=\r\n", "network", ""},
      {"network=A\r\nnetwork=B\r\n", "network", "A"},
      {"=x\r\nnetwork=N4", "network", "N4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetaValueIn(c.text, c.key), c.value) << c.text;
    // Read together with other keys, each key's value is the same.
    const std::string_view keys[] = {"isci", c.key, "duedate"};
    const auto together = MetaValuesIn(c.text, keys);
    EXPECT_EQ(together[1], c.value) << c.text;
    EXPECT_EQ(together[0], MetaValueIn(c.text, "isci")) << c.text;
    EXPECT_EQ(together[2], MetaValueIn(c.text, "duedate")) << c.text;
  }
}

// Line ends are found by a vectorised search, not byte by byte: lone CRs,
// lone LFs and CR LF at every place in lines of every length, among bytes
// one off CR and LF, with the high bit set, NUL and "=", read as a
// byte-by-byte reader reads them.
TEST(MetaValueTest, LineEndsReadAsByteByByte) {
  auto by_bytes = [](std::string_view text, std::string_view key) -> std::optional<std::string> {
    for (size_t line = 0; line < text.size();) {
      size_t end = line;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
      const std::string_view l = text.substr(line, end - line);
      if (l.size() > key.size() && l.starts_with(key) && l[key.size()] == '=') {
        return std::string(l.substr(key.size() + 1, 255));
      }
      line = end + 1;
    }
    return std::nullopt;
  };
  const char fillers[] = {'a', '\x0c', '\x0e', '\x0b', '\x8d', '\x8a', '\0', '='};
  uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int lines = 1 + round % 5;
    for (int l = 0; l < lines; ++l) {
      seed = seed * 1103515245 + 12345;
      text += (seed >> 16) % 3 == 0 ? "network=" : "isci=";
      const size_t length = (seed >> 8) % 20;
      for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245 + 12345;
        text += fillers[(seed >> 16) % std::size(fillers)];
      }
      text += (seed >> 4) % 3 == 0 ? "\n" : (seed >> 4) % 3 == 1 ? "\r" : "\r\n";
    }
    for (const char* key : {"network", "isci"}) {
      ASSERT_EQ(MetaValueIn(text, key), by_bytes(text, key)) << round;
    }
  }
}

// The feed of changes names each content file once per folder, a record
// as the file it describes; past its bound it says that anything may have
// changed.
TEST(ContentChangeFeedTest, NamesEachFileOnceAndSaysWhenItForgot) {
  ContentChangeFeed feed;
  for (const char* path : {"/srv/a/spot.mp3", "/srv/a/META/spot.mp3.meta", "/srv/a/META/x.meta",
                           "/srv/a/Net B/jingle.mp3", "/srv/a/Net B/META/jingle.mp3.meta",
                           "/srv/a/notes.meta", "/srv/a/METAX/y.meta"}) {
    feed.Note(path);
  }
  EXPECT_EQ(feed.Count(), 7u);
  ContentChangeFeed::Changes taken = feed.Take();
  EXPECT_FALSE(taken.overflowed);
  using Names = std::set<std::string>;
  EXPECT_EQ(taken.names.size(), 3u);
  EXPECT_EQ(taken.names["/srv/a/"], (Names{"notes.meta", "spot.mp3", "x"}));
  EXPECT_EQ(taken.names["/srv/a/Net B/"], (Names{"jingle.mp3"}));
  EXPECT_EQ(taken.names["/srv/a/METAX/"], (Names{"y.meta"}));
  EXPECT_TRUE(feed.Take().names.empty());

  for (size_t i = 0; i <= ContentChangeFeed::kMaxPending; ++i) {
    feed.Note("/srv/a/f" + std::to_string(i));
  }
  taken = feed.Take();
  EXPECT_TRUE(taken.overflowed);
  EXPECT_TRUE(taken.names.empty());
  EXPECT_FALSE(feed.Take().overflowed);
}

TEST_F(MetadataTest, RecordDeliveryCreatesThenOnlyExtendsKillAndAdvancesDue) {
  const std::string meta = dir_ + "META/spot.mp3.meta";
  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 1000, 1), account_);
  EXPECT_EQ(ReadFile(meta), MetaText("spot.mp3", "ISCI1", kNow, kNow + 1000, 1, 0, "", "Net A"));
  EXPECT_THAT(Log(), HasSubstr("0\tMetafile '" + meta + "' created."));

  WriteFile(dir_ + "spot.mp3", "audio");
  RecordDelivery(Delivery("spot.mp3", kNow - 50, kNow + 5000, 1), account_);
  EXPECT_EQ(ReadFile(meta),
            MetaText("spot.mp3", "ISCI1", kNow - 50, kNow + 5000, 1, 0, "", "Net A", "0"));
  EXPECT_THAT(Log(), HasSubstr("Updating kill date for metafile '" + meta + "' (" +
                               FormatLocalDateTime(kNow + 1000) + " to " +
                               FormatLocalDateTime(kNow + 5000) + ")."));
  EXPECT_THAT(Log(), HasSubstr("Updating due date for metafile '" + meta + "' (" +
                               FormatLocalDateTime(kNow) + " to " +
                               FormatLocalDateTime(kNow - 50) + ")."));

  // An earlier kill date and a later due date are ignored, and so is a
  // delivery without a due date (0): the stored one stays.
  const std::string before = ReadFile(meta);
  RecordDelivery(Delivery("spot.mp3", kNow + 99, kNow + 10, 1), account_);
  EXPECT_EQ(ReadFile(meta), before);
  RecordDelivery(Delivery("spot.mp3", 0, kNow + 10, 1), account_);
  EXPECT_EQ(ReadFile(meta), before);
  EXPECT_TRUE(Exists(dir_ + "spot.mp3"));
}

// One cache serves a whole account cycle: after each of the cycle's own
// writes and deletes it must answer what the disk holds, never what it read
// before.
TEST_F(MetadataTest, CycleCacheNeverServesWhatTheCycleChanged) {
  MetaCache cache;
  const std::string meta = dir_ + "META/spot.mp3.meta";
  const std::string content = dir_ + "spot.mp3";
  WriteFile(content, "audio");
  EXPECT_EQ(ReadMetaValue(meta, "killdate", &cache), "");  // cached as missing

  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 1000, 1), account_, &cache);
  EXPECT_EQ(ReadMetaValue(meta, "killdate", &cache), std::to_string(kNow + 1000));
  RecordDelivery(Delivery("spot.mp3", kNow - 50, kNow + 5000, 1), account_, &cache);
  // The held file's play length is measured once ("audio" has none: 0).
  EXPECT_EQ(ReadFile(meta),
            MetaText("spot.mp3", "ISCI1", kNow - 50, kNow + 5000, 1, 0, "", "Net A", "0"));
  EXPECT_EQ(cache.Text(meta), ReadFile(meta));

  // A content file the cycle deleted is seen as gone: the same delivery
  // then writes a fresh record (kill date kNow + 100, not the kept
  // kNow + 5000 an update would leave).
  ASSERT_TRUE(cache.Exists(content));
  DeleteRevokedFiles(account_, CFileList(1, Delivery("spot.mp3", 0, 0, 0)), &cache);
  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 100, 2), account_, &cache);
  EXPECT_EQ(ReadFile(meta), MetaText("spot.mp3", "ISCI1", kNow, kNow + 100, 2, 0, "", "Net A"));
  EXPECT_EQ(cache.Text(meta), ReadFile(meta));

  // A kill date the cycle moved into the past is what the expiry sees.
  WriteFile(content, "audio");
  cache.Forget(content);  // written behind the cache's back, as a download does
  MetaRecord expired;
  expired.killdate = std::to_string(kNow - 2 * 86400);
  ASSERT_TRUE(WriteMetaFile(meta, expired, &cache));
  PurgeExpiredFiles(account_, &cache);
  EXPECT_FALSE(Exists(content));
  EXPECT_FALSE(Exists(meta));
  EXPECT_FALSE(cache.Exists(meta));
  EXPECT_FALSE(cache.Exists(content));
  EXPECT_FALSE(cache.RecordOf(dir_, "spot.mp3").exists());

  // A revoked file is gone for the cache too.
  WriteFile(dir_ + "rev.mp3", "audio");
  WriteFile(dir_ + "META/rev.mp3.meta", "network=Net A\r\n");
  EXPECT_EQ(ReadMetaValue(dir_ + "META/rev.mp3.meta", "network", &cache), "Net A");
  EXPECT_TRUE(cache.Exists(dir_ + "rev.mp3"));
  CFileList revocations(1);
  revocations[0].fname = "rev.mp3";
  DeleteRevokedFiles(account_, revocations, &cache);
  EXPECT_FALSE(cache.Exists(dir_ + "rev.mp3"));
  EXPECT_EQ(ReadMetaValue(dir_ + "META/rev.mp3.meta", "network", &cache), "");
}

// Deferred writes: a record written twice before its commit leaves one
// file and no temporary; a write dropped before its commit leaves the
// record as the disk holds it. The inbox step makes no record for a file
// still to be fetched: the fetch writes it whole with the file.
TEST_F(MetadataTest, DeferredWritesLeaveOneWholeRecordEach) {
  auto temporaries = [this] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "META")) {
      n += e.path().filename().string().find(".tmp") != std::string::npos;
    }
    return n;
  };
  const std::string held = dir_ + "META/held.mp3.meta";
  const std::string fetched = dir_ + "META/fetched.mp3.meta";
  const std::string dropped = dir_ + "META/dropped.mp3.meta";
  WriteFile(dir_ + "held.mp3", "audio");
  RecordDelivery(Delivery("held.mp3", kNow, kNow + 1000, 1), account_);
  MetaCache cache;
  RecordWriter writer(cache);
  writer.Defer(true);
  // Two writes of the held file's record: a later kill date, an earlier due date.
  RecordDelivery(Delivery("held.mp3", kNow - 50, kNow + 5000, 1), dir_, "Net A", writer, true);
  // A file still to be fetched gets no record from the inbox step (nothing
  // of it is kept meanwhile).
  RecordDelivery(Delivery("fetched.mp3", kNow, kNow + 1000, 1), dir_, "Net A", writer, true);
  EXPECT_FALSE(cache.Exists(fetched));
  EXPECT_THAT(Log(), Not(HasSubstr("Metafile '" + fetched + "' created.")));
  EXPECT_TRUE(writer.CommitAll(dir_).empty());
  EXPECT_EQ(ReadFile(held),
            MetaText("held.mp3", "ISCI1", kNow - 50, kNow + 5000, 1, 0, "", "Net A", "0"));
  EXPECT_FALSE(Exists(fetched));
  EXPECT_EQ(temporaries(), 0);

  // Whole records, deferred (as the fetch's end writes them); one written
  // again before the commit, one dropped.
  for (const char* name : {"fetched.mp3", "dropped.mp3"}) {
    RecordDelivery(Delivery(name, kNow, kNow + 1000, 1), dir_, "Net A", writer);
  }
  EXPECT_THAT(cache.Text(fetched), HasSubstr("\r\nnetwork=Net A\r\n"));
  MetaRecord arrival;
  arrival.downloaded = std::to_string(kNow);
  ASSERT_TRUE(writer.Write(fetched, arrival));
  writer.Drop(dropped);
  EXPECT_FALSE(cache.Exists(dropped));
  EXPECT_TRUE(writer.CommitAll(dir_).empty());
  EXPECT_EQ(ReadFile(fetched), MetaText("fetched.mp3", "ISCI1", kNow, kNow + 1000, 1, 0,
                                        std::to_string(kNow), "Net A"));
  EXPECT_FALSE(Exists(dropped));
  EXPECT_EQ(temporaries(), 0);
}

// The record writer's rule: a record is durable only once its temporary
// was made durable, took the record's name, and a sync that began after
// that rename succeeded; a write deferred or committed without that last
// sync is not. A sync that fails (the fault Env) makes nothing
// durable, and a commit whose temporaries no successful sync covered syncs
// first itself. A receipt checked against a record that is not durable
// stops the program.
TEST_F(MetadataTest, NothingReachesAReceiptBeforeItsRecordIsDurable) {
  class SyncCount : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int SyncFileSystem(const std::string& p) override {
      ++syncs;
      return EnvWrapper::SyncFileSystem(p);
    }
    std::atomic<int> syncs{0};
  };
  testing::FaultEnv faults(&clock_);
  SyncCount count(&faults);
  ScopedEnv scoped(&count);
  const std::string a = dir_ + "META/a.mp3.meta";
  MetaRecord full;
  full.filename = "a.mp3";
  full.duedate = std::to_string(kNow);
  full.killdate = std::to_string(kNow + 100);
  full.revision = "1";
  full.status = "0";
  full.network = "Net A";
  MetaCache cache;
  RecordWriter writer(cache);
  EXPECT_TRUE(writer.Durable(a)) << "a record the cycle did not write is as durable as the disk";

  writer.Defer(true);
  ASSERT_TRUE(writer.Write(a, full));
  EXPECT_FALSE(writer.Durable(a)) << "a temporary";
  ASSERT_TRUE(writer.CommitAll(dir_).empty());
  EXPECT_EQ(count.syncs.load(), 1) << "no sync covered the temporary: the commit syncs first";
  EXPECT_TRUE(Exists(a));
  EXPECT_FALSE(writer.Durable(a)) << "renamed, the rename not synced";

  // A sync that fails makes nothing durable; the next one that succeeds does.
  faults.Fail(testing::FaultEnv::kSyncFs, dir_, EIO);
  EXPECT_EQ(writer.SyncNow(dir_), EIO);
  EXPECT_FALSE(writer.Durable(a));
  faults.Clear();
  ASSERT_EQ(writer.SyncNow(dir_), 0);
  EXPECT_TRUE(writer.Durable(a));
  EXPECT_TRUE(writer.ReceiptMayLeave(a));

  // A sync that began before a write does not cover it: its commit syncs
  // again; one that began after it does, and the commit renames at once.
  full.revision = "2";
  const RecordWriter::SyncMark early = writer.BeginSync();
  ASSERT_TRUE(writer.Write(a, full));
  writer.EndSync(early, true);
  count.syncs = 0;
  ASSERT_TRUE(writer.Commit(dir_, {a}).empty());
  EXPECT_EQ(count.syncs.load(), 1);
  full.revision = "3";
  ASSERT_TRUE(writer.Write(a, full));
  writer.EndSync(writer.BeginSync(), true);
  count.syncs = 0;
  ASSERT_TRUE(writer.Commit(dir_, {a}).empty());
  EXPECT_EQ(count.syncs.load(), 0);
  EXPECT_FALSE(writer.Durable(a));

  // A commit whose sync fails keeps the record as it was on disk, its
  // temporary gone.
  full.revision = "4";
  ASSERT_TRUE(writer.Write(a, full));
  faults.Fail(testing::FaultEnv::kSyncFs, dir_, EIO);
  EXPECT_EQ(writer.CommitAll(dir_), std::vector<std::string>{a});
  faults.Clear();
  EXPECT_THAT(ReadFile(a), HasSubstr("\r\nrevision=3\r\n"));
  EXPECT_THAT(Log(), HasSubstr("Failed to write metadata file '" + a + "' (5)."));

  // Not deferring, a write is renamed at once; its rename still waits for a sync.
  writer.Defer(false);
  ASSERT_TRUE(writer.Write(a, full));
  EXPECT_FALSE(writer.Durable(a));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)writer.ReceiptMayLeave(a),
               "a receipt was about to leave before its record was durable");
  ASSERT_EQ(writer.SyncNow(dir_), 0);
  EXPECT_TRUE(writer.ReceiptMayLeave(a));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "META")) {
    if (e.path().string().find(".tmp") != std::string::npos) left.push_back(e.path());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// Records read ahead on the cache's own thread are handed out as a read
// would give them, and never once the cycle changed the file: a record the
// cycle rewrote or deleted after the thread read it answers with what the
// cycle did.
TEST_F(MetadataTest, RecordsReadAheadNeverServeWhatTheCycleChanged) {
  constexpr int kRecords = 40;
  for (int i = 0; i < kRecords; ++i) {
    const std::string name = "r" + std::to_string(i) + ".mp3";
    WriteFile(dir_ + name, "audio");
    WriteFile(dir_ + "META/" + name + ".meta", "filename=" + name + "\r\nkilldate=" +
                                                   std::to_string(kNow + i) + "\r\nnetwork=Net A\r\n");
  }
  MetaCache cache;
  cache.StartReadingRecords(dir_);
  ASSERT_NE(cache.ListedRecords(dir_), nullptr);
  EXPECT_EQ(cache.ListedRecords(dir_)->size(), static_cast<size_t>(kRecords));
  // Time for the thread to read them all; what follows holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  MetaRecord later;
  later.killdate = std::to_string(kNow + 5000);
  ASSERT_TRUE(WriteMetaFile(dir_ + "META/r3.mp3.meta", later, &cache));  // through the cache
  std::filesystem::remove(dir_ + "META/r5.mp3.meta");
  cache.Forget(dir_ + "META/r5.mp3.meta");  // deleted, as a revocation does
  DeleteRevokedFiles(account_, CFileList(1, Delivery("r7.mp3", 0, 0, 0)), &cache);

  for (int i = 0; i < kRecords; ++i) {
    const std::string name = "r" + std::to_string(i) + ".mp3";
    const MetaCache::Record& record = cache.RecordOf(dir_, name);
    if (i == 5 || i == 7) {
      EXPECT_FALSE(record.exists()) << name;
      continue;
    }
    EXPECT_TRUE(record.exists()) << name;
    EXPECT_EQ(record.text(), ReadFile(dir_ + "META/" + name + ".meta")) << name;
    EXPECT_EQ(record.Value("killdate"), std::to_string(i == 3 ? kNow + 5000 : kNow + i)) << name;
  }
}

// A record the cycle forgets before the read-ahead has even listed the
// records is not handed out either: whether the thread reads it before or
// after the cycle changes it on disk, the cycle gets what the disk holds.
TEST_F(MetadataTest, RecordsForgottenBeforeTheReadAheadListedThemAreReadAgain) {
  class GatedEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int ListDirTypes(const std::string& d, const std::string& p,
                     std::vector<DirEntry>* o) override {
      if (p == "*.meta") open.wait();
      return EnvWrapper::ListDirTypes(d, p, o);
    }
    std::promise<void> opener;
    std::shared_future<void> open = opener.get_future().share();
  };
  GatedEnv gated(&clock_);
  ScopedEnv scoped(&gated);
  WriteFile(dir_ + "r.mp3", "audio");
  WriteFile(dir_ + "META/r.mp3.meta", "filename=r.mp3\r\nkilldate=1\r\n");
  MetaCache cache;
  cache.StartReadingRecords(dir_);
  cache.Forget(dir_ + "META/r.mp3.meta");  // the thread waits to list the records
  gated.opener.set_value();
  ASSERT_NE(cache.ListedRecords(dir_), nullptr);
  // Time for the thread to read the old text; what follows holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  WriteFile(dir_ + "META/r.mp3.meta", "filename=r.mp3\r\nkilldate=2\r\n");
  EXPECT_EQ(cache.RecordOf(dir_, "r.mp3").killdate(), 2);
}

// After the recording, the cycle keeps a digest of each record and drops
// its text. The digest answers as the whole record did, from memory (a file
// deleted behind the cycle's back is still the one it read); a record asked
// for whole again is read again, so its values are all there.
TEST_F(MetadataTest, DigestsAnswerAsTheRecordWithoutReadingItAgain) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string held = MetaText("held.mp3", "I1", kNow, kNow + 900, 7, 0, "", "Net A", "3");
  const Case cases[] = {
      {"held.mp3", held},
      {"arrived.mp3", MetaText("arrived.mp3", "I2", kNow, kNow + 50, 2, 1, "123", "Net B", "1.5",
                               "T")},
      {"nokill.mp3", "filename=nokill.mp3\r\nkilldate=soon\r\nrevision=4\r\n"},
      {"cut.mp3", "network=Net A\r\nkilldate=1234"},  // cut short: damaged, kill date unknown
      {"big.mp3", "network=Net Z\r\nrevision=99999999999\r\nkilldate=5\r\n"},  // beyond 32 bits
      {"empty.mp3", ""},
      {"missing.mp3", ""},  // no record
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) != "missing.mp3") {
      WriteFile(dir_ + "META/" + c.name + ".meta", c.text);
    }
  }
  // What each record says, read whole.
  struct Said {
    bool exists, damaged;
    std::string network;
    int64_t revision;
    bool arrived;
    std::optional<int64_t> kill;
  };
  std::vector<Said> said;
  MetaCache reference;
  for (const Case& c : cases) {
    const MetaCache::Record& r = reference.RecordOf(dir_, c.name);
    said.push_back({r.exists(), r.damaged(), std::string(r.network()), r.revision(),
                    !r.Text(RecordKey::downloaded).empty(), KillDateOf(r)});
  }
  EXPECT_EQ(said[0].kill, kNow + 900);  // the table holds what it means to
  EXPECT_TRUE(said[1].arrived);
  EXPECT_TRUE(said[3].damaged);
  EXPECT_EQ(said[4].revision, 99999999999);

  MetaCache cache;
  cache.StartReadingRecords(dir_);
  for (const Case& c : cases) (void)cache.RecordOf(dir_, c.name);  // the recording
  for (const Case& c : cases) std::filesystem::remove(dir_ + "META/" + c.name + ".meta");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const MetaCache::Digest digest = cache.DigestOf(dir_, cases[i].name);
    EXPECT_EQ(digest.exists(), said[i].exists);
    EXPECT_EQ(digest.damaged(), said[i].damaged);
    EXPECT_EQ(digest.network(), said[i].network);
    EXPECT_EQ(digest.revision(), said[i].revision);
    EXPECT_EQ(digest.arrived(), said[i].arrived);
    EXPECT_EQ(digest.kill_date(), said[i].kill);
  }
  // Asked for whole, a record is read again: here it is gone.
  EXPECT_FALSE(cache.RecordOf(dir_, "held.mp3").exists());
  WriteFile(dir_ + "META/arrived.mp3.meta", held);
  EXPECT_EQ(cache.RecordOf(dir_, "arrived.mp3").text(), held);
}

// A record the cycle changes after its digest was taken answers with the
// change, whole and as a digest, also while its write is deferred (the disk
// still holds the old record) and after the record in hand moved on.
TEST_F(MetadataTest, DigestsFollowWhatTheCycleChanged) {
  const std::string meta = dir_ + "META/a.mp3.meta";
  WriteFile(meta, MetaText("a.mp3", "I1", kNow, kNow + 10, 1, 0, "", "Net A"));
  WriteFile(dir_ + "META/b.mp3.meta", MetaText("b.mp3", "I1", kNow, kNow + 10, 1, 0, "", "Net A"));
  MetaCache cache;
  cache.StartReadingRecords(dir_);
  EXPECT_EQ(cache.DigestOf(dir_, "a.mp3").revision(), 1);

  RecordWriter writer(cache);
  writer.Defer(true);
  MetaRecord change;
  change.revision = "2";
  change.downloaded = "99";
  change.network = "Net C";
  ASSERT_TRUE(writer.Write(meta, change));
  (void)cache.RecordOf(dir_, "b.mp3");  // the record in hand moves on
  const MetaCache::Digest written = cache.DigestOf(dir_, "a.mp3");
  EXPECT_EQ(written.revision(), 2);
  EXPECT_TRUE(written.arrived());
  EXPECT_EQ(written.network(), "Net C");
  EXPECT_EQ(written.kill_date(), kNow + 10);
  EXPECT_EQ(cache.RecordOf(dir_, "a.mp3").text(),
            MetaText("a.mp3", "I1", kNow, kNow + 10, 2, 0, "99", "Net C"));
  EXPECT_EQ(ReadFile(meta), MetaText("a.mp3", "I1", kNow, kNow + 10, 1, 0, "", "Net A"));
  EXPECT_THAT(writer.CommitAll(dir_), ::testing::IsEmpty());
  writer.Defer(false);

  // Forgotten, it is read again.
  WriteFile(meta, MetaText("a.mp3", "I1", kNow, kNow + 20, 5, 0, "", "Net A"));
  cache.Forget(meta);
  EXPECT_EQ(cache.DigestOf(dir_, "a.mp3").revision(), 5);
  EXPECT_EQ(cache.DigestOf(dir_, "a.mp3").kill_date(), kNow + 20);
  std::filesystem::remove(meta);
  cache.Forget(meta);
  EXPECT_FALSE(cache.DigestOf(dir_, "a.mp3").exists());
}

// Without a thread to be had, the read-ahead lists the folder and its
// records at once and leaves every record to the cycle, which reads each
// itself: the same answers, nothing waiting.
TEST_F(MetadataTest, WithoutAThreadTheReadAheadOnlyLists) {
  for (int i = 0; i < 5; ++i) {
    const std::string name = "r" + std::to_string(i) + ".mp3";
    WriteFile(dir_ + name, "audio");
    WriteFile(dir_ + "META/" + name + ".meta", MetaText(name, "I", kNow, kNow + 10, i, 0, "", "N"));
  }
  SerialWorker::RefuseThreadsForTesting(true);
  MetaCache cache;
  cache.StartReadingRecords(dir_);
  SerialWorker::RefuseThreadsForTesting(false);
  ASSERT_NE(cache.ListedRecords(dir_), nullptr);
  EXPECT_EQ(cache.ListedRecords(dir_)->size(), 5u);
  EXPECT_EQ(cache.ReadAheadBytes(), 0u);
  cache.ListFolder(dir_);
  EXPECT_TRUE(cache.Listed(dir_));
  for (int i = 0; i < 5; ++i) {
    const std::string name = "r" + std::to_string(i) + ".mp3";
    EXPECT_TRUE(cache.Holds(dir_, name));
    EXPECT_EQ(cache.DigestOf(dir_, name).revision(), i);
  }
}

// The read-ahead holds no more than its bound of text not taken: it waits
// there, the cycle reads what it asks first itself, and every record still
// comes out whole and as its own, whichever side read it.
TEST_F(MetadataTest, BoundedReadAheadHandsOutEveryRecordAsItsOwn) {
  constexpr int kRecords = 300;
  constexpr size_t kBound = 4096;
  auto text_of = [](int i) {
    return "filename=r" + std::to_string(i) + ".mp3\r\nrevision=" + std::to_string(i) +
           "\r\ntitle=" + std::string(static_cast<size_t>(i % 97), 't') + "\r\n";
  };
  for (int i = 0; i < kRecords; ++i) {
    WriteFile(dir_ + "META/r" + std::to_string(i) + ".mp3.meta", text_of(i));
  }
  MetaCache cache(kBound);
  cache.StartReadingRecords(dir_);
  ASSERT_NE(cache.ListedRecords(dir_), nullptr);
  for (int wait = 0; wait < 500 && cache.ReadAheadBytes() < kBound; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(cache.ReadAheadBytes(), kBound);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One record past the bound at most: the thread checks before each read.
  EXPECT_LE(cache.ReadAheadBytes(), kBound + RecordValues::kReadBytes + 256);
  for (int i = kRecords - 1; i >= 0; --i) {
    const std::string name = "r" + std::to_string(i) + ".mp3";
    EXPECT_EQ(cache.RecordOf(dir_, name).text(), text_of(i)) << name;
    EXPECT_EQ(cache.DigestOf(dir_, name).revision(), i) << name;
  }
  EXPECT_EQ(cache.ReadAheadBytes(), 0u);
}

// What the read-ahead thread meets reaches the cycle at a fixed point,
// whatever the thread's timing: an exception while listing the records is
// thrown by every ListedRecords; one while reading them never (the cycle
// reads those records itself).
TEST_F(MetadataTest, ReadAheadFailuresReachTheCycleAtFixedPoints) {
  class ThrowingEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int ListDirTypes(const std::string& d, const std::string& p,
                     std::vector<DirEntry>* o) override {
      if (p == "*.meta" && fail_listing) throw std::runtime_error("listing");
      return EnvWrapper::ListDirTypes(d, p, o);
    }
    int OpenDirReader(const std::string& d, std::unique_ptr<DirReader>* o) override {
      if (std::this_thread::get_id() != cycle) throw std::runtime_error("reading");
      return EnvWrapper::OpenDirReader(d, o);
    }
    bool fail_listing = false;
    std::thread::id cycle = std::this_thread::get_id();
  };
  ThrowingEnv throwing(&clock_);
  ScopedEnv scoped(&throwing);
  for (int i = 0; i < 5; ++i) {
    WriteFile(dir_ + "META/r" + std::to_string(i) + ".mp3.meta",
              "killdate=" + std::to_string(kNow + i) + "\r\n");
  }
  for (const bool fail_listing : {false, true}) {
    SCOPED_TRACE(fail_listing ? "listing fails" : "reading fails");
    throwing.fail_listing = fail_listing;
    MetaCache cache;
    cache.StartReadingRecords(dir_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fail_listing) {
        EXPECT_THROW((void)cache.ListedRecords(dir_), std::runtime_error);
      } else {
        ASSERT_NE(cache.ListedRecords(dir_), nullptr);
        EXPECT_EQ(cache.ListedRecords(dir_)->size(), 5u);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread has failed by now
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(cache.RecordOf(dir_, "r" + std::to_string(i) + ".mp3").killdate(), kNow + i);
    }
  }
}

// A cache that learnt a folder from one listing answers for each of its
// names as a look at the file would, and asks the system again for a file
// the cycle changed.
TEST_F(MetadataTest, FolderListingAnswersAsALookWould) {
  WriteFile(dir_ + "a.mp3", "audio");
  std::filesystem::create_directories(dir_ + "sub");
  std::filesystem::create_symlink(dir_ + "a.mp3", dir_ + "link.mp3");
  std::filesystem::create_symlink(dir_ + "sub", dir_ + "dirlink");
  std::filesystem::create_symlink(dir_ + "gone", dir_ + "dangling.mp3");
  // Many names, some prefixes of others, every other one held: each is
  // found in the listing as a look finds it.
  std::vector<std::string> names = {"a.mp3", "sub",  "link.mp3", "dirlink",
                                    "dangling.mp3", "META", "none"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "n" + std::to_string(i) + (i % 3 == 0 ? "" : ".mp3");
    if (i % 2 == 0) WriteFile(dir_ + name, "audio");
    names.push_back(name);
  }
  MetaCache listed;
  listed.ListFolder(dir_);
  for (const std::string& name : names) {
    MetaCache looked;
    EXPECT_EQ(listed.Exists(dir_ + name), looked.Exists(dir_ + name)) << name;
  }
  // What the cycle changes is asked for again: a download that arrived, a
  // file it removed.
  WriteFile(dir_ + "new.mp3", "audio");
  EXPECT_FALSE(listed.Exists(dir_ + "new.mp3"));  // the listing's answer, kept for the cycle
  listed.Forget(dir_ + "new.mp3");
  EXPECT_TRUE(listed.Exists(dir_ + "new.mp3"));
  std::filesystem::remove(dir_ + "a.mp3");
  listed.Forget(dir_ + "a.mp3");
  EXPECT_FALSE(listed.Exists(dir_ + "a.mp3"));
}

// The content's size for the console is measured again when the folder
// or a network sub-directory changed, when the cycle says it changed it,
// or when the last measure is old; otherwise no listing is made.
TEST_F(MetadataTest, PayloadIsMeasuredAgainOnlyWhenTheFolderChanged) {
  class CountingEnv : public FakeMonotonicEnv {
   public:
    int ListDir(const std::string& d, const std::string& p, std::vector<DirEntry>* o) override {
      ++listings;
      return FakeMonotonicEnv::ListDir(d, p, o);
    }
    int listings = 0;
  } counting;
  ScopedEnv scoped(&counting);
  namespace fs = std::filesystem;
  WriteFile(dir_ + "a.mp3", std::string(100, 'a'));
  fs::create_directories(dir_ + "Net B/META");
  WriteFile(dir_ + "Net B/b.mp3", std::string(50, 'b'));
  // Changes of an hour ago: no later change can share their time.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& d : {dir_, dir_ + "Net B"}) fs::last_write_time(d, past);

  PayloadGauge gauge;
  EXPECT_EQ(gauge.Measure(dir_, false), 150);
  const int after_first = counting.listings;
  EXPECT_EQ(gauge.Measure(dir_, false), 150);
  EXPECT_EQ(counting.listings, after_first);  // nothing changed: no listing

  const struct {
    const char* what;
    std::function<void()> change;
    int64_t bytes;
  } changes[] = {
      {"a file placed at the top", [&] { WriteFile(dir_ + "c.mp3", std::string(7, 'c')); }, 157},
      {"a file deleted in the sub-directory", [&] { fs::remove(dir_ + "Net B/b.mp3"); }, 107},
      {"a new network sub-directory",
       [&] {
         fs::create_directories(dir_ + "Net C/META");
         WriteFile(dir_ + "Net C/c.mp3", std::string(3, 'c'));
       },
       110},
  };
  for (const auto& c : changes) {
    c.change();
    EXPECT_EQ(gauge.Measure(dir_, false), c.bytes) << c.what;
    for (const std::string& d : {dir_, dir_ + "Net B", dir_ + "Net C"}) {
      if (fs::exists(d)) fs::last_write_time(d, past);
    }
    EXPECT_EQ(gauge.Measure(dir_, false), c.bytes) << c.what;  // measured again: times moved back
  }

  // A file rewritten in place moves no directory: the cycle that did it
  // says so, and an old measure is taken again in any case.
  WriteFile(dir_ + "a.mp3", std::string(10, 'a'));
  EXPECT_EQ(gauge.Measure(dir_, false), 110);  // still the last measure
  EXPECT_EQ(gauge.Measure(dir_, true), 20);
  WriteFile(dir_ + "a.mp3", std::string(30, 'a'));
  counting.AdvanceMs(5 * 60 * 1000);
  EXPECT_EQ(gauge.Measure(dir_, false), 40);
}

// A newer revision is fetched and put in the held file's place by the
// fetch, once it is whole: recording it touches neither the file nor its
// revision.
TEST_F(MetadataTest, NewerRevisionLeavesTheHeldFileAndItsRevision) {
  const std::string meta = dir_ + "META/spot.mp3.meta";
  const std::string record =
      MetaText("spot.mp3", "ISCI1", kNow, kNow + 100, 1, 1, "5", "Net A", "9");
  WriteFile(dir_ + "spot.mp3", "old audio");
  WriteFile(meta, record);
  for (int revision : {1, 2}) {
    RecordDelivery(Delivery("spot.mp3", kNow, kNow + 100, revision), account_);
    EXPECT_EQ(ReadFile(dir_ + "spot.mp3"), "old audio") << revision;
    EXPECT_EQ(ReadFile(meta), record) << revision;
  }

  // A record without a revision line gets "0" before the comparison.
  WriteFile(dir_ + "b.mp3", "b");
  WriteFile(dir_ + "META/b.mp3.meta", "filename=b.mp3\r\nkilldate=" + std::to_string(kNow + 100) +
                                          "\r\nnetwork=Net A\r\n");
  RecordDelivery(Delivery("b.mp3", kNow, kNow + 100, 0), account_);
  EXPECT_THAT(ReadFile(dir_ + "META/b.mp3.meta"), HasSubstr("\r\nrevision=0\r\n"));
  EXPECT_TRUE(Exists(dir_ + "b.mp3"));
}

TEST_F(MetadataTest, FileOfAnotherNetworkIsRecordedInTheNetworkSubDirectory) {
  const std::string top_meta = MetaText("spot.mp3", "", kNow, kNow + 100, 1, 1, "7", "Net B");
  WriteFile(dir_ + "spot.mp3", "B's audio");
  WriteFile(dir_ + "META/spot.mp3.meta", top_meta);

  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 100, 3), account_);
  const std::string sub_meta = dir_ + "Net A/META/spot.mp3.meta";
  EXPECT_EQ(ReadFile(sub_meta), MetaText("spot.mp3", "ISCI1", kNow, kNow + 100, 3, 0, "", "Net A"));
  EXPECT_EQ(ReadFile(dir_ + "META/spot.mp3.meta"), top_meta);  // the other network's record stays
  EXPECT_TRUE(Exists(dir_ + "spot.mp3"));  // and its file is not touched by the newer revision

  // The copy in the sub-directory is held, and its record kept up to date.
  WriteFile(dir_ + "Net A/spot.mp3", "A's audio");
  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 300, 4), account_);
  EXPECT_EQ(ReadFile(sub_meta), MetaText("spot.mp3", "ISCI1", kNow, kNow + 300, 3, 0, "", "Net A"));
  EXPECT_TRUE(Exists(dir_ + "Net A/spot.mp3"));
  EXPECT_EQ(ReadFile(dir_ + "META/spot.mp3.meta"), top_meta);

  // Both records naming other networks: a fresh record in the sub-directory.
  WriteFile(dir_ + "Net A/spot.mp3", "A's audio");
  WriteFile(sub_meta, MetaText("spot.mp3", "", kNow, kNow + 100, 1, 1, "7", "Net C"));
  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 200, 4), account_);
  EXPECT_EQ(ReadFile(sub_meta), MetaText("spot.mp3", "ISCI1", kNow, kNow + 200, 4, 0, "", "Net A"));
}

TEST_F(MetadataTest, UnsafeNetworkNameIsNeverASubDirectory) {
  WriteFile(dir_ + "spot.mp3", "B's audio");
  WriteFile(dir_ + "META/spot.mp3.meta", "network=Net B\r\n");
  account_.network.Set("../outside");
  RecordDelivery(Delivery("spot.mp3", kNow, kNow + 100, 1), account_);
  EXPECT_FALSE(Exists(tmp_ / "outside"));
  EXPECT_THAT(Log(), HasSubstr("2\tNetwork name '../outside' cannot be used as a sub-directory."));
  // An unsafe file name writes nothing at all.
  RecordDelivery(Delivery("../x.mp3", kNow, kNow + 100, 1), account_);
  EXPECT_FALSE(Exists(tmp_ / "x.mp3.meta"));
}

TEST_F(MetadataTest, PurgeKeepsOneDayOfGraceAfterTheKillDate) {
  struct Case {
    std::string name;
    std::string meta;
    bool kept;
  } cases[] = {
      {"23h.mp3", "killdate=" + std::to_string(kNow - 23 * 3600) + "\r\n", true},
      {"24h.mp3", "killdate=" + std::to_string(kNow - 24 * 3600) + "\r\n", true},
      {"25h.mp3", "killdate=" + std::to_string(kNow - 25 * 3600) + "\r\n", false},
      {"future.mp3", "killdate=" + std::to_string(kNow + 3600) + "\r\n", true},
      // Without a kill date nothing says the file is to go.
      {"nokill.mp3", "filename=nokill.mp3\r\n", true},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ + c.name, "audio");
    WriteFile(dir_ + "META/" + c.name + ".meta", c.meta);
  }
  // The same in a network's sub-directory; a folder without records is
  // not a network's.
  std::filesystem::create_directories(dir_ + "Net A/META");
  std::filesystem::create_directories(dir_ + "jingles");
  for (const Case& c : cases) {
    WriteFile(dir_ + "Net A/" + c.name, "audio");
    WriteFile(dir_ + "Net A/META/" + c.name + ".meta", c.meta);
  }
  WriteFile(dir_ + "jingles/25h.mp3", "station's own");

  PurgeExpiredFiles(account_);
  for (const std::string sub : {"", "Net A/"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(Exists(dir_ + sub + c.name), c.kept) << sub << c.name;
      EXPECT_EQ(Exists(dir_ + sub + "META/" + c.name + ".meta"), c.kept) << sub << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir_ + "jingles/25h.mp3"), "station's own");
  EXPECT_THAT(Log(), HasSubstr("2\tThe record of 'nokill.mp3' has no kill date"));
  EXPECT_THAT(Log(), HasSubstr("2\tThe record of 'Net A/nokill.mp3' has no kill date"));
}

TEST_F(MetadataTest, RevokedFilesAreDeletedByExactName) {
  WriteFile(dir_ + "spot.mp3", "audio");
  WriteFile(dir_ + "META/spot.mp3.meta", "network=Net A\r\n");
  WriteFile(dir_ + "keep.mp3", "audio");
  CFileList revocations(3);
  revocations[0].fname = "Spot.mp3";  // another name
  revocations[1].fname = "gone.mp3";  // not on disk
  revocations[2].fname = "";
  DeleteRevokedFiles(account_, revocations);
  EXPECT_TRUE(Exists(dir_ + "spot.mp3"));
  EXPECT_THAT(Log(), Not(HasSubstr("Deleted revoked file")));

  // Revoked at the top and in the network's own sub-directory, never in
  // another network's; a folder without records is not a network's.
  std::filesystem::create_directories(dir_ + "Net A/META");
  std::filesystem::create_directories(dir_ + "Net B/META");
  std::filesystem::create_directories(dir_ + "jingles");
  WriteFile(dir_ + "Net A/spot.mp3", "A's second copy");
  WriteFile(dir_ + "Net A/META/spot.mp3.meta", "network=Net A\r\n");
  WriteFile(dir_ + "Net A/keep.mp3", "audio");
  WriteFile(dir_ + "Net B/spot.mp3", "B's copy");
  WriteFile(dir_ + "Net B/META/spot.mp3.meta", "network=Net B\r\n");
  WriteFile(dir_ + "jingles/spot.mp3", "station's own");
  revocations[2].fname = "spot.mp3";
  DeleteRevokedFiles(account_, revocations);
  for (const std::string sub : {"", "Net A/"}) {
    EXPECT_FALSE(Exists(dir_ + sub + "spot.mp3")) << sub;
    EXPECT_FALSE(Exists(dir_ + sub + "META/spot.mp3.meta")) << sub;
    EXPECT_TRUE(Exists(dir_ + sub + "keep.mp3")) << sub;
  }
  EXPECT_EQ(ReadFile(dir_ + "Net B/spot.mp3"), "B's copy");
  EXPECT_TRUE(Exists(dir_ + "Net B/META/spot.mp3.meta"));
  EXPECT_EQ(ReadFile(dir_ + "jingles/spot.mp3"), "station's own");
  EXPECT_THAT(Log(), HasSubstr("1\tDeleted revoked file 'spot.mp3'."));
  EXPECT_THAT(Log(), HasSubstr("1\tDeleted revoked file 'Net A/spot.mp3'."));
  EXPECT_THAT(Log(), Not(HasSubstr("Deleted revoked file 'Net B/spot.mp3'")));
}

// A rename moves the account's records to the new name: the ones at the
// top, and the old name's sub-directory copies with their records, so the
// next cycle finds everything held. Records of other networks stay.
TEST_F(MetadataTest, NetworkReferencesMoveToTheNewName) {
  const std::string a_top = MetaText("a.mp3", "", kNow, kNow + 100, 2, 1, "5", "Old");
  WriteFile(dir_ + "a.mp3", "a");
  WriteFile(dir_ + "META/a.mp3.meta", a_top);
  WriteFile(dir_ + "b.mp3", "b");
  WriteFile(dir_ + "META/b.mp3.meta", MetaText("b.mp3", "", kNow, kNow + 100, 1, 1, "5", "Other"));
  std::filesystem::create_directories(dir_ + "Old/META");
  WriteFile(dir_ + "Old/b.mp3", "Old's b");
  WriteFile(dir_ + "Old/META/b.mp3.meta", MetaText("b.mp3", "I", kNow, kNow + 100, 3, 1, "6", "Old"));
  // A copy the new name already holds is not overwritten.
  std::filesystem::create_directories(dir_ + "New/META");
  WriteFile(dir_ + "Old/c.mp3", "Old's c");
  WriteFile(dir_ + "Old/META/c.mp3.meta", MetaText("c.mp3", "", kNow, kNow + 100, 1, 1, "6", "Old"));
  WriteFile(dir_ + "New/c.mp3", "New's c");
  WriteFile(dir_ + "New/META/c.mp3.meta", MetaText("c.mp3", "", kNow, kNow + 100, 1, 1, "6", "New"));

  MoveNetworkReferences(dir_, "Old", "New");
  EXPECT_EQ(ReadFile(dir_ + "META/a.mp3.meta"),
            MetaText("a.mp3", "", kNow, kNow + 100, 2, 1, "5", "New"));
  EXPECT_THAT(ReadFile(dir_ + "META/b.mp3.meta"), HasSubstr("network=Other\r\n"));
  EXPECT_EQ(ReadFile(dir_ + "New/b.mp3"), "Old's b");
  EXPECT_EQ(ReadFile(dir_ + "New/META/b.mp3.meta"),
            MetaText("b.mp3", "I", kNow, kNow + 100, 3, 1, "6", "New"));
  EXPECT_FALSE(Exists(dir_ + "Old/b.mp3"));
  EXPECT_FALSE(Exists(dir_ + "Old/META/b.mp3.meta"));
  EXPECT_EQ(ReadFile(dir_ + "New/c.mp3"), "New's c");
  EXPECT_EQ(ReadFile(dir_ + "Old/c.mp3"), "Old's c");
  EXPECT_THAT(Log(), HasSubstr("0\tMetafile '" + dir_ + "META/a.mp3.meta' created replacing "
                               "network reference Old with New."));

  // The records now name the account's network: the next cycle holds them.
  account_.network.Set("New");
  MetaCache cache;
  RecordDelivery(Delivery("a.mp3", kNow, kNow + 100, 2), account_, &cache);
  RecordDelivery(Delivery("b.mp3", kNow, kNow + 100, 3), account_, &cache);
  EXPECT_EQ(ReadFile(dir_ + "META/a.mp3.meta"),
            MetaText("a.mp3", "ISCI1", kNow, kNow + 100, 2, 1, "5", "New", "0"));
  EXPECT_THAT(ReadFile(dir_ + "New/META/b.mp3.meta"), HasSubstr("downloaded=6\r\n"));
}

TEST_F(MetadataTest, LeftoversOfInterruptedWorkAreRemovedAndNothingElse) {
  std::filesystem::create_directories(dir_ + "TEMP");
  std::filesystem::create_directories(dir_ + "Net A/META");
  std::filesystem::create_directories(dir_ + "Net A/TEMP");
  std::filesystem::create_directories(dir_ + "jingles/TEMP");
  const std::vector<std::string> leftovers = {
      "TEMP/spot.mp3", "META/spot.mp3.meta.tmp4242", "Net A/TEMP/x.mp3",
      "Net A/META/x.mp3.meta.tmp7"};
  const std::vector<std::string> kept = {
      "spot.mp3", "~spot.mp3", "META/spot.mp3.meta", "META/x.tmp.meta", "META/a.meta.tmp",
      "META/b.tmp9.meta", "Net A/x.mp3", "Net A/META/x.mp3.meta", "jingles/TEMP/own.mp3"};
  for (const auto& name : leftovers) WriteFile(dir_ + name, "data");
  for (const auto& name : kept) WriteFile(dir_ + name, "data");
  RemoveLeftovers(dir_);
  for (const auto& name : leftovers) EXPECT_FALSE(Exists(dir_ + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(Exists(dir_ + name)) << name;
  EXPECT_THAT(Log(), HasSubstr("1\tRemoved '" + dir_ + "TEMP/spot.mp3', left by an interrupted "
                               "download."));
  EXPECT_THAT(Log(), HasSubstr("1\tRemoved '" + dir_ + "META/spot.mp3.meta.tmp4242', left by an "
                               "interrupted save."));
}

class ConfirmationTest : public MetadataTest {
 protected:
  ConfirmationTest() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 6;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 30;
    clock_.Set(timegm(&t));
  }
  RawHttpServer first_, second_;
};

TEST_F(ConfirmationTest, CarriesTheReceiptParametersAndFallsBackToTheSecondServer) {
  first_.Push({HttpReply(200, "OK", "")});
  EXPECT_TRUE(SendConfirmation(first_.host(), second_.host(), "1234567", 42));
  ASSERT_EQ(first_.Requests().size(), 1u);
  EXPECT_THAT(first_.Requests()[0],
              HasSubstr("GET /pub/confirm.aspx?sn=1234567&file=42&ts=20261206102030&status=0&id=" +
                        MachineId() + "&token=" + RequestToken() + " HTTP/1.1"));
  EXPECT_TRUE(second_.Requests().empty());

  // 404 (the servers' default reply) and 302 are failures.
  second_.Push({HttpReply(302, "Found", "", {"Location: /x"})});
  EXPECT_FALSE(SendConfirmation(first_.host(), second_.host(), "1234567", 42));
  EXPECT_EQ(second_.Requests().size(), 1u);

  second_.Push({HttpReply(200, "OK", "")});
  EXPECT_TRUE(SendConfirmation(first_.host(), second_.host(), "1234567", 43));
  EXPECT_EQ(first_.Requests().size(), 3u);

  EXPECT_FALSE(SendConfirmation(first_.host(), "", "1234567", 44));
  EXPECT_EQ(first_.Requests().size(), 4u);
  EXPECT_EQ(second_.Requests().size(), 2u);
  EXPECT_FALSE(SendConfirmation("", second_.host(), "1234567", 45));
  EXPECT_EQ(second_.Requests().size(), 2u);
}

}  // namespace
}  // namespace doz
