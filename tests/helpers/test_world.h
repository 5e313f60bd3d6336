// The installation a test runs in, in a temporary directory:
//
//   BIN/        the program's directory: a test's Env names BIN/dozurav as
//               its executable (executable()), so the derived directories
//               and the history of removed files land here and in WWW/
//   WWW/        the stores
//   VELK.INI    the settings: log_path, then the test's own lines
//   log.txt     the event log, open as the process's
//
// The settings file is the process's (VELK_INI) while the world lives. A
// fixture keeps one as its first member and puts its own clock or fault
// Env in place beside it.
#pragma once

#include <memory>
#include <string>

#include "tests/helpers/test_util.h"

namespace doz::testing {

class World {
 public:
  // `settings`: further lines of VELK.INI's [velk] section.
  explicit World(const std::string& settings = "");
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world's directory, ending with '/'.
  const TempDir& tmp() const { return tmp_; }
  std::string operator/(const std::string& name) const { return tmp_ / name; }
  // What the test's Env gives as the program's path: BIN/dozurav.
  std::string executable() const { return tmp_ / "BIN/dozurav"; }
  std::string log_path() const { return tmp_ / "log.txt"; }
  // The event log as it stands.
  std::string Log() const { return ReadFile(log_path()); }
  // Writes VELK.INI again: log_path, then `settings`.
  void WriteSettings(const std::string& settings);

 private:
  TempDir tmp_;
  std::unique_ptr<ScopedSettingsFile> settings_;
};

}  // namespace doz::testing
