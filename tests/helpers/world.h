// The world the tests put the program in: an installation of its own in a
// temporary directory, the fixed facts the tests share (a time, an account
// serial, an address nobody listens on), and the local time a fake clock
// shows.
//
//   <root>/VELK.INI                 the settings file; VELK_INI names it while
//                                   the world lasts
//   <root>/log.txt                  the event log, open as the process's
//                                   (Layout::log puts it elsewhere)
//   <root>/[prefix]BIN/dozurav      exe(): the executable's path an Env gives
//                                   (ExeEnv, FakeRunEnv), so every folder the
//                                   program derives from it is the test's own
//   <root>/[prefix]WWW/             the stores and the console's pages
//   <root>/content/                 content(): the content folder of the
//                                   tests' account
//
// A World is the test's temporary directory (world / "name" is a path in
// it), so a fixture holds it where it held that:
//
//   class PageTest : public ::testing::Test {
//     testing::World tmp_{{.settings = "min_free_mb=0\n"}};
//     testing::FakeRunEnv env_{testing::kT0, tmp_.exe()};
//     ScopedEnv scoped_env_{&env_};
//   };
//
// tests/helpers/sim_world.h adds the fake clock and the content network
// simulator for tests that run account cycles.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "tests/helpers/test_util.h"

namespace doz::testing {

// A time the fake clocks start at: a Friday, 08:00:00 UTC.
inline constexpr int64_t kT0 = 1'800'000'000;
// The account serial the tests' content network knows.
inline constexpr char kSerial[] = "1234567";
// A server address nobody listens on.
inline constexpr char kDown[] = "127.0.0.1:1";

// The seconds since the epoch of a local date and time, as the C library
// reads it in the process's time zone: what a fake clock must show for the
// program to print that date and time.
int64_t LocalTimeOf(int year, int month, int day, int hour, int min, int sec);

// The real system, with the executable at `exe` (World::exe()).
class ExeEnv : public EnvWrapper {
 public:
  explicit ExeEnv(std::string exe) : EnvWrapper(Env::Default()), exe_(std::move(exe)) {}
  std::string ExecutablePath() override { return exe_; }

 private:
  std::string exe_;
};

// Unsets the proxy variables for its lifetime, so the program's requests
// go straight to the servers on loopback (World::ChildEnvironment does the
// same for a child).
class ScopedNoProxy {
 private:
  ScopedEnvVar http_{"http_proxy", nullptr};
  ScopedEnvVar all_{"all_proxy", nullptr};
  ScopedEnvVar all_upper_{"ALL_PROXY", nullptr};
};

// The installation drawn above; see there.
class World : public TempDir {
 public:
  // Where the pieces go. Every field has an initializer, so a designated
  // initializer names only those it changes: {.log = "BIN/log.txt"}.
  struct Layout {
    // The folder of BIN/ and WWW/ below the root ("" or ending in '/').
    std::string prefix = "";
    // The event log, below the root.
    std::string log = "log.txt";
    // Lines the settings file holds after "[velk]" and log_path.
    std::string settings = "";
    // Whether the event log is opened (a test of the log view opens it
    // itself, or not at all).
    bool open_log = true;
  };

  // Makes BIN/ and WWW/, writes the settings file, names it in VELK_INI and
  // opens the event log.
  World() : World(Layout{}) {}
  explicit World(Layout layout);

  std::string exe() const { return bin() + "dozurav"; }
  std::string bin() const { return path() + layout_.prefix + "BIN/"; }
  std::string www() const { return path() + layout_.prefix + "WWW/"; }
  std::string ini() const { return path() + "VELK.INI"; }
  std::string log_path() const { return path() + layout_.log; }
  std::string content() const { return path() + "content/"; }
  // The event log as it stands.
  std::string Log() const { return ReadFile(log_path()); }

  // Writes the settings file: "[velk]", the log's path, then `lines`.
  void WriteSettings(const std::string& lines = "") const;
  // Writes the settings file as `text`, byte for byte.
  void WriteSettingsText(const std::string& text) const;

  // Copies the built executable (DOZ_BINARY of a test program) to exe(),
  // for a test that runs it as a child process.
  void InstallExecutable(const std::string& built) const;
  // The environment changes of such a child (ChildProcess::Start): VELK_INI
  // names this world's settings file, and no proxy stands between the
  // child and the servers on loopback.
  std::vector<std::pair<std::string, std::string>> ChildEnvironment() const;

 private:
  Layout layout_;
  ScopedSettingsFile settings_;
};

}  // namespace doz::testing
