// What the program asks of either system in its own words: owner-only
// files, the trust rule, a durable group of files.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/trust.h"
#include "tests/helpers/test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace doz {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(SeamTest, MakeOwnerOnlyLeavesTheFileToItsOwnerAndTheSystem) {
  TempDir tmp;
  const std::string path = tmp / "store.xml";
  WriteFile(path, "<xml/>");
#ifndef _WIN32
  ASSERT_EQ(0, ::chmod(path.c_str(), 0664));
#endif
  std::unique_ptr<File> file;
  ASSERT_EQ(0, env().OpenFile(path, OpenMode::kReadWrite, &file));
  FileInfo before;
  ASSERT_EQ(0, file->Info(&before));
  EXPECT_TRUE(before.owner_trusted);
  ASSERT_EQ(0, file->MakeOwnerOnly());
  ASSERT_EQ(0, file->MakeOwnerOnly());  // nothing left to change
  FileInfo after;
  ASSERT_EQ(0, env().Stat(path, &after));
  EXPECT_FALSE(after.others_may_write);
  EXPECT_FALSE(OthersMayChange(after));
  EXPECT_EQ(after.owner, before.owner);
#ifndef _WIN32
  EXPECT_EQ(after.mode, 0600u);
#endif
  EXPECT_EQ(testing::ReadFile(path), "<xml/>");
}

#ifndef _WIN32
// The rule the upgrade's check and the walk of paths share.
TEST(SeamTest, ChangeableByOthersNamesTheFirstPathOthersCouldChange) {
  TempDir tmp;
  const std::string dir = tmp / "BIN";
  ASSERT_EQ(0, env().MkDir(dir));
  const std::string file = JoinPath(dir, "upgrade.msi");
  WriteFile(file, "x");
  ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
  EXPECT_EQ(ChangeableByOthers(file), "");

  ASSERT_EQ(0, ::chmod(file.c_str(), 0664));
  EXPECT_EQ(ChangeableByOthers(file), file);
  ASSERT_EQ(0, ::chmod(file.c_str(), 0644));

  // Its folder: a sticky bit does not help there (its owner may rename it).
  ASSERT_EQ(0, ::chmod(dir.c_str(), 01777));
  EXPECT_EQ(ChangeableByOthers(file), dir);
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));

  // Further up: sticky keeps others from renaming the folder.
  const std::string up(tmp.path().substr(0, tmp.path().size() - 1));
  ASSERT_EQ(0, ::chmod(up.c_str(), 01777));
  EXPECT_EQ(ChangeableByOthers(file), "");
  ASSERT_EQ(0, ::chmod(up.c_str(), 0777));
  EXPECT_EQ(ChangeableByOthers(file), up);
  ASSERT_EQ(0, ::chmod(up.c_str(), 0755));

  EXPECT_EQ(ChangeableByOthers(tmp / "missing"), tmp / "missing");
}
#endif

TEST(SeamTest, MakeDurableCoversEveryFileAndSaysWhichFailed) {
  TempDir tmp;
  ASSERT_EQ(0, env().MkDir(tmp / "META"));
  WriteFile(tmp / "a.mp3", "a");
  WriteFile(JoinPath(tmp / "META", "a.meta"), "m");
  EXPECT_EQ(0, env().MakeDurable({tmp / "a.mp3", JoinPath(tmp / "META", "a.meta")}));
  EXPECT_EQ(0, env().MakeDurable({}));
  EXPECT_EQ(ENOENT, env().MakeDurable({JoinPath(tmp / "gone", "x"), tmp / "a.mp3"}));
}

}  // namespace
}  // namespace doz
