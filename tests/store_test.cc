// Records, the locked lists, and the store files on a
// real file system in a temporary directory.
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::doz::testing::ReadFile;
using ::doz::testing::UseEventLog;
using ::doz::testing::WriteFile;

// A file that passes writes through until its byte budget is used up; the
// write that crosses the budget writes what fits and then fails (ENOSPC), or
// kills the process on the spot.
class BudgetFile : public FileWrapper {
 public:
  // Holds a pointer to a counter owned by the caller, so every BudgetFile made from one TestEnv
  // draws on the same budget. A negative budget means no limit.
  BudgetFile(std::unique_ptr<File> inner, std::atomic<int64_t>* budget, bool kill)
      : FileWrapper(std::move(inner)), budget_(budget), kill_(kill) {}
  // Worked example: with a budget of 100 and two writes of 60 bytes, the first passes and leaves
  // 40. The second writes 40 bytes, sets the budget to 0 and fails. Every later non-empty write
  // then writes nothing and fails as well.
  int Write(const void* buf, size_t n) override {
    int64_t left = budget_->load();
    // A write passes through whole when there is no limit, or when it fits in what is left. A
    // write of exactly the remaining bytes still passes and leaves the budget at 0.
    if (left < 0 || static_cast<int64_t>(n) <= left) {
      // The budget is charged only while a limit is set, so an unlimited file never moves the
      // counter.
      if (left >= 0) budget_->fetch_sub(static_cast<int64_t>(n));
      return inner().Write(buf, n);
    }
    // This is the write that crosses the budget: only the bytes that still fit reach the inner
    // file, so the file ends at exactly the budgeted size.
    if (left > 0) inner().Write(buf, static_cast<size_t>(left));
    // Zeroing the budget makes every later non-empty write on any wrapped file fail with nothing
    // written.
    budget_->store(0);
    if (kill_) {
      // The sync runs before the kill, so the crash test sees the cut-off file at its exact
      // partial length.
      inner().Sync();  // the partial bytes really are on the disk
      ::kill(::getpid(), SIGKILL);
      // SIGKILL cannot be caught, but its delivery may lag the call, so the loop keeps this method
      // from ever returning to the save.
      for (;;) ::pause();
    }
    // An errno value is returned in place of the inner file's result, standing for a full disk.
    return ENOSPC;
  }

 private:
  // Not owned; it points at TestEnv::budget_ and must outlive every file wrapped with it.
  std::atomic<int64_t>* budget_;
  // Picks between failing with ENOSPC and killing the process at the crossing write.
  bool kill_;
};

// The real system with the executable placed in the test's BIN/ directory,
// a settable clock, and an optional write budget for files opened for
// writing (any mode that creates it).
class TestEnv : public testing::ExeEnv {
 public:
  using ExeEnv::ExeEnv;
  // A value of -1 (the start value) means no time was set, and the real clock of the wrapped
  // environment answers.
  int64_t NowSeconds() override {
    int64_t now = now_.load();
    return now >= 0 ? now : target()->NowSeconds();
  }
  // Only files opened in a creating mode while a budget is set get wrapped. A file opened before
  // FailWritesAfter keeps writing freely, so the budget must be set before the save that should
  // fail.
  int OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* out) override {
    int rc = target()->OpenFile(p, m, out);
    // The budget is checked once, at open. A wrapped file still reads budget_ on each write, so
    // StopFailing later lets it pass through.
    if (rc == 0 && CreatesFile(m) && budget_.load() >= 0) {
      *out = std::make_unique<BudgetFile>(std::move(*out), &budget_, kill_);
    }
    return rc;
  }
  // Any value of 0 or more is returned from then on, including times past 32 bits.
  void SetNow(int64_t now) { now_ = now; }
  // kill_ is stored before the budget, so a file wrapped once the budget is set sees the matching
  // mode.
  void FailWritesAfter(int64_t bytes, bool kill) {
    kill_ = kill;
    budget_ = bytes;
  }
  // Setting -1 stops new files from being wrapped and lets already wrapped files write without
  // limit.
  void StopFailing() { budget_ = -1; }

 private:
  // Atomic because the clock may be read from threads other than the test's.
  std::atomic<int64_t> now_{-1};
  // Shared by every BudgetFile this environment creates; -1 means writes are not limited.
  std::atomic<int64_t> budget_{-1};
  bool kill_ = false;
};

// Each test gets a fresh directory tree, an environment installed for the process, and empty
// process-wide account and network lists.
class StoreTest : public ::testing::Test {
 protected:
  // dir_ is declared before env_ and scoped_env_, so the directory tree exists before the
  // environment is built on its executable path and installed.
  StoreTest() : env_(dir_.exe()), scoped_env_(&env_) {}

  // The asserts make sure the store code derives its directories from the installed environment,
  // so the store paths built below are the ones the code under test uses.
  void SetUp() override {
    bin_ = dir_.bin();
    www_ = dir_.www();
    ASSERT_EQ(BinaryDir(), bin_);
    ASSERT_EQ(WwwDir(), www_);
    // The paths are joined with no separator, so www_ must already end with one.
    accounts_ = www_ + "accounts.xml";
    accounts_bu_ = www_ + "accounts.bu.xml";
    networks_ = www_ + "networks.xml";
    networks_bu_ = www_ + "networks.bu.xml";
    log_ = dir_.log_path();
    // The live lists are process-wide singletons, so records left by an earlier test would leak
    // into this one.
    AccountList().Clear();
    NetworkList().Clear();
  }
  // The lists are cleared again, and the record of stores held as unreadable is dropped, so a
  // store held in one test does not block saves in the next.
  void TearDown() override {
    AccountList().Clear();
    NetworkList().Clear();
    // Without this, a store path marked unreadable here would refuse later saves to the same path.
    ForgetUnreadableStoresForTesting();
  }

  // Scrambling is on unless the setting reads exactly "true", so turning it on writes "false". The
  // World's settings start with "true", so tests run unscrambled unless they call this.
  void Scrambling(bool on) {
    ASSERT_TRUE(Settings().WriteText("nulligate_encryption", on ? "false" : "true"));
  }

  // Reads the whole log file again on every call, so checks always see the latest lines.
  std::string Log() { return ReadFile(log_); }
  // True when the log holds the message at the level as a whole line.
  bool Logged(int level, const std::string& message) {
    // Log lines take the form tab, level, tab, message, CRLF, so a match must cover the whole
    // message, not a prefix of a longer one.
    return Log().find("\t" + std::to_string(level) + "\t" + message + "\r\n") != std::string::npos;
  }
  // The number of lines carrying `message` at any level.
  int LoggedCount(const std::string& message) {
    // Counts occurrences of the substring, so a message printed twice on one line counts twice,
    // and one that is part of another message counts as well.
    std::string log = Log();
    int n = 0;
    // The search restarts one byte past each hit, so overlapping occurrences are counted too.
    for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    return n;
  }

  // Every text field is set, so a test can reset one to make it absent. The default code starts
  // with "07", the network id that RenameNetworkById reads from it.
  static AccountTexts Account(const std::string& serial, const std::string& code = "07AB") {
    AccountTexts t;
    t.network = "Tiskel Radio";
    t.serial = serial;
    t.server1 = "s1.example";
    t.server2 = "s2.example";
    t.code = code;
    t.contentpath = "/data/";
    // The trailing tab checks that whitespace at the end of a value is kept through add, save and
    // load.
    t.registrationdate = "01-02-2024 10:11:12\t";
    t.lastdownload = "never";
    t.lastfilecount = "n/a";
    t.nextdownload = "n/a";
    t.failedinboxcount = "1";
    t.failedfilecount = "2";
    t.totalaccountpayload = "3";
    return t;
  }

  // Walks the list in stored order without taking its lock, so it is only for lists local to a
  // test or used on one thread.
  std::vector<std::string> Serials(const CAcctList& list) {
    std::vector<std::string> out;
    for (const AccountRecord& a : list) out.push_back(a.serial.str());
    return out;
  }

  // Puts the log in BIN/ and starts with scrambling off, so saved stores are plain text that can
  // be compared byte for byte.
  testing::World dir_{{.log = "BIN/log.txt", .settings = "nulligate_encryption=true\n"}};
  // The environment handed to the store code; tests use it to set the clock and to fail writes.
  TestEnv env_;
  // Installs env_ for the process for the life of the fixture.
  ScopedEnv scoped_env_;
  std::string bin_, www_, log_;
  std::string accounts_, accounts_bu_, networks_, networks_bu_;
};

