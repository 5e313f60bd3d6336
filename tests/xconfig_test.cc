// The settings page: the documents it answers, what a set stores and logs,
// the port change (also through the running web server), and values that
// cannot be stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "service/service.h"
#include "settings/settings.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tests/helpers/xml_check.h"
#include "webserver/http_server.h"
#include "webserver/server_progress.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::ReadFile;
using testing::WriteFile;
using testing::XmlProblem;

struct Shown {
  std::string delete_files = "true", overwrite_files = "false", confirm_files = "true",
              show_trace = "true";
  int inbox_freq = 30, numtasks = 4, baseport = 5000, max_sim_files = 32;
  std::string final_path, temp_path, log_path, if_text = "127.0.0.1";
  int min_free_mb = 256;
  std::string console_address, console_hosts, console_group;
  std::string password_set = "false";
  int parallel_downloads = 1;
  std::vector<std::pair<std::string, std::string>> refused;  // key, reason
  std::string refused_problem;  // the problem attribute of the refusals; none when empty
  std::string created;          // the folder a set made
};

std::string Document(const Shown& s, bool after_set) {
  std::string refused;
  for (const auto& [key, reason] : s.refused) {
    const std::string problem =
        s.refused_problem.empty() ? "" : " problem=\"" + s.refused_problem + "\"";
    refused += "    <refused key=\"" + key + "\"" + problem + ">" + reason + "</refused>\r\n";
  }
  if (!s.created.empty()) {
    refused += "    <created key=\"final_file_path\">" + s.created + "</created>\r\n";
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
         "<xml>\r\n"
         "    <settings>\r\n"
         "        <version>1.1.8</version>\r\n"
         "        <delete_files>" + s.delete_files + "</delete_files>\r\n"
         "        <overwrite_files>" + s.overwrite_files + "</overwrite_files>\r\n"
         "        <confirm_files>" + s.confirm_files + "</confirm_files>\r\n"
         "        <show_trace>" + s.show_trace + "</show_trace>\r\n"
         "        <inbox_freq>" + std::to_string(s.inbox_freq) + "</inbox_freq>\r\n"
         "        <numtasks>" + std::to_string(s.numtasks) + "</numtasks>\r\n"
         "        <baseport>" + std::to_string(s.baseport) + "</baseport>\r\n"
         "        <max_sim_files>" + std::to_string(s.max_sim_files) + "</max_sim_files>\r\n"
         "        <final_file_path>" + s.final_path + "</final_file_path>\r\n"
         "        <temp_file_path>" + s.temp_path + "</temp_file_path>\r\n"
         "        <log_path>" + s.log_path + "</log_path>\r\n"
         "        <if>" + s.if_text + "</if>\r\n"
         "        <min_free_mb>" + std::to_string(s.min_free_mb) + "</min_free_mb>\r\n"
         "        <console_address>" + s.console_address + "</console_address>\r\n"
         "        <console_hosts>" + s.console_hosts + "</console_hosts>\r\n"
         "        <console_group>" + s.console_group + "</console_group>\r\n"
         "        <console_password_set>" + s.password_set + "</console_password_set>\r\n"
         "        <parallel_downloads>" + std::to_string(s.parallel_downloads) +
         "</parallel_downloads>\r\n" +
         (after_set ? "        </settings>\r\n" : "    </settings>\r\n") +
         "    <range key=\"baseport\" min=\"1\" max=\"65535\" unit=\"\"/>\r\n"
         "    <range key=\"inbox_freq\" min=\"30\" max=\"10080\" unit=\"minutes\"/>\r\n"
         "    <range key=\"min_free_mb\" min=\"0\" max=\"1048576\" unit=\"MiB\"/>\r\n" +
         refused + "</xml>\r\n";
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A port nobody listens on now.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

class XconfigTest : public ::testing::Test {
 protected:
  XconfigTest() : env_(tmp_.exe()), scoped_env_(&env_) {}

  void SetUp() override {
    log_ = tmp_.log_path();
    WriteSettings(5000, 30);
    ServerRestartEvent().Reset();
    shown_.final_path = tmp_ / "DATA/";
    shown_.temp_path = tmp_ / "DATA/temp/";
    shown_.log_path = log_;
  }
  void TearDown() override {
    ServerRestartEvent().Reset();
    DropConsoleListenerAhead();  // no server thread takes it here
  }

  void WriteSettings(int port, int inbox_freq) {
    WriteFile(tmp_ / "VELK.INI",
              "[velk]\r\ndelete_files=1\r\noverwrite_files=0\r\nconfirm_files=7\r\nshow_trace=1\r\n"
              "inbox_freq=" + std::to_string(inbox_freq) + "\r\nnumtasks=4\r\nbaseport=" +
                  std::to_string(port) + "\r\nmax_sim_files=32\r\nfinal_file_path=" +
                  (tmp_ / "DATA/") + "\r\ntemp_file_path=" + (tmp_ / "DATA/temp/") +
                  "\r\nlog_path=" + log_ + "\r\nif=127.0.0.1\r\n");
  }

  std::string Config(std::string_view query) {
    const Reply reply = xconfig(query);
    // The page that follows the server to a new port is HTML; every other
    // answer is the settings document.
    EXPECT_STREQ(reply.type, reply.body.starts_with("<html>") ? "text/html" : "text/xml");
    return reply.body;
  }

  // The log's lines as "level TAB message", without their times.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string log = ReadFile(log_);
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find("\r\n", at);
      std::string line = log.substr(at, end - at);
      lines.push_back(line.substr(line.find('\t') + 1));
      at = end == std::string::npos ? log.size() : end + 2;
    }
    return lines;
  }

  testing::World tmp_{{.log = "BIN/qrvsf_log.txt"}};
  testing::ExeEnv env_;
  ScopedEnv scoped_env_;
  std::string log_;
  Shown shown_;
};

