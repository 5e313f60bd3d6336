// The console's services: the clock, the network look-up and the change of
// an account's content directory, by the bytes of their JSON answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"

namespace doz {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The fake clock; with fail_store set, no file named like the account
// store can be written.
class ServicesEnv : public testing::FakeRunEnv {
 public:
  using FakeRunEnv::FakeRunEnv;
  // Refuses with EIO only when fail_store is set, the mode creates a file, and the path contains
  // "accounts.xml" anywhere, so a name such as "accounts.xml.tmp" is refused too. Every other
  // open, including reads of the store, goes on to target().
  int OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* out) override {
    if (fail_store && CreatesFile(m) && p.find("accounts.xml") != std::string::npos) {
      return EIO;
    }
    return target()->OpenFile(p, m, out);
  }
  // Stays false unless a test sets it directly before calling a service, so every other test saves
  // the store normally.
  bool fail_store = false;
};

// Keeps ASCII letters, digits, '-', '.' and '_', and turns every other byte into %XX with
// upper-case hex. For example, "/a b" becomes "%2Fa%20b". Each '/' is encoded, so the handlers see
// a path only after their own decoding.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      // Four bytes hold '%', two hex digits and the terminator; byte 0x0A is written as "%0A".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

struct Answer {
  std::string text;
};

// Every service answers JSON.
Answer Call(ConsoleHandlerFn fn, std::string_view query) {
  // EXPECT_STREQ compares the content type as a C string, so a wrong type fails the test but the
  // body is still returned for the caller's checks.
  const Reply reply = fn(query);
  EXPECT_STREQ(reply.type, "application/json");
  return {reply.body};
}

class ServicesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: tmp_ first, because env_ takes tmp_.exe(); then env_,
  // because scoped_env_ installs &env_ for the fixture's lifetime. Reordering the fields would
  // hand unbuilt objects on.
  ServicesTest()
      : env_(testing::LocalTimeOf(2026, 12, 6, 9, 5, 7), tmp_.exe()), scoped_env_(&env_) {}

  // old/ must exist because it is the account's starting content path, and the failure test checks
  // that it is still in place. The assertion pins the store to WWW/accounts.xml, so later checks
  // on that file look where the services write.
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "old");
    tmp_.WriteSettings("nulligate_encryption=true\nfinal_file_path=" + (tmp_ / "DATA/") + "\n");
    ASSERT_EQ(tmp_ / "WWW/accounts.xml", AccountStorePath());
    {
      // The account list is shared by every test, so it is cleared under its mutex before the one
      // account is added. The serial is stored without the "QRVP-" prefix, yet the requests send
      // "QRVP-123456789"; the handler must strip the prefix to find it.
      MutexLock lock(AccountList().mutex());
      AccountList().Clear();
      ASSERT_EQ(kAccountAdded,
                AccountList().Add({.network = "Tiskel Radio", .serial = "123456789",
                                   .server1 = "s1.example", .code = "07AB",
                                   .contentpath = tmp_ / "old/"}));
    }
    {
      MutexLock lock(NetworkList().mutex());
      NetworkList().Clear();
      // Network 07's name holds quotes and a backslash to check JSON escaping in the look-up
      // answer. Network 12 is there so a repeated netCode can choose between two real networks.
      ASSERT_TRUE(NetworkList().Add("07", "Tiskel \"Radio\" \\ North", "p.example", "b.example"));
      ASSERT_TRUE(NetworkList().Add("12", "Other", "p2", "b2"));
    }
  }

  // Each list is cleared under its own lock. The inner scope releases the account lock before the
  // network lock is taken, so the two are never held together.
  void TearDown() override {
    {
      MutexLock lock(AccountList().mutex());
      AccountList().Clear();
    }
    MutexLock lock(NetworkList().mutex());
    NetworkList().Clear();
  }

  std::string ContentPath() {
    MutexLock lock(AccountList().mutex());
    const AccountRecord* account = AccountList().FindBySerial("123456789");
    return account ? account->contentpath.str() : "<none>";
  }

  std::string Log() { return tmp_.Log(); }

  testing::World tmp_;
  ServicesEnv env_;
  ScopedEnv scoped_env_;
};