// The stores hold every account's activation code and the log holds
// request tokens: readable by their owner only, from a first start on and
// after every save; files from before are narrowed.
TEST_F(StoreTest, StoresAndLogAreReadableByTheirOwnerOnly) {
  // A file that cannot be stat'ed reads as mode 0, so a missing file also fails the 0600 check.
  // Only the permission bits are compared.
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // A log file of its own, so its mode comes from how the event log creates it, not from the
  // World's setup.
  const std::string fresh_log = bin_ + "fresh_log.txt";
  UseEventLog(fresh_log);
  LoadNetworkStore();
  LoadAccountStore();
  EXPECT_EQ(mode(fresh_log), 0600u);
  EXPECT_EQ(mode(accounts_), 0600u);
  EXPECT_EQ(mode(networks_), 0600u);
  // Files written before, readable by all, are narrowed at the next start
  // and stay private through a save and its backup.
  for (const std::string& path : {accounts_, accounts_bu_, networks_, fresh_log}) {
    // The backup and the log may not exist yet. Store content is copied into them so all four
    // files exist before they are widened to 0644.
    if (!FileExists(path)) WriteFile(path, ReadFile(accounts_));
    ::chmod(path.c_str(), 0644);
  }
  // Reopening the log and loading again runs the start path a second time, and that start must
  // narrow the old files.
  UseEventLog(fresh_log);
  LoadAccountStore();
  {
    MutexLock lock(AccountList().mutex());
    // The live account list is shared, so it is changed and saved only while its mutex is held.
    EXPECT_EQ(AccountList().Add(Account("4242")), kAccountAdded);
    ASSERT_TRUE(SaveAccountStore(AccountList()));
  }
  // The backup is written by copying the store, and it must come out 0600 as well.
  ASSERT_TRUE(BackUpAccounts());
  // networks_ is left out here because only the account store is saved and backed up in this part.
  for (const std::string& path : {accounts_, accounts_bu_, fresh_log}) {
    EXPECT_EQ(mode(path), 0600u) << path;
  }
}

// ---------------------------------------------------------------- records and lists

TEST(TextFieldTest, SetCopyAndAbsence) {
  // A default field is absent: null c_str, length 0, and an empty view.
  TextField f;
  EXPECT_FALSE(f.present());
  // Absent and empty differ: an absent field has no text at all.
  EXPECT_EQ(f.c_str(), nullptr);
  EXPECT_EQ(f.length(), 0);
  EXPECT_EQ(f.view(), "");
  // Setting the empty string makes the field present, so emptiness and absence stay apart.
  f.Set("");
  EXPECT_TRUE(f.present());
  EXPECT_STREQ(f.c_str(), "");
  // The length counts the terminating NUL: 1 for "", 4 for "abc".
  EXPECT_EQ(f.length(), 1);
  f.Set("abc");
  // "abc" is 3 characters plus the NUL, so the length is 4.
  EXPECT_EQ(f.length(), 4);
  // Each of the three absent sources, a null pointer, an empty optional and an absent TextField,
  // leaves the old text as it was.
  f.Set(static_cast<const char*>(nullptr));  // absent texts leave the field
  f.Set(std::optional<std::string>());
  f.Set(TextField());
  EXPECT_EQ(f.str(), "abc");
  // Copies are deep: setting the copy leaves the original's text untouched.
  TextField copy = f;
  copy.Set(std::string("xyz"));
  EXPECT_EQ(f.str(), "abc");
  EXPECT_EQ(copy.str(), "xyz");
  TextField absent_copy = TextField();
  EXPECT_FALSE(absent_copy.present());
}

// Counter texts are read from their leading digits, and the next status time is taken from the
// environment clock as a 64-bit value.
TEST_F(StoreTest, AddSetsFieldsCountersAnd64BitStatusTime) {
  // 2^32 + 5 = 4294967301, a value that only fits in more than 32 bits.
  const int64_t after_2038 = (int64_t{1} << 32) + 5;
  env_.SetNow(after_2038);
  CAcctList list;
  AccountTexts t = Account("100");
  t.server2.reset();
  // A counter text starting with a letter reads as 0.
  t.failedinboxcount = "x5";
  // Leading digits are taken and the rest is ignored: "12abc" gives 12.
  t.failedfilecount = "12abc";
  t.totalaccountpayload.reset();
  EXPECT_EQ(list.Add(t), kAccountAdded);
  ASSERT_EQ(list.Count(), 1u);
  const AccountRecord& a = *list.begin();
  EXPECT_EQ(a.network.str(), "Tiskel Radio");
  EXPECT_EQ(a.serial.str(), "100");
  EXPECT_FALSE(a.server2.present());
  EXPECT_EQ(a.registrationdate.str(), "01-02-2024 10:11:12\t");
  EXPECT_EQ(a.failedinboxcount, 0);  // begins with a letter
  EXPECT_EQ(a.failedfilecount, 12);
  EXPECT_EQ(a.totalaccountpayload, 0);
  // next_status_time comes from NowSeconds at add time, and no bits past 32 are lost.
  EXPECT_EQ(a.next_status_time, after_2038);
}

// Each of the four required texts is dropped in turn, and Add refuses the record without logging.
TEST_F(StoreTest, AddRefusesMissingRequiredTexts) {
  CAcctList list;
  // Pointers to members let one loop reset each required field on a fresh copy of the texts.
  for (auto field : {&AccountTexts::network, &AccountTexts::serial, &AccountTexts::server1,
                     &AccountTexts::code}) {
    AccountTexts t = Account("1");
    (t.*field).reset();
    EXPECT_EQ(list.Add(t), kAccountRefused);
  }
  EXPECT_EQ(list.Count(), 0u);
  // Every field not set here stays absent, so server2 and all the optional texts may be missing.
  AccountTexts minimal;
  minimal.network = "";
  minimal.serial = "1";
  minimal.server1 = "";
  minimal.code = "";
  // Presence, not content, decides: empty network, server1 and code are accepted.
  EXPECT_EQ(list.Add(minimal), kAccountAdded);  // empty texts are present
  // A refused add writes nothing to the log.
  EXPECT_EQ(Log(), "");
}

// The first record with a serial wins, and a later one with the same serial is refused and logged
// at level 3.
TEST_F(StoreTest, DuplicateSerialIsLoggedAndIgnored) {
  CAcctList list;
  ASSERT_EQ(list.Add(Account("555")), kAccountAdded);
  AccountTexts other = Account("555");
  other.network = "Other";
  // The duplicate differs in network, and the stored record keeps the first one's network.
  EXPECT_EQ(list.Add(other), kAccountDuplicate);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.FindBySerial("555")->network.str(), "Tiskel Radio");
  EXPECT_TRUE(Logged(3, "Identified duplicate account for serial number 555, account ignored"));
  // Letter case makes another account.
  EXPECT_EQ(list.Add(Account("abc")), kAccountAdded);
  // Serials are compared with case kept, so "abc" and "ABC" are two accounts.
  EXPECT_EQ(list.Add(Account("ABC")), kAccountAdded);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_NE(list.FindBySerial("abc"), list.FindBySerial("ABC"));
}

