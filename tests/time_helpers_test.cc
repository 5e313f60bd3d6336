// Date and time texts and the audio playing-time estimate.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <tuple>

#include "metadata/audio_length.h"
#include "eventlog/time_text.h"
#include "platform/timeutil.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

class LocalZone {
 public:
  explicit LocalZone(const char* zone) : tz_("TZ", zone) { ReloadLocalZone(); }
  ~LocalZone() { ReloadLocalZone(); }

 private:
  testing::ScopedEnvVar tz_;
};

int64_t Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm f {};
  f.tm_year = y - 1900;
  f.tm_mon = mo - 1;
  f.tm_mday = d;
  f.tm_hour = h;
  f.tm_min = mi;
  f.tm_sec = s;
  return MakeLocalTime(f);
}

// The conversion gives what the C library's mktime gives, in zones with
// summer time, half-hour and day-long jumps, on both sides of their changes
// and inside their gaps and overlaps, and for fields out of range.
TEST(MakeLocalTimeTest, AgreesWithTheLibrary) {
  struct Case {
    int y, mo, d, h, mi, s;
  };
  const Case cases[] = {
      {2026, 12, 6, 8, 30, 0},  {2026, 7, 4, 12, 0, 0},  {2026, 3, 8, 2, 30, 0},
      {2026, 3, 8, 1, 59, 59},  {2026, 3, 8, 3, 0, 0},   {2026, 11, 1, 1, 30, 0},
      {2026, 11, 1, 0, 59, 59}, {2026, 11, 1, 2, 0, 0},  {2026, 4, 5, 1, 45, 0},
      {2026, 10, 4, 2, 15, 0},  {2011, 12, 30, 12, 0, 0}, {2011, 12, 29, 23, 59, 0},
      {2011, 12, 31, 0, 0, 0},  {2026, 13, 40, 25, 61, 61}, {2026, 0, 0, -1, -1, -1},
      {1970, 1, 1, 0, 0, 0},    {1969, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8},
      {2100, 2, 29, 12, 0, 0},
  };
  for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                           "Pacific/Apia", "Asia/Kolkata"}) {
    LocalZone local(zone);
    for (const Case& c : cases) {
      struct tm f {};
      f.tm_year = c.y - 1900;
      f.tm_mon = c.mo - 1;
      f.tm_mday = c.d;
      f.tm_hour = c.h;
      f.tm_min = c.mi;
      f.tm_sec = c.s;
      struct tm library = f;
      library.tm_isdst = -1;
      EXPECT_EQ(MakeLocalTime(f), static_cast<int64_t>(mktime(&library)))
          << zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":"
          << c.s;
    }
    // Times in 20-minute steps through the days of the changes: the same
    // local hours are converted again and again, as an inbox reply's dates are.
    for (const Case& day : {Case{2026, 3, 7, 0, 0, 0}, Case{2026, 10, 31, 0, 0, 0},
                            Case{2026, 4, 4, 0, 0, 0}, Case{2011, 12, 29, 0, 0, 0}}) {
      for (int pass = 0; pass < 2; ++pass) {
        for (int minutes = 0; minutes < 3 * 24 * 60; minutes += 20) {
          struct tm f {};
          f.tm_year = day.y - 1900;
          f.tm_mon = day.mo - 1;
          f.tm_mday = day.d;
          f.tm_min = minutes;
          struct tm library = f;
          library.tm_isdst = -1;
          ASSERT_EQ(MakeLocalTime(f), static_cast<int64_t>(mktime(&library)))
              << zone << " " << day.y << "-" << day.mo << "-" << day.d << " +" << minutes << " min";
        }
      }
    }
  }
}

