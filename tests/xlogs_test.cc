// The log view: the bytes of its answer for small logs, purging, and the
// repair of a damaged log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console/console.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tests/helpers/xml_check.h"

namespace doz {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using testing::XmlProblem;

// Every non-empty answer is framed by kHead and kTail, and answers are compared byte for byte, so
// the CRLF line ends and the four-space indents must match exactly.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
    "<xml>\r\n"
    "    <log>\r\n";
constexpr char kTail[] = "    </log>\r\n</xml>\r\n";
// This is the fake clock's time in the form the log writes it; purge lines carry it, and the name
// of the copy of a damaged log carries the same moment as 20261206090507.
constexpr char kNow[] = "12-06-2026 09:05:07";

// Builds one entry exactly as the view emits it: the entry tags are indented by eight spaces, the
// child lines by three tabs.
std::string Entry(const std::string& date, const std::string& level, const std::string& colour,
                  const std::string& msg) {
  return "        <entry>\r\n\t\t\t<date>" + date + "</date>\r\n\t\t\t<level>" + level +
         "</level>\r\n\t\t\t<color>" + colour + "</color>\r\n\t\t\t<msg>" + msg +
         "</msg>\r\n        </entry>\r\n";
}

// The entry the view puts in place of damage: date "Unknown", level 3 and the error colour salmon.
std::string CorruptionEntry() {
  return Entry("Unknown", "3", "salmon",
               "The log file has been corrupted and will be purged hereafter to restore logging.");
}

// One stored log line: date, level and message separated by tabs and ended by CRLF; the damaged
// cases below break this shape.
std::string Line(const std::string& date, int level, const std::string& msg) {
  return date + "\t" + std::to_string(level) + "\t" + msg + "\r\n";
}

class XlogsTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tmp_ exists before env_ reads tmp_.exe(), and env_
  // exists before scoped_env_ takes its address.
  XlogsTest() : env_(testing::LocalTimeOf(2026, 12, 6, 9, 5, 7), tmp_.exe()), scoped_env_(&env_) {}

  void SetUp() override {
    log_ = tmp_.log_path();
    SetShowTrace(0);
  }

  // Rewrites the whole VELK.INI, so log_ must already hold the log's path; tests that move the log
  // call it again.
  void SetShowTrace(int on) {
    WriteFile(tmp_ / "VELK.INI", "[velk]\r\nlog_path=" + log_ + "\r\nfinal_file_path=" +
                                     (tmp_ / "DATA/") + "\r\nshow_trace=" + std::to_string(on) +
                                     "\r\n");
  }

  // The reply type is checked even when the body is empty, as for a missing log.
  std::string View(std::string_view query = "") {
    const Reply reply = xlogs(query);
    EXPECT_STREQ(reply.type, "text/xml");
    return reply.body;
  }

  // The log where the program's own folder keeps it; each test opens it, or not.
  testing::World tmp_{{.log = "BIN/qrvsf_log.txt", .open_log = false}};
  testing::FakeRunEnv env_;  // the clock shows 12-06-2026 09:05:07
  ScopedEnv scoped_env_;
  std::string log_;
};

// The expected colours per level are 9 "#ADD8AD;", 3 salmon, 2 lightYellow, 1 white and 0
// lightBlue; entries come newest first, the reverse of file order.
TEST_F(XlogsTest, NewestFirstWithColoursAndTraceOnlyWhenShown) {
  WriteFile(log_, Line("03-07-2009 14:05:09", 1, "Inbox thread started.") +
                      Line("03-07-2009 14:05:10", 0, "trace detail") +
                      Line("03-07-2009 14:05:11", 3, "Error A &amp; B") +
                      Line("03-07-2009 14:05:12", 2, "warning") +
                      Line("03-07-2009 14:05:13", 9, "Configuration changed."));
  const std::string without_trace =
      Entry("03-07-2009 14:05:13", "9", "#ADD8AD;", "Configuration changed.") +
      Entry("03-07-2009 14:05:12", "2", "lightYellow", "warning") +
      Entry("03-07-2009 14:05:11", "3", "salmon", "Error A &amp; B");
  const std::string oldest = Entry("03-07-2009 14:05:09", "1", "white", "Inbox thread started.");
  EXPECT_EQ(kHead + without_trace + oldest + kTail, View());

  // The next View already shows level 0, so the setting is read again on that request.
  SetShowTrace(1);
  EXPECT_EQ(kHead + without_trace + Entry("03-07-2009 14:05:10", "0", "lightBlue", "trace detail") +
                oldest + kTail,
            View());
}

// An empty XmlProblem result means the reply parses as XML; the absence of "Unknown" means neither
// message was taken for damage.
TEST_F(XlogsTest, MarkupInMessagesIsShownEscapedAndTheAnswerIsWellFormed) {
  testing::UseEventLog(log_);
  // Stored through the log as a content server's message would be.
  EXPECT_GT(
      EventLog()->AppendToLog("Server said: <script>alert(\"x&y\")</script> O'Neil", kLogError), 0);
  EXPECT_GT(EventLog()->AppendToLog(std::string("bad byte \xff here, tab\tcut"), kLogInfo), 0);
  std::string reply = View();
  EXPECT_EQ("", XmlProblem(reply)) << reply;
  EXPECT_NE(std::string::npos,
            reply.find("<msg>Server said: &lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt; "
                       "O&apos;Neil</msg>"))
      << reply;
  // The message ends at a tab; a byte that is not UTF-8 is shown as "?".
  EXPECT_NE(std::string::npos, reply.find("<msg>bad byte ? here, tab</msg>")) << reply;
  EXPECT_EQ(std::string::npos, reply.find("Unknown"));
}