// A settings file without keys shows the defaults the program uses (port
// 5000, inbox every 240 minutes; delete, overwrite and confirm as a missing
// key means them: 1, 1, 0), and the file -install completes shows the same
// page but for those three, which it writes as a command line without
// switches sets them (0, 0, 1).
TEST_F(XconfigTest, MissingKeysShowTheDefaultsInstallWrites) {
  WriteFile(tmp_ / "VELK.INI", "[velk]\r\nlog_path=" + log_ + "\r\n");
  ResetDerivedPathsForTesting();
  DataDir();  // derived anew and written back, as at a start on this file
  const std::string empty_page = Config("cmd=get");
  Shown defaults;
  defaults.delete_files = "true";
  defaults.overwrite_files = "true";
  defaults.confirm_files = "false";
  defaults.show_trace = "false";
  defaults.inbox_freq = 240;
  defaults.baseport = 5000;
  defaults.log_path = log_;
  // The paths are derived from the executable's place and written back.
  defaults.final_path = shown_.final_path;
  defaults.temp_path = shown_.temp_path;
  EXPECT_EQ(empty_page, Document(defaults, false));
  // -install without switches writes every other default as it is.
  ParseCommandLine({"-install"});
  defaults.delete_files = "false";
  defaults.overwrite_files = "false";
  defaults.confirm_files = "true";
  EXPECT_EQ(Config("cmd=get"), Document(defaults, false));
}

TEST_F(XconfigTest, GetShowsTheSettingsAndChangesNothing) {
  EXPECT_EQ(Document(shown_, false), Config("cmd=get"));
  EXPECT_EQ(Document(shown_, false), Config("cmd=set&inbox_freq=5&CMD=GET"));  // the later mode holds
  Settings s;
  EXPECT_EQ("1.1.8", s.ReadText("version", 14));
  EXPECT_EQ(30, s.ReadInt("inbox_freq", 0));
  EXPECT_EQ(7, s.ReadInt("confirm_files", 0));
  EXPECT_EQ("", ReadFile(log_));
  EXPECT_FALSE(ServerRestartEvent().IsSet());
}

