// The path rules of both systems, tested on either.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/path.h"

namespace doz {
namespace {

// Both rule sets are built once and used on any host, so Windows rules are tested on Linux and
// Posix rules on Windows; only the std containers at the end follow the host.
const PathRules kPosix = PathRules::Posix();
const PathRules kWin = PathRules::Windows();

// A drive counts only as a letter with a separator after it: "C:", "C:relative" and "1:\x" are not
// absolute, while "d:/data" and a UNC path such as "\\server\share" are.
TEST(PathRulesTest, AbsolutePaths) {
  struct Case {
    const char* path;
    bool posix, windows;
  } cases[] = {
      {"/opt/QRV/", true, false},     {"C:\\Program Files\\QRV\\", false, true},
      {"d:/data", false, true},       {"\\\\server\\share\\x", false, true},
      {"C:", false, false},           {"C:relative", false, false},
      {"relative/x", false, false},   {"\\rooted-on-no-drive", false, false},
      {"", false, false},             {"1:\\x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kPosix.IsAbsolute(c.path), c.posix) << c.path;
    EXPECT_EQ(kWin.IsAbsolute(c.path), c.windows) << c.path;
  }
}

TEST(PathRulesTest, JoinSplitAndParent) {
  EXPECT_EQ(kPosix.Join("/srv/content", "a.mp3"), "/srv/content/a.mp3");
  // Join adds a separator only when the directory text lacks one, so a trailing slash is not
  // doubled.
  EXPECT_EQ(kPosix.Join("/srv/content/", "a.mp3"), "/srv/content/a.mp3");
  EXPECT_EQ(kWin.Join("C:\\QRV\\DATA", "a.mp3"), "C:\\QRV\\DATA\\a.mp3");
  // A Windows directory keeps the separator it already ends with, so a forward slash stays
  // forward.
  EXPECT_EQ(kWin.Join("C:/QRV/DATA/", "a.mp3"), "C:/QRV/DATA/a.mp3");
  EXPECT_EQ(kWin.AsDir("C:\\QRV"), "C:\\QRV\\");
  // An empty directory text stays empty rather than becoming a root.
  EXPECT_EQ(kPosix.AsDir(""), "");

  EXPECT_EQ(kPosix.BaseName("/a/b.meta"), "b.meta");
  // A trailing separator is ignored, so the last name of a directory path comes back.
  EXPECT_EQ(kPosix.BaseName("/a/b/"), "b");
  EXPECT_EQ(kPosix.BaseName("a\\b"), "a\\b");  // a backslash is part of a Linux name
  EXPECT_EQ(kWin.BaseName("C:\\a\\b.meta"), "b.meta");
  EXPECT_EQ(kWin.BaseName("C:\\a/b.meta"), "b.meta");
  EXPECT_EQ(kPosix.DirName("/a/b.meta"), "/a/");
  EXPECT_EQ(kWin.DirName("C:\\a\\b.meta"), "C:\\a\\");
  EXPECT_EQ(kWin.DirName("b.meta"), "");

  // The parent of a directory text, as the derived directories take it.
  EXPECT_EQ(kPosix.Parent("/opt/QRV/BIN/"), "/opt/QRV/");
  EXPECT_EQ(kPosix.Parent("/BIN/"), "/");
  // A relative text with a single name has no parent to go to, so it comes back unchanged, with or
  // without its trailing slash.
  EXPECT_EQ(kPosix.Parent("BIN/"), "BIN/");
  EXPECT_EQ(kPosix.Parent("BIN"), "BIN");
  EXPECT_EQ(kWin.Parent("D:\\Apps\\QRV\\BIN\\"), "D:\\Apps\\QRV\\");
  EXPECT_EQ(kWin.Parent("C:\\BIN\\"), "C:\\");

  std::vector<std::string> parts;
  // Either separator splits, runs of them and a trailing one give no empty parts, and the drive
  // "C:" is a part of its own.
  kWin.ForEachPart("C:\\a//b\\c\\", [&](std::string_view p) { parts.emplace_back(p); });
  EXPECT_EQ(parts, (std::vector<std::string>{"C:", "a", "b", "c"}));
}

TEST(PathRulesTest, NamesTheFileSystemWouldRefuseOrTakeForAnother) {
  struct Case {
    const char* name;
    bool posix, windows;
  } cases[] = {
      {"Spot One.mp3", true, true},  {"a:b.mp3", true, false},   {"..", false, false},
      {"CON", true, false},          {"nul.mp3", true, false},   {"Com1.wav", true, false},
      {"lpt9", true, false},         {"COM0", true, true},       {"CONSOLE.mp3", true, true},
      {"spot.", true, false},        {"spot ", true, false},     {"a<b", true, false},
      {"a|b", true, false},          {"a?b", true, false},       {"a*b", true, false},
      {"a\\b", true, false},         {"a/b", false, false},      {"tab\there", true, false},
      {"", false, false},            {".hidden", true, true},    {"AUX .txt", true, false},
  };
  // Windows refuses device names such as CON, NUL, COM1 or LPT9 in any case and with an extension,
  // even "AUX .txt", but allows COM0 and CONSOLE; it also refuses a trailing dot or space, a tab
  // and any of <|?*:\. Posix refuses only "", ".." and a slash.
  for (const Case& c : cases) {
    EXPECT_EQ(kPosix.IsValidName(c.name), c.posix) << c.name;
    EXPECT_EQ(kWin.IsValidName(c.name), c.windows) << c.name;
  }
}

TEST(PathRulesTest, NamesCompareAsTheFileSystemDoes) {
  EXPECT_TRUE(kWin.SameName("Spot.MP3", "spot.mp3"));
  // Windows compares without case and takes either slash as one separator, but a trailing space
  // still makes a different name.
  EXPECT_TRUE(kWin.SameName("META\\a.meta", "meta/A.META"));
  EXPECT_FALSE(kWin.SameName("spot.mp3", "spot.mp3 "));
  EXPECT_FALSE(kPosix.SameName("Spot.MP3", "spot.mp3"));
  EXPECT_TRUE(kPosix.SameName("spot.mp3", "spot.mp3"));

  // The order and the hash agree with the comparison, so maps of names
  // hold one entry for names the file system takes as one.
  EXPECT_EQ(kWin.CompareNames("ABC", "abc"), 0);
  // Case is folded before ordering, so "abc" sorts before "ABD" although 'a' is above 'A' in
  // bytes.
  EXPECT_LT(kWin.CompareNames("abc", "ABD"), 0);
  EXPECT_NE(kPosix.CompareNames("ABC", "abc"), 0);
  EXPECT_EQ(kWin.NameHash("Spot.MP3"), kWin.NameHash("spot.mp3"));

  // FileNameLess, FileNameHash and FileNameEqual follow the host's rules, so the two spellings are
  // one key on Windows and two elsewhere.
  std::map<std::string, int, FileNameLess> names;
  names["Spot.mp3"] = 1;
  names["spot.MP3"] = 2;
  std::unordered_set<std::string, FileNameHash, FileNameEqual> set{"Spot.mp3", "spot.MP3"};
#ifdef _WIN32
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(set.size(), 1u);
#else
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(set.size(), 2u);
#endif
}

}  // namespace
}  // namespace doz