TEST_F(XlogsTest, LongestMessageTheLogWritesIsOneEntry) {
  testing::UseEventLog(log_);
  EXPECT_GT(EventLog()->AppendToLog(std::string(2500, '&'), kLogInfo),
            0);  // 409 "&amp;", 2,045 bytes
  std::string reply = View();
  EXPECT_EQ(std::string::npos, reply.find("Unknown")) << "a long line was taken for damage";
  // The expected message is 409 whole "&amp;" escapes between the msg tags, with no part of an
  // escape left at the cut.
  std::string amps;
  for (int i = 0; i < 409; ++i) amps += "&amp;";
  EXPECT_NE(std::string::npos, reply.find("<msg>" + amps + "</msg>"));
  // The single entry above therefore came from a stored line longer than 2,049 bytes, which the
  // view must read as one line.
  EXPECT_GT(ReadFile(log_).size(), 2049u) << "the stored line should be longer than 2,047 bytes";
}

TEST_F(XlogsTest, DamagedLineIsReplacedByAFreshLogAndTheDamagedOneIsKept) {
  const std::string older = Line("03-07-2009 14:05:09", 1, "older entry");
  const std::string newer = Line("03-07-2009 14:05:11", 3, "newer entry");
  // The four kinds of damage are a line with no tabs, a level outside the known set, a blank line,
  // and a line with only one tab.
  const std::string damaged[] = {
      "no tabs at all\r\n",
      "03-07-2009 14:05:10\t7\tunknown level\r\n",
      "\r\n",
      "03-07-2009 14:05:10\t1 only one tab\r\n",
  };
  for (const std::string& bad : damaged) {
    SCOPED_TRACE(bad);
    // The copy's name depends only on the fixed clock, so each round would otherwise find the
    // previous round's copy.
    std::filesystem::remove(tmp_ / "BIN/corrupt_log_20261206090507.txt");
    const std::string before = older + bad + newer;
    WriteFile(log_, before);
    // Only the line after the damage is shown, then the corruption entry; the older line before
    // the damage is left out.
    EXPECT_EQ(kHead + Entry("03-07-2009 14:05:11", "3", "salmon", "newer entry") +
                  CorruptionEntry() + kTail,
              View());
    EXPECT_EQ(before, ReadFile(tmp_ / "BIN/corrupt_log_20261206090507.txt"));
    // After the copy is made, the log holds just two lines: a level 2 warning followed by a level
    // 1 purge notice.
    EXPECT_EQ(Line(kNow, 2,
                   "Purging the log because it became corrupt... Do not manually edit this "
                   "file.") +
                  Line(kNow, 1, "Log file purged."),
              ReadFile(log_));
  }
}

// Zero bytes a stop of the machine left in the log (where its last lines
// had been, then a line appended after them by a start that did not cut
// them away) are no damage: the view shows the lines around them and the
// log is neither purged nor set aside.
TEST_F(XlogsTest, ZeroBytesAStopLeftAreNoDamage) {
  // Layout: one line, 700 zeros, a line, a date cut off after "14:0" and followed by 3000 zeros,
  // then a last line; the cut date yields no entry.
  const std::string before = Line("03-07-2009 14:05:09", 1, "before the stop") +
                             std::string(700, '\0') +
                             Line("03-07-2009 14:05:20", 1, "after the start") + "03-07-2009 14:0" +
                             std::string(3000, '\0') + Line("03-07-2009 14:06:00", 2, "later");
  WriteFile(log_, before);
  EXPECT_EQ(kHead + Entry("03-07-2009 14:06:00", "2", "lightYellow", "later") +
                Entry("03-07-2009 14:05:20", "1", "white", "after the start") +
                Entry("03-07-2009 14:05:09", "1", "white", "before the stop") + kTail,
            View());
  EXPECT_EQ(ReadFile(log_), before);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "BIN/corrupt_log_20261206090507.txt"));
  // The page's JSON counts the same three entries and carries no escaped NUL.
  const std::string page = xlogview("").body;
  EXPECT_NE(page.find("\"entries_in_log\":3"), std::string::npos) << page;
  EXPECT_EQ(page.find("\\u0000"), std::string::npos) << page;
}

TEST_F(XlogsTest, DamagedLogIsKeptWhenNoCopyCanBeMade) {
  std::filesystem::remove_all(tmp_ / "BIN");  // the binary directory is gone
  std::filesystem::create_directories(tmp_ / "LOG");
  // The log moves to LOG so it still exists while BIN, where the copy would go, does not; the ini
  // is rewritten to point at it.
  log_ = tmp_ / "LOG/log.txt";
  SetShowTrace(0);
  WriteFile(log_, "damaged\r\n");
  EXPECT_EQ(kHead + CorruptionEntry() + kTail, View());
  std::string after = ReadFile(log_);
  // The damaged text stays at offset 0 and a level 3 line about the failed copy is appended.
  EXPECT_EQ(0u, after.find("damaged\r\n")) << "the damaged log was emptied without a copy";
  EXPECT_NE(std::string::npos, after.find("\t3\tThe corrupt log could not be copied to "));
}

TEST_F(XlogsTest, PurgeLeavesOnlyThePurgeLine) {
  WriteFile(log_, Line("03-07-2009 14:05:09", 1, "old") + "damaged\r\n");
  // A purge empties the log even though it has damage and writes one level 1 line, so the view
  // shows only that line and no corruption entry.
  EXPECT_EQ(kHead + Entry(kNow, "1", "white", "Log file purged.") + kTail, View("purge=true"));
  EXPECT_EQ(Line(kNow, 1, "Log file purged."), ReadFile(log_));
}

// The fixture does not open the log, so no file exists; the view answers with an empty body and
// does not create the file.
TEST_F(XlogsTest, MissingLogGivesAnEmptyAnswer) {
  EXPECT_EQ("", View());
  EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
}  // namespace doz
