// The portable DES crypt against the system's crypt(3) (libxcrypt): the
// request token of every UTC date from 1990 to 2100, and every salt with a
// set of keys. Linux only: it needs the system's crypt(3) to compare with.
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/des_crypt.h"
#include "platform/password.h"
#include "platform/timeutil.h"
#include "serverclient/request_token.h"

namespace doz {
namespace {

std::string SystemCrypt(const std::string& key, const std::string& salt) {
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_r(key.c_str(), salt.c_str(), &data);
  return out != nullptr && out[0] != '*' ? out : "";
}

TEST(DesCryptTest, GivesTheSystemTokenOnEveryUtcDateFrom1990To2100) {
  constexpr int64_t kJan1_1990 = 631152000;
  constexpr int64_t kJan1_2101 = 4133980800;
  int days = 0;
  for (int64_t t = kJan1_1990; t < kJan1_2101; t += 86400, ++days) {
    struct tm utc {};
    ASSERT_TRUE(UtcTime(t, &utc));
    const int v = (utc.tm_year + 1900) ^ (utc.tm_mon + 1) ^ utc.tm_mday;
    const std::string salt = {MakeSaltChar(v >> 8), MakeSaltChar(v)};
    const std::string key = UtcDateKey(t);
    const std::string ours = TraditionalDesCrypt(key, salt);
    ASSERT_EQ(ours.size(), 13u) << key;
    ASSERT_EQ(ours, SystemCrypt(key, salt)) << key << " salt " << salt;
  }
  EXPECT_EQ(days, 40542);
}

TEST(DesCryptTest, GivesTheSystemResultForEverySaltAndAnyKey) {
  const std::string alphabet =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Empty, short, exactly 8, longer than 8 (the rest is ignored), bytes
  // with the top bit set (only the low 7 bits count).
  const std::string keys[] = {"", "a", "20261206", "password12345", "\xff\x80\x7f zz"};
  for (char first : alphabet) {
    for (char second : alphabet) {
      const std::string salt = {first, second};
      for (const std::string& key : keys) {
        ASSERT_EQ(TraditionalDesCrypt(key, salt), SystemCrypt(key, salt))
            << "key '" << key << "' salt " << salt;
      }
    }
  }
}

TEST(DesCryptTest, RefusesWhatTheSystemRefuses) {
  for (const char* salt : {"!a", "a!", "a", "", "a\x80"}) {
    EXPECT_EQ(TraditionalDesCrypt("key", salt), "") << salt;
    EXPECT_EQ(SystemCrypt("key", salt), "") << salt;
  }
}

}  // namespace
}  // namespace doz

namespace doz {
namespace {

// Console password hashes that earlier versions stored (crypt(3), the
// strongest method libxcrypt offers) still let their password in.
TEST(PasswordHashTest, CryptHashesOfEarlierVersionsStillCount) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  ASSERT_NE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting), nullptr);
  for (const std::string& prefix_setting : {std::string(setting), std::string("$6$abcdefgh")}) {
    const std::string hash = SystemCrypt("night shift", prefix_setting);
    ASSERT_FALSE(hash.empty()) << prefix_setting;
    EXPECT_TRUE(PasswordMatches("night shift", hash)) << hash;
    EXPECT_FALSE(PasswordMatches("night shift!", hash)) << hash;
  }
  // What this version stores is the other form.
  std::string hash;
  ASSERT_EQ(0, HashPassword("night shift", &hash));
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
}

}  // namespace
}  // namespace doz