// Dates in their usual ranges are converted by arithmetic, not by the
// library: every day of leap and common years, of century years that are
// and are not leap years, the days past a month's end (February 30) and
// the ends of years 1 and 9999 must give what timegm gives.
TEST(MakeLocalTimeTest, CalendarArithmeticAgreesWithTimegm) {
  LocalZone local("UTC");
  for (int year : {1, 4, 100, 400, 1582, 1899, 1900, 1969, 1970, 2000, 2024, 2026, 2100, 2400, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        struct tm f {};
        f.tm_year = year - 1900;
        f.tm_mon = month - 1;
        f.tm_mday = day;
        f.tm_hour = day % 24;
        f.tm_min = (day * 7) % 60;
        f.tm_sec = day == 31 ? 60 : day;
        struct tm library = f;
        ASSERT_EQ(MakeLocalTime(f), static_cast<int64_t>(timegm(&library)))
            << year << "-" << month << "-" << day;
      }
    }
  }
}

// Breaking a time down gives what the library's localtime_r gives, fields,
// offset, summer-time flag and zone name, through the days of the changes
// and for times far out.
TEST(LocalTimeTest, AgreesWithTheLibrary) {
  const int64_t starts[] = {1772755200 /* 2026-03-06 */, 1793318400 /* 2026-10-31 */,
                            1775174400 /* 2026-04-03 */, 1325030400 /* 2011-12-28 */};
  for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                           "Pacific/Apia", "Asia/Kolkata"}) {
    LocalZone local(zone);
    std::vector<int64_t> times = {0, -1, 253402300800, -62135596800, int64_t{1} << 52};
    for (int64_t start : starts) {
      for (int64_t t = start; t < start + 4 * 86400; t += 1111) times.push_back(t);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t t : times) {
        struct tm ours {}, library {};
        const time_t tt = static_cast<time_t>(t);
        const bool library_ok = localtime_r(&tt, &library) != nullptr;
        ASSERT_EQ(LocalTime(t, &ours), library_ok) << zone << " " << t;
        if (!library_ok) continue;
        ASSERT_EQ(std::make_tuple(ours.tm_year, ours.tm_mon, ours.tm_mday, ours.tm_hour,
                                  ours.tm_min, ours.tm_sec, ours.tm_wday, ours.tm_yday,
                                  ours.tm_isdst, ours.tm_gmtoff, std::string(ours.tm_zone)),
                  std::make_tuple(library.tm_year, library.tm_mon, library.tm_mday,
                                  library.tm_hour, library.tm_min, library.tm_sec,
                                  library.tm_wday, library.tm_yday, library.tm_isdst,
                                  library.tm_gmtoff, std::string(library.tm_zone)))
            << zone << " " << t;
      }
    }
  }
}

// Every day of four centuries (one of them a leap century) and the first
// and last days of the years the calendar arithmetic covers, at several
// times of day, broken down as the library breaks them down.
TEST(LocalTimeTest, EveryDayOfTheCalendarAgreesWithTheLibrary) {
  LocalZone local("UTC");
  std::vector<int64_t> times;
  for (int64_t day = -146097 - 3; day < 146097 + 3; ++day) times.push_back(day * 86400 + 3661);
  for (int64_t t : {int64_t{-62135596800}, int64_t{-62135596799}, int64_t{253402300799},
                    int64_t{253402300800}, int64_t{951782400} /* 2000-02-29 */,
                    int64_t{4107542400} /* 2100-03-01 */}) {
    times.push_back(t);
  }
  for (int64_t t : times) {
    struct tm ours {}, library {};
    const time_t tt = static_cast<time_t>(t);
    ASSERT_NE(gmtime_r(&tt, &library), nullptr);
    ASSERT_TRUE(LocalTime(t, &ours)) << t;
    ASSERT_EQ(std::make_tuple(ours.tm_year, ours.tm_mon, ours.tm_mday, ours.tm_hour, ours.tm_min,
                              ours.tm_sec, ours.tm_wday, ours.tm_yday),
              std::make_tuple(library.tm_year, library.tm_mon, library.tm_mday, library.tm_hour,
                              library.tm_min, library.tm_sec, library.tm_wday, library.tm_yday))
        << t;
  }
}

