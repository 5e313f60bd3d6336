// The Windows back end's files, as Windows itself guarantees them: sharing
// while written, replacement while another handle holds the target, the
// owner-only access list, the link rule on reparse points, long paths.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#undef CopyFile  // the Windows headers' macro, not Env's

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/ini.h"
#include "platform/path.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::wstring W(const std::string& s) {
  std::wstring w(s.begin(), s.end());
  return w;
}

TEST(WindowsFilesTest, PathsAreTheSystemsOwn) {
  EXPECT_EQ(kPathSeparator, '\\');
  EXPECT_TRUE(IsAbsolutePath("C:\\QRV\\BIN\\dozurav.exe"));
  TempDir tmp;
  EXPECT_TRUE(IsAbsolutePath(tmp.path())) << tmp.path();
  EXPECT_EQ(tmp.path().back(), '\\');
  // Both separators reach the same file.
  WriteFile(tmp / "a.txt", "x");
  std::string forward = tmp.path();
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  EXPECT_TRUE(FileExists(forward + "a.txt"));
  EXPECT_TRUE(FileExists(tmp / "A.TXT"));  // names without case
}

TEST(WindowsFilesTest, AFileBeingWrittenCanBeReadAtTheSameTime) {
  TempDir tmp;
  const std::string path = tmp / "spot.mp3";
  std::unique_ptr<File> writer;
  ASSERT_EQ(0, env().OpenFile(path, OpenMode::kCreateNew, &writer));
  ASSERT_EQ(0, writer->Write("first", 5));
  std::unique_ptr<File> reader;
  ASSERT_EQ(0, env().OpenFile(path, OpenMode::kRead, &reader));
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(0, reader->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "first");
  ASSERT_EQ(0, writer->Write(" second", 7));
  ASSERT_EQ(0, reader->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), " second");
}

// A player holds the file without letting others delete it: the new
// revision waits (a bounded retry) and takes its place once the player lets
// go; while it holds on, the old revision stays whole.
TEST(WindowsFilesTest, ReplacingAFileAnotherHandleHoldsWaitsForIt) {
  TempDir tmp;
  const std::string target = tmp / "on_air.mp3";
  WriteFile(target, "old revision");
  WriteFile(tmp / "new.tmp", "new revision");
  HANDLE held = CreateFileW(W(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread player([held] {
    Sleep(500);
    CloseHandle(held);
  });
  EXPECT_EQ(0, env().Rename(tmp / "new.tmp", target));
  player.join();
  EXPECT_EQ(ReadFile(target), "new revision");

  // Held for longer than the wait: refused, and the old one is untouched.
  WriteFile(tmp / "newer.tmp", "newer revision");
  held = CreateFileW(W(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                     nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const int rc = env().Rename(tmp / "newer.tmp", target);
  EXPECT_TRUE(rc == EACCES || rc == EBUSY) << rc;
  CloseHandle(held);
  EXPECT_EQ(ReadFile(target), "new revision");
  EXPECT_EQ(ReadFile(tmp / "newer.tmp"), "newer revision");
}

// What the access list of a private file says, as Windows reports it.
// Wine keeps no access list of its own (it maps one onto the Linux file's
// mode bits): what Windows stores is checked on Windows only.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsFilesTest, APrivateFileIsForSystemAndAdministratorsOnly) {
  TempDir tmp;
  const std::string path = tmp / "accounts.xml";
  std::unique_ptr<File> file;
  ASSERT_EQ(0, env().OpenFile(path, OpenMode::kCreateNewPrivate, &file));
  ASSERT_EQ(0, file->Write("<xml/>", 6));
  ASSERT_EQ(0, file->Close());
  if (UnderWine()) GTEST_SKIP() << "Wine stores no access list; a real Windows machine shows it";

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            GetNamedSecurityInfoW(W(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd));
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &text));
    std::wstring w(text);
    sids.emplace_back(w.begin(), w.end());
    LocalFree(text);
  }
  LocalFree(sd);
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));

  FileInfo info;
  ASSERT_EQ(0, env().Stat(path, &info));
  EXPECT_FALSE(info.others_may_write);
}