// The fixed fake clock comes back as MM-DD-YYYY HH:MM:SS followed by a tab character, which the
// JSON carries as the escape \t.
TEST_F(ServicesTest, ConnectionAnswersTheLocalClockWithTheTabEscaped) {
  Answer a = Call(xconnection, "");
  EXPECT_EQ("{ \"date\" : \"12-06-2026 09:05:07\\t\" }", a.text);
}

TEST_F(ServicesTest, NetworkLookUpByCode) {
  // Each "%s" stands for passedSerial. The found lambda replaces its first occurrence and prepends
  // the success prefix, which has a space before its comma, unlike the shorter "valid 0" answer.
  const std::string network07 =
      "\"networkName\" : \"Tiskel \\\"Radio\\\" \\\\ North\", \"passedSerial\" : \"%s\", "
      "\"primaryServer\" : \"p.example\", \"backupServer\" : \"b.example\" }";
  auto found = [&](const std::string& serial) {
    std::string members = network07;
    members.replace(members.find("%s"), 2, serial);
    return "{ \"valid\" : \"1\" , " + members;
  };
  // Traced case: "netCode=0799" is cut to "07" and "QRVP-123456789" to its first nine characters,
  // "QRVP-1234". With no sn, passedSerial is empty. "7" misses because it is compared with "07"
  // exactly.
  struct Case {
    const char* query;
    std::string answer;
  } cases[] = {
      {"netCode=07&sn=555", found("555")},
      {"SN=555&NETCODE=07", found("555")},             // any case, any order
      {"netCode=12&netCode=07&x=1", found("")},        // the later one holds
      {"netCode=0799&sn=QRVP-123456789", found("QRVP-1234")},  // cut to 2 and 9 characters
      {"netCode=07&sn=a\"b", found("a\\\"b")},
      {"netCode=7", "{ \"valid\" : \"0\" }"},          // ids compare exactly
      {"netCode=99&sn=1", "{ \"valid\" : \"0\" }"},
      {"", "{ \"valid\" : \"0\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call(xgetnetowrk, c.query);
    EXPECT_EQ(c.answer, a.text);
  }
}

// A folder that does not exist is made only when the page asks for it
// ("create=1", after the operator chose "Create it"), and the answer says so.
TEST_F(ServicesTest, AccountPathIsChangedStoredAndLogged) {
  // The directory name holds a space and has no trailing slash; the answer, the account and the
  // store all gain one. The lower-case "qrvp-" is accepted, and create=1 also makes the missing
  // parent "new content".
  const std::string dir = tmp_ / "new content/spots";
  Answer a = Call(xsetaccountpath, "path=" + UrlEncode(dir) + "&SN=qrvp-123456789&create=1");
  EXPECT_EQ("{ \"valid\" : \"1\", \"created\" : \"1\", \"path\" : \"" + dir +
                "/\", \"msg\" : \"" + dir +
                "/ was created and is now the content folder of QRVP-123456789.\" }",
            a.text);
  EXPECT_EQ(dir + "/", ContentPath());
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/TEMP"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/META"));
  EXPECT_NE(std::string::npos,
            ReadFile(tmp_ / "WWW/accounts.xml").find("<contentpath>" + dir + "/</contentpath>"));
  // Log fields are tab-separated and each line ends in CRLF. The creation note carries an extra
  // tab, placing it under the change line.
  EXPECT_NE(std::string::npos, Log().find("\t1\tAccount specific content directory changed to " +
                                          dir + "/ for serial number 123456789.\r\n"));
  EXPECT_NE(std::string::npos, Log().find("\t1\t\tThe folder " + dir + "/ was created for it.\r\n"));
  // The write probe leaves nothing behind.
  std::vector<std::string> names;
  // Exactly META and TEMP remain, so whatever was written to test writability was removed again.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"META", "TEMP"}), names);

  // The directory it already has: still a success, and accounts.xml is written again.
  std::filesystem::remove(tmp_ / "WWW/accounts.xml");
  // Setting the path the account already has, with a trailing slash and the parameters in the
  // other order, gives the short success answer with no created or msg members. The store is still
  // rewritten: it was deleted just before and exists again afterwards.
  a = Call(xsetaccountpath, "sn=QRVP-123456789&path=" + UrlEncode(dir + "/"));
  EXPECT_EQ("{ \"valid\" : \"1\" }", a.text);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "WWW/accounts.xml"));
}