// Order is insertion order, lookups miss on unknown or absent serials, and removal leaves the
// other records at the same addresses.
TEST_F(StoreTest, FindRemoveCountKeepOrder) {
  CAcctList list;
  for (const char* s : {"1", "2", "3"}) EXPECT_EQ(list.Add(Account(s)), kAccountAdded);
  EXPECT_EQ(Serials(list), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(list.FindBySerial("4"), nullptr);
  EXPECT_EQ(list.FindBySerial(TextField()), nullptr);
  // The pointer is into the list itself, not a copy.
  AccountRecord* two = list.FindBySerial("2");
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(list.RemoveBySerial("4"));
  EXPECT_FALSE(list.RemoveBySerial(TextField()));
  // Taken before the removal to check below that the record was not moved.
  AccountRecord* three = list.FindBySerial("3");
  EXPECT_TRUE(list.RemoveBySerial("2"));
  // Removing a record leaves the others at the same addresses, so a pointer held across a removal
  // of another record stays valid.
  EXPECT_EQ(list.FindBySerial("3"), three);  // other records stay where they are
  EXPECT_EQ(Serials(list), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(list.Count(), 2u);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

// A snapshot is a vector of full copies, so changing it changes nothing in the list.
TEST_F(StoreTest, SnapshotIsDeep) {
  CAcctList list;
  EXPECT_EQ(list.Add(Account("1")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("2")), kAccountAdded);
  std::vector<AccountRecord> copies = list.Snapshot();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].serial.str(), "2");
  // Both a text field and a counter are changed, to show that neither is shared with the live
  // record.
  copies[0].network.Set("Changed");
  copies[0].failedinboxcount = 99;
  EXPECT_EQ(list.FindBySerial("1")->network.str(), "Tiskel Radio");
  EXPECT_EQ(list.FindBySerial("1")->failedinboxcount, 1);
}

// MergeBack writes the named fields from the copies into the live records with the same serial.
// The code, contentpath and registrationdate fields are kept from the live record.
TEST_F(StoreTest, MergeBackTakesOnlyTheNamedFields) {
  CAcctList list;
  EXPECT_EQ(list.Add(Account("1")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("2")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("3")), kAccountAdded);
  std::vector<AccountRecord> copies = list.Snapshot();
  for (AccountRecord& c : copies) {
    c.network.Set("Dorrin Media");
    c.server1.Set("new1");
    c.server2.Set("new2");
    c.code.Set("99ZZ");
    c.contentpath.Set("/copy/");
    c.registrationdate.Set("copy date");
    c.lastdownload.Set("now");
    c.lastfilecount.Set("7");
    c.nextdownload.Set("later");
    // Every field is changed in the copies, so the checks below show which fields MergeBack copies
    // over and which it ignores.
    c.next_status_time = 123;
    c.failedinboxcount = 4;
    c.failedfilecount = 5;
    c.totalaccountpayload = 6;
  }
  // An absent text in a copy does not clear the live field.
  copies[2].lastfilecount = TextField();  // an absent text leaves the live one
  // While the pass ran: account 2 was removed, account 1 got a new content path.
  EXPECT_TRUE(list.RemoveBySerial("2"));
  list.FindBySerial("1")->contentpath.Set("/console/");
  // Copies are matched to live records by serial. A copy whose account is gone is dropped, not
  // added back.
  list.MergeBack(copies);

  EXPECT_EQ(Serials(list), (std::vector<std::string>{"1", "3"}));
  const AccountRecord& one = *list.FindBySerial("1");
  EXPECT_EQ(one.network.str(), "Dorrin Media");
  EXPECT_EQ(one.server1.str(), "new1");
  EXPECT_EQ(one.server2.str(), "new2");
  EXPECT_EQ(one.lastdownload.str(), "now");
  EXPECT_EQ(one.lastfilecount.str(), "7");
  EXPECT_EQ(one.nextdownload.str(), "later");
  EXPECT_EQ(one.next_status_time, 123);
  EXPECT_EQ(one.failedinboxcount, 4);
  EXPECT_EQ(one.failedfilecount, 5);
  EXPECT_EQ(one.totalaccountpayload, 6);
  // contentpath is among the fields MergeBack never copies, so a change made to the live record
  // during the pass survives.
  EXPECT_EQ(one.contentpath.str(), "/console/");  // kept
  EXPECT_EQ(one.code.str(), "07AB");
  EXPECT_EQ(one.registrationdate.str(), "01-02-2024 10:11:12\t");
  EXPECT_EQ(list.FindBySerial("3")->lastfilecount.str(), "n/a");
}

// A snapshot of an account that is removed before the merge does not bring the account back.
TEST_F(StoreTest, MergeBackOfARemovedAccountChangesNothing) {
  CAcctList list;
  EXPECT_EQ(list.Add(Account("1")), kAccountAdded);
  std::vector<AccountRecord> copies = list.Snapshot();
  copies[0].network.Set("X");
  EXPECT_TRUE(list.RemoveBySerial("1"));
  // The only copy names serial "1", which is gone, so the list stays empty.
  list.MergeBack(copies);
  EXPECT_EQ(list.Count(), 0u);
}

// The network id is read from the first two characters of an account's code. A code shorter than
// two characters is renamed for every id.
TEST_F(StoreTest, RenameNetworkById) {
  CAcctList list;
  EXPECT_EQ(list.Add(Account("a", "07XY")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("b", "17XY")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("c", "7")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("d", "")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("e", "7XYZ")), kAccountAdded);
  // Renaming id 7 hits "07AB", "7", "" and "7XYZ", and skips "17XY".
  list.RenameNetworkById(7, "Morvane Media");
  EXPECT_EQ(list.FindBySerial("a")->network.str(), "Morvane Media");  // "07" is 7
  EXPECT_EQ(list.FindBySerial("b")->network.str(), "Tiskel Radio");   // 17
  EXPECT_EQ(list.FindBySerial("c")->network.str(), "Morvane Media");  // single character
  EXPECT_EQ(list.FindBySerial("d")->network.str(), "Morvane Media");  // empty code
  // Only the first two characters are read, and "7X" stops at the letter, giving 7.
  EXPECT_EQ(list.FindBySerial("e")->network.str(), "Morvane Media");  // "7X" reads as 7

  // A second rename shows which codes match any id: the one-character and empty codes are renamed
  // again, and "07XY" is not.
  list.RenameNetworkById(17, "Seventeen");
  EXPECT_EQ(list.FindBySerial("a")->network.str(), "Morvane Media");
  EXPECT_EQ(list.FindBySerial("b")->network.str(), "Seventeen");
  // A code shorter than two characters matches every id.
  EXPECT_EQ(list.FindBySerial("c")->network.str(), "Seventeen");  // every id
  EXPECT_EQ(list.FindBySerial("d")->network.str(), "Seventeen");
}

// All four network texts are required, ids are never checked for duplicates, and lookups compare
// the id text exactly.
TEST_F(StoreTest, NetworkList) {
  CNetwkList list;
  // A missing id, name, site or backup site makes Add return false and store nothing.
  EXPECT_FALSE(list.Add(std::nullopt, "n", "s", "b"));
  EXPECT_FALSE(list.Add("1", std::nullopt, "s", "b"));
  EXPECT_FALSE(list.Add("1", "n", std::nullopt, "b"));
  EXPECT_FALSE(list.Add("1", "n", "s", std::nullopt));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_TRUE(list.Add("07", "Tiskel Radio", "a.example", "b.example"));
  // A second "07" is stored, and lookups return the first one added.
  EXPECT_TRUE(list.Add("07", "Duplicate", "c", "d"));  // no duplicate check
  EXPECT_TRUE(list.Add("17", "Other", "e", "f"));
  EXPECT_EQ(list.Count(), 3u);
  ASSERT_NE(list.FindById("07"), nullptr);
  EXPECT_EQ(list.FindById("07")->name.str(), "Tiskel Radio");
  // "07" and "7" are different ids: no number is parsed here, unlike in RenameNetworkById.
  EXPECT_EQ(list.FindById("7"), nullptr);  // exact text comparison
  EXPECT_EQ(list.FindById("17")->backupSite.str(), "f");
  EXPECT_EQ(list.Snapshot().size(), 3u);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

// Each live list has a mutex that a second thread cannot take while the list is locked.
TEST_F(StoreTest, ListLocksAreExclusive) {
  CAcctList& list = AccountList();
  EXPECT_EQ(&list, &AccountList());
  std::atomic<bool> other_got_it{true};
  {
    MutexLock outer(list.mutex());
    EXPECT_EQ(list.Add(Account("42")), kAccountAdded);
    // The try is made on another thread and joined before the check, so the atomic holds its
    // result.
    std::thread([&] { other_got_it = list.mutex().try_lock(); }).join();
    EXPECT_FALSE(other_got_it.load());
  }
  // After the outer lock is released the other thread gets the mutex, and it unlocks it again so
  // the test does not leave it held.
  std::thread([&] {
    other_got_it = list.mutex().try_lock();
    if (other_got_it) list.mutex().unlock();
  }).join();
  EXPECT_TRUE(other_got_it.load());

  // Held until the end of the test, so the other thread's try_lock must fail.
  MutexLock net_lock(NetworkList().mutex());
  std::thread([&] { other_got_it = NetworkList().mutex().try_lock(); }).join();
  EXPECT_FALSE(other_got_it.load());
}

// ---------------------------------------------------------------- store files

// The StoreScrambler key (low bytes of the table), pinned.
constexpr uint32_t kPinnedKeyHash = 4083318301u;
// The first byte of the scrambling table, pinned apart from the hash so a change shows up at once.
constexpr unsigned kPinnedKey0 = 0x18;

// The exact bytes a save writes for the two accounts of FillTwoAccounts: CRLF line ends,
// four-space indents, a stylesheet line, and the escaped mark on the list element. The second
// account's absent texts are written as empty elements.
constexpr char kTwoAccountsDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
    "<xml>\r\n"
    "    <accounts escaped=\"1\">\r\n"
    "        <account>\r\n"
    "            <network>Tiskel Radio</network>\r\n"
    "            <serial>100200</serial>\r\n"
    "            <server1>s1.example</server1>\r\n"
    "            <server2>s2.example</server2>\r\n"
    "            <code>07AB</code>\r\n"
    "            <contentpath>/data/</contentpath>\r\n"
    "            <registrationdate>01-02-2024 10:11:12\t</registrationdate>\r\n"
    "            <lastdownload>never</lastdownload>\r\n"
    "            <lastfilecount>n/a</lastfilecount>\r\n"
    "            <nextdownload>n/a</nextdownload>\r\n"
    "            <failedinboxcount>1</failedinboxcount>\r\n"
    "            <failedfilecount>2</failedfilecount>\r\n"
    "            <totalaccountpayload>3</totalaccountpayload>\r\n"
    "        </account>\r\n"
    "        <account>\r\n"
    "            <network>N</network>\r\n"
    "            <serial>2</serial>\r\n"
    "            <server1>h</server1>\r\n"
    "            <server2></server2>\r\n"
    "            <code>1</code>\r\n"
    "            <contentpath></contentpath>\r\n"
    "            <registrationdate></registrationdate>\r\n"
    "            <lastdownload></lastdownload>\r\n"
    "            <lastfilecount></lastfilecount>\r\n"
    "            <nextdownload></nextdownload>\r\n"
    "            <failedinboxcount>0</failedinboxcount>\r\n"
    "            <failedfilecount>-4</failedfilecount>\r\n"
    "            <totalaccountpayload>0</totalaccountpayload>\r\n"
    "        </account>\r\n"
    "    </accounts>\r\n"
    "</xml>\r\n";

// The exact network store for FillTwoNetworks. Each id appears both as an attribute and as an
// element, and there is no stylesheet line.
constexpr char kNetworksDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<xml>\r\n"
    "    <networks escaped=\"1\">\r\n"
    "        <network id=\"07\">\r\n"
    "            <id>07</id>\r\n"
    "            <name>Tiskel Radio</name>\r\n"
    "            <site>a.example</site>\r\n"
    "            <backupSite>b.example</backupSite>\r\n"
    "        </network>\r\n"
    "        <network id=\"17\">\r\n"
    "            <id>17</id>\r\n"
    "            <name>Other</name>\r\n"
    "            <site></site>\r\n"
    "            <backupSite>d</backupSite>\r\n"
    "        </network>\r\n"
    "    </networks>\r\n"
    "</xml>\r\n";

// The account store written on a first start and for a save with no records.
constexpr char kBlankAccounts[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
    "<xml>\r\n"
    "    <accounts escaped=\"1\">\r\n"
    "    </accounts>\r\n"
    "</xml>\r\n";

// The network store written on a first start and for a save with no records.
constexpr char kBlankNetworks[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<xml>\r\n"
    "    <networks escaped=\"1\">\r\n"
    "    </networks>\r\n"
    "</xml>\r\n";

// Fatal asserts here return from this helper only, so a test that calls it goes on after a
// failure.
void FillTwoAccounts(CAcctList* list) {
  AccountTexts a;
  a.network = "Tiskel Radio";
  a.serial = "100200";
  a.server1 = "s1.example";
  a.server2 = "s2.example";
  a.code = "07AB";
  a.contentpath = "/data/";
  a.registrationdate = "01-02-2024 10:11:12\t";
  a.lastdownload = "never";
  a.lastfilecount = "n/a";
  a.nextdownload = "n/a";
  a.failedinboxcount = "1";
  a.failedfilecount = "2";
  a.totalaccountpayload = "3";
  // The same texts as the Account helper with serial 100200, matching the first record of
  // kTwoAccountsDocument.
  ASSERT_EQ(list->Add(a), kAccountAdded);
  // The designated initializers must follow the declaration order of AccountTexts. Fields left out
  // are absent and are saved as empty elements; "-4" keeps its sign.
  ASSERT_EQ(list->Add({.network = "N", .serial = "2", .server1 = "h", .code = "1",
                       .failedfilecount = "-4"}),
            kAccountAdded);
}

// The second network's site is the empty string, present but empty.
void FillTwoNetworks(CNetwkList* list) {
  ASSERT_TRUE(list->Add("07", "Tiskel Radio", "a.example", "b.example"));
  ASSERT_TRUE(list->Add("17", "Other", "", "d"));
}

// With scrambling off, both stores are compared byte for byte with the expected documents, and
// only the two store files remain in the directory.
TEST_F(StoreTest, SaveIsByteExactWithScramblingOff) {
  CAcctList accounts;
  FillTwoAccounts(&accounts);
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  EXPECT_EQ(ReadFile(accounts_), kTwoAccountsDocument);
  // AccountsDocument builds the same text in memory, so SaveAccounts writes exactly what it
  // returns.
  EXPECT_EQ(AccountsDocument(accounts), kTwoAccountsDocument);

  CNetwkList networks;
  FillTwoNetworks(&networks);
  ASSERT_TRUE(SaveNetworks(networks, networks_, false));
  EXPECT_EQ(ReadFile(networks_), kNetworksDocument);

  // Nothing else is left in the directory (no temporary files).
  std::vector<std::string> names;
  // Listing the whole directory catches any file the saves left behind beside the stores.
  for (const auto& e : std::filesystem::directory_iterator(www_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accounts.xml", "networks.xml"}));
  EXPECT_EQ(Log(), "");
}

// A plain save loads back with the same texts and counters, and saving the loaded list again gives
// the same bytes.
TEST_F(StoreTest, LoadReadsWhatSaveWrote) {
  CAcctList saved;
  FillTwoAccounts(&saved);
  ASSERT_TRUE(SaveAccounts(saved, accounts_, false));
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  ASSERT_EQ(loaded.Count(), 2u);
  std::vector<AccountRecord> a = saved.Snapshot(), b = loaded.Snapshot();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(b[i].network.view(), a[i].network.view());
    EXPECT_EQ(b[i].serial.view(), a[i].serial.view());
    EXPECT_EQ(b[i].server1.view(), a[i].server1.view());
    EXPECT_EQ(b[i].code.view(), a[i].code.view());
    EXPECT_EQ(b[i].registrationdate.view(), a[i].registrationdate.view());
    EXPECT_EQ(b[i].failedinboxcount, a[i].failedinboxcount);
    EXPECT_EQ(b[i].failedfilecount, a[i].failedfilecount);
    EXPECT_EQ(b[i].totalaccountpayload, a[i].totalaccountpayload);
  }
  // Absent texts were written empty and come back as empty texts.
  EXPECT_EQ(b[1].server2.str(), "");
  // A field saved as an empty element comes back present, so absence does not survive a save and
  // load.
  EXPECT_TRUE(b[1].server2.present());
  // Re-saving the loaded list gives the same bytes.
  ASSERT_TRUE(SaveAccounts(loaded, accounts_, false));
  EXPECT_EQ(ReadFile(accounts_), kTwoAccountsDocument);

  CNetwkList nets;
  FillTwoNetworks(&nets);
  ASSERT_TRUE(SaveNetworks(nets, networks_, false));
  CNetwkList nets_loaded;
  LoadNetworks(nets_loaded, networks_);
  ASSERT_EQ(nets_loaded.Count(), 2u);
  EXPECT_EQ(nets_loaded.FindById("17")->site.str(), "");
  EXPECT_EQ(nets_loaded.FindById("07")->backupSite.str(), "b.example");
  EXPECT_EQ(Log(), "");
}

// The scrambler XORs each byte with a 256-byte table, so scrambling twice gives back the input.
// The table is pinned by its hash.
TEST_F(StoreTest, ScramblerIsSelfInverseAndPinned) {
  Scrambling(true);
  // XOR with zero yields the key itself, so scrambling 512 zero bytes exposes the table twice.
  std::string zeros(512, '\0');
  std::string key = StoreScrambler(zeros);
  ASSERT_EQ(key.size(), 512u);
  // The two halves are equal, so the key index is the byte position modulo 256.
  EXPECT_EQ(key.substr(0, 256), key.substr(256));  // the table repeats every 256 bytes
  for (char c : key) EXPECT_NE(c, '\0');           // every byte changes
  // The project's own table, pinned: changing it would make every existing
  // store unreadable.
  uint32_t hash = 2166136261u;
  // FNV-1a over the first 256 key bytes.
  for (unsigned char c : key.substr(0, 256)) hash = (hash ^ c) * 16777619u;
  EXPECT_EQ(hash, kPinnedKeyHash) << "the StoreScrambler table changed";
  // The first key byte is checked on its own.
  EXPECT_EQ(static_cast<unsigned char>(key[0]), kPinnedKey0);

  std::string text = kTwoAccountsDocument;
  std::string scrambled = StoreScrambler(text);
  EXPECT_NE(scrambled, text);
  EXPECT_EQ(StoreScrambler(scrambled), text);
  // In place works too.
  std::string in_place = text;
  // The three-argument form takes destination, source and length, and works when they overlap
  // completely.
  StoreScrambler(in_place.data(), in_place.data(), in_place.size());
  EXPECT_EQ(in_place, scrambled);

  // The setting is read on every call.
  Scrambling(false);
  // With the setting at "true" the scrambler is the identity.
  EXPECT_EQ(StoreScrambler(text), text);
  // The setting is compared exactly, so "TRUE" does not count as "true" and scrambling is on
  // again.
  ASSERT_TRUE(Settings().WriteText("nulligate_encryption", "TRUE"));  // only exactly "true"
  EXPECT_EQ(StoreScrambler(text), scrambled);
}

// A scrambled store is the plain document XORed with the table, and it loads back. Read with
// scrambling off, it parses as nothing and is held against saves.
TEST_F(StoreTest, ScrambledStoreRoundTrip) {
  Scrambling(true);
  CAcctList accounts;
  FillTwoAccounts(&accounts);
  // SaveAccounts scrambles when the setting allows, so on disk the document is unreadable as text.
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  std::string on_disk = ReadFile(accounts_);
  std::string plain = kTwoAccountsDocument;
  // Equal sizes show the file carries no header or length of its own, only the XORed bytes.
  ASSERT_EQ(on_disk.size(), plain.size());  // no header of its own
  // Scrambling 256 zero bytes gives the table used to check each byte below.
  std::string key = StoreScrambler(std::string(256, '\0'));
  for (size_t i = 0; i < plain.size(); ++i) {
    // Worked check: byte i on disk equals the plain byte XOR key[i % 256], so byte 300 uses
    // key[44].
    ASSERT_EQ(static_cast<char>(on_disk[i] ^ key[i % 256]), plain[i]) << "at byte " << i;
  }
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_EQ(Serials(loaded), (std::vector<std::string>{"100200", "2"}));

  CNetwkList nets;
  FillTwoNetworks(&nets);
  ASSERT_TRUE(SaveNetworks(nets, networks_, false));
  EXPECT_NE(ReadFile(networks_), kNetworksDocument);
  CNetwkList nets_loaded;
  LoadNetworks(nets_loaded, networks_);
  EXPECT_EQ(nets_loaded.Count(), 2u);

  // Read with the other setting, neither store parses: each loads nothing
  // and is held (never saved over), said at level 3 with the cause.
  Scrambling(false);
  // The same file is now read with the scrambler as the identity, so the reader sees scrambled
  // bytes and finds no records.
  CAcctList unreadable;
  LoadAccounts(unreadable, accounts_);
  EXPECT_EQ(unreadable.Count(), 0u);
  CNetwkList unreadable_nets;
  LoadNetworks(unreadable_nets, networks_);
  EXPECT_EQ(unreadable_nets.Count(), 0u);
  for (const std::string& store : {accounts_, networks_}) {
    // A held store is one whose load failed. The log names the path and the likely cause.
    EXPECT_TRUE(StoreHeld(store)) << store;
    EXPECT_THAT(Log(), HasSubstr(" (" + store + ") could not be read: it was written scrambled "
                                 "(nulligate_encryption not \"true\"), and nulligate_encryption "
                                 "is \"true\" now."));
  }
  // The file as it stands, to show below that the refused save left it alone.
  const std::string before = ReadFile(networks_);
  // A held store is never overwritten, even by a list that was loaded correctly.
  EXPECT_FALSE(SaveNetworks(nets, networks_, false));
  EXPECT_EQ(ReadFile(networks_), before);
}

// An empty store file is logged, replaced by the backup's content, and loaded from it.
TEST_F(StoreTest, ZeroSizeStoreIsRestoredFromBackup) {
  CAcctList saved;
  FillTwoAccounts(&saved);
  ASSERT_TRUE(SaveAccounts(saved, accounts_bu_, false));
  // A zero-size store must be treated as damaged, not as a store with no accounts.
  WriteFile(accounts_, "");
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_TRUE(Logged(3, "accounts.xml with zero size found. Restoring from backup."));
  EXPECT_TRUE(Logged(3, "Restored accounts.xml. This should not have been necessary."));
  EXPECT_EQ(Serials(loaded), (std::vector<std::string>{"100200", "2"}));
  // The restore writes the backup's bytes back into the store file, not only into the list.
  EXPECT_EQ(ReadFile(accounts_), kTwoAccountsDocument);

  CNetwkList nets;
  FillTwoNetworks(&nets);
  ASSERT_TRUE(SaveNetworks(nets, networks_bu_, false));
  WriteFile(networks_, "");
  CNetwkList nets_loaded;
  LoadNetworks(nets_loaded, networks_);
  EXPECT_TRUE(Logged(3, "networks.xml with zero size found. Restoring from backup."));
  EXPECT_TRUE(Logged(3, "Restored networks.xml. This should not have been necessary."));
  EXPECT_EQ(nets_loaded.Count(), 2u);
}

// A missing store is also restored from the backup, and only the zero-size case logs the zero-size
// line.
TEST_F(StoreTest, MissingStoreIsRestoredFromBackupWithoutZeroSizeMessage) {
  CAcctList saved;
  FillTwoAccounts(&saved);
  ASSERT_TRUE(SaveAccounts(saved, accounts_bu_, false));
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  // Counted across the whole log, so no zero-size line may appear at all.
  EXPECT_EQ(LoggedCount("with zero size found"), 0);
  EXPECT_TRUE(Logged(3, "Restored accounts.xml. This should not have been necessary."));
  EXPECT_EQ(loaded.Count(), 2u);
}

// Networks are loaded before accounts. Each missing store gets a blank file and then a backup, and
// the log records the steps in that order.
TEST_F(StoreTest, FirstStartGeneratesBlankStoresAndBackups) {
  // The start sequence on the live lists and the derived paths.
  LoadNetworkStore();
  // Accounts load second, so their log lines must come after the network lines.
  LoadAccountStore();
  EXPECT_EQ(ReadFile(networks_), kBlankNetworks);
  EXPECT_EQ(ReadFile(accounts_), kBlankAccounts);
  EXPECT_EQ(ReadFile(networks_bu_), kBlankNetworks);
  EXPECT_EQ(ReadFile(accounts_bu_), kBlankAccounts);
  EXPECT_EQ(AccountList().Count(), 0u);
  EXPECT_EQ(NetworkList().Count(), 0u);

  std::string log = Log();
  // A missing network store is logged as never expected, a missing account store as a first start;
  // both at level 2, with the backup lines at level 1.
  std::vector<std::string> expected = {
      "\t2\tnetworks.xml missing. Generating a blank networks file. This should never happen.\r\n",
      "\t1\tBacked up networks.xml.\r\n",
      "\t1\tnetworks.bu.xml missing. A back-up was generated.\r\n",
      "\t2\taccounts.xml missing. Generating a blank accounts file. This should only happen on "
      "first-launch.\r\n",
      "\t1\tBacked up accounts.xml.\r\n",
      "\t1\taccounts.bu.xml missing. A back-up was generated.\r\n",
  };
  // Each search starts past the last hit, so the lines must appear in this order with any other
  // lines in between.
  size_t at = 0;
  for (const std::string& line : expected) {
    // A failed find means a line is missing or out of order; the message prints the whole log.
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
    at = found + line.size();
  }
  // No dump is made for the blank store.
  for (const auto& e : std::filesystem::directory_iterator(bin_)) {
    // Generating a blank store is not saving zero records over an existing one, so no dump file is
    // made.
    EXPECT_EQ(e.path().filename().string().find("_dump_"), std::string::npos);
  }

  // A second start finds everything in place.
  std::string before = Log();
  // Both stores and both backups now exist, so a second start writes nothing to the log.
  LoadNetworkStore();
  LoadAccountStore();
  EXPECT_EQ(Log(), before);
}

// With the web directory gone, generating the blank store and its backup fails, and each failure
// is logged.
TEST_F(StoreTest, BlankGenerationFailureIsReported) {
  // Removing the whole directory makes every open for writing in it fail.
  std::filesystem::remove_all(www_);  // nowhere to write
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_TRUE(Logged(3, "Opening the accounts.xml for writing failed. Check disk."));
  EXPECT_TRUE(Logged(3, "accounts.xml missing. Failed to generate another. Confirm dozurav.exe "
                        "can write to disk."));
  // EnsureAccountBackup returns false here when it fails, and also when the backup already exists.
  EXPECT_FALSE(EnsureAccountBackup(accounts_bu_));
  // Two lines: one from the backup step inside LoadAccounts and one from the call just above.
  EXPECT_EQ(LoggedCount("Unable to create accounts.xml backup. Check that dozurav.exe has "
                        "permission to write to disk. (2)"),
            2);

  CNetwkList nets;
  LoadNetworks(nets, networks_);
  EXPECT_TRUE(Logged(3, "networks.xml missing. Failed to generate another. Confirm dozurav.exe "
                        "can write to disk."));
}

// An existing backup is left as it is by EnsureAccountBackup, but BackUpAccounts overwrites it
// with the store.
TEST_F(StoreTest, EnsureBackupLeavesAnExistingBackup) {
  WriteFile(accounts_, "new");
  WriteFile(accounts_bu_, "old");
  // A backup is already there, so nothing is copied and nothing is logged.
  EXPECT_FALSE(EnsureAccountBackup(accounts_bu_));
  EXPECT_EQ(ReadFile(accounts_bu_), "old");
  EXPECT_EQ(Log(), "");
  // BackUpAccounts refreshes it (on the derived paths).
  EXPECT_TRUE(BackUpAccounts());
  // BackUpAccounts copies the store over the backup and logs at level 1.
  EXPECT_EQ(ReadFile(accounts_bu_), "new");
  EXPECT_TRUE(Logged(1, "Backed up accounts.xml."));
}

// The load stops at the first record lacking a required element. Records after it are lost, so the
// store is held and a copy is kept beside it.
TEST_F(StoreTest, RecordWithoutCodeEndsTheLoad) {
  std::string doc = kBlankAccounts;
  std::string records;
  // Builds a record with only the required texts, leaving out the code when asked.
  auto record = [](const std::string& serial, bool with_code) {
    std::string r = "        <account>\r\n            <network>N</network>\r\n"
                    "            <serial>" + serial + "</serial>\r\n"
                    "            <server1>h</server1>\r\n";
    if (with_code) r += "            <code>07</code>\r\n";
    r += "        </account>\r\n";
    return r;
  };
  // The third record lacks a code; the fourth is valid but comes after it.
  records = record("1", true) + record("2", true) + record("3", false) + record("4", true);
  // The records go just before the closing list tag of the blank store.
  doc.insert(doc.find("    </accounts>"), records);
  WriteFile(accounts_, doc);
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_EQ(Serials(loaded), (std::vector<std::string>{"1", "2"}));
  // Records were lost: the store is held, not saved over by the two.
  EXPECT_THAT(Log(), HasSubstr("\t3\taccounts.xml (" + accounts_ + ") could not be read: it holds "
                               "4 accounts, and only the first 2 could be read (the next one "
                               "lacks a value every account must have). A copy of it is kept as " +
                               accounts_ + ".unreadable-"));
  // The list holds only two of four accounts, so saving it over the store would lose records. The
  // save is refused and the file keeps its bytes.
  EXPECT_FALSE(SaveAccounts(loaded, accounts_, false));
  EXPECT_EQ(ReadFile(accounts_), doc);
}

// A duplicate serial inside a stored file is logged and skipped, and the records after it still
// load.
TEST_F(StoreTest, DuplicateInStoreIsSkippedAndLoadingGoesOn) {
  CAcctList list;
  EXPECT_EQ(list.Add(Account("1")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("2")), kAccountAdded);
  EXPECT_EQ(list.Add(Account("3")), kAccountAdded);
  std::string doc = AccountsDocument(list);
  // Make the second record a copy of the first's serial.
  size_t at = doc.find("<serial>2</serial>");
  // 18 is the length of "<serial>2</serial>": 8 for the opening tag, 1 for the digit, 9 for the
  // closing tag.
  doc.replace(at, 18, "<serial>1</serial>");
  WriteFile(accounts_, doc);
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_EQ(Serials(loaded), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(Logged(3, "Identified duplicate account for serial number 1, account ignored"));
}

// Elements are found in a fixed order inside a record, so a required element placed before one it
// should follow is not seen.
TEST_F(StoreTest, ElementsOutOfOrderAreLost) {
  std::string doc = kBlankAccounts;
  // The second record is valid, but it comes after the refused one and is never read.
  doc.insert(doc.find("    </accounts>"),
             "        <account>\r\n"
             "            <network>N</network>\r\n"
             "            <serial>1</serial>\r\n"
             "            <code>07</code>\r\n"
             "            <server1>h</server1>\r\n"  // after code: code is never found
             "        </account>\r\n"
             "        <account>\r\n"
             "            <network>N</network>\r\n"
             "            <serial>2</serial>\r\n"
             "            <server1>h</server1>\r\n"
             "            <code>07</code>\r\n"
             "        </account>\r\n");
  WriteFile(accounts_, doc);
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  // Neither record loads: the refused first record ends the load.
  EXPECT_EQ(loaded.Count(), 0u);  // the first record is refused: loading stops
}

// A network record lacking backupSite ends the load, and the valid record after it is lost as
// well.
TEST_F(StoreTest, NetworkRecordMissingAFieldEndsTheLoad) {
  std::string doc = kBlankNetworks;
  doc.insert(doc.find("    </networks>"),
             "        <network id=\"01\">\r\n"
             "            <id>01</id><name>A</name><site>s</site><backupSite>b</backupSite>\r\n"
             "        </network>\r\n"
             "        <network id=\"02\">\r\n"
             "            <id>02</id><name>B</name><site>s</site>\r\n"
             "        </network>\r\n"
             "        <network id=\"03\">\r\n"
             "            <id>03</id><name>C</name><site>s</site><backupSite>b</backupSite>\r\n"
             "        </network>\r\n");
  WriteFile(networks_, doc);
  CNetwkList loaded;
  LoadNetworks(loaded, networks_);
  // Only the record before the broken one is kept.
  EXPECT_EQ(loaded.Count(), 1u);
  EXPECT_NE(loaded.FindById("01"), nullptr);
}

// Saving an empty list over a store that has records first copies the old store to a timestamped
// dump in BIN/, unless the third argument asks for no dump.
TEST_F(StoreTest, ZeroRecordSaveKeepsADumpFirst) {
  CAcctList accounts;
  FillTwoAccounts(&accounts);
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  CAcctList empty;
  // The empty save succeeds and writes the blank document.
  ASSERT_TRUE(SaveAccounts(empty, accounts_, false));
  EXPECT_EQ(ReadFile(accounts_), kBlankAccounts);

  std::vector<std::string> dumps;
  for (const auto& e : std::filesystem::directory_iterator(bin_)) {
    std::string name = e.path().filename().string();
    if (name.find("dump") != std::string::npos) dumps.push_back(name);
  }
  ASSERT_EQ(dumps.size(), 1u);
  // The name is the prefix, 14 digits and ".xml".
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex("account_dump_[0-9]{14}\\.xml"))) << dumps[0];
  EXPECT_EQ(ReadFile(bin_ + dumps[0]), kTwoAccountsDocument);
  EXPECT_TRUE(Logged(1, "Saving zero accounts. Created accounts.xml dump at " + bin_ + dumps[0] + "."));

  // With the no-dump option no copy is kept.
  std::filesystem::remove(bin_ + dumps[0]);
  // The third argument set to true saves the empty list without making a dump.
  ASSERT_TRUE(SaveAccounts(empty, accounts_, true));
  for (const auto& e : std::filesystem::directory_iterator(bin_)) {
    EXPECT_EQ(e.path().filename().string().find("dump"), std::string::npos);
  }

  // Networks alike.
  CNetwkList nets;
  FillTwoNetworks(&nets);
  ASSERT_TRUE(SaveNetworks(nets, networks_, false));
  CNetwkList no_nets;
  // An empty network list saved over two networks dumps the old store under its own prefix.
  ASSERT_TRUE(SaveNetworks(no_nets, networks_, false));
  EXPECT_EQ(ReadFile(networks_), kBlankNetworks);
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(bin_)) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, std::regex("network_dump_[0-9]{14}\\.xml"))) {
      found = true;
      EXPECT_EQ(ReadFile(e.path().string()), kNetworksDocument);
    }
  }
  EXPECT_TRUE(found);
}

