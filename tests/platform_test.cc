// The INI layer, the file helpers and the threads of the platform layer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "platform/thread.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(IniTest, ReadingRules) {
  TempDir dir;
  std::string ini = dir / "VELK.INI";
  WriteFile(ini,
            "; comment\r\n"
            "[Other]\r\n"
            "port=1\r\n"
            "[VELK]\r\n"
            "  Port =  5000  \r\n"
            "quoted = \"  spaced value \"\r\n"
            "half=\"open\r\n"
            "empty=\r\n");
  EXPECT_EQ(IniRead(ini, "velk", "port"), "5000");
  EXPECT_EQ(IniRead(ini, "Velk", "PORT"), "5000");
  EXPECT_EQ(IniRead(ini, "other", "port"), "1");
  EXPECT_EQ(IniRead(ini, "velk", "quoted"), "  spaced value ");
  EXPECT_EQ(IniRead(ini, "velk", "half"), "\"open");
  EXPECT_EQ(IniRead(ini, "velk", "empty"), "");
  EXPECT_EQ(IniRead(ini, "velk", "missing"), std::nullopt);
  EXPECT_EQ(IniRead(dir / "none.ini", "velk", "port"), std::nullopt);
}

TEST(IniTest, IntegerRule) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"42", 42}, {"  42", 42}, {"42abc", 42}, {"abc", 0}, {"-7", -7}, {"", 0}, {"-", 0}};
  for (const Case& c : cases) EXPECT_EQ(IniParseInt(c.text), c.value) << c.text;
}

TEST(IniTest, WritesReplaceInPlaceAddAndCreate) {
  TempDir dir;
  std::string ini = dir / "VELK.INI";
  ASSERT_TRUE(IniWrite(ini, "velk", "a", "1"));  // creates file and section
  WriteFile(ini, ReadFile(ini) + "; keep me\n[other]\nb=2\n");
  ASSERT_TRUE(IniWrite(ini, "VELK", "A", "one"));  // in place, names without case
  ASSERT_TRUE(IniWrite(ini, "velk", "c", "3"));    // added to its section
  ASSERT_TRUE(IniWrite(ini, "third", "d", "4"));   // new section
  EXPECT_EQ(IniRead(ini, "velk", "a"), "one");
  EXPECT_EQ(IniRead(ini, "velk", "c"), "3");
  EXPECT_EQ(IniRead(ini, "other", "b"), "2");
  EXPECT_EQ(IniRead(ini, "third", "d"), "4");
  std::string text = ReadFile(ini);
  EXPECT_NE(text.find("; keep me"), std::string::npos);
  EXPECT_LT(text.find("c=3"), text.find("[other]"));
}

