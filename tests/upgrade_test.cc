// Self-upgrade and the status report against the content network simulator
// on loopback: the upgrade delivery downloaded into the binary directory,
// confirmed and handed to a stand-in installer on PATH only when its
// signature (from the server that served it) verifies with the upgrade key;
// the names that are ignored or refused; leftovers removed at thread start;
// the status report's fields and its fall-back to the second server. Fake
// clock, real files. Keys and signatures are made here with the crypto
// library itself, or with the signing tool, never with the client's code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using sim::Endpoint;
using sim::Simulator;
using testing::ReadFile;
using testing::WriteFile;

constexpr int64_t kT0 = 1'767'323'045;  // 2 January 2026, 03:04:05 UTC
using testing::kDown;
using testing::kSerial;

namespace fs = std::filesystem;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Base64(const std::string& bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), Bytes(bytes), bytes.size(), variant);
  text.pop_back();  // the terminating zero
  return text;
}

// An Ed25519 key pair of the crypto library.
struct TestKey {
  std::string public_key = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string secret_key = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                        reinterpret_cast<unsigned char*>(secret_key.data()));
  }
  std::string Sign(const std::string& bytes) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, Bytes(bytes),
                         bytes.size(), Bytes(secret_key));
    return signature;
  }
  std::string PublicText() const { return Base64(public_key); }
  std::string SignatureText(const std::string& bytes) const { return Base64(Sign(bytes)); }
};

class UpgradeTest : public testing::SimulatedWorldTest {
 protected:
  // The installation directory has a blank in its name, so the installer's
  // arguments only come out right when the quotes group them.
  UpgradeTest() : SimulatedWorldTest(kT0, {.prefix = "Q R V/"}) {
    Schedule().cycle_start_time = kT0;
  }

  std::string bin() const { return tmp_.bin(); }