// A new folder that does not exist is made (with its parents) only when the
// page asked for it, and the answer says it was.
TEST_F(XconfigTest, SetStoresLogsAndMakesTheDirectories) {
  const std::string audio = tmp_ / "new/Audio";
  std::string reply = Config("cmd=set&inbox_freq=45&final_file_path=" + UrlEncode(audio) +
                             "&port=5000&create=1");
  shown_.show_trace = "false";
  shown_.inbox_freq = 45;
  shown_.final_path = audio + "/";
  shown_.temp_path = audio + "/temp/";
  shown_.created = audio + "/";
  EXPECT_EQ(Document(shown_, true), reply);
  EXPECT_EQ((std::vector<std::string>{
                "9\tConfiguration changed: log will now hide trace messages.",
                "9\tConfiguration changed: inbox download interval changed from 30 minutes to 45 "
                "minutes.",
                "9\tConfiguration changed: default content directory changed to " + audio + "/.",
                "9\t\tThe folder " + audio + "/ was created for it.",
            }),
            LogLines());
  for (const char* sub : {"", "temp", "META"}) {
    EXPECT_TRUE(std::filesystem::is_directory(audio + "/" + sub)) << sub;
  }
  Settings s;
  EXPECT_EQ(1, s.ReadInt("confirm_files", 0)) << "booleans are stored as 0 or 1";
  EXPECT_EQ(5000, s.ReadInt("baseport", 0));
  EXPECT_FALSE(ServerRestartEvent().IsSet());

  // Same values again, trace on: only the trace line; an empty query is a set.
  std::filesystem::resize_file(log_, 0);
  Config("showTrace=on&inbox_freq=45");
  EXPECT_EQ(std::vector<std::string>{"9\tConfiguration changed: log will now show trace messages."},
            LogLines());
  std::filesystem::resize_file(log_, 0);
  Config("");
  EXPECT_EQ(std::vector<std::string>{"9\tConfiguration changed: log will now hide trace messages."},
            LogLines());
  EXPECT_EQ(audio + "/", s.ReadText("final_file_path", kMaxPathKey)) << "no directory sent: kept";

  // The folder in use, gone meanwhile, sent again with another value: not
  // refused, and not made again behind the operator's back.
  std::filesystem::remove_all(audio);
  shown_.created.clear();
  shown_.show_trace = "true";
  shown_.inbox_freq = 60;
  EXPECT_EQ(Document(shown_, true),
            Config("showTrace=on&inbox_freq=60&final_file_path=" + UrlEncode(audio + "/")));
  EXPECT_FALSE(std::filesystem::exists(audio));
}

