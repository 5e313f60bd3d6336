// Folders other users own: no file operation of the client follows a link
// planted there, creates through one, or moves one into place; a move
// across file systems never writes the final name in place. Run as root
// (the service's own case: the links are only dangerous to root); as
// another user the tests that need chown are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "inbox/inbox.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "store/store.h"
#include "serverclient/http_request.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tools/sim/simulator.h"
#include "webserver/dispatch.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::WriteFile;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr char kSecret[] = "root only\n";

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// A root-only file and directory (the targets planted links point at), and
// a folder owned by `nobody` (where the links are planted).
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links are a danger to root only";
    fs::create_directories(secret_dir());
    ::chmod(secret_dir().c_str(), 0700);
    WriteFile(secret(), kSecret);
    ::chmod(secret().c_str(), 0600);
    fs::create_directories(user_dir());
    ASSERT_EQ(::chown(user_dir().c_str(), kNobody, kNogroup), 0);
  }

  std::string secret_dir() const { return tmp_ / "rootonly/"; }
  std::string secret() const { return tmp_ / "rootonly/secret"; }
  std::string user_dir() const { return tmp_ / "user/"; }

  // The secret is as it was: same bytes, root's, mode 0600, one name.
  void ExpectSecretUntouched() {
    EXPECT_EQ(ReadFile(secret()), kSecret);
    const struct stat st = StatOf(secret());
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(fs::is_empty(secret_dir()) == false);
    EXPECT_EQ(std::distance(fs::directory_iterator(secret_dir()), fs::directory_iterator()), 1);
  }

  testing::World tmp_;  // the settings file and event log of the inbox pass below
};

// Every operation on a name that is a link in the user's folder, or on a
// path through a linked directory there.
TEST_F(LinksTest, NoOperationFollowsALinkInAFolderAnotherUserOwns) {
  const std::string file_link = user_dir() + "spot.mp3";   // -> the secret
  const std::string dir_link = user_dir() + "TEMP";        // -> the root-only directory
  auto plant = [&] {
    fs::remove(file_link);
    fs::remove(dir_link);
    fs::create_symlink(secret(), file_link);
    fs::create_directory_symlink(secret_dir(), dir_link);
  };
  std::unique_ptr<File> f;
  const struct {
    const char* what;
    std::function<int()> op;
    int rc = ELOOP;
  } cases[] = {
      {"create-truncate", [&] { return env().OpenFile(file_link, OpenMode::kCreateTruncate, &f); }},
      {"create private", [&] { return env().OpenFile(file_link, OpenMode::kCreatePrivate, &f); }},
      {"create new", [&] { return env().OpenFile(file_link, OpenMode::kCreateNew, &f); }, EEXIST},
      {"open to write", [&] { return env().OpenFile(file_link, OpenMode::kReadWrite, &f); }},
      {"open to read", [&] { return env().OpenFile(file_link, OpenMode::kRead, &f); }},
      {"create below a linked dir",
       [&] { return env().OpenFile(dir_link + "/new", OpenMode::kCreateNew, &f); }},
      {"write below a linked dir",
       [&] { return env().OpenFile(dir_link + "/secret", OpenMode::kCreateTruncate, &f); }},
      {"tag", [&] { return env().SetFileTag(file_link, "dozurav.resume", "x"); }},
      {"rename the link into place",
       [&] { return env().Rename(file_link, user_dir() + "placed.mp3"); }},
      {"rename over a linked dir's file",
       [&] {
         WriteFile(user_dir() + "mine", "mine");
         return env().Rename(user_dir() + "mine", dir_link + "/secret");
       }},
      {"copy below a linked dir",
       [&] {
         WriteFile(tmp_ / "src", "src");
         return env().CopyFile(tmp_ / "src", dir_link + "/copied");
       }},
      {"mkdir below a linked dir", [&] { return env().MkDir(dir_link + "/made"); }},
      {"mkdirs through a linked dir", [&] { return env().MkDirs(dir_link + "/a/b/"); }},
      {"atomic write below a linked dir",
       [&] { return WriteFileAtomic(dir_link + "/secret", "owned"); }},
  };
  for (const auto& c : cases) {
    plant();
    EXPECT_EQ(c.op(), c.rc) << c.what;
    f.reset();
    ExpectSecretUntouched();
    EXPECT_FALSE(fs::exists(user_dir() + "placed.mp3")) << c.what;
  }
  // The link itself: seen as a link, removed as a link.
  plant();
  FileInfo info;
  ASSERT_EQ(env().Stat(file_link, &info), 0);
  EXPECT_TRUE(info.is_link);
  std::vector<DirEntry> entries;
  ASSERT_EQ(env().ListDir(user_dir(), "*", &entries), 0);
  for (const DirEntry& e : entries) {
    if (e.name == "spot.mp3" || e.name == "TEMP") {
      EXPECT_TRUE(e.is_link && !e.is_dir && e.size == 0) << e.name;
    }
  }
  EXPECT_EQ(env().Unlink(file_link), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_link)));
  ExpectSecretUntouched();
}

