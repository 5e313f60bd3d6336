// The request token, its salt, the UTC date key and the machine identifier.
#ifndef _WIN32
#include <crypt.h>
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "eventlog/time_text.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "platform/timeutil.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

// 6 December 2026 00:00:00 UTC.
constexpr int64_t kDec6 = 1796515200;

#ifdef _WIN32
// What Linux's crypt(3) gives for the dates these tests use, recorded there:
// a system without crypt(3) must give the same.
std::string SystemCrypt(const std::string& key, const std::string& salt) {
  struct Vector {
    const char* key;
    const char* salt;
    const char* crypt;
  } vectors[] = {{"20261206", "7W", "7W1gDz17cnaZs"},
                 {"20310101", "7l", "7l/KkC0Jk/m1I"},
                 {"20261205", "7Z", "7Z759YQf4Fc/A"},
                 {"20261207", "7X", "7XHO4q3tKykds"}};
  for (const Vector& v : vectors) {
    if (key == v.key && salt == v.salt) return v.crypt;
  }
  ADD_FAILURE() << "no recorded crypt(3) for " << key << " " << salt;
  return "";
}
#else
std::string SystemCrypt(const std::string& key, const std::string& salt) {
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_r(key.c_str(), salt.c_str(), &data);
  return out ? out : "";
}
#endif

TEST(MakeSaltCharTest, MapsTheLowSixBits) {
  struct Case {
    int x;
    char c;
  } cases[] = {{0, '0'}, {9, '9'},  {10, 'A'}, {35, 'Z'}, {36, 'a'},
               {61, 'z'}, {62, '.'}, {63, '.'}, {64, '0'}, {2016, 'W'}};
  for (const auto& c : cases) EXPECT_EQ(MakeSaltChar(c.x), c.c) << c.x;
}

TEST(RequestTokenTest, IsTheSystemCryptOfTheUtcDateWithTheDateSalt) {
  EXPECT_EQ(UtcDateKey(kDec6 + 8 * 3600), "20261206");
  std::string token = RequestToken(kDec6 + 8 * 3600);
  ASSERT_EQ(token.size(), 13u);
  // 2026 ^ 12 ^ 6 = 2016: salt characters for 7 and 32.
  EXPECT_EQ(token.substr(0, 2), "7W");
  EXPECT_EQ(token, SystemCrypt("20261206", "7W"));
  // The value a content server computes for that day.
  EXPECT_EQ(token, "7W1gDz17cnaZs");
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/');

  // Another year gives another first salt character and the same agreement.
  int64_t jan1_2031 = 1924992000;  // 1 January 2031 00:00:00 UTC
  int v = 2031 ^ 1 ^ 1;
  std::string salt = {MakeSaltChar(v >> 8), MakeSaltChar(v)};
  EXPECT_EQ(RequestToken(jan1_2031), SystemCrypt("20310101", salt));
}

TEST(RequestTokenTest, ChangesAtMidnightUtcWhateverTheLocalZone) {
  for (const char* zone : {"UTC0", "<+14>-14", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    testing::ScopedEnvVar tz("TZ", zone);
    ReloadLocalZone();
    std::string day = RequestToken(kDec6);
    EXPECT_EQ(RequestToken(kDec6 + 86399), day);
    EXPECT_NE(RequestToken(kDec6 - 1), day);
    EXPECT_NE(RequestToken(kDec6 + 86400), day);
    EXPECT_EQ(RequestToken(kDec6 - 1), SystemCrypt("20261205", RequestToken(kDec6 - 1).substr(0, 2)));
  }
  ReloadLocalZone();
}

TEST(RequestTokenTest, UsesTheEnvironmentClock) {
  testing::FakeClockEnv clock(kDec6 + 100);
  ScopedEnv scoped(&clock);
  EXPECT_EQ(RequestToken(), RequestToken(kDec6 + 100));
  clock.Advance(86400);
  EXPECT_EQ(RequestToken(), RequestToken(kDec6 + 86400 + 100));
  EXPECT_EQ(CurrentTime(), kDec6 + 86400 + 100);
}

// The day's token is kept between calls; the clock crossing midnight UTC,
// either way, still gives the new day's token at its first second.
TEST(RequestTokenTest, AKeptTokenStillChangesAtMidnightUtc) {
  const std::string dec5 = SystemCrypt("20261205", "7Z");  // 2026 ^ 12 ^ 5 = 2019: 7, 35
  const std::string dec6 = SystemCrypt("20261206", "7W");
  const std::string dec7 = SystemCrypt("20261207", "7X");  // 2026 ^ 12 ^ 7 = 2017: 7, 33
  testing::FakeClockEnv clock(kDec6 - 1);
  ScopedEnv scoped(&clock);
  struct Step {
    int64_t at;
    const std::string& token;
  } steps[] = {
      {kDec6 - 1, dec5},     {kDec6 - 1, dec5},      // the same second twice
      {kDec6, dec6},         {kDec6 + 86399, dec6},  // the new day, to its last second
      {kDec6 + 86400, dec7}, {kDec6 + 86399, dec6},  // the clock set back
      {kDec6 - 86400, dec5}, {kDec6 + 86401, dec7},
  };
  for (const Step& s : steps) {
    clock.Set(s.at);
    EXPECT_EQ(RequestToken(), s.token) << s.at - kDec6;
  }
}

TEST(RequestTokenTest, SimultaneousCallsDoNotMix) {
  const std::string a = RequestToken(kDec6);
  const std::string b = RequestToken(kDec6 + 40 * 86400);
  ASSERT_NE(a, b);
  std::atomic<int> wrong{0};
  auto run = [&wrong](int64_t t, const std::string& expect) {
    for (int i = 0; i < 300; ++i) {
      if (RequestToken(t) != expect) ++wrong;
    }
  };
  std::thread t1(run, kDec6, a);
  std::thread t2(run, kDec6 + 40 * 86400, b);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

class FsIdEnv : public EnvWrapper {
 public:
  FsIdEnv(int rc, uint32_t id) : EnvWrapper(Env::Default()), rc_(rc), id_(id) {}
  int RootFsId(uint32_t* id) override {
    if (rc_ == 0) *id = id_;
    return rc_;
  }

 private:
  int rc_;
  uint32_t id_;
};

TEST(MachineIdTest, IsTheRootFileSystemIdInHex) {
  struct Case {
    int rc;
    uint32_t id;
    const char* text;
  } cases[] = {{0, 0x1A2Bu, "1A2B"}, {0, 0xDEADBEEFu, "DEADBEEF"}, {0, 0, "0"}, {EIO, 0, "FFFFFFFF"}};
  for (const auto& c : cases) {
    FsIdEnv fake(c.rc, c.id);
    ScopedEnv scoped(&fake);
    EXPECT_EQ(MachineId(), c.text);
  }
}

}  // namespace
}  // namespace doz