// A new default folder must be a full path to a folder the service can
// write in; the refusal says why and names the problem, and the stored
// folder stays.
TEST_F(XconfigTest, NewDefaultFolderMustBeAWritableFolder) {
  testing::FaultEnv faults(&env_);
  ScopedEnv scoped(&faults);
  const std::string dir = tmp_ / "DATA/";
  std::filesystem::create_directories(tmp_ / "readonly");
  std::filesystem::create_directories(tmp_ / "folder");
  WriteFile(tmp_ / "a file", "not a folder");
  // Root writes through permission bits: a read-only mount is what stops it.
  faults.Fail(testing::FaultEnv::kCreate, tmp_ / "readonly/", EROFS);
  faults.Fail(testing::FaultEnv::kMkDir, tmp_ / "readonly/", EROFS);
  struct Case {
    std::string sent;
    const char* problem;
    std::string words;  // what is wrong, after the folder's path
  } cases[] = {
      {"relative/audio", "relative",
       "is not a full path: a content folder is named from the root, such as /srv/audio/"},
      {tmp_ / "a file", "not_a_folder", "is a file, not a folder"},
      {tmp_ / "a file/audio", "not_a_folder", "cannot be a folder: " + tmp_ / "a file is a file"},
      {tmp_ / "typo/deep/folder", "missing", "does not exist"},
      {tmp_ / "readonly", "not_writable",
       "cannot be written by the service (Read-only file system)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::filesystem::resize_file(log_, 0);
    const std::string shown = c.sent + "/";
    shown_.refused = {{"final_file_path", "The default content folder was not changed: " + shown +
                                              " " + c.words + "."}};
    shown_.refused_problem = c.problem;
    EXPECT_EQ(Document(shown_, true),
              Config("showTrace=on&inbox_freq=30&final_file_path=" + UrlEncode(c.sent)));
    EXPECT_EQ(dir, Settings().ReadText("final_file_path", kMaxPathKey));
    EXPECT_EQ(std::vector<std::string>{"2\tDefault content directory not changed to " + shown +
                                       ": it " + c.words + "."},
              LogLines());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "typo")) << "a mistyped folder was made";
  // "Create it" does not get around a folder that cannot be written.
  EXPECT_THAT(Config("showTrace=on&inbox_freq=30&create=1&final_file_path=" +
                     UrlEncode(tmp_ / "readonly/new")),
              HasSubstr("<refused key=\"final_file_path\" problem=\"cannot_create\">"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "readonly/new"));
  // A writable folder is taken, and the probe file leaves nothing behind.
  shown_.refused.clear();
  shown_.refused_problem.clear();
  shown_.final_path = tmp_ / "folder/";
  shown_.temp_path = tmp_ / "folder/temp/";
  EXPECT_EQ(Document(shown_, true),
            Config("showTrace=on&inbox_freq=30&final_file_path=" + UrlEncode(tmp_ / "folder")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "folder")) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"META", "temp"}), names);
}