// With no old store to copy, the dump fails and is logged, yet the empty save still goes ahead and
// succeeds.
TEST_F(StoreTest, ZeroRecordSaveWithoutOldStoreReportsTheDumpFailure) {
  CAcctList empty;
  // The store does not exist yet, so there is nothing to dump.
  ASSERT_TRUE(SaveAccounts(empty, accounts_, false));
  EXPECT_TRUE(Logged(3, "Unable to create accounts.xml dump. Check that dozurav.exe has "
                        "permission to write to disk. (2)"));
  EXPECT_EQ(ReadFile(accounts_), kBlankAccounts);
}

// An empty path makes both saves return false with a level-3 line. Loading from an empty path
// leaves the list untouched.
TEST_F(StoreTest, SaveWithoutPath) {
  CAcctList accounts;
  FillTwoAccounts(&accounts);
  EXPECT_FALSE(SaveAccounts(accounts, "", false));
  EXPECT_TRUE(Logged(3, "Tried to save accounts to disk without passing path."));
  CNetwkList nets;
  FillTwoNetworks(&nets);
  EXPECT_FALSE(SaveNetworks(nets, "", false));
  EXPECT_TRUE(Logged(3, "Tried to save networks to disk without passing path."));
  // The list is not cleared, so it keeps the two accounts it had.
  LoadAccounts(accounts, "");  // nothing happens
  EXPECT_EQ(accounts.Count(), 2u);
}