  // The settings with the upgrade key `key_text` (none when empty).
  void SetUpgradeKey(const std::string& key_text) {
    WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\n" +
                         (key_text.empty() ? "" : "upgrade_public_key=" + key_text + "\n"));
  }

  // Offers the upgrade `name` on `sim`, and beside it, not listed in the
  // inbox, "<name>.sig" holding `signature` (none when absent). The
  // delivery's id.
  static int Offer(Simulator& sim, const std::string& name, const std::string& content,
                   const std::optional<std::string>& signature) {
    if (signature) {
      sim::Delivery sig = sim::MakeDelivery(name + ".sig", *signature, kT0);
      sig.listed = false;
      sim.AddDelivery(kSerial, sig);
    }
    return sim.AddDelivery(kSerial, sim::MakeDelivery(name, content, kT0));
  }
  static void Withdraw(Simulator& sim) {
    for (const sim::Delivery& d : sim.Deliveries(kSerial)) sim.RemoveDelivery(kSerial, d.id);
  }

  // A stand-in installer named msiexec in its own directory: it writes its
  // arguments, one a line, to args.txt beside itself, and adds the file it
  // was given (its third argument) to runs.txt, a line per run.
  std::string MakeFakeInstaller() {
    const std::string dir = tmp_ / "fake bin/";
    fs::create_directories(dir);
    WriteFile(dir + "msiexec",
              "#!/bin/sh\n"
              "here=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$3\" >> \"$here/runs.txt\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$here/args.tmp\"\n"
              "mv \"$here/args.tmp\" \"$here/args.txt\"\n");
    ::chmod((dir + "msiexec").c_str(), 0755);
    return dir;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// ---- Upgrade ---------------------------------------------------------------------

TEST_F(UpgradeTest, NewerUpgradeIsDownloadedConfirmedAndHandedToTheInstaller) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  const TestKey key;
  SetUpgradeKey(key.PublicText());
  const int id = Offer(sim_, "upgrade_dozurav_10109.msi", "package", key.SignatureText("package"));
  AccountRecord account = Account(sim_.host());

  ::testing::internal::CaptureStdout();
  RunAccountCycle(account);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(ReadFile(bin() + "upgrade_dozurav_10109.msi"), "package");
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  ASSERT_TRUE(testing::WaitUntil(10'000, [&] { return fs::exists(fake + "args.txt"); }))
      << "the installer was not started";
  EXPECT_THAT(Lines(ReadFile(fake + "args.txt")),
              ElementsAre("/qn", "/i", bin() + "upgrade_dozurav_10109.msi", "/l*",
                          bin() + "upgrade_log_file.txt"));
  const std::string command = "msiexec /qn /i \"" + bin() + "upgrade_dozurav_10109.msi\" /l* \"" +
                              bin() + "upgrade_log_file.txt\"";
  EXPECT_THAT(Log(), HasSubstr("\t1\tInstalling Vedad eza Zazizud upgrade automatically. The "
                               "service will restart.\r\n"));
  EXPECT_THAT(Log(), HasSubstr("\t1\t" + command + "\r\n"));
  EXPECT_THAT(out, HasSubstr("Executing comand " + command + ".\n"));
  EXPECT_THAT(out, Not(HasSubstr("CreateProcess failed")));
  EXPECT_THAT(Log(), HasSubstr("\t1\tUpgrade upgrade_dozurav_10109.msi is signed with the upgrade "
                               "key.\r\n"));
  // The cycle waits a second after starting the installer.
  EXPECT_GE(env_.NowSeconds(), kT0 + 1);
  // The signature was asked for the way the file was: the same request,
  // to the same server, for the file's name with ".sig".
  std::vector<std::string> getfiles;
  for (const sim::LoggedRequest& r : sim_.Requests()) {
    if (r.endpoint == Endpoint::kGetFile) getfiles.push_back(r.query);
  }
  ASSERT_EQ(getfiles.size(), 2u);
  std::string expected = getfiles[0];
  expected.replace(expected.find("file=upgrade_dozurav_10109.msi") + 30, 0, ".sig");
  EXPECT_EQ(getfiles[1], expected);
}

// An offered upgrade runs only with a signature of its bytes by the upgrade
// key, fetched from the server that served it; every other case is told at
// level 2, the file removed and the installer never started, while the
// download is confirmed as before and the cycle goes on.
TEST_F(UpgradeTest, UpgradeRunsOnlyWithAValidSignatureFromTheServerThatServedIt) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  Simulator second;
  second.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(second.Start());
  second.AddAccount(kSerial);
  const TestKey key, other_key;
  const std::string package = "package bytes";
  const std::string good = key.SignatureText(package);
  const std::string not_on_curve(32, '\0');  // the identity: a point of small order
  enum Where { kFirst, kSecondOnly, kFileFirstSignatureSecond };
  struct Case {
    const char* what;
    std::string key_text;
    std::optional<std::string> signature;  // none: no .sig is offered
    Where where;
    bool open_folder;  // the binary directory writable by everyone
    std::string reason;  // empty: it runs
  } cases[] = {
      {"no key", "", good, kFirst, false,
       "no upgrade key is set; upgrade with the package manager"},
      {"key not base64", "not a key!", good, kFirst, false, "the upgrade key is not a valid key"},
      {"key of 31 bytes", Base64(key.public_key.substr(1)), good, kFirst, false,
       "the upgrade key is not a valid key"},
      {"key not a usable point", Base64(not_on_curve), good, kFirst, false,
       "the upgrade key is not a valid key"},
      {"no signature offered", key.PublicText(), std::nullopt, kFirst, false,
       "its signature could not be fetched (server " + sim_.host() + " answered 404)"},
      {"signed by another key", key.PublicText(), other_key.SignatureText(package), kFirst, false,
       "its signature does not match the upgrade key"},
      {"signature of other bytes", key.PublicText(), key.SignatureText(package + "!"), kFirst,
       false, "its signature does not match the upgrade key"},
      {"signature not base64", key.PublicText(), "%%%%" + good.substr(4), kFirst, false,
       "its signature is not valid base64"},
      {"blanks inside the signature", key.PublicText(), good.substr(0, 40) + " " + good.substr(40),
       kFirst, false, "its signature is not valid base64"},
      {"signature of 63 bytes", key.PublicText(), Base64(key.Sign(package).substr(1)), kFirst,
       false, "its signature is not 64 bytes but 63"},
      {"empty signature", key.PublicText(), "", kFirst, false,
       "its signature could not be fetched"},
      {"signature only on the other server", key.PublicText(), good, kFileFirstSignatureSecond,
       false, "its signature could not be fetched (server " + sim_.host() + " answered 404)"},
      {"binary directory open to all", key.PublicText(), good, kFirst, true,
       "other users can change " + bin().substr(0, bin().size() - 1) + ", so the file checked"},
      {"signed, blanks and line ends around", key.PublicText(), " \r\n" + good + "\r\n\t ", kFirst,
       false, ""},
      {"signed, key with blanks around", " " + key.PublicText() + " \t", good, kFirst, false, ""},
      {"signed, from the second server", key.PublicText(), good, kSecondOnly, false, ""},
  };
  std::set<std::string> ran;
  int version = 0x20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = StrFormat("upgrade_dozurav_%x.msi", ++version);
    Withdraw(sim_);
    Withdraw(second);
    WriteFile(log_path(), "");
    SetUpgradeKey(c.key_text);
    int id = 0;
    Simulator& file_server = c.where == kSecondOnly ? second : sim_;
    if (c.where == kFileFirstSignatureSecond) {
      id = Offer(sim_, name, package, std::nullopt);
      Offer(second, name, package, c.signature);
    } else {
      id = Offer(file_server, name, package, c.signature);
    }
    fs::permissions(bin(), c.open_folder ? fs::perms::all : fs::perms(0755));
    AccountRecord account =
        Account(c.where == kSecondOnly ? kDown : sim_.host(), second.host());

    RunAccountCycle(account);

    fs::permissions(bin(), fs::perms(0755));
    // The download itself is confirmed as ever.
    EXPECT_EQ(file_server.DeliveryStatus(kSerial, id), 1);
    if (c.reason.empty()) {
      EXPECT_THAT(Log(), HasSubstr("Installing Vedad eza Zazizud upgrade automatically."));
      ran.insert(bin() + name);
      continue;
    }
    EXPECT_THAT(Log(), HasSubstr("\t2\tUpgrade " + name + " not installed: " + c.reason));
    EXPECT_THAT(Log(), Not(HasSubstr("Installing")));
    EXPECT_FALSE(fs::exists(bin() + name)) << "the refused file is removed";
    // The cycle went on to its end.
    EXPECT_THAT(Log(), HasSubstr("Inbox from Net A has no new content"));
  }
  // Every run the installer made is one of the signed upgrades, each once.
  ASSERT_TRUE(testing::WaitUntil(10'000, [&] {
    return Lines(ReadFile(fake + "runs.txt")).size() >= ran.size();
  }));
  const std::vector<std::string> runs = Lines(ReadFile(fake + "runs.txt"));
  EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()), ran);
  EXPECT_EQ(runs.size(), ran.size());
}