// A number out of its range is refused with the reason and the range,
// in the log and in the answer; the stored value stays as it was.
TEST_F(XconfigTest, NumbersOutOfRangeAreRefusedWithTheRange) {
  auto interval = [](const std::string& from, const std::string& to) {
    return "9\tConfiguration changed: inbox download interval changed from " + from + " to " + to +
           ".";
  };
  const std::string kFreq = "Inbox frequency must be a whole number from 30 to 10080 minutes; ";
  const std::string kPort = "Console port must be a whole number from 1 to 65535; ";
  const std::string kFloor = "Free space kept must be a whole number from 0 to 1048576 MiB; ";
  struct Case {
    int previous;
    const char* query;
    int stored;
    const char* key;     // of the refusal; null when none
    std::string reason;  // its text
    std::vector<std::string> lines;
  } cases[] = {
      {60, "inbox_freq=5", 60, "inbox_freq", kFreq + "5 is too small.", {}},
      {60, "inbox_freq=0", 60, "inbox_freq", kFreq + "0 is too small.", {}},
      {60, "inbox_freq=-5", 60, "inbox_freq", kFreq + "-5 is too small.", {}},
      {60, "inbox_freq=20000", 60, "inbox_freq", kFreq + "20000 is too large.", {}},
      {60, "inbox_freq=abc", 60, "inbox_freq", kFreq + "&quot;abc&quot; is not one.", {}},
      {60, "inbox_freq=", 60, "inbox_freq", kFreq + "nothing was entered.", {}},
      {60, "inbox_freq=99999999999", 60, "inbox_freq",
       kFreq + "&quot;99999999999&quot; is not one.", {}},
      {60, "inbox_freq=3.5", 60, "inbox_freq", kFreq + "&quot;3.5&quot; is not one.", {}},
      {1, "inbox_freq=45", 45, nullptr, "", {interval("1 minute", "45 minutes")}},
      {60, "inbox_freq=30", 30, nullptr, "", {interval("60 minutes", "30 minutes")}},
      {60, "inbox_freq=+10080", 10080, nullptr, "", {interval("60 minutes", "10080 minutes")}},
      // Not sent: whatever is stored stays, even out of range.
      {5, "", 5, nullptr, "", {}},
      {60, "INBOX_FREQ=60", 60, nullptr, "", {}},
      {60, "port=0", 60, "baseport", kPort + "0 is too small.", {}},
      {60, "port=70000", 60, "baseport", kPort + "70000 is too large.", {}},
      {60, "port=x", 60, "baseport", kPort + "&quot;x&quot; is not one.", {}},
      {60, "min_free_mb=-1", 60, "min_free_mb", kFloor + "-1 is too small.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    WriteSettings(5000, c.previous);
    std::filesystem::resize_file(log_, 0);
    const std::string reply = Config(std::string("showTrace=on&") + c.query);
    EXPECT_EQ(c.stored, Settings().ReadInt("inbox_freq", 0));
    EXPECT_EQ(5000, Settings().ReadInt("baseport", 0));
    std::vector<std::string> lines = LogLines();
    if (c.key != nullptr) {
      EXPECT_THAT(reply, HasSubstr("    <refused key=\"" + std::string(c.key) + "\">" + c.reason +
                                   "</refused>\r\n"));
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(0u, lines[0].find("2\tSetting " + std::string(c.key) + " not changed: "))
          << lines[0];
    } else {
      EXPECT_THAT(reply, Not(HasSubstr("<refused")));
      EXPECT_EQ(c.lines, lines);
    }
  }
  // A floor in range is stored and logged.
  std::filesystem::resize_file(log_, 0);
  Config("showTrace=on&min_free_mb=1024");
  EXPECT_EQ(1024, Settings().ReadInt("min_free_mb", 0));
  EXPECT_EQ(std::vector<std::string>{"9\tConfiguration changed: free space kept for downloads "
                                     "changed from 256 MiB to 1024 MiB."},
            LogLines());
}

TEST_F(XconfigTest, ChangedPortAnswersThePageThatFollowsTheServer) {
  const int port = FreePort();
  const std::string text = std::to_string(port);
  std::string reply = Config("cmd=set&showTrace=on&inbox_freq=30&port=" + text +
                             "&basePortChanged=true");
  EXPECT_EQ(0u, reply.find("<html>")) << reply;
  EXPECT_NE(std::string::npos,
            reply.find("window.location = \"http://127.0.0.1:" + text + "/xconfig_cgi?cmd=get\""));
  for (const char* part :
       {"<body style=\"background-color:#003366; color:white;\">",
        "setTimeout( 'redir()', 2000);", "Server is changing ports...",
        "<div style=\"position: absolute; right: 0; top: 0;\"><img src=\"images/mozilla_blu.gif\" "
        "alt=\"\"/></div>"}) {
    EXPECT_NE(std::string::npos, reply.find(part)) << part;
  }
  EXPECT_TRUE(ServerRestartEvent().IsSet());
  EXPECT_EQ(port, Settings().ReadInt("baseport", 0));
  EXPECT_EQ(std::vector<std::string>{"9\tConfiguration changed: local client port changed from "
                                     "5000 to " + text + ". Restarting server."},
            LogLines());
  // The new port listens already, before the server moves there.
  EXPECT_NE(std::string::npos, reply.find("Server is changing ports..."));
  {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(probe);
  }

  // Ports that change nothing (the same, refused ones) answer the settings
  // document; a refused one says why.
  for (const std::string& query : {"port=" + text, std::string("port=0"), std::string("port=70000"),
                                   std::string("port=-1"), std::string("port=x")}) {
    SCOPED_TRACE(query);
    ServerRestartEvent().Reset();
    std::string answer = Config("showTrace=on&inbox_freq=30&basePortChanged=true&" + query);
    EXPECT_EQ(0u, answer.find("<?xml")) << answer;
    EXPECT_EQ(query != "port=" + text,
              answer.find("<refused key=\"baseport\">") != std::string::npos);
    EXPECT_FALSE(ServerRestartEvent().IsSet());
    EXPECT_EQ(port, Settings().ReadInt("baseport", 0));
  }
}

// The page that follows the server names the address the console listens
// on when console_address names one, not always 127.0.0.1.
TEST_F(XconfigTest, ThePortChangePageNamesTheListeningAddress) {
  WriteFile(tmp_ / "VELK.INI", "[velk]\r\nbaseport=5000\r\nconsole_address=127.0.0.2\r\nlog_path=" +
                                   log_ + "\r\n");
  HttpServer server(tmp_ / "WWW/", ServerTimings{});
  ListenerFailure failure;
  ASSERT_EQ(server.OpenListener(FreePort(), &failure), 0) << ListenerFailureText(failure);
  ASSERT_EQ(ConsoleListeningAddress(), "127.0.0.2");
  const int port = FreePort();
  const std::string reply = Config("showTrace=on&inbox_freq=30&basePortChanged=true&port=" +
                                   std::to_string(port));
  EXPECT_NE(std::string::npos, reply.find("window.location = \"http://127.0.0.2:" +
                                          std::to_string(port) + "/xconfig_cgi?cmd=get\""))
      << reply;
  server.CloseAllConnections();
}

// A port the console cannot open (another program listens there) is
// refused with its cause before anything is saved: the server stays.
TEST_F(XconfigTest, APortInUseIsRefusedWithItsCause) {
  int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(other, 1));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len));
  const int busy = ntohs(addr.sin_port);
  const std::string reason = "Console port " + std::to_string(busy) +
                             " is used by another program: the console stays on port 5000. "
                             "Choose another port.";
  shown_.refused = {{"baseport", reason}};
  EXPECT_EQ(Document(shown_, true),
            Config("showTrace=on&inbox_freq=30&basePortChanged=true&port=" + std::to_string(busy)));
  EXPECT_EQ(std::vector<std::string>{"2\tSetting baseport not changed: " + reason}, LogLines());
  EXPECT_EQ(5000, Settings().ReadInt("baseport", 0));
  EXPECT_FALSE(ServerRestartEvent().IsSet());
  close(other);
}