// An administrator's links (root's, in folders only root can change) keep
// working; the same link in a folder another user may change does not.
TEST_F(LinksTest, TrustedLinksAreFollowedAndOnlyThose) {
  const std::string real = tmp_ / "real/";
  fs::create_directories(real);
  const struct {
    const char* what;
    std::string folder;  // where the link sits
    mode_t mode;
    uid_t owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"root's link in root's folder", tmp_ / "admin/", 0755, 0, 0, true},
      {"root's link in a sticky shared folder", tmp_ / "sticky/", 01777, 0, 0, true},
      {"nobody's link in root's folder", tmp_ / "admin2/", 0755, 0, kNobody, false},
      {"root's link in a group-writable folder", tmp_ / "shared/", 0775, 0, 0, false},
      {"root's link in nobody's folder", tmp_ / "nobodys/", 0755, kNobody, 0, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    ::chmod(c.folder.c_str(), c.mode);
    ::chown(c.folder.c_str(), c.owner, kNogroup);
    const std::string link = c.folder + "content";
    fs::create_directory_symlink(real, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, kNogroup), 0);
    const int rc = WriteFileAtomic(link + "/spot.mp3", c.what);
    if (c.followed) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(ReadFile(real + "spot.mp3"), c.what);
      const int made = env().MkDirs(link + "/META/");
      EXPECT_TRUE(made == 0 || made == EEXIST) << c.what << " " << made;
    } else {
      EXPECT_EQ(rc, ELOOP) << c.what;
      EXPECT_EQ(env().MkDirs(link + "/META/"), ELOOP) << c.what;
    }
  }
}