// The signing tool's key pair and signature are what the client takes: the
// way README tells a content network to sign its upgrades.
TEST_F(UpgradeTest, SigningToolMakesKeysAndSignaturesTheClientAccepts) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  const std::string key_file = tmp_ / "network.key";
  const std::string upgrade = tmp_ / "upgrade_dozurav_2a000.msi";
  WriteFile(upgrade, std::string(100'000, 'u') + "end");
  std::string out;
  int status = -1;
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "keygen", key_file}, &out, &status), 0);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string public_key(out.substr(0, out.find('\n')));
  // keygen never writes over a key.
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "keygen", key_file}, &out, &status), 0);
  EXPECT_NE(status, 0);
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "public", key_file}, &out, &status), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), public_key);
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "sign", key_file, upgrade}, &out, &status), 0);
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "verify", public_key, upgrade}, &out, &status), 0);
  EXPECT_EQ(status, 0) << out;

  SetUpgradeKey(public_key);
  Offer(sim_, "upgrade_dozurav_2a000.msi", ReadFile(upgrade), ReadFile(upgrade + ".sig"));
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  ASSERT_TRUE(testing::WaitUntil(10'000, [&] { return fs::exists(fake + "runs.txt"); }))
      << Log();
  EXPECT_EQ(ReadFile(fake + "runs.txt"), bin() + "upgrade_dozurav_2a000.msi\n");

  // The tool's verify refuses what was changed after signing.
  WriteFile(upgrade, std::string(100'000, 'u') + "enD");
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "verify", public_key, upgrade}, &out, &status), 0);
  EXPECT_NE(status, 0);
}