// The service's own date text, MM-DD-YYYY hh:mm:ss in local time, with every
// field padded, and a year past 9999 written whole.
TEST(FormatLocalDateTimeTest, PadsEveryField) {
  LocalZone local("Asia/Kolkata");  // +05:30, no summer time
  const struct {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "01-01-1970 05:30:00"},
      {946684799, "01-01-2000 05:29:59"},
      {1797133920, "12-13-2026 09:22:00"},
      {253402300800, "01-01-10000 05:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLocalDateTime(c.t), c.text) << c.t;
}

TEST(ParseDateTimeTest, ReadsBothOrdersAsLocalTime) {
  LocalZone zone("America/New_York");
  const int64_t expect = Local(2026, 12, 6, 8, 30, 0);
  EXPECT_EQ(ParseDateTime("12-06-2026 08:30:00", DateOrder::kMonthFirst), expect);
  EXPECT_EQ(ParseDateTime("2026-12-06 08:30:00", DateOrder::kYearFirst), expect);
  // Summer time is the library's to decide: a July date is read as EDT.
  EXPECT_EQ(ParseDateTime("2026-07-01 12:00:00", DateOrder::kYearFirst), 1782921600);

  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"soon", 0},
      {"  12-06-2026   08:30:00", expect},   // blanks before numbers are skipped
      {"12-06-2026", Local(2026, 12, 6, 0, 0, 0)},  // missing fields are 0
      {"12-06-2026 08", Local(2026, 12, 6, 8, 0, 0)},
      {"12/06/2026 08:30:00", Local(0, 12, 0, 0, 0, 0)},  // stops at the first mismatch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDateTime(c.text, DateOrder::kMonthFirst), c.value) << (c.text ? c.text : "null");
  }
  // Numbers too large for a field are clamped, never wrapped.
  EXPECT_EQ(ParseDateTime("99999999999999999999-1-2026", DateOrder::kMonthFirst),
            ParseDateTime("2147483647-1-2026", DateOrder::kMonthFirst));
}

// Inbox dates in their usual shape are read from their places; the general
// reading (made to run by a blank before the text) must give the same for
// them, and for near misses of the shape: more digits, text after it, a
// separator changed, a field cut short.
TEST(ParseDateTimeTest, PlainShapeReadsAsTheGeneralRule) {
  LocalZone zone("Europe/Berlin");
  const char* texts[] = {
      "2026-12-06 08:30:00", "2026-03-29 02:30:00", "2026-10-25 02:30:00", "0001-01-01 00:00:00",
      "9999-12-31 23:59:59", "2026-02-30 25:61:61", "2026-12-06 08:30:001",
      "2026-12-06 08:30:00 PM", "2026-12-06T08:30:00", "2026-12-6 08:30:00",
      "2026-12-06 08:30", "20261-12-06 08:30:00", "2026-12-06 08:30:0x",
  };
  for (const char* text : texts) {
    EXPECT_EQ(ParseDateTime(text, DateOrder::kYearFirst),
              ParseDateTime(std::string(" ") + text, DateOrder::kYearFirst))
        << text;
  }
  EXPECT_EQ(ParseDateTime("2026-12-06 08:30:00", DateOrder::kYearFirst), Local(2026, 12, 6, 8, 30, 0));
}

TEST(FormatUtcStampTest, WritesFourteenDigitsOfUtcOnlyIntoABigEnoughBuffer) {
  LocalZone zone("<+14>-14");
  const int64_t t = 1796545800;  // 2026-12-06 08:30:00 UTC
  char small[19];
  std::memset(small, 'x', sizeof small);
  EXPECT_FALSE(FormatUtcStamp(small, sizeof small, t));
  EXPECT_EQ(std::string(small, sizeof small), std::string(19, 'x'));
  EXPECT_FALSE(FormatUtcStamp(nullptr, 64, t));

  char buf[20];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_TRUE(FormatUtcStamp(buf, sizeof buf, t));
  EXPECT_STREQ(buf, "20261206083000");
  EXPECT_EQ(FormatUtcStamp(t), "20261206083000");
}

