// Shared test fixtures: a temporary directory, a private settings file and
// event log, a fake clock, and small file helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/env.h"

namespace doz::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory, ending with '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// Points VELK_INI at `ini_path` for its lifetime and forgets the derived
// paths before and after, so each test derives them anew.
class ScopedSettingsFile {
 public:
  explicit ScopedSettingsFile(const std::string& ini_path);
  ~ScopedSettingsFile();

 private:
  std::string previous_;
  bool had_previous_;
};

// Opens a fresh event log at `path` as the process-wide event log.
void UseEventLog(const std::string& path);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Sets (or, with nullptr, unsets) an environment variable for its lifetime.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value);
  ~ScopedEnvVar();

 private:
  std::string name_, previous_;
  bool had_previous_;
};

// A clock the test moves: NowSeconds() returns the set time, and SleepMs
// advances it instead of sleeping. Everything else goes to the real system.
class FakeClockEnv : public EnvWrapper {
 public:
  explicit FakeClockEnv(int64_t now) : EnvWrapper(Env::Default()), now_ms_(now * 1000) {}
  int64_t NowSeconds() override { return now_ms_.load() / 1000; }
  void SleepMs(int64_t ms) override { now_ms_ += ms; }
  void Advance(int64_t seconds) { now_ms_ += seconds * 1000; }
  void Set(int64_t now) { now_ms_ = now * 1000; }

 private:
  std::atomic<int64_t> now_ms_;
};

// A monotonic clock the test moves (the web server's time-outs follow it);
// the wall clock, sleeping and everything else go to the real system.
class FakeMonotonicEnv : public EnvWrapper {
 public:
  FakeMonotonicEnv() : EnvWrapper(Env::Default()) {}
  int64_t MonotonicMs() override { return now_ms_.load(); }
  void AdvanceMs(int64_t ms) { now_ms_ += ms; }

 private:
  std::atomic<int64_t> now_ms_{1'000'000};
};

// A fake clock for running worker threads: it also names the executable
// (so the derived directories land in the test's directory) and runs
// `on_sleep` after each sleep, from where a test stops the thread or sets
// the force flag.
class FakeRunEnv : public FakeClockEnv {
 public:
  FakeRunEnv(int64_t now, std::string exe) : FakeClockEnv(now), exe_(std::move(exe)) {}
  std::string ExecutablePath() override { return exe_; }
  void SleepMs(int64_t ms) override {
    FakeClockEnv::SleepMs(ms);
    if (on_sleep) on_sleep(NowSeconds());
  }
  std::function<void(int64_t)> on_sleep;

 private:
  std::string exe_;
};

// How many times `what` occurs in `text` (overlapping occurrences count).
int Count(const std::string& text, const std::string& what);

}  // namespace doz::testing