// A port browsers refuse to open would leave the console unreachable: it
// is refused with that reason, and the stored port stays.
TEST_F(XconfigTest, PortsBrowsersRefuseAreRefused) {
  for (int port : {1, 22, 25, 6000, 6665, 6669, 10080}) {
    SCOPED_TRACE(port);
    std::filesystem::resize_file(log_, 0);
    const std::string reason = "Console port " + std::to_string(port) +
                               " is one that browsers refuse to open (they keep it for other "
                               "services); choose another, such as 5000 or 8080.";
    shown_.refused = {{"baseport", reason}};
    EXPECT_EQ(Document(shown_, true),
              Config("showTrace=on&inbox_freq=30&basePortChanged=true&port=" +
                     std::to_string(port)));
    EXPECT_EQ(std::vector<std::string>{"2\tSetting baseport not changed: " + reason}, LogLines());
    EXPECT_EQ(5000, Settings().ReadInt("baseport", 0));
    EXPECT_FALSE(ServerRestartEvent().IsSet());
  }
  // Its neighbours are ports like any other (unless another program holds
  // one on this machine just now).
  for (int port : {6664, 6670, 10081}) {
    SCOPED_TRACE(port);
    const std::string answer = Config("showTrace=on&inbox_freq=30&port=" + std::to_string(port));
    if (answer.find("is used by another program") != std::string::npos) continue;
    EXPECT_EQ(0u, answer.find("<html>")) << answer;
    EXPECT_EQ(port, Settings().ReadInt("baseport", 0));
  }
}