// Every refusal says why in plain words, names the problem, and changes
// neither the account, nor accounts.xml, nor the file system.
TEST_F(ServicesTest, AccountPathFailuresChangeNothing) {
  testing::FaultEnv faults(&env_);
  ScopedEnv scoped(&faults);
  WriteFile(tmp_ / "plain.txt", "a file, not a directory");
  std::filesystem::create_directories(tmp_ / "readonly");
  // Root writes through permission bits: a read-only mount is what stops it.
  faults.Fail(testing::FaultEnv::kCreate, tmp_ / "readonly/", EROFS);
  faults.Fail(testing::FaultEnv::kMkDir, tmp_ / "readonly/", EROFS);
  // The operation member shows the requested path with each '/' replaced by '$'. For example,
  // "/t/x/" reads "$t$x$".
  auto operation = [](const std::string& serial, std::string path) {
    for (char& c : path) {
      if (c == '/') c = '$';
    }
    return "{ \"valid\" : \"0\", \"operation\" : \"Change QRVP-" + serial +
           "'s content directory to '" + path + "'.\", ";
  };
  const std::string kSerial = "&sn=QRVP-123456789";
  // In the last three cases the msg is not checked. A serial lacking the prefix leaves the
  // operation naming "QRVP-" with nothing after it. Paths holding "</contentpath>" or a newline
  // are refused before anything is made.
  struct Case {
    std::string query;
    std::string start;    // the answer's start, to the msg member
    std::string msg;      // the msg member's text; empty: not checked
    std::string problem;  // the problem member; empty: none
  } cases[] = {
      {"path=" + UrlEncode(tmp_ / "plain.txt/sub") + kSerial,
       operation("123456789", tmp_ / "plain.txt/sub/"),
       tmp_ / "plain.txt/sub/ cannot be a folder: " + tmp_ / "plain.txt is a file.",
       "not_a_folder"},
      {"path=" + UrlEncode(tmp_ / "plain.txt") + kSerial, operation("123456789", tmp_ / "plain.txt/"),
       tmp_ / "plain.txt/ is a file, not a folder.", "not_a_folder"},
      {"path=relative/dir" + kSerial, operation("123456789", "relative/dir/"),
       "relative/dir/ is not a full path: a content folder is named from the root, such as "
       "/srv/audio/.",
       "relative"},
      {"sn=QRVP-123456789", operation("123456789", ""), "No folder was given.", "empty"},
      {"path=" + UrlEncode(tmp_ / "fresh/deep") + kSerial, operation("123456789", tmp_ / "fresh/deep/"),
       tmp_ / "fresh/deep/ does not exist.", "missing"},
      {"path=" + UrlEncode(tmp_ / "readonly") + kSerial, operation("123456789", tmp_ / "readonly/"),
       tmp_ / "readonly/ cannot be written by the service (Read-only file system).", "not_writable"},
      {"path=" + UrlEncode(tmp_ / "readonly/new") + kSerial + "&create=1",
       operation("123456789", tmp_ / "readonly/new/"),
       tmp_ / "readonly/new/ could not be created (Read-only file system).", "cannot_create"},
      {"path=" + UrlEncode(tmp_ / "fresh") + "&sn=QRVP-999&create=1",
       operation("999", tmp_ / "fresh/"), "No account has the serial number QRVP-999.", ""},
      {"path=" + UrlEncode(tmp_ / "fresh") + "&sn=123456789&create=1",  // without the prefix
       "{ \"valid\" : \"0\", \"operation\" : \"Change QRVP-'s content directory to '", "", ""},
      {"path=" + UrlEncode(tmp_ / "fresh</contentpath>x") + kSerial + "&create=1",
       "{ \"valid\" : \"0\", \"operation\" : \"Change QRVP-123456789's content directory to '", "",
       ""},
      {"path=" + UrlEncode(tmp_ / "fresh\nx") + kSerial + "&create=1",
       "{ \"valid\" : \"0\", \"operation\" : \"Change QRVP-123456789's content directory to '", "",
       ""},
  };
  // After every case, the account still has old/, no "fresh" entry exists, readonly/new is absent,
  // and accounts.xml is still absent, because no refusal may save the store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call(xsetaccountpath, c.query);
    EXPECT_EQ(0u, a.text.find(c.start)) << a.text;
    if (!c.msg.empty()) {
      // The msg member must start right where the expected start ends and be followed by a
      // resolution array.
      EXPECT_EQ(c.start.size(), a.text.find("\"msg\" : \"" + c.msg + "\" , \"resolution\" : [ "))
          << a.text;
    }
    // A problem member must close the answer exactly when one is expected; in the other cases it
    // must not.
    EXPECT_EQ(!c.problem.empty(), a.text.ends_with(", \"problem\" : \"" + c.problem + "\" }"))
        << a.text;
    EXPECT_EQ(std::string::npos, a.text.find("Widnows")) << a.text;
    EXPECT_EQ(tmp_ / "old/", ContentPath());
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("fresh")) << "a directory was made";
    }
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "readonly/new"));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "WWW/accounts.xml")) << "the store was written";
  }
  // The reason is in the log; a folder that could not be made keeps the
  // line it always had, with the reason under it.
  EXPECT_NE(std::string::npos,
            Log().find("\t1\tFailed changing content directory to '" + tmp_ /
                       "fresh/deep/' for serial number '123456789'. " + tmp_ /
                       "fresh/deep/ does not exist.\r\n"));
  // A failed creation keeps its older wording, "Intermediate paths don't exist.", and the actual
  // reason follows on the next line with an extra tab.
  EXPECT_NE(std::string::npos,
            Log().find("\t1\tFailed changing content directory to '" + tmp_ /
                       "readonly/new/' for serial number '123456789'. Intermediate paths don't "
                       "exist.\r\n") );
  EXPECT_NE(std::string::npos,
            Log().find("\t1\t\t" + tmp_ / "readonly/new/ could not be created (Read-only file "
                                         "system).\r\n"));
}