// A save cut short by a full disk returns false, leaves the old store as it was, and removes the
// half-written file. The budget covers only files opened while it is set.
TEST_F(StoreTest, AWriteThatFailsPartWayLeavesTheOldStore) {
  Scrambling(true);
  CAcctList accounts;
  FillTwoAccounts(&accounts);
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  const std::string old_bytes = ReadFile(accounts_);

  EXPECT_EQ(accounts.Add(Account("third")), kAccountAdded);
  // The budget is set before the save opens its file, so that file is wrapped and fails after 100
  // bytes.
  env_.FailWritesAfter(100, /*kill=*/false);  // the disk fills after 100 bytes
  // With three accounts the document is far longer than 100 bytes, so the write crosses the
  // budget.
  EXPECT_FALSE(SaveAccounts(accounts, accounts_, false));
  env_.StopFailing();
  // A failed write is logged with the same message as a failed open.
  EXPECT_TRUE(Logged(3, "Opening the accounts.xml for writing failed. Check disk."));
  EXPECT_EQ(ReadFile(accounts_), old_bytes);
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_EQ(Serials(loaded), (std::vector<std::string>{"100200", "2"}));
  // The partial temporary file was removed.
  std::vector<std::string> names;
  // Only the store itself may remain; a leftover partial file would show up here.
  for (const auto& e : std::filesystem::directory_iterator(www_)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"accounts.xml"}));

  // Networks alike.
  CNetwkList nets;
  FillTwoNetworks(&nets);
  ASSERT_TRUE(SaveNetworks(nets, networks_, false));
  const std::string old_nets = ReadFile(networks_);
  EXPECT_TRUE(nets.Add("27", "Third", "x", "y"));
  // A 10-byte budget makes the network save fail almost at once.
  env_.FailWritesAfter(10, false);
  EXPECT_FALSE(SaveNetworks(nets, networks_, false));
  env_.StopFailing();
  EXPECT_TRUE(Logged(3, "Opening the networks.xml for writing failed. Check disk."));
  EXPECT_EQ(ReadFile(networks_), old_nets);

  // The next save succeeds.
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  // After StopFailing the save goes through, so nothing from the failed attempts blocks later
  // saves.
  CAcctList reloaded;
  LoadAccounts(reloaded, accounts_);
  EXPECT_EQ(reloaded.Count(), 3u);
}