TEST_F(XconfigTest, DirectoriesThatCannotBeStoredAreRefused) {
  const std::string dir = tmp_ / "DATA/";
  struct Case {
    std::string value;
    const char* why;
    const char* what;  // the page's reason
  } cases[] = {
      {UrlEncode(tmp_ / "x") + "%0D%0Abaseport=1", "control character",
       "it contains a control character"},
      {UrlEncode(tmp_ / std::string(300, 'a')), "longer than 253 characters",
       "it is longer than 253 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::filesystem::resize_file(log_, 0);
    std::string reply = Config("showTrace=on&inbox_freq=30&final_file_path=" + c.value);
    shown_.final_path = dir;
    shown_.refused = {{"final_file_path",
                       "The default content folder was not changed: " + std::string(c.what) + "."}};
    EXPECT_EQ(Document(shown_, true), reply);
    EXPECT_EQ(5000, Settings().ReadInt("baseport", 0));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("2\tDefault content directory not changed to ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(c.why)) << lines[0];
  }
  // An empty directory keeps the current one instead of the file system's root.
  Config("showTrace=on&inbox_freq=30&final_file_path=");
  EXPECT_EQ(dir, Settings().ReadText("final_file_path", kMaxPathKey));
}

// A settings file that cannot be written keeps every stored value: the
// answer says so once instead of showing the changes (no key is listed as
// saved or not), no change is logged as made, and the server stays on its
// port. One that cannot even be read is named on the page, and a save
// writes nothing at all.
TEST_F(XconfigTest, ValuesTheSettingsFileDoesNotTakeAreRefused) {
  const std::string before = ReadFile(tmp_ / "VELK.INI");
  testing::FaultEnv faults(&env_);
  ScopedEnv scoped(&faults);
  faults.Fail(testing::FaultEnv::kCreate, "VELK.INI", EROFS);
  const std::string reply =
      Config("showTrace=off&inbox_freq=60&port=6001&basePortChanged=true&min_free_mb=100");
  EXPECT_EQ(0u, reply.find("<?xml")) << reply;
  EXPECT_THAT(reply, HasSubstr("    <refused key=\"settings_file\">Nothing was saved: the settings "
                               "file " + (tmp_ / "VELK.INI") +
                               " could not be written. The log says why.</refused>\r\n</xml>"));
  EXPECT_EQ(testing::Count(reply, "<refused "), 1) << reply;
  EXPECT_THAT(reply, HasSubstr("<inbox_freq>30</inbox_freq>"));
  EXPECT_THAT(reply, HasSubstr("<baseport>5000</baseport>"));
  EXPECT_FALSE(ServerRestartEvent().IsSet());
  EXPECT_EQ(before, ReadFile(tmp_ / "VELK.INI"));
  const std::vector<std::string> lines = LogLines();
  EXPECT_THAT(lines, Not(::testing::Contains(::testing::StartsWith("9\t")))) << ReadFile(log_);
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::StartsWith("3\tWriting the setting inbox_freq ")));
}

TEST_F(XconfigTest, ASettingsFileThatCannotBeReadIsNamedAndNothingIsWritten) {
  const std::string folder = tmp_ / "VELK.INI.d/";
  ASSERT_EQ(env().MkDirs(folder), 0);
  testing::ScopedSettingsFile ini(folder);
  const std::string problem = "Settings file " + folder +
                              " cannot be read (Is a directory): running on defaults.";
  EXPECT_THAT(Config("cmd=get"),
              HasSubstr("    <settings_problem>" + problem + "</settings_problem>\r\n</xml>"));
  std::filesystem::resize_file(log_, 0);
  const std::string reply = Config("showTrace=off&inbox_freq=60&min_free_mb=100");
  EXPECT_THAT(reply, HasSubstr("<refused key=\"settings_file\">Nothing was saved: " +
                               problem.substr(0, problem.size() - 1) +
                               ". Fix the settings file or VELK_INI, then save again.</refused>"));
  EXPECT_EQ(testing::Count(reply, "<refused "), 1) << reply;
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"2\tSettings not changed: " + problem}))
      << ReadFile(log_);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(XconfigTest, StoredValuesAreShownEscaped) {
  const std::string odd = tmp_ / "R&D <\"new\"> \xff";
  std::string reply =
      Config("showTrace=on&inbox_freq=30&create=1&final_file_path=" + UrlEncode(odd));
  EXPECT_EQ("", XmlProblem(reply)) << reply;
  EXPECT_NE(std::string::npos,
            reply.find("<final_file_path>" + tmp_.path() +
                       "R&amp;D &lt;&quot;new&quot;&gt; ?/</final_file_path>"))
      << reply;
  EXPECT_EQ(odd + "/", Settings().ReadText("final_file_path", kMaxPathKey));
}