class AudioEstimateTest : public ::testing::Test {
 protected:
  // A file of `size` bytes of 0x00 with `header` at `offset`.
  std::string MakeFile(size_t size, size_t offset, std::string header) {
    std::string data(size, '\0');
    data.replace(offset, header.size(), header);
    std::string path = tmp_ / ("f" + std::to_string(count_++));
    testing::WriteFile(path, data);
    return path;
  }
  testing::TempDir tmp_;
  int count_ = 0;
};

TEST_F(AudioEstimateTest, UsesTheFirstFrameHeadersBitRate) {
  const std::string mp3 = "\xFF\xFB\x90\x64";   // MPEG-1 Layer III, 128 kbit/s
  const std::string mp2 = "\xFF\xF3\x90\x64";   // MPEG-2 Layer III, index 9: 80 kbit/s
  const std::string l1 = "\xFF\xFF\x90\x64";    // MPEG-1 Layer I, index 9: 288 kbit/s
  const std::string free_rate = std::string("\xFF\xFB\x00\x64", 4);  // free format
  struct Case {
    const char* what;
    size_t size, offset;
    std::string header;
    int64_t seconds;
  } cases[] = {
      {"layer III at start", 1'000'000, 0, mp3, 62},  // 62.5 s,
      {"MPEG-2 column", 1'000'000, 0, mp2, 100},
      {"layer I column", 1'000'000, 0, l1, 27},
      {"header across a read boundary", 1'000'000, 65'535, mp3, 58},
      // The first read is small (4 KiB), the later ones large (64 KiB).
      {"header across the first read's end", 1'000'000, 4'094, mp3, 62},
      {"header across the second read's end", 1'000'000, 4'096 + 65'536 - 2, mp3, 58},
      // One byte short of 62 s at 16,000 bytes a second: a header placed a
      // byte early would give 62.
      {"header across a read, one byte short of a second", 4'094 + 16'000 * 62 - 1, 4'094, mp3, 61},
      {"a lone 0xFF before the header", 1'000'000, 4'095, "\xFF\x01" + mp3, 62},
      {"free format", 1'000'000, 0, free_rate, 0},
      {"no header", 500'000, 0, "", 0},
      {"shorter than a header", 3, 0, "", 0},
  };
  for (const auto& c : cases) {
    std::string path = MakeFile(c.size, c.offset, c.header);
    EXPECT_EQ(EstimateAudioSeconds(path, static_cast<int64_t>(c.size)), c.seconds) << c.what;
    // The same bytes handed in as a download's pieces arrive, in pieces
    // shorter than a header, around its length, and large.
    const std::string bytes = testing::ReadFile(path);
    for (size_t piece : {1, 2, 3, 5, 4096, 65'537}) {
      AudioHeaderSearch search;
      for (size_t at = 0; at < bytes.size(); at += piece) {
        search.Add(bytes.data() + at, std::min(piece, bytes.size() - at));
      }
      EXPECT_EQ(search.Seconds(static_cast<int64_t>(c.size)), c.seconds)
          << c.what << ", pieces of " << piece;
    }
  }
  // A header at or past the size the caller gives is not looked at.
  std::string late = MakeFile(1'000'000, 600'000, mp3);
  EXPECT_EQ(EstimateAudioSeconds(late, 600'000), 0);
  EXPECT_EQ(EstimateAudioSeconds(late, 1'000'000), 25);
  EXPECT_EQ(EstimateAudioSeconds(tmp_ / "missing.mp3", 1000), 0);
}

}  // namespace
}  // namespace doz