TEST_F(UpgradeTest, InstallerThatCannotBeStartedIsReportedOnTheConsole) {
  const std::string empty = tmp_ / "nothing here";
  fs::create_directories(empty);
  testing::ScopedEnvVar path("PATH", empty.c_str());
  ::testing::internal::CaptureStdout();
  InstallUpgrade("msiexec /qn /i \"" + bin() + "upgrade_dozurav_10109.msi\"");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("CreateProcess failed (2)\n"));
}

TEST_F(UpgradeTest, OnlyNewerVersionsWithPlainNamesAreTaken) {
  enum Outcome { kTaken, kIgnored, kRefused };
  struct Case {
    const char* name;
    Outcome outcome;
  } cases[] = {
      {"upgrade_dozurav_10109.exe", kTaken},
      {"upgrade_dozurav_1010a.msi", kTaken},  // hex digits in either case
      {"upgrade_dozurav_2000000000000000000000.msi", kTaken},  // beyond 64 bits: newest
      {"upgrade_dozurav_10108.msi", kIgnored},  // the running version
      {"upgrade_dozurav_10107.exe", kIgnored},
      {"upgrade_dozurav_20000.msi.sh", kRefused},
      {"upgrade_dozurav_20000.exe.msi.txt", kRefused},
      {"upgrade_dozurav_2\" -x \"a.msi", kRefused},  // an extra argument
      {"upgrade_dozurav_20000 x.exe", kRefused},
      {"upgrade_dozurav_0x20000.msi", kRefused},
      {"upgrade_dozurav_.msi", kRefused},
      {"upgrade_dozurav_20000.MSI", kRefused},
      {"upgrade_dozurav_20000", kRefused},
  };
  AccountRecord account = Account(sim_.host());
  const TestKey key;
  SetUpgradeKey(key.PublicText());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log_path(), "");
    sim_.ClearRequests();
    CFileList deliveries(1);
    deliveries[0].fname = c.name;
    deliveries[0].id = Offer(sim_, c.name, "package", key.SignatureText("package"));
    std::string command;
    FetchDeliveries(account, &deliveries, &command);
    EXPECT_EQ(command.empty(), c.outcome != kTaken);
    // A taken one: the file and its signature.
    EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), c.outcome == kTaken ? 2 : 0);
    EXPECT_EQ(fs::exists(bin() + c.name), c.outcome == kTaken);
    if (c.outcome == kRefused) {
      EXPECT_THAT(Log(), HasSubstr(std::string("\t2\tRefused upgrade file name '") + c.name +
                                   "' from the inbox of QRVP-1234567.\r\n"));
    } else {
      EXPECT_THAT(Log(), Not(HasSubstr("Refused")));
    }
    if (c.outcome == kIgnored) {
      EXPECT_THAT(Log(), Not(HasSubstr("upgrade")));
    }
  }
}

