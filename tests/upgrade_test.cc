// Self-upgrade and the status report against the content network simulator
// on loopback: the upgrade delivery downloaded into the binary directory,
// confirmed and handed to a stand-in installer on PATH only when its
// manifest (from the server that served it) is signed with a trusted
// upgrade key and names this program, this file, a newer version never run
// here, and the file's bytes; the names that are ignored or refused;
// leftovers removed at thread start;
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
#include <map>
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

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string Sha256(const std::string& bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), Bytes(bytes), bytes.size());
  return Hex(digest);
}

// A manifest's text, written here by hand as README describes it.
std::string Manifest(const std::string& product, const std::string& version,
                     const std::string& file, const std::string& bytes) {
  return "product=" + product + "\nversion=" + version + "\nfile=" + file +
         "\nsha256=" + Sha256(bytes) + "\n";
}

// "1.2.3" for 0x010203.
std::string VersionText(int hex) {
  return StrFormat("%d.%d.%d", (hex >> 16) & 0xff, (hex >> 8) & 0xff, hex & 0xff);
}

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

  // Offers the upgrade `name` serving `content` on `sim`, and beside it, not
  // listed in the inbox, each file "<name><suffix>" of `beside`. The
  // delivery's id.
  static int Offer(Simulator& sim, const std::string& name, const std::string& content,
                   const std::map<std::string, std::string>& beside = {}) {
    for (const auto& [suffix, text] : beside) {
      sim::Delivery extra = sim::MakeDelivery(name + suffix, text, kT0);
      extra.listed = false;
      sim.AddDelivery(kSerial, extra);
    }
    return sim.AddDelivery(kSerial, sim::MakeDelivery(name, content, kT0));
  }
  // The manifest and its signature by `key`, as the signing tool offers them.
  static std::map<std::string, std::string> Signed(const TestKey& key,
                                                   const std::string& manifest) {
    return {{".manifest", manifest}, {".manifest.sig", key.SignatureText(manifest)}};
  }
  // `name` offered with a good manifest of `content`, signed by `key`.
  static int OfferSigned(Simulator& sim, const TestKey& key, const std::string& name,
                         const std::string& content, int version) {
    return Offer(sim, name, content,
                 Signed(key, Manifest("dozurav", VersionText(version), name, content)));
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
  const int id = OfferSigned(sim_, key, "upgrade_dozurav_10109.msi", "package", 0x010109);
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
  // The version run is kept, readable by root alone.
  EXPECT_THAT(ReadFile(bin() + "upgrades_run.txt"),
              ::testing::StartsWith("1.1.9\t01-02-2026 "));
  EXPECT_EQ(fs::status(bin() + "upgrades_run.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The cycle waits a second after starting the installer.
  EXPECT_GE(env_.NowSeconds(), kT0 + 1);
  // The manifest and its signature were asked for the way the file was:
  // the same request, to the same server, for the file's name with
  // ".manifest" and ".manifest.sig".
  std::vector<std::string> getfiles;
  for (const sim::LoggedRequest& r : sim_.Requests()) {
    if (r.endpoint == Endpoint::kGetFile) getfiles.push_back(r.query);
  }
  ASSERT_EQ(getfiles.size(), 3u);
  const size_t at = getfiles[0].find("file=upgrade_dozurav_10109.msi") + 30;
  for (const auto& [i, suffix] : {std::pair<size_t, std::string>{1, ".manifest"},
                                  {2, ".manifest.sig"}}) {
    std::string expected = getfiles[0];
    expected.replace(at, 0, suffix);
    EXPECT_EQ(getfiles[i], expected);
  }
}

// What the manifest says decides: only a package of this program, named
// as the manifest names it, at the version its name carries, newer than
// the running one (1.1.8), with the very bytes the manifest names, runs.
// A bare signature of the package (the older signing) is refused with a
// line that says so. A version that ran is neither fetched nor run again.
TEST_F(UpgradeTest, OnlyTheManifestOfThisVersionsOwnBytesRuns) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  const TestKey key;
  SetUpgradeKey(key.PublicText());
  const std::string package = "package bytes";
  const std::string newer = "upgrade_dozurav_10109.msi";
  struct Case {
    const char* what;
    std::string name;
    std::map<std::string, std::string> beside;
    const char* outcome;  // "ignored" (not fetched), "refused" (its name), "runs", or the reason
  } cases[] = {
      {"older", "upgrade_dozurav_10107.msi",
       Signed(key, Manifest("dozurav", "1.1.7", "upgrade_dozurav_10107.msi", package)), "ignored"},
      {"equal", "upgrade_dozurav_10108.msi",
       Signed(key, Manifest("dozurav", "1.1.8", "upgrade_dozurav_10108.msi", package)), "ignored"},
      {"huge version in the name", "upgrade_dozurav_ffffffffffffffffffffffffffffffffffffffff.msi",
       {}, "refused"},
      {"other product", newer, Signed(key, Manifest("otherprog", "1.1.9", newer, package)),
       "its manifest is for another product ('otherprog')"},
      {"other name", newer,
       Signed(key, Manifest("dozurav", "1.1.9", "upgrade_dozurav_10109.exe", package)),
       "its manifest is for another file ('upgrade_dozurav_10109.exe')"},
      {"other bytes", newer, Signed(key, Manifest("dozurav", "1.1.9", newer, package + "!")),
       "its bytes are not the ones its manifest names"},
      {"other version than its name", newer,
       Signed(key, Manifest("dozurav", "1.1.10", newer, package)),
       "its manifest says version 1.1.10, its name 1.1.9"},
      {"huge version in the manifest", newer,
       Signed(key, Manifest("dozurav", "4294967296.0.0", newer, package)),
       "its manifest is not one: its version '4294967296.0.0' is not a version"},
      {"a key twice", newer,
       Signed(key, Manifest("dozurav", "1.1.9", newer, package) + "product=dozurav\n"),
       "its manifest is not one: it names product twice"},
      {"legacy signature of the package", newer, {{".sig", key.SignatureText(package)}},
       "it comes with a bare signature (upgrade_dozurav_10109.msi.sig), which does not cover its "
       "version"},
      {"newer, good", newer, Signed(key, Manifest("dozurav", "1.1.9", newer, package)), "runs"},
  };
  AccountRecord account = Account(sim_.host());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Withdraw(sim_);
    sim_.ClearRequests();
    WriteFile(log_path(), "");
    const int id = Offer(sim_, c.name, package, c.beside);
    RunAccountCycle(account);
    const std::string outcome = c.outcome;
    const int fetched = static_cast<int>(RequestsTo(Endpoint::kGetFile).size());
    if (outcome == "ignored" || outcome == "refused") {
      EXPECT_EQ(fetched, 0);
      if (outcome == "refused") {
        EXPECT_THAT(Log(), HasSubstr("\t2\tRefused upgrade file name '" + c.name +
                                     "' from the inbox"));
      } else {
        EXPECT_THAT(Log(), Not(HasSubstr("pgrade")));
      }
      continue;
    }
    // Downloaded and confirmed as ever.
    EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
    if (outcome == "runs") {
      EXPECT_THAT(Log(), HasSubstr("Installing Vedad eza Zazizud upgrade automatically."));
      continue;
    }
    EXPECT_THAT(Log(), HasSubstr("\t2\tUpgrade " + c.name + " not installed: " + outcome));
    EXPECT_THAT(Log(), Not(HasSubstr("Installing")));
    EXPECT_FALSE(fs::exists(bin() + c.name)) << "the refused file is removed";
  }
  ASSERT_TRUE(testing::WaitUntil(10'000, [&] { return ReadFile(fake + "runs.txt").ends_with('\n'); }));
  EXPECT_EQ(ReadFile(fake + "runs.txt"), bin() + newer + "\n");

  // Offered again after it ran (its installer did not bring the version
  // up): neither fetched nor run again; its receipt goes again.
  Withdraw(sim_);
  sim_.ClearRequests();
  WriteFile(log_path(), "");
  const int again = Offer(sim_, newer, package,
                          Signed(key, Manifest("dozurav", "1.1.9", newer, package)));
  RunAccountCycle(account);
  EXPECT_TRUE(RequestsTo(Endpoint::kGetFile).empty());
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, again), 1);
  EXPECT_THAT(Log(), HasSubstr("\t0\tUpgrade " + newer + " ran here before: it is not fetched "
                               "again.\r\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("Installing")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(fake + "runs.txt"), bin() + newer + "\n");
}

// The key and the signature: an offered upgrade runs only with a manifest
// signed by the upgrade key, fetched from the server that served it, with
// a key from a settings file and a package in a folder no other user can
// change; every other case is told at level 2, the file removed and the
// installer never started, while the download is confirmed as before and
// the cycle goes on.
TEST_F(UpgradeTest, UpgradeRunsOnlyWithATrustedKeysSignatureFromTheServerThatServedIt) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  Simulator second;
  second.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(second.Start());
  second.AddAccount(kSerial);
  const TestKey key, other_key;
  const std::string package = "package bytes";
  const std::string not_on_curve(32, '\0');  // the identity: a point of small order
  enum Where { kFirst, kSecondOnly, kFileFirstManifestSecond };
  enum Open { kNothing, kBinaryDir, kSettingsFile, kSettingsFolder };
  struct Case {
    const char* what;
    std::string key_text;
    // The signature of the manifest, made by `signer` (none: no manifest
    // offered); `mangle` changes its text.
    const TestKey* signer;
    std::function<std::string(const std::string&)> mangle;
    Where where;
    Open open;  // what is writable by everyone
    std::string reason;  // empty: it runs
  };
  const auto as_is = [](const std::string& t) { return t; };
  const std::string ini_dir = ini().substr(0, ini().rfind('/'));
  const Case cases[] = {
      {"no key", "", &key, as_is, kFirst, kNothing,
       "no upgrade key is set; upgrade with the package manager"},
      {"key of 31 bytes", Base64(key.public_key.substr(1)), &key, as_is, kFirst, kNothing,
       "the upgrade key is not a valid key"},
      {"key not a usable point", Base64(not_on_curve), &key, as_is, kFirst, kNothing,
       "the upgrade key is not a valid key"},
      {"settings file open to all", key.PublicText(), &key, as_is, kFirst, kSettingsFile,
       "the upgrade key is not trusted: other users can change " + ini()},
      {"settings folder open to all", key.PublicText(), &key, as_is, kFirst, kSettingsFolder,
       "the upgrade key is not trusted: other users can change " + ini_dir},
      {"no manifest offered", key.PublicText(), nullptr, as_is, kFirst, kNothing,
       "its manifest could not be fetched (server " + sim_.host() + " answered 404)"},
      {"signed by another key", key.PublicText(), &other_key, as_is, kFirst, kNothing,
       "its manifest's signature does not match the upgrade key"},
      {"signature not base64", key.PublicText(), &key,
       [](const std::string& t) { return "%%%%" + t.substr(4); }, kFirst, kNothing,
       "its manifest's signature is not valid base64"},
      {"blanks inside the signature", key.PublicText(), &key,
       [](const std::string& t) { return t.substr(0, 40) + " " + t.substr(40); }, kFirst,
       kNothing, "its manifest's signature is not valid base64"},
      {"signature of 63 bytes", key.PublicText(), &key,
       [](const std::string& t) { return t.substr(0, 84); }, kFirst, kNothing,
       "its manifest's signature is not 64 bytes but 63"},
      {"manifest only on the other server", key.PublicText(), &key, as_is,
       kFileFirstManifestSecond, kNothing,
       "its manifest could not be fetched (server " + sim_.host() + " answered 404)"},
      {"binary directory open to all", key.PublicText(), &key, as_is, kFirst, kBinaryDir,
       "other users can change " + bin().substr(0, bin().size() - 1) + ", so the file checked"},
      {"signed, blanks and line ends around", key.PublicText(), &key,
       [](const std::string& t) { return " \r\n" + t + "\r\n\t "; }, kFirst, kNothing, ""},
      {"signed, key with blanks around", " " + key.PublicText() + " \t", &key, as_is, kFirst,
       kNothing, ""},
      {"signed, from the second server", key.PublicText(), &key, as_is, kSecondOnly, kNothing, ""},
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
    std::map<std::string, std::string> beside;
    if (c.signer != nullptr) {
      const std::string manifest = Manifest("dozurav", VersionText(version), name, package);
      beside = {{".manifest", manifest},
                {".manifest.sig", c.mangle(c.signer->SignatureText(manifest))}};
    }
    int id = 0;
    Simulator& file_server = c.where == kSecondOnly ? second : sim_;
    if (c.where == kFileFirstManifestSecond) {
      id = Offer(sim_, name, package);
      Offer(second, name, package, beside);
    } else {
      id = Offer(file_server, name, package, beside);
    }
    const auto opened = [&](Open what) -> std::string {
      switch (what) {
        case kBinaryDir: return bin();
        case kSettingsFile: return ini();
        case kSettingsFolder: return ini_dir;
        case kNothing: break;
      }
      return "";
    };
    if (c.open != kNothing) fs::permissions(opened(c.open), fs::perms::all);
    AccountRecord account =
        Account(c.where == kSecondOnly ? kDown : sim_.host(), second.host());

    RunAccountCycle(account);

    if (c.open != kNothing) {
      fs::permissions(opened(c.open), c.open == kSettingsFile ? fs::perms(0600) : fs::perms(0755));
    }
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

// The signing tool's key pair and signed manifest are what the client
// takes: the way README tells a content network to sign its upgrades.
TEST_F(UpgradeTest, SigningToolMakesKeysAndManifestsTheClientAccepts) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  const std::string key_file = tmp_ / "network.key";
  const std::string upgrade = tmp_ / "upgrade_dozurav_2a000.msi";
  const std::string bytes = std::string(100'000, 'u') + "end";
  WriteFile(upgrade, bytes);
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
  EXPECT_EQ(ReadFile(upgrade + ".manifest"),
            Manifest("dozurav", "2.160.0", "upgrade_dozurav_2a000.msi", bytes));
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "verify", public_key, upgrade}, &out, &status), 0);
  EXPECT_EQ(status, 0) << out;
  // A name that carries no version is not signed.
  WriteFile(tmp_ / "setup.msi", "x");
  ASSERT_EQ(env_.RunAndWait({DOZSIGN, "sign", key_file, tmp_ / "setup.msi"}, &out, &status), 0);
  EXPECT_NE(status, 0);
  EXPECT_FALSE(fs::exists(tmp_ / "setup.msi.manifest"));

  SetUpgradeKey(public_key);
  Offer(sim_, "upgrade_dozurav_2a000.msi", bytes,
        {{".manifest", ReadFile(upgrade + ".manifest")},
         {".manifest.sig", ReadFile(upgrade + ".manifest.sig")}});
  AccountRecord account = Account(sim_.host());
  RunAccountCycle(account);
  ASSERT_TRUE(testing::WaitUntil(10'000, [&] { return ReadFile(fake + "runs.txt").ends_with('\n'); }))
      << Log();
  EXPECT_EQ(ReadFile(fake + "runs.txt"), bin() + "upgrade_dozurav_2a000.msi\n");

  // The tool's verify refuses a package changed after signing.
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
    int version = 0;  // of a taken one, as its manifest says it
  } cases[] = {
      {"upgrade_dozurav_10109.exe", kTaken, 0x010109},
      {"upgrade_dozurav_1010a.msi", kTaken, 0x01010a},  // hex digits in either case
      {"upgrade_dozurav_FFfffF.msi", kTaken, 0xffffff},  // the largest version, 255.255.255
      {"upgrade_dozurav_1000000.msi", kRefused},  // seven digits: no version
      {"upgrade_dozurav_2000000000000000000000.msi", kRefused},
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
    deliveries[0].id = c.outcome == kTaken ? OfferSigned(sim_, key, c.name, "package", c.version)
                                           : Offer(sim_, c.name, "package");
    std::string command;
    FetchDeliveries(account, &deliveries, &command);
    EXPECT_EQ(command.empty(), c.outcome != kTaken);
    // A taken one: the file, its manifest and the manifest's signature.
    EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), c.outcome == kTaken ? 3 : 0);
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