// Only the save of the store fails here. The answer reports it, and the account in the list still
// has old/, so the path change is not kept when saving fails.
TEST_F(ServicesTest, AccountStoreThatCannotBeSavedIsReportedAndTheListKeepsItsPath) {
  env_.fail_store = true;
  Answer a =
      Call(xsetaccountpath, "path=" + UrlEncode(tmp_ / "new") + "&sn=QRVP-123456789&create=1");
  EXPECT_EQ(0u, a.text.find("{ \"valid\" : \"0\", ")) << a.text;
  EXPECT_NE(std::string::npos, a.text.find("\"msg\" : \"The account store could not be saved.\""));
  EXPECT_EQ(tmp_ / "old/", ContentPath());
}

TEST_F(ServicesTest, LongSerialIsCutToItsNineCharacters) {
  const std::string dir = tmp_ / "cut";
  std::filesystem::create_directories(dir);
  // "1234567890123" after the prefix is cut to "123456789", which matches the account. The folder
  // already exists, so no create is needed and the short success answer comes back.
  Answer a = Call(xsetaccountpath, "path=" + UrlEncode(dir) + "&sn=QRVP-1234567890123");
  EXPECT_EQ("{ \"valid\" : \"1\" }", a.text);
  EXPECT_EQ(dir + "/", ContentPath());
}

}  // namespace
}  // namespace doz