TEST_F(UpgradeTest, LeftoverUpgradeFilesAreDeletedAtThreadStart) {
  for (const char* name : {"upgrade_dozurav_10109.msi", "upgrade_dozurav_10109.exe",
                           "UPGRADE_DOZURAV_partial", "upgrade_dozurav", "dozurav", "keep.txt",
                           "my_upgrade_dozurav.msi"}) {
    WriteFile(bin() + name, "x");
  }
  fs::create_directories(bin() + "upgrade_dozurav_dir");
  WorkerHandshake& hs = InboxHandshake();
  hs.Prepare();
  env_.on_sleep = [&hs](int64_t now) {
    if (now >= kT0 + 10) hs.stop.store(true);
  };
  std::thread thread(InboxThread);
  const bool stopped = hs.stopped.WaitFor(60'000);
  if (!stopped) hs.stop.store(true);
  thread.join();
  env_.on_sleep = nullptr;
  ASSERT_TRUE(stopped);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bin())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("dozurav", "keep.txt", "my_upgrade_dozurav.msi", "upgrade_dozurav_dir"));
}

// ---- Status report ------------------------------------------------------------------------

TEST_F(UpgradeTest, StatusReportCarriesItsFieldsAndFallsBackToTheSecondServer) {
  Simulator second;
  second.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(second.Start());
  second.AddAccount(kSerial);
  Schedule().thread_start_time = kT0 - (86400 + 59 * 60 + 59);  // up 1 day, 0 h, 59 min 59 s
  struct Case {
    const char* what;
    int first_status;  // 0: answers normally
    bool first_down, has_second;
    int first_count, second_count;
  } cases[] = {
      {"first accepts", 0, false, true, 1, 0},
      {"first answers 500", 500, false, true, 1, 1},
      {"first answers 404, no second", 404, false, false, 1, 0},
      {"first unreachable", 0, true, true, 0, 1},
  };
  const std::string query = "level=info&type=stats&sn=1234567&ts=20260102030405&ver=1.1.8&up=1d0h59"
                            "&eb=0&ss=0&sf=0&fic=4&ffc=2&token=" +
                            sim::RequestTokenFor(kT0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.ClearRequests();
    second.ClearRequests();
    sim_.ClearFaults();
    if (c.first_status != 0) sim_.SetFault(Endpoint::kLogEvent, {.status = c.first_status});
    AccountRecord account = Account(c.first_down ? kDown : sim_.host(), c.has_second ? second.host() : "");
    account.failedinboxcount = 4;
    account.failedfilecount = 2;
    SendStatusReport(account);
    EXPECT_EQ(sim_.CountRequests(Endpoint::kLogEvent), c.first_count);
    EXPECT_EQ(second.CountRequests(Endpoint::kLogEvent), c.second_count);
    for (const auto& r : second.Requests()) {
      EXPECT_EQ(r.path, "/pub/logevent.aspx");
      EXPECT_EQ(r.query, query);
      EXPECT_EQ(r.status, 200);  // the simulator accepted the token and stamp
    }
  }

  // The uptime in whole days, hours and minutes.
  struct Up {
    int64_t seconds;
    const char* text;
  } ups[] = {{0, "0d0h0"}, {59, "0d0h0"}, {2 * 86400 + 3 * 3600 + 7 * 60 + 30, "2d3h7"},
             {86400 - 1, "0d23h59"}};
  for (const Up& u : ups) {
    sim_.ClearFaults();
    sim_.ClearRequests();
    Schedule().thread_start_time = kT0 - u.seconds;
    SendStatusReport(Account(sim_.host()));
    ASSERT_EQ(sim_.Requests().size(), 1u);
    EXPECT_EQ(sim::QueryValue(sim_.Requests()[0].query, "up"), u.text);
  }
}

}  // namespace
}  // namespace doz
