// The event log file: line format, escaping (control characters too),
// cutting, trimming, line lookup, time texts and the console trace.
#include <gtest/gtest.h>
#include <time.h>

#include <thread>
#include <vector>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "platform/timeutil.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

using testing::FakeClockEnv;
using testing::ReadFile;
using testing::ScopedEnvVar;
using testing::TempDir;
using testing::WriteFile;

// 2009-03-07 14:05:09 UTC.
constexpr int64_t kMarch7 = 1236434709;

class EventLogTest : public ::testing::Test {
 protected:
  EventLogTest() : tz_("TZ", "UTC"), clock_(kMarch7) { ReloadLocalZone(); }
  ~EventLogTest() override { ReloadLocalZone(); }

  ScopedEnvVar tz_;
  FakeClockEnv clock_;
  ScopedEnv use_clock_{&clock_};
  TempDir dir_;
};

TEST_F(EventLogTest, LineShapeEscapingAndCutting) {
  std::string path = dir_ / "log.txt";
  DiskFile log(path, true);
  EXPECT_EQ(log.AppendToLog("Inbox thread started.", 1), 45);
  EXPECT_GT(log.AppendToLog("Tom & Jerry", 2), 0);
  EXPECT_GT(log.AppendToLog("first line\nsecond line", 3), 0);
  EXPECT_GT(log.AppendToLog(std::string(3000, 'x'), 0), 0);
  // The escaping stops once 2,043 bytes exist, so a last "&" may take it to 2,047.
  EXPECT_GT(log.AppendToLog(std::string(2042, 'y') + "&&&", 9), 0);
  EXPECT_EQ(ReadFile(path),
            "03-07-2009 14:05:09\t1\tInbox thread started.\r\n"
            "03-07-2009 14:05:09\t2\tTom &amp; Jerry\r\n"
            "03-07-2009 14:05:09\t3\tfirst line\\nsecond line\r\n"
            "03-07-2009 14:05:09\t0\t" + std::string(2043, 'x') + "\r\n" +
            "03-07-2009 14:05:09\t9\t" + std::string(2042, 'y') + "&amp;\r\n");
}

// Text from outside (a server's error, a file name) can neither start a
// line of its own nor steer a terminal that shows the log: every control
// character but the tab is written as an escape.
TEST_F(EventLogTest, ControlCharactersAreWrittenEscaped) {
  using namespace std::string_literals;
  const struct {
    std::string text, stored;
  } cases[] = {
      {"Server said: busy\r\n03-07-2009 14:05:09\t9\tConfiguration changed.",
       "Server said: busy\\r\\n03-07-2009 14:05:09\t9\tConfiguration changed."},
      {"red \x1b[31mtext\x1b[0m, title \x1b]0;pwned\x07", "red \\x1b[31mtext\\x1b[0m, title \\x1b]0;pwned\\x07"},
      {"back\bspace, NUL\0, DEL\x7f, bare CR\r"s, "back\\x08space, NUL\\x00, DEL\\x7f, bare CR\\r"},
      {"C1 CSI \xc2\x9b" "31m and NEL \xc2\x85", "C1 CSI \\xc2\\x9b" "31m and NEL \\xc2\\x85"},
      {"kept: tab\there, \xc2\xa0nbsp, \xc3\xa9t\xc3\xa9, a \\ backslash",
       "kept: tab\there, \xc2\xa0nbsp, \xc3\xa9t\xc3\xa9, a \\ backslash"},
  };
  const std::string path = dir_ / "log.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    DiskFile log(path, true);
    ASSERT_GT(log.AppendToLog(c.text, 2), 0);
    EXPECT_EQ("03-07-2009 14:05:09\t2\t" + c.stored + "\r\n", ReadFile(path));
  }
  // Through the process-wide log, as a server's text arrives.
  testing::UseEventLog(path);
  AppendToLogFormatted(kLogError, "Inbox request failed: %s", "\x1b[2J\rok");
  EXPECT_EQ("03-07-2009 14:05:09\t3\tInbox request failed: \\x1b[2J\\rok\r\n", ReadFile(path));
}

// At start, the zero bytes a stop of the machine left at the end of the
// log, and the line they cut short, are cut away before anything is
// appended, and one line says how many bytes went. A log that ends well
// is left as it is.
TEST_F(EventLogTest, ZeroBytesAtTheEndAreCutAwayAtStart) {
  const std::string path = dir_ / "log.txt";
  const std::string whole = "03-07-2009 14:05:00\t1\tkept line\r\n";
  const struct {
    const char* what;
    std::string tail;  // after the whole line
  } cases[] = {
      {"zeros after a whole line", std::string(3899, '\0')},
      {"a line cut short, then zeros", "03-07-2009 14:05:01\t1\tcut sh" + std::string(100, '\0')},
      {"zeros, a line appended after them, zeros",
       std::string(50, '\0') + "03-07-2009 14:05:02\t1\tmid\r\n" + std::string(50, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, whole + c.tail);
    OpenEventLog(path);
    const size_t zeros_at = c.tail.find_last_not_of('\0');
    std::string kept = whole;
    if (std::string(c.what).starts_with("zeros, a line")) kept += c.tail.substr(0, zeros_at + 1);
    const size_t cut = whole.size() + c.tail.size() - kept.size();
    EXPECT_EQ(ReadFile(path),
              kept + StrFormat("03-07-2009 14:05:09\t2\tThe event log ended in %zu bytes lost when "
                               "the machine stopped without writing them (zero bytes where its "
                               "last lines had been, and the line they cut short); they were cut "
                               "away.\r\n",
                               cut));
    // What is appended next follows on a line of its own.
    const std::string before = ReadFile(path);
    AppendToLogFormatted(kLogInfo, "appended");
    EXPECT_EQ(ReadFile(path), before + "03-07-2009 14:05:09\t1\tappended\r\n");
  }
  WriteFile(path, whole);
  OpenEventLog(path);
  EXPECT_EQ(ReadFile(path), whole);
}

TEST_F(EventLogTest, AppendNeedsAnExistingFile) {
  DiskFile log(dir_ / "missing.txt", false);
  EXPECT_EQ(log.AppendToLog("lost", 1), 0);
  EXPECT_FALSE(log.Exists());
  EXPECT_EQ(log.AppendLine("x"), 0);
  DiskFile made(dir_ / "made.txt", true);
  EXPECT_TRUE(made.Exists());
  EXPECT_EQ(made.AppendLine("raw & text"), 12);
  EXPECT_EQ(ReadFile(dir_ / "made.txt"), "raw & text\r\n");
}

// A log of exactly `size` bytes made of 99-byte lines ending in CR LF.
std::string MakeLog(size_t size) {
  std::string line = std::string(96, 'a') + "#\r\n";
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() <= size) text += line;
  text += std::string(size - text.size(), 'b');
  return text;
}