// A link (a reparse point) that the system's own accounts did not make is
// never followed.
TEST(WindowsFilesTest, ALinkNotMadeByTheSystemIsNotFollowed) {
  TempDir tmp;
  ASSERT_EQ(0, env().MkDir(tmp / "real"));
  WriteFile(JoinPath(tmp / "real", "secret.txt"), "secret");
  const std::string link = tmp / "content";
  if (!CreateSymbolicLinkW(W(link).c_str(), W(tmp / "real").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link could be made here (" << GetLastError() << ")";
  }
  const DWORD attributes = GetFileAttributesW(W(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "the link is not told as a reparse point here (Wine); Windows tells it";
  }
  std::unique_ptr<File> file;
  EXPECT_EQ(ELOOP, env().OpenFile(JoinPath(link, "secret.txt"), OpenMode::kRead, &file));
  EXPECT_EQ(ELOOP, env().OpenFile(JoinPath(link, "new.txt"), OpenMode::kCreateNew, &file));
  FileInfo info;
  ASSERT_EQ(0, env().Stat(link, &info));
  EXPECT_TRUE(info.is_link);
  std::vector<DirEntry> entries;
  ASSERT_EQ(0, env().ListDir(tmp.path(), "*", &entries));
  bool listed = false;
  for (const DirEntry& e : entries) {
    if (e.name == "content") {
      listed = true;
      EXPECT_TRUE(e.is_link);
      EXPECT_FALSE(e.is_dir);
    }
  }
  EXPECT_TRUE(listed);
  std::unique_ptr<File> beneath;
  EXPECT_EQ(ENOENT, env().OpenFileBeneath(tmp.path(), "content\\secret.txt", &beneath));
  // The link itself goes; its target stays.
  EXPECT_EQ(0, env().Unlink(link));
  EXPECT_EQ(ReadFile(JoinPath(tmp / "real", "secret.txt")), "secret");
}

TEST(WindowsFilesTest, ListingsMatchWithoutCaseAndTellFoldersFromFiles) {
  TempDir tmp;
  WriteFile(tmp / "a.META", "1");
  WriteFile(tmp / "b.meta", "22");
  WriteFile(tmp / "c.mp3", "333");
  ASSERT_EQ(0, env().MkDir(tmp / "META"));
  std::vector<DirEntry> entries;
  ASSERT_EQ(0, env().ListDir(tmp.path(), "*.meta", &entries));
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(0, env().ListDir(tmp.path(), "*.*", &entries));
  EXPECT_EQ(entries.size(), 4u);
  for (const DirEntry& e : entries) {
    if (e.name == "META") {
      EXPECT_TRUE(e.is_dir);
    }
    if (e.name == "c.mp3") {
      EXPECT_EQ(e.size, 3);
    }
  }
  EXPECT_EQ(ENOENT, env().ListDir(tmp / "missing", "*", &entries));
}

TEST(WindowsFilesTest, FoldersFreeSpaceAndTheVolumeSerial) {
  TempDir tmp;
  const std::string deep = JoinPath(JoinPath(tmp / "x", "y"), "z");
  EXPECT_EQ(0, env().MkDirs(deep));
  EXPECT_EQ(EEXIST, env().MkDirs(deep));
  WriteFile(tmp / "file", "");
  EXPECT_EQ(ENOTDIR, env().MkDirs(JoinPath(tmp / "file", "sub")));
  int64_t free_bytes = -1, size = -1;
  EXPECT_EQ(0, env().FreeSpace(tmp.path(), &free_bytes));
  EXPECT_EQ(0, env().DiskSize(tmp.path(), &size));
  EXPECT_GT(free_bytes, 0);
  EXPECT_GE(size, free_bytes);
  uint32_t serial = 0;
  EXPECT_EQ(0, env().RootFsId(&serial));
  DWORD expected = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, &expected, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, expected);
}

TEST(WindowsFilesTest, PathsLongerThanMaxPathWork) {
  TempDir tmp;
  std::string dir = tmp.path();
  while (dir.size() < 300) dir = JoinPath(dir, std::string(40, 'd'));
  ASSERT_EQ(0, env().MkDirs(dir));
  const std::string file = JoinPath(dir, "long.meta");
  ASSERT_GT(file.size(), static_cast<size_t>(MAX_PATH));
  ASSERT_EQ(0, WriteFileAtomic(file, "record"));
  std::string back;
  ASSERT_EQ(0, ReadWholeFile(file, &back));
  EXPECT_EQ(back, "record");
}

// The settings file: the private-profile rules, replaced whole, CR LF kept,
// owner-only once it holds the password.
TEST(WindowsFilesTest, TheSettingsFileIsReplacedWhole) {
  TempDir tmp;
  const std::string ini = tmp / "VELK.INI";
  WriteFile(ini, "[velk]\r\nbaseport = \"5000\"\r\nclient_id=1234\r\n");
  EXPECT_EQ(IniRead(ini, "VELK", "BASEPORT").value_or(""), "5000");
  ASSERT_TRUE(IniWrite(ini, "velk", "baseport", "5001"));
  ASSERT_TRUE(IniWrite(ini, "velk", "console_password", "$argon2id$x"));
  EXPECT_EQ(ReadFile(ini),
            "[velk]\r\nbaseport=5001\r\nclient_id=1234\r\nconsole_password=$argon2id$x\r\n");
}

}  // namespace
}  // namespace doz
