// The INI layer and the file helpers of the platform layer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/format.h"
#include "platform/ini.h"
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

TEST(IniTest, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  std::string ini = dir / "VELK.INI";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) IniWrite(ini, "velk", StrFormat("k%d_%d", t, i), "v");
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

}  // namespace
}  // namespace doz