TEST_F(EventLogTest, TrimsOnlyPastTheThreshold) {
  std::string path = dir_ / "log.txt";
  std::string at_limit = MakeLog(kLogTrimThreshold);
  WriteFile(path, at_limit);
  DiskFile log(path, false);
  EXPECT_GT(log.AppendToLog("kept", 1), 0);
  EXPECT_EQ(ReadFile(path).substr(0, at_limit.size()), at_limit);

  std::string over = MakeLog(kLogTrimThreshold + 1);
  WriteFile(path, over);
  EXPECT_GT(log.AppendToLog("after trim", 1), 0);
  std::string trimmed = ReadFile(path);
  std::string notice =
      "03-07-2009 14:05:09\t1\tThe log file is getting pretty large. Automatically trimming old data.\r\n";
  std::string appended = "03-07-2009 14:05:09\t1\tafter trim\r\n";
  ASSERT_GT(trimmed.size(), notice.size() + appended.size());
  EXPECT_EQ(trimmed.substr(trimmed.size() - notice.size() - appended.size()), notice + appended);
  size_t kept = trimmed.size() - notice.size() - appended.size();
  EXPECT_LE(kept, static_cast<size_t>(kLogTrimKeep));
  EXPECT_GT(kept, static_cast<size_t>(kLogTrimKeep) - 100);
  // The kept part is the old tail, beginning with a whole line.
  EXPECT_EQ(trimmed.substr(0, kept), over.substr(over.size() - kept));
  EXPECT_EQ(trimmed.substr(0, 97), std::string(96, 'a') + "#");
  EXPECT_FALSE(FileExists(path + "X"));
}

TEST_F(EventLogTest, ConcurrentAppendsLoseNoLine) {
  std::string path = dir_ / "log.txt";
  DiskFile log(path, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 300; ++i)
        EXPECT_GT(log.AppendToLog(StrFormat("thread %d line %d", t, i), 1), 0);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = ReadFile(path);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 1200u);
  EXPECT_NE(text.find("thread 3 line 299\r\n"), std::string::npos);
}

TEST_F(EventLogTest, GetLineStarting) {
  std::string path = dir_ / "x.meta";
  WriteFile(path, "title=Spot\r\nnetwork=Dorrin\r\nkilldate=2026-12-31 00:00:00\n");
  DiskFile meta(path, false);
  std::string out = "unchanged";
  EXPECT_TRUE(meta.GetLineStarting("network=", &out, 260, 2048));
  EXPECT_EQ(out, "Dorrin");
  EXPECT_TRUE(meta.GetLineStarting("killdate=", &out, 5, 2048));
  EXPECT_EQ(out, "2026");  // at most output size - 1 characters
  out = "unchanged";
  EXPECT_TRUE(meta.GetLineStarting("revision=", &out, 260, 2048));
  EXPECT_EQ(out, "unchanged");
  // A key beyond the bytes read is not found.
  WriteFile(path, std::string(2048, 'p') + "network=Late\r\n");
  EXPECT_TRUE(meta.GetLineStarting("network=", &out, 260, 2048));
  EXPECT_EQ(out, "unchanged");
  DiskFile missing(dir_ / "none.meta", false);
  EXPECT_FALSE(missing.GetLineStarting("network=", &out, 260, 2048));
}

TEST_F(EventLogTest, TimeTexts) {
  EXPECT_EQ(FormatLogTime(0), "03-07-2009 14:05:09\t");
  EXPECT_EQ(FormatLogTime(1999), FormatLogTime(1000));
  EXPECT_EQ(FormatLogTime(-1000), "03-07-2009 14:05:08\t");
  EXPECT_EQ(FormatFileStamp(0), "20090307140509");
  EXPECT_EQ(FormatFileStamp(60000), "20090307140609");
}

TEST(TraceTest, VerbosityThreshold) {
  struct Case {
    int verbosity;
    unsigned level;
    bool printed;
  } cases[] = {{2, 1, true}, {2, 2, true}, {2, 3, false}, {0, 0, false}, {0, 1, false}, {3, 3, true}};
  int saved = Verbosity();
  for (const Case& c : cases) {
    SetVerbosity(c.verbosity);
    ::testing::internal::CaptureStdout();
    Trace(c.level, "line %d\n", 7);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.printed ? "line 7\n" : "") << c.verbosity << " " << c.level;
  }
  SetVerbosity(3);
  ::testing::internal::CaptureStdout();
  Trace(1, "%s", std::string(400, 'z').c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(253, 'z'));
  SetVerbosity(saved);
}

}  // namespace
}  // namespace doz