// --- The port change through the running web server. ---

// Sends the request to 127.0.0.1:port and reads until the server closes
// (at most 5 s); empty when nobody listens.
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) < 0) break;
      if (p.revents == 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return text;
}

TEST_F(XconfigTest, PortChangeMovesTheRunningServer) {
  const int old_port = FreePort();
  int new_port = FreePort();
  for (int i = 0; i < 20 && new_port == old_port; ++i) new_port = FreePort();
  ASSERT_NE(old_port, new_port);
  WriteSettings(old_port, 30);
  std::filesystem::create_directories(tmp_ / "WWW");
  ScopedServerProgressForTesting quiet([](std::string_view) {});
  ServerTimings timings;
  timings.retry_ms = 20;
  timings.restart_delay_ms = 10;
  timings.poll_timeout_ms = 50;
  timings.drain_ms = 200;
  WorkerHandshake hs;
  ScopedRoutes routes(ConsoleRoutes());
  std::thread server([&] { RunWebServer(hs, ServerRestartEvent(), tmp_ / "WWW/", timings); });
  ASSERT_TRUE(hs.started.WaitFor(5000));

  auto get = [](const std::string& target, int port) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  };
  // A refused port, asked for as a change, is answered with the settings
  // document, labelled as one: the page stays where it is.
  std::string refused;
  for (int i = 0; i < 100 && refused.empty(); ++i) {  // until the listener is open (bounded)
    refused = Exchange(old_port, get("/xconfig_cgi?cmd=set&showTrace=on&inbox_freq=30&port=0"
                                     "&basePortChanged=true",
                                     old_port));
    if (refused.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0u, refused.find("HTTP/1.1 200 OK\nContent-Type: text/xml\n")) << refused;
  EXPECT_THAT(refused, HasSubstr("<refused key=\"baseport\">Console port must be a whole number "
                                 "from 1 to 65535; 0 is too small.</refused>"));
  EXPECT_FALSE(ServerRestartEvent().IsSet());

  const std::string reply = Exchange(
      old_port, get("/xconfig_cgi?cmd=set&showTrace=on&inbox_freq=30&port=" +
                        std::to_string(new_port) + "&basePortChanged=true",
                    old_port));
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\nContent-Type: text/html\n")) << reply;
  EXPECT_NE(std::string::npos, reply.find("http://127.0.0.1:" + std::to_string(new_port) +
                                          "/xconfig_cgi?cmd=get"));

  std::string settings;
  for (int i = 0; i < 100 && settings.empty(); ++i) {
    settings = Exchange(new_port, get("/xconfig_cgi?cmd=get", new_port));
    if (settings.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0u, settings.find("HTTP/1.1 200 OK\nContent-Type: text/xml\n")) << settings;
  EXPECT_NE(std::string::npos,
            settings.find("<baseport>" + std::to_string(new_port) + "</baseport>"));
  EXPECT_EQ("", Exchange(old_port, get("/xconfig_cgi?cmd=get", old_port)))
      << "the old port still answers";

  hs.stop.store(true);
  EXPECT_TRUE(hs.stopped.WaitFor(10000));
  server.join();
}

}  // namespace
}  // namespace doz