TEST(IniTest, ValuesReadBackAsWrittenAndLineBreaksAreRefused) {
  TempDir dir;
  const std::string ini = dir / "VELK.INI";
  for (const std::string value : {"META ", " lead", "\ttab\t", "\"quoted\"", "'single'", "a\"b",
                                  "\"", "plain value", ""}) {
    ASSERT_TRUE(IniWrite(ini, "velk", "v", value)) << value;
    EXPECT_EQ(IniRead(ini, "velk", "v"), value);
  }
  for (const std::string& value : {std::string("a\nb=1"), std::string("a\rb"), std::string("a\0b", 3)}) {
    int error = 0;
    EXPECT_FALSE(IniWrite(ini, "velk", "v", value, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(IniRead(ini, "velk", "b"), std::nullopt);
  }
  EXPECT_EQ(IniRead(ini, "velk", "v"), "");
}

TEST(IniTest, AddedLinesTakeTheFilesOwnLineEnds) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // after writing a=1 (in place) and new=2 in [velk]
  } cases[] = {
      {"LF", "[velk]\na=0\n", "[velk]\na=1\nnew=2\n"},
      {"CR LF", "[velk]\r\na=0\r\n[other]\r\nb=1\r\n",
       "[velk]\r\na=1\r\nnew=2\r\n[other]\r\nb=1\r\n"},
      {"CR LF, last line open", "[velk]\r\na=0", "[velk]\r\na=1\r\nnew=2\r\n"},
      {"CR LF, no section yet", "[other]\r\nb=1\r\n", "[other]\r\nb=1\r\n\r\n[velk]\r\na=1\r\nnew=2\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF[velk]\r\na=0\r\n", "\xEF\xBB\xBF[velk]\r\na=1\r\nnew=2\r\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string ini = dir / "VELK.INI";
    WriteFile(ini, c.before);
    ASSERT_TRUE(IniWrite(ini, "velk", "a", "1")) << c.name;
    ASSERT_TRUE(IniWrite(ini, "velk", "new", "2")) << c.name;
    EXPECT_EQ(ReadFile(ini), c.after) << c.name;
    EXPECT_EQ(IniRead(ini, "velk", "a"), "1") << c.name;
  }
}

TEST(IniTest, AddMissingKeepsWhatIsThere) {
  TempDir dir;
  std::string ini = dir / "VELK.INI";
  WriteFile(ini, "[velk]\r\nbaseport=6000\r\n");
  ASSERT_TRUE(IniAddMissing(ini, "velk", {{"baseport", "5000"}, {"inbox_freq", "240"}, {"if", ""}}));
  EXPECT_EQ(ReadFile(ini), "[velk]\r\nbaseport=6000\r\ninbox_freq=240\r\nif=\r\n");
  ASSERT_TRUE(IniAddMissing(dir / "new.ini", "velk", {{"baseport", "5000"}}));
  EXPECT_EQ(ReadFile(dir / "new.ini"), "[velk]\nbaseport=5000\n");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A write lands in the file a link names, with the file's owner and mode;
// a file that holds the console password's hash is readable by its owner only.
TEST(IniTest, WritesKeepModeOwnerAndLinks) {
  struct Case {
    const char* name;
    mode_t mode_before;
    const char* value;  // written to console_password
    mode_t mode_after;
  } cases[] = {
      {"private file", 0600, "", 0600},
      {"readable file", 0644, "", 0644},
      {"group file", 0640, "", 0640},
      {"readable file gets a password", 0644, "$y$j9T$salt$hash", 0600},
      {"group file gets a password", 0660, "$y$j9T$salt$hash", 0600},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string target = dir / "etc-real/VELK.INI";
    ASSERT_EQ(::mkdir((dir / "etc-real").c_str(), 0755), 0);
    WriteFile(target, "[velk]\nbaseport=5000\n");
    ASSERT_EQ(::chmod(target.c_str(), c.mode_before), 0);
    ASSERT_EQ(::symlink("etc-real/VELK.INI", (dir / "VELK.INI").c_str()), 0);  // relative
    ASSERT_EQ(::symlink((dir / "VELK.INI").c_str(), (dir / "outer.ini").c_str()), 0);  // a chain
    ASSERT_TRUE(IniWrite(dir / "outer.ini", "velk", "console_password", c.value)) << c.name;
    ASSERT_TRUE(IniWrite(dir / "outer.ini", "velk", "baseport", "6000")) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "VELK.INI").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": the link was replaced by a file";
    ASSERT_EQ(::lstat((dir / "outer.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    EXPECT_EQ(IniRead(target, "velk", "baseport"), "6000") << c.name;
    EXPECT_EQ(ModeOf(target), c.mode_after) << c.name;
    std::vector<DirEntry> left;
    ASSERT_EQ(env().ListDir(dir / "etc-real/", "*.tmp*", &left), 0);
    EXPECT_TRUE(left.empty()) << c.name << ": temporary file left behind";
  }
  // A link whose target is missing: the write creates the target, owner-only.
  TempDir dir;
  ASSERT_EQ(::symlink((dir / "made.ini").c_str(), (dir / "VELK.INI").c_str()), 0);
  ASSERT_TRUE(IniWrite(dir / "VELK.INI", "velk", "baseport", "5000"));
  EXPECT_EQ(IniRead(dir / "made.ini", "velk", "baseport"), "5000");
  EXPECT_EQ(ModeOf(dir / "made.ini"), 0600u);
  // A loop of links is refused, and nothing is written.
  ASSERT_EQ(::symlink((dir / "loop-b").c_str(), (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "loop-a").c_str(), (dir / "loop-b").c_str()), 0);
  int error = 0;
  EXPECT_FALSE(IniWrite(dir / "loop-a", "velk", "baseport", "5000", &error));
  EXPECT_EQ(error, ELOOP);
}

TEST(IniTest, WritesKeepTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  TempDir dir;
  std::string ini = dir / "VELK.INI";
  WriteFile(ini, "[velk]\n");
  ASSERT_EQ(::chown(ini.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(IniWrite(ini, "velk", "baseport", "5000"));
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST(IniTest, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  std::string ini = dir / "VELK.INI";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(IniWrite(ini, "velk", StrFormat("k%d_%d", t, i), "v"));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) EXPECT_EQ(IniRead(ini, "velk", StrFormat("k%d_%d", t, i)), "v");
}

TEST(EnvTest, WriteFileAtomicReplacesWholeOrNothing) {
  TempDir dir;
  std::string path = dir / "store.xml";
  WriteFile(path, "old");
  ASSERT_EQ(WriteFileAtomic(path, "new contents"), 0);
  EXPECT_EQ(ReadFile(path), "new contents");
  // A directory that does not exist: the write fails and leaves nothing behind.
  EXPECT_NE(WriteFileAtomic(dir / "missing/store.xml", "x"), 0);
  std::vector<DirEntry> entries;
  ASSERT_EQ(env().ListDir(dir.path(), "*.*", &entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "store.xml");
  // The longest names a file system takes get their temporary too (the
  // record of a 239-byte delivery name, a 255-byte name), copies and moves
  // alike.
  for (size_t length : {244, 250, 255}) {
    const std::string name = dir / std::string(length, 'n');
    EXPECT_EQ(WriteFileAtomic(name, "long"), 0) << length;
    EXPECT_EQ(env().CopyFile(path, name), 0) << length;
    EXPECT_EQ(ReadFile(name), "new contents") << length;
  }
}

TEST(EnvTest, ListDirMatchesWithoutCase) {
  TempDir dir;
  WriteFile(dir / "upgrade_dozurav12.MSI", "");
  WriteFile(dir / "noext", "");
  WriteFile(dir / "a.meta", "");
  std::vector<DirEntry> all, upgrades;
  ASSERT_EQ(env().ListDir(dir.path(), "*.*", &all), 0);
  EXPECT_EQ(all.size(), 3u);
  ASSERT_EQ(env().ListDir(dir.path(), "UPGRADE_dozurav*.msi", &upgrades), 0);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].name, "upgrade_dozurav12.MSI");
  EXPECT_EQ(env().MkDirs(dir / "x/y/z/"), 0);
  EXPECT_EQ(env().MkDirs(dir / "x/y/z/"), EEXIST);
}

// A file read by name in an open directory reads as by its path: whole,
// cut at the limit, and ENOENT when missing.
TEST(EnvTest, DirReaderReadsAsByPath) {
  TempDir dir;
  WriteFile(dir / "a.meta", "filename=a\r\n");
  WriteFile(dir / "big", std::string(70000, 'x'));
  std::unique_ptr<DirReader> reader;
  ASSERT_EQ(env().OpenDirReader(dir.path(), &reader), 0);
  for (const char* name : {"a.meta", "big"}) {
    for (size_t limit : {size_t{4}, size_t{2048}, SIZE_MAX}) {
      std::string by_name, by_path;
      EXPECT_EQ(reader->ReadFile(name, &by_name, limit), 0);
      EXPECT_EQ(ReadWholeFile(dir / name, &by_path, limit), 0);
      EXPECT_EQ(by_name, by_path) << name << " " << limit;
    }
  }
  std::string text = "left over";
  EXPECT_EQ(reader->ReadFile("missing", &text, 10), ENOENT);
  EXPECT_EQ(text, "");
  EXPECT_EQ(env().OpenDirReader(dir / "missing/", &reader), ENOENT);
}

// The typed listing names the same entries as the full one and tells
// directories apart the same way, a symbolic link by what it points to.
TEST(EnvTest, ListDirTypesAgreesWithListDir) {
  TempDir dir;
  WriteFile(dir / "a.meta", "12345");
  WriteFile(dir / "B.META", "");
  ASSERT_EQ(env().MkDir(dir / "sub.meta"), 0);
  ASSERT_EQ(::symlink((dir / "sub.meta").c_str(), (dir / "dirlink.meta").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "a.meta").c_str(), (dir / "filelink.meta").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling.meta").c_str()), 0);
  WriteFile(dir / "other.txt", "");
  auto by_name = [](std::vector<DirEntry> v) {
    std::map<std::string, bool> out;
    for (const DirEntry& e : v) out[e.name] = e.is_dir;
    return out;
  };
  std::vector<DirEntry> full, typed;
  ASSERT_EQ(env().ListDir(dir.path(), "*.meta", &full), 0);
  ASSERT_EQ(env().ListDirTypes(dir.path(), "*.meta", &typed), 0);
  const std::map<std::string, bool> expected = {{"a.meta", false},       {"B.META", false},
                                                {"sub.meta", true},      {"dirlink.meta", true},
                                                {"filelink.meta", false}, {"dangling.meta", false}};
  EXPECT_EQ(by_name(full), expected);
  EXPECT_EQ(by_name(typed), expected);
  for (const DirEntry& e : typed) {
    EXPECT_EQ(e.size, 0) << e.name;
    EXPECT_EQ(e.broken_link, e.name == "dangling.meta") << e.name;
  }
  // The sub-directories alone: the same as the directories of a listing.
  std::vector<std::string> subdirs;
  ASSERT_EQ(env().ListSubDirs(dir.path(), &subdirs), 0);
  std::sort(subdirs.begin(), subdirs.end());
  EXPECT_EQ(subdirs, (std::vector<std::string>{"dirlink.meta", "sub.meta"}));
  EXPECT_EQ(env().ListSubDirs(dir / "missing/", &subdirs), ENOENT);
  EXPECT_EQ(env().ListDirTypes(dir / "missing/", "*.*", &typed), ENOENT);
}

// The listing into one block names exactly what the typed listing names, in
// its order and with its kinds; so does the plain one built on it, which
// fakes use. A folder others may change makes its links untrusted.
TEST(EnvTest, ListNamesListsWhatListDirTypesLists) {
  TempDir dir;
  WriteFile(dir / "a.meta", "12345");
  WriteFile(dir / "B.META", "");
  WriteFile(dir / ".hidden.meta", "");
  WriteFile(dir / "other.txt", "");
  WriteFile(dir / "a-long-name-past-any-small-string.meta", "");
  ASSERT_EQ(env().MkDir(dir / "sub.meta"), 0);
  ASSERT_EQ(::symlink((dir / "sub.meta").c_str(), (dir / "dirlink.meta").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "a.meta").c_str(), (dir / "filelink.meta").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling.meta").c_str()), 0);
  using Kind = NameList::Kind;
  using Listed = std::vector<std::pair<std::string, Kind>>;
  auto typed = [&dir](const std::string& pattern) {
    std::vector<DirEntry> entries;
    EXPECT_EQ(env().ListDirTypes(dir.path(), pattern, &entries), 0);
    Listed out;
    for (const DirEntry& e : entries) out.emplace_back(e.name, NameList::KindOf(e));
    return out;
  };
  auto of = [](const NameList& list) {
    Listed out;
    for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list.name(i), list.kind(i));
    return out;
  };
  auto sorted = [](Listed v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const struct {
    mode_t mode;
    const char* pattern;
    Listed expected;  // in any order
  } cases[] = {
      {0700, "*.meta",
       {{".hidden.meta", Kind::kFile},
        {"B.META", Kind::kFile},
        {"a-long-name-past-any-small-string.meta", Kind::kFile},
        {"a.meta", Kind::kFile},
        {"dangling.meta", Kind::kLinkToNothing},
        {"dirlink.meta", Kind::kDir},
        {"filelink.meta", Kind::kFile},
        {"sub.meta", Kind::kDir}}},
      {0700, ".*", {{".hidden.meta", Kind::kFile}}},  // never "." or ".."
      {0700, "a*", {{"a-long-name-past-any-small-string.meta", Kind::kFile},
                    {"a.meta", Kind::kFile}}},
      {0700, "*.txt", {{"other.txt", Kind::kFile}}},
      {0700, "none*", {}},
      {0777, "*link.meta", {{"dirlink.meta", Kind::kLink}, {"filelink.meta", Kind::kLink}}},
      {0777, "dangling.meta", {{"dangling.meta", Kind::kLink}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    NameList own, plain;
    ASSERT_EQ(env().ListNames(dir.path(), c.pattern, &own), 0) << c.pattern;
    ASSERT_EQ(env().Env::ListNames(dir.path(), c.pattern, &plain), 0) << c.pattern;
    const Listed expected = typed(c.pattern);
    EXPECT_EQ(sorted(expected), sorted(c.expected)) << c.pattern << " " << c.mode;
    EXPECT_EQ(of(own), expected) << c.pattern << " " << c.mode;
    EXPECT_EQ(of(plain), expected) << c.pattern << " " << c.mode;
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // "*" and "*.*" list every entry.
  NameList all;
  ASSERT_EQ(env().ListNames(dir.path(), "*.*", &all), 0);
  EXPECT_EQ(of(all), typed("*"));
  EXPECT_EQ(all.size(), 9u);
  // A failed listing leaves nothing behind from an earlier one.
  EXPECT_EQ(env().ListNames(dir / "missing/", "*", &all), ENOENT);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(env().ListNames(dir / "a.meta", "*", &all), ENOTDIR);
}

// A thread of the program carries its name (the system keeps 15
// characters), and its owner waits for it: by Join, by the destructor, and
// by the assignment that puts another in its place.
TEST(ThreadTest, RunsNamedAndIsWaitedFor) {
  auto own_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  auto slowly = [](std::atomic<bool>* done) {
    return [done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done->store(true);
    };
  };
  std::string seen, cut;
  Thread named = StartThread("meta reader", [&] { seen = own_name(); });
  named.Join();
  EXPECT_FALSE(named.joinable());
  EXPECT_EQ(seen, "meta reader");
  StartThread("a name longer than the system keeps", [&] { cut = own_name(); }).Join();
  EXPECT_EQ(cut, "a name longer t");

  std::atomic<bool> first{false}, second{false}, third{false};
  { Thread scoped = StartThread("scoped", slowly(&first)); }
  EXPECT_TRUE(first.load()) << "the destructor did not wait";
  Thread replaced = StartThread("replaced", slowly(&second));
  replaced = StartThread("replacing", slowly(&third));
  EXPECT_TRUE(second.load()) << "the assignment did not wait for the thread it replaced";
  replaced.Join();
  EXPECT_TRUE(third.load());

  std::atomic<bool> detached{false};
  StartDetachedThread("on its own", slowly(&detached));
  EXPECT_TRUE(testing::WaitUntil(5000, [&] { return detached.load(); }));
}

// A serial worker runs what it is handed on one thread of its own, in the
// order handed over, and answers through Ask's future.
TEST(SerialWorkerTest, RunsJobsInOrderOnItsThread) {
  SerialWorker worker("order");
  std::vector<int> ran;  // touched by the jobs only, read after Drain
  std::atomic<int> off_worker{0};
  const std::thread::id poster = std::this_thread::get_id();
  for (int i = 0; i < 500; ++i) {
    worker.Post([&ran, &off_worker, poster, i] {
      if (!SerialWorker::OnWorkerThread() || std::this_thread::get_id() == poster) ++off_worker;
      ran.push_back(i);
    });
  }
  std::future<size_t> count = worker.Ask([&ran] { return ran.size(); });
  EXPECT_EQ(count.get(), 500u) << "Ask ran before the jobs handed over before it";
  worker.Drain();
  ASSERT_EQ(ran.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(off_worker.load(), 0);
  EXPECT_FALSE(SerialWorker::OnWorkerThread());
}

// Jobs still waiting when the worker goes are run before its destructor
// returns: nothing handed over is lost.
TEST(SerialWorkerTest, RunsPendingJobsBeforeItGoes) {
  std::atomic<bool> open{false};
  std::atomic<int> done{0};
  {
    SerialWorker worker("pending");
    worker.Post([&] {
      while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++done;
    });
    for (int i = 0; i < 50; ++i) worker.Post([&] { ++done; });
    EXPECT_LT(done.load(), 51);
    open.store(true);
  }
  EXPECT_EQ(done.load(), 51);
}

// Without a thread to be had, each job runs on the caller's thread before
// Post returns, in order, and Ask's answer is there at once; a worker made
// once threads can be had again starts its thread.
TEST(SerialWorkerTest, RunsInlineWhenNoThreadCanBeHad) {
  SerialWorker::RefuseThreadsForTesting(true);
  std::vector<int> ran;
  {
    SerialWorker worker("inline");
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
      worker.Post([&ran, caller, i] {
        if (std::this_thread::get_id() == caller && !SerialWorker::OnWorkerThread()) {
          ran.push_back(i);
        }
      });
      EXPECT_EQ(ran.size(), static_cast<size_t>(i + 1)) << "Post returned before its job ran";
    }
    std::future<int> answer = worker.Ask([] { return 7; });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7);
  }
  SerialWorker::RefuseThreadsForTesting(false);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  SerialWorker worker("threaded");
  EXPECT_TRUE(worker.Ask([] { return SerialWorker::OnWorkerThread(); }).get());
}

// The test programs run with the checks of who calls on; an object one
// thread owns stops the program when another thread calls it.
TEST(OwnerThreadTest, AnotherThreadsCallStopsTheProgram) {
  EXPECT_TRUE(ThreadChecksOn());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OwnerThread owner("the test's object");
  owner.AssertOnOwnerThread();  // its own thread passes
  EXPECT_DEATH(std::thread([&owner] { owner.AssertOnOwnerThread(); }).join(),
               "the test's object was called from a thread that does not own it");
  SerialWorker worker("owned");
  EXPECT_DEATH(std::thread([&worker] { worker.Post([] {}); }).join(),
               "a serial worker was called from a thread that does not own it");
}

}  // namespace
}  // namespace doz
