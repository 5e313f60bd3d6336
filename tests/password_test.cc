// The console password's hash: what one edition stores, every edition reads.
#include <gtest/gtest.h>

#include <string>

#include "platform/password.h"

namespace doz {
namespace {

TEST(PasswordHashTest, AHashLetsInItsPasswordAndNoOther) {
  std::string hash;
  ASSERT_EQ(0, HashPassword("Studio 7 night shift", &hash));
  EXPECT_EQ(hash.rfind("$argon2id$v=19$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("Studio"), std::string::npos);
  EXPECT_TRUE(PasswordMatches("Studio 7 night shift", hash));
  for (const char* wrong : {"studio 7 night shift", "Studio 7 night shif", "", "Studio 7 night shift "}) {
    EXPECT_FALSE(PasswordMatches(wrong, hash)) << wrong;
  }
  // A fresh salt each time: the same password never gives the same text.
  std::string again;
  ASSERT_EQ(0, HashPassword("Studio 7 night shift", &again));
  EXPECT_NE(hash, again);

  std::string tampered = hash;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(PasswordMatches("Studio 7 night shift", tampered));
  EXPECT_FALSE(PasswordMatches("Studio 7 night shift", hash.substr(0, hash.size() / 2)));
  EXPECT_FALSE(PasswordMatches("Studio 7 night shift", ""));
  EXPECT_FALSE(PasswordMatches("Studio 7 night shift", "not a hash"));
}

TEST(PasswordHashTest, RefusesEmptyPasswordsAndNulBytes) {
  std::string hash = "left over";
  EXPECT_EQ(EINVAL, HashPassword("", &hash));
  EXPECT_EQ(hash, "");
  EXPECT_EQ(EINVAL, HashPassword(std::string("a\0b", 3), &hash));
  ASSERT_EQ(0, HashPassword("a", &hash));
  EXPECT_FALSE(PasswordMatches(std::string("a\0b", 3), hash));
}

// A hash stored once and read by every edition: whichever made it, the
// other lets its password in.
TEST(PasswordHashTest, ReadsAStoredHash) {
  const std::string stored =
      "$argon2id$v=19$m=65536,t=2,p=1$Vrcl4lJmARihg2rEGv26Ew$"
      "X7sJKnOlhoe7fUPz3MGm32iRcTibZmAeo93UCz/TcxQ";
  EXPECT_TRUE(PasswordMatches("on air at six", stored));
  EXPECT_FALSE(PasswordMatches("on air at seven", stored));
}

}  // namespace
}  // namespace doz