// The console's files: never through a link, never outside their folder.
TEST_F(LinksTest, FilesBeneathAFolderNeverLeaveIt) {
  const std::string base = user_dir();
  WriteFile(base + "spot.mp3", "audio");
  fs::create_directories(base + "sub");
  WriteFile(base + "sub/inner.mp3", "inner");
  fs::create_symlink(secret(), base + "link.mp3");
  fs::create_directory_symlink(secret_dir(), base + "linkdir");
  fs::create_symlink(base + "spot.mp3", base + "sub/inside-link.mp3");
  std::unique_ptr<File> f;
  const struct {
    const char* rel;
    int rc;
  } cases[] = {
      {"spot.mp3", 0},         {"sub/inner.mp3", 0},       {"link.mp3", ENOENT},
      {"linkdir/secret", ENOENT}, {"sub/inside-link.mp3", ENOENT}, {"../rootonly/secret", ENOENT},
      {"sub/../spot.mp3", ENOENT}, {"/etc/passwd", ENOENT},  {"sub", EISDIR},
      {"..", ENOENT},
      {"missing.mp3", ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(env().OpenFileBeneath(base, c.rel, &f), c.rc) << c.rel;
  ASSERT_EQ(env().OpenFileBeneath(base, "sub/inner.mp3", &f), 0);
  FileInfo info;
  ASSERT_EQ(f->Info(&info), 0);
  EXPECT_EQ(info.size, 5);
}

// The settings file in a folder its owner may change: a link swapped in for
// any temporary name of a save is never written through, and owner and
// mode are set on the open file.
TEST_F(LinksTest, SettingsSaveNeverFollowsALinkSwappedIn) {
  const std::string ini = user_dir() + "VELK.INI";
  WriteFile(ini, "[velk]\nbaseport=5000\n");
  ::chown(ini.c_str(), kNobody, kNogroup);
  ::chmod(ini.c_str(), 0640);
  std::atomic<bool> stop{false};
  // Plants links under every name in the folder a save could use, as the
  // folder's owner would (the names it can see, and predictable ones).
  std::thread planter([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(user_dir(), ec)) {
        const std::string name = e.path().filename();
        if (name.find(".tmp") == std::string::npos) continue;
        fs::remove(e.path(), ec);
        fs::create_symlink(secret(), e.path(), ec);
      }
      fs::create_symlink(secret(), ini + ".tmp" + std::to_string(::getpid()), ec);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    if (!IniWrite(ini, "velk", "baseport", std::to_string(5000 + i))) ++failures;
  }
  stop = true;
  planter.join();
  ExpectSecretUntouched();
  EXPECT_FALSE(IsLink(ini));
  const struct stat st = StatOf(ini);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(ReadFile(ini), HasSubstr("baseport="));
  // Saves may lose a race with the planter, never write through it.
  EXPECT_LT(failures, 300);
}

// A move to another file system: a copy beside the target, synced, renamed
// over it. With the target's file system filling up part way through the
// copy, the file under the target's name is still the old one, whole.
TEST_F(LinksTest, AMoveAcrossFileSystemsNeverWritesTheTargetInPlace) {
  const std::string mount = tmp_ / "small/";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1536k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << errno << ")";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};
  const std::string held(1'002'000, 'A');
  const std::string next(1'002'000, 'B');
  WriteFile(mount + "spot.mp3", held);
  fs::create_directories(tmp_ / "TEMP");
  WriteFile(tmp_ / "TEMP/spot.mp3", next);
  EXPECT_EQ(env().Rename(tmp_ / "TEMP/spot.mp3", mount + "spot.mp3"), ENOSPC);
  EXPECT_EQ(ReadFile(mount + "spot.mp3"), held);
  EXPECT_EQ(std::distance(fs::directory_iterator(mount), fs::directory_iterator()), 1)
      << "no temporary left behind";
  EXPECT_EQ(ReadFile(tmp_ / "TEMP/spot.mp3"), next) << "the source stays for the next attempt";
  // With room, the move completes and the source is gone.
  fs::remove(mount + "spot.mp3");
  EXPECT_EQ(env().Rename(tmp_ / "TEMP/spot.mp3", mount + "spot.mp3"), 0);
  EXPECT_EQ(ReadFile(mount + "spot.mp3"), next);
  EXPECT_FALSE(fs::exists(tmp_ / "TEMP/spot.mp3"));
}

// A content folder its owner may change, while a thread keeps planting
// links to a root-only file under every name a download or a record may
// use there, and the server drips its files: nothing is written through a
// link, nothing is put in place as one, and the files arrive whole once
// the planting stops.
TEST_F(LinksTest, AnInboxPassNeverWritesThroughLinksPlantedInTheContentFolder) {
  const std::string content = user_dir() + "content/";
  for (const char* sub : {"", "TEMP", "META"}) {
    fs::create_directories(content + sub);
    ASSERT_EQ(::chown((content + sub).c_str(), kNobody, kNogroup), 0);
  }
  testing::FakeClockEnv clock(testing::kT0);
  ScopedEnv scoped(&clock);
  Schedule() = InboxSchedule{};
  Schedule().polling_interval_ms = kMinPollingIntervalMs;
  sim::Simulator sim;
  sim.SetClock([&] { return clock.NowSeconds(); });
  ASSERT_TRUE(sim.Start());
  sim.AddAccount(testing::kSerial);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("spot" + std::to_string(i) + ".mp3");
    sim.AddDelivery(testing::kSerial, sim::MakeDelivery(names.back(), std::string(40'000 + i, 'a' + i),
                                                 clock.NowSeconds()));
  }
  sim::Fault drip;
  drip.bytes_per_second = 400'000;
  sim.SetFault(sim::Endpoint::kGetFile, drip);
  AccountRecord account;
  account.network.Set("Net A");
  account.serial.Set(testing::kSerial);
  account.server1.Set(sim.host());
  account.code.Set("01AB");
  account.contentpath.Set(content);
  auto pass = [&] {
    clock.Advance(3600);
    Schedule().cycle_start_time = clock.NowSeconds();
    AccountRecord copy = account;
    RunAccountCycle(copy);
  };

  std::atomic<bool> stop{false};
  auto plant = [&](const std::string& path) {
    std::error_code ec;
    if (IsLink(path)) return;
    fs::remove(path, ec);
    fs::create_symlink(secret(), path, ec);
  };
  for (const std::string& n : names) plant(content + "TEMP/" + n);
  std::thread planter([&] {
    while (!stop.load()) {
      for (const std::string& n : names) {
        plant(content + "TEMP/" + n);
        plant(content + "META/" + n + ".meta.tmp" + std::to_string(::getpid()));
      }
      std::error_code ec;
      for (const char* sub : {"", "META/", "TEMP/"}) {
        for (const auto& e : fs::directory_iterator(content + sub, ec)) {
          if (e.path().filename().string().find(".tmp") != std::string::npos) plant(e.path());
        }
      }
      std::this_thread::yield();
    }
  });
  pass();
  pass();
  stop = true;
  planter.join();
  ExpectSecretUntouched();
  EXPECT_THAT(ReadFile(tmp_ / "log.txt"),
              HasSubstr("where a partial download belongs. Links there are never followed."));
  for (const auto& e : fs::recursive_directory_iterator(content)) {
    const std::string name = e.path().filename();
    if (e.is_symlink()) {
      EXPECT_TRUE(name.find(".tmp") != std::string::npos ||
                  e.path().parent_path().filename() == "TEMP")
          << "a link at a name the client places: " << e.path();
    }
  }
  // Once nobody plants any more, everything arrives whole.
  pass();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(IsLink(content + names[i]));
    EXPECT_EQ(ReadFile(content + names[i]), std::string(40'000 + i, 'a' + i)) << names[i];
    EXPECT_FALSE(IsLink(content + "META/" + names[i] + ".meta"));
    EXPECT_THAT(ReadFile(content + "META/" + names[i] + ".meta"), HasSubstr("downloaded=1"));
  }
  ExpectSecretUntouched();
}

// A META folder that is a link planted in a folder another user owns: no
// record is written through it, and the log says what was refused and
// why; it never says a record was made that then fails.
TEST_F(LinksTest, ARecordFolderThatIsAPlantedLinkIsRefusedInWords) {
  const std::string content = user_dir() + "content/";
  fs::create_directories(content);
  ASSERT_EQ(::chown(content.c_str(), kNobody, kNogroup), 0);
  fs::create_directory_symlink(secret_dir(), content + "META");
  ASSERT_EQ(::lchown((content + "META").c_str(), kNobody, kNogroup), 0);
  testing::FakeClockEnv clock(testing::kT0);
  ScopedEnv scoped(&clock);
  Schedule() = InboxSchedule{};
  Schedule().cycle_start_time = clock.NowSeconds();
  sim::Simulator sim;
  sim.SetClock([&] { return clock.NowSeconds(); });
  ASSERT_TRUE(sim.Start());
  sim.AddAccount(testing::kSerial);
  sim.AddDelivery(testing::kSerial, sim::MakeDelivery("spot.mp3", "spot", clock.NowSeconds()));
  AccountRecord account;
  account.network.Set("Net A");
  account.serial.Set(testing::kSerial);
  account.server1.Set(sim.host());
  account.code.Set("01AB");
  account.contentpath.Set(content);
  RunAccountCycle(account);
  const std::string log = ReadFile(tmp_ / "log.txt");
  EXPECT_THAT(log, HasSubstr("\t3\tRecord of 'spot.mp3' not written: " + content +
                             "META is a symbolic link that the service does not follow"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Metafile")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Failed to write metadata file")));
  ExpectSecretUntouched();
}

// A content file with more than one name is served only when it belongs
// to the content folder's owner: a name in a user's folder for a root-only
// file (made where the kernel lets users link what they cannot read) is
// refused; the user's own linked file and the service's own downloads are
// served.
TEST_F(LinksTest, AHardLinkToAnotherOwnersFileIsNotServed) {
  const std::string content = user_dir() + "content/";
  fs::create_directories(content);
  ASSERT_EQ(::chown(content.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::link(secret().c_str(), (content + "linked.mp3").c_str()), 0);
  WriteFile(content + "own.mp3", "the user's own");
  ASSERT_EQ(::chown((content + "own.mp3").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::link((content + "own.mp3").c_str(), (content + "own2.mp3").c_str()), 0);
  WriteFile(content + "delivered.mp3", "delivered");  // root's, one name
  {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    ASSERT_EQ(AccountList().Add({.network = "Net A", .serial = "4242", .server1 = "127.0.0.1:9",
                                 .code = "01AB", .contentpath = content}),
              kAccountAdded);
  }
  ScopedServerProgressForTesting quiet{[](std::string_view) {}};
  auto get = [&](const std::string& name) {
    return AnswerText(AnswerRequest("GET /content/4242/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                    tmp_ / "WWW/", RequestPeer{"127.0.0.1", nullptr, 0, net::kNoSocket}));
  };
  const std::string refused = get("linked.mp3");
  EXPECT_THAT(refused, HasSubstr("Invalid Request /content/4242. Error 13."));
  EXPECT_THAT(refused, ::testing::Not(HasSubstr(kSecret)));
  EXPECT_THAT(get("own2.mp3"), ::testing::EndsWith("the user's own"));
  EXPECT_THAT(get("delivered.mp3"), ::testing::EndsWith("delivered"));
  {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }
  ASSERT_EQ(::unlink((content + "linked.mp3").c_str()), 0);
  ExpectSecretUntouched();
}

}  // namespace
}  // namespace doz