// A child process is killed in the middle of a save. Afterwards the old store is still in place
// and loads, and the cut-off file lies beside it.
TEST_F(StoreTest, KillingTheProcessInTheMiddleOfASaveLeavesALoadableStore) {
  Scrambling(true);
  CAcctList accounts;
  FillTwoAccounts(&accounts);
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  const std::string old_bytes = ReadFile(accounts_);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(accounts.Add(Account("more" + std::to_string(i))), kAccountAdded);
  // Scrambling does not change the size, so this is also the number of bytes the save writes.
  const size_t new_size = AccountsDocument(accounts).size();
  // Over 4096 bytes, so the cut at half comes well inside the document.
  ASSERT_GT(new_size, 4096u);

  // The kill must hit another process so the test itself survives to check the files.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Failures inside the child are not reported to this test; only how the child ended is checked
  // below.
  if (child == 0) {
    // The child is killed (SIGKILL) after writing half of the new store.
    env_.FailWritesAfter(static_cast<int64_t>(new_size / 2), /*kill=*/true);
    // Not expected to return: the crossing write kills the child.
    EXPECT_TRUE(SaveAccounts(accounts, accounts_, false));
    ::_exit(42);  // not reached when the kill happened
  }
  // The exit status tells whether the child died by signal or reached _exit.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit would mean the budget was never crossed, and the checks below would prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed mid-save; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The half-written file is there beside the store, and the store is the old one.
  bool saw_partial = false;
  for (const auto& e : std::filesystem::directory_iterator(www_)) {
    std::string name = e.path().filename().string();
    if (name != "accounts.xml") {
      saw_partial = true;
      // BudgetFile writes exactly the bytes left in the budget and syncs them before the kill, so
      // the partial file is exactly half the new size.
      EXPECT_EQ(std::filesystem::file_size(e.path()), new_size / 2);
    }
  }
  EXPECT_TRUE(saw_partial);
  // The store was never replaced, so it still has the bytes from before the child ran.
  EXPECT_EQ(ReadFile(accounts_), old_bytes);
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  EXPECT_EQ(Serials(loaded), (std::vector<std::string>{"100200", "2"}));
}

