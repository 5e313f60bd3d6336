/*
 * LocalTimeOf turns a local calendar time into epoch seconds through mktime. World's constructor
 * points VELK_INI at the settings path in its initializer list, then creates BIN/ and WWW/ under
 * the prefix, writes the settings file, and opens the log unless Layout turns that off.
 */
#include "tests/helpers/world.h"

#include <ctime>
#include <filesystem>

namespace doz::testing {

int64_t LocalTimeOf(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // -1 lets the C library decide whether daylight saving applies on that date.
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

World::World(Layout layout) : layout_(std::move(layout)), settings_(ini()) {
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(www());
  WriteSettings(layout_.settings);
  if (layout_.open_log) UseEventLog(log_path());
}

void World::WriteSettings(const std::string& lines) const {
  WriteSettingsText("[velk]\nlog_path=" + log_path() + "\n" + lines);
}

void World::WriteSettingsText(const std::string& text) const { WriteFile(ini(), text); }

void World::InstallExecutable(const std::string& built) const {
  std::filesystem::copy_file(built, exe(), std::filesystem::copy_options::overwrite_existing);
}

std::vector<std::pair<std::string, std::string>> World::ChildEnvironment() const {
  // "\x01" unsets a variable (ChildProcess::Start).
  return {{"VELK_INI", ini()}, {"http_proxy", "\x01"}, {"all_proxy", "\x01"}, {"ALL_PROXY", "\x01"}};
}

}  // namespace doz::testing
