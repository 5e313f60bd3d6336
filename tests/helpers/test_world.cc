/*
 * Builds a test installation in a temporary directory: BIN/ and WWW/, a VELK.INI that starts with
 * the log path, VELK_INI naming it, and an open event log.
 */
#include "tests/helpers/test_world.h"

#include <filesystem>

namespace doz::testing {

World::World(const std::string& settings) {
  std::filesystem::create_directories(tmp_ / "BIN");
  std::filesystem::create_directories(tmp_ / "WWW");
  WriteSettings(settings);
  settings_ = std::make_unique<ScopedSettingsFile>(tmp_ / "VELK.INI");
  UseEventLog(log_path());
}

void World::WriteSettings(const std::string& settings) {
  WriteFile(tmp_ / "VELK.INI", "[velk]\nlog_path=" + log_path() + "\n" + settings);
}

}  // namespace doz::testing