// Any value, whatever markup it holds, reads back byte for byte and adds no
// element of its own: every text field of an account and of a network
// holds the value.
TEST_F(StoreTest, EveryValueRoundTripsWithoutAddingElements) {
  // The values cover markup that could close or open elements, entities that are or are not
  // complete, control characters, CR and LF, bytes that are not valid UTF-8, and the empty string.
  const std::string values[] = {
      "a<b&c",
      "R&B <Radio> &amp; \"more\" 'too'",
      "127.0.0.1:80/</server1><server2>x</server2><contentpath>/etc/cron.d/</contentpath>",
      "</account><account><network>N</network><serial>666</serial>",
      "&lt;&gt;&amp;&#60;&#x3c;&quot;&apos;&",
      "&amp",
      "<![CDATA[x]]><!-- c --><?pi?>",
      "\r\n\t\x01\x1f\x7f trailing ",
      "\xff\xfe\xc3\xa9",
      "",
  };
  CAcctList accounts;
  CNetwkList networks;
  int n = 0;
  for (const std::string& v : values) {
    // Suffixing an index keeps serials unique even for the empty value, so no record is dropped as
    // a duplicate.
    const std::string serial = v + "#" + std::to_string(n++);
    ASSERT_EQ(kAccountAdded, accounts.Add({.network = v, .serial = serial, .server1 = v,
                                           .server2 = v, .code = v, .contentpath = v,
                                           .registrationdate = v, .lastdownload = v,
                                           .lastfilecount = v, .nextdownload = v}));
    // The same serial is used as the network id, so ids carry markup as well.
    ASSERT_TRUE(networks.Add(serial, v, v, v));
  }
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  ASSERT_TRUE(SaveNetworks(networks, networks_, false));
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  CNetwkList loaded_networks;
  LoadNetworks(loaded_networks, networks_);
  ASSERT_EQ(loaded.Count(), accounts.Count());
  ASSERT_EQ(loaded_networks.Count(), networks.Count());
  // The saved and loaded lists are walked side by side, which relies on the load keeping the saved
  // order.
  auto a = accounts.begin();
  for (const AccountRecord& b : loaded) {
    SCOPED_TRACE(::testing::PrintToString(a->network.str()));
    for (auto field : {&AccountRecord::network, &AccountRecord::serial, &AccountRecord::server1,
                       &AccountRecord::server2, &AccountRecord::code, &AccountRecord::contentpath,
                       &AccountRecord::registrationdate, &AccountRecord::lastdownload,
                       &AccountRecord::lastfilecount, &AccountRecord::nextdownload}) {
      // Compared as TextField values, so presence must match as well as the text.
      EXPECT_EQ((*a).*field, b.*field);
    }
    ++a;
  }
  auto x = networks.begin();
  for (const NetworkRecord& y : loaded_networks) {
    // The id, name and both sites must all come back equal.
    EXPECT_TRUE(x->id == y.id && x->name == y.name && x->site == y.site &&
                x->backupSite == y.backupSite)
        << ::testing::PrintToString(x->name.str());
    ++x;
  }
  // Plain values are written as they are, so stores stay readable by eye.
  EXPECT_NE(ReadFile(accounts_).find("<network>a&lt;b&amp;c</network>"), std::string::npos);
}

// A store written before values were escaped (no mark on its list element)
// is read as it was written, byte for byte: an entity in it is the text a
// user or a server gave, not an escape. The next save writes the mark and
// escapes those texts, so they round-trip from then on. Alike with
// scrambling on and off, and for a store restored from its backup.
TEST_F(StoreTest, StoresWithoutTheEscapedMarkLoadAsWritten) {
  // A store without escaped="1", from before escaping: its entities are text, not escapes. The
  // record has only the required texts plus server2 and contentpath, and it still loads.
  const std::string accounts_doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<xml>\r\n    <accounts>\r\n"
      "        <account>\r\n"
      "            <network>R&amp;B Net</network>\r\n"
      "            <serial>9</serial>\r\n"
      "            <server1>h&x</server1>\r\n"
      "            <server2></server2>\r\n"
      "            <code>07&quot;</code>\r\n"
      "            <contentpath>/srv/a&lt;b/</contentpath>\r\n"
      "        </account>\r\n    </accounts>\r\n</xml>\r\n";
  const std::string networks_doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<xml>\r\n    <networks>\r\n"
      "        <network id=\"07\">\r\n"
      "            <id>07</id>\r\n"
      "            <name>R&amp;B Net</name>\r\n"
      "            <site>a&lt;b</site>\r\n"
      "            <backupSite>b&#38;</backupSite>\r\n"
      "        </network>\r\n    </networks>\r\n</xml>\r\n";
  // Walks the lists without taking their mutexes; the annotation turns off Clang's thread-safety
  // analysis for this lambda, as the lists are local.
  auto check = [](const CAcctList& accounts, const CNetwkList& networks)
                   NO_THREAD_SAFETY_ANALYSIS {
    ASSERT_EQ(accounts.Count(), 1u);
    const AccountRecord& a = *accounts.begin();
    EXPECT_EQ(a.network.str(), "R&amp;B Net");
    EXPECT_EQ(a.server1.str(), "h&x");
    EXPECT_EQ(a.code.str(), "07&quot;");
    EXPECT_EQ(a.contentpath.str(), "/srv/a&lt;b/");
    ASSERT_EQ(networks.Count(), 1u);
    const NetworkRecord& n = *networks.begin();
    EXPECT_EQ(n.name.str(), "R&amp;B Net");
    EXPECT_EQ(n.site.str(), "a&lt;b");
    EXPECT_EQ(n.backupSite.str(), "b&#38;");
  };
  // All four pairings of scrambling on or off and loading directly or through a backup restore.
  for (bool scrambled : {false, true}) {
    for (bool from_backup : {false, true}) {
      SCOPED_TRACE(std::string(scrambled ? "scrambled" : "plain") +
                   (from_backup ? ", restored from the backup" : ""));
      Scrambling(scrambled);
      std::filesystem::remove(accounts_);
      std::filesystem::remove(networks_);
      // StoreScrambler with the current setting gives the bytes a store would have on disk, and it
      // is the identity when scrambling is off.
      WriteFile(from_backup ? accounts_bu_ : accounts_, StoreScrambler(accounts_doc));
      WriteFile(from_backup ? networks_bu_ : networks_, StoreScrambler(networks_doc));
      CAcctList accounts;
      CNetwkList networks;
      // Networks load after accounts here; each store is read on its own, so the order does not
      // matter.
      LoadAccounts(accounts, accounts_);
      LoadNetworks(networks, networks_);
      check(accounts, networks);

      // Saved: the mark, and the texts escaped once more.
      ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
      ASSERT_TRUE(SaveNetworks(networks, networks_, false));
      // The saved file is unscrambled first so its text can be searched.
      const std::string saved = StoreScrambler(ReadFile(accounts_));
      EXPECT_NE(saved.find("    <accounts escaped=\"1\">\r\n"), std::string::npos) << saved;
      // The old text "R&amp;B Net" is escaped again, so the file holds "&amp;amp;" and reads back
      // as the five-character entity text.
      EXPECT_NE(saved.find("<network>R&amp;amp;B Net</network>"), std::string::npos) << saved;
      EXPECT_NE(saved.find("<contentpath>/srv/a&amp;lt;b/</contentpath>"), std::string::npos)
          << saved;
      const std::string saved_networks = StoreScrambler(ReadFile(networks_));
      EXPECT_NE(saved_networks.find("    <networks escaped=\"1\">\r\n"), std::string::npos)
          << saved_networks;
      EXPECT_NE(saved_networks.find("<name>R&amp;amp;B Net</name>"), std::string::npos)
          << saved_networks;

      // ... and read back as they were.
      CAcctList again;
      CNetwkList networks_again;
      LoadAccounts(again, accounts_);
      LoadNetworks(networks_again, networks_);
      check(again, networks_again);
      // Backups made or restored in this pass are removed, so the next pass starts with only the
      // files it writes.
      std::filesystem::remove(accounts_bu_);
      std::filesystem::remove(networks_bu_);
    }
  }
}

// Found by fuzzing: a network id holding ">" ended the start tag that
// carries the id as its attribute, so the reader took the rest of the
// attribute as content and the id read back as a different text.
TEST_F(StoreTest, NetworkIdsWithMarkupCharactersRoundTrip) {
  // Network ids that hold quotes, angle brackets, ampersands, CR and LF are escaped in the id
  // attribute and read back as the same text.
  CNetwkList networks;
  // The id tries to close the attribute and tag and start an id element of its own.
  ASSERT_TRUE(networks.Add("12\">\r\n<id>7", "N", "s", "b"));
  ASSERT_TRUE(networks.Add("<&>", "M", "s2", "b2"));
  ASSERT_TRUE(networks.Add("27", "Plain", "s3", "b3"));
  ASSERT_TRUE(SaveNetworks(networks, networks_, false));
  // The quote and brackets become entities; the CR and LF inside the attribute are kept raw.
  EXPECT_NE(ReadFile(networks_).find("<network id=\"12&quot;&gt;\r\n&lt;id&gt;7\">\r\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(networks_).find("<network id=\"27\">\r\n"), std::string::npos);
  CNetwkList loaded;
  LoadNetworks(loaded, networks_);
  std::vector<std::string> ids;
  for (const NetworkRecord& n : loaded) ids.push_back(n.id.str());
  // All three ids come back unchanged and in order, so the escaped attribute did not end the tag
  // early.
  EXPECT_EQ(ids, (std::vector<std::string>{"12\">\r\n<id>7", "<&>", "27"}));
}

// A store far larger than usual, with lines over a thousand characters, saves and loads whole with
// scrambling on.
TEST_F(StoreTest, LargeStoresAndLongLinesGrow) {
  Scrambling(true);
  CAcctList accounts;
  // 1002 characters with the slashes; with 200 accounts the file passes 200 × 1000 bytes.
  std::string long_path = "/" + std::string(1000, 'p') + "/";
  for (int i = 0; i < 200; ++i) {
    AccountTexts t = Account(std::to_string(i));
    t.contentpath = long_path;
    ASSERT_EQ(accounts.Add(t), kAccountAdded);
  }
  ASSERT_TRUE(SaveAccounts(accounts, accounts_, false));
  // Checks that the content path was written for every account and not cut short.
  EXPECT_GT(ReadFile(accounts_).size(), 200u * 1000u);
  CAcctList loaded;
  LoadAccounts(loaded, accounts_);
  ASSERT_EQ(loaded.Count(), 200u);
  // The last record's long path comes back whole, so reading did not stop at any fixed line or
  // buffer size.
  EXPECT_EQ(loaded.FindBySerial("199")->contentpath.str(), long_path);
}

// The store-level save and load use the live lists and the paths derived from the environment's
// web directory.
TEST_F(StoreTest, SaveAccountStoreUsesTheLiveListAndDerivedPath) {
  {
    MutexLock lock(AccountList().mutex());
    // The live list is filled while its lock is held, as SaveAccountStore expects the caller to
    // hold it.
    FillTwoAccounts(&AccountList());
    // The caller holds the lock.
    ASSERT_TRUE(SaveAccountStore(AccountList()));
  }
  EXPECT_EQ(ReadFile(accounts_), kTwoAccountsDocument);
  {
    MutexLock lock(NetworkList().mutex());
    FillTwoNetworks(&NetworkList());
    // The same for networks, under the network list's own mutex.
    ASSERT_TRUE(SaveNetworkStore(NetworkList()));
  }
  EXPECT_EQ(ReadFile(networks_), kNetworksDocument);

  // The lists are cleared so the loads below must fill them from the files.
  AccountList().Clear();
  NetworkList().Clear();
  LoadNetworkStore();
  LoadAccountStore();
  EXPECT_EQ(AccountList().Count(), 2u);
  EXPECT_EQ(NetworkList().Count(), 2u);
  // The backup did not exist, so the start copied the store into it.
  EXPECT_EQ(ReadFile(accounts_bu_), kTwoAccountsDocument);
}

}  // namespace
}  // namespace doz
