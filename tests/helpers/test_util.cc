/*
 * Supplies temporary directories, scoped environment changes and small file helpers for tests. On
 * Windows, local setenv and unsetenv take the place of the POSIX calls, so ScopedEnvVar and
 * ScopedSettingsFile compile unchanged there. The scoped classes save whether the variable existed
 * and its value, then restore or remove it in the destructor. ScopedSettingsFile also calls
 * ResetDerivedPathsForTesting on both sides of the change.
 */
#include "tests/helpers/test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#undef CopyFile      // the Windows headers' macros, not the program's names
#undef OpenEventLog
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "eventlog/eventlog.h"
#include "settings/settings.h"

namespace doz::testing {

#ifdef _WIN32
namespace {

// The process's environment as both the C library and the system calls
// (GetEnvironmentVariableW, which the Windows Env reads) see it.
void setenv(const char* name, const char* value, int) {
  _putenv_s(name, value);
  SetEnvironmentVariableA(name, value);
}
void unsetenv(const char* name) {
  // An empty value with _putenv_s removes the variable from the C library's copy; a null value
  // removes it from the system's copy.
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // The name joins process id, tick count and attempt; create_directory returns false when the
  // directory already exists, so a clash moves on to the next attempt.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        base / ("doztest." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(GetTickCount64()) + "." + std::to_string(attempt));
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir.string() + "\\";
      return;
    }
  }
  ADD_FAILURE() << "no temporary directory could be made";
  // /tmp/ is the fallback that the destructor never removes.
  path_ = "/tmp/";
}
#else
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place with a
  // unique name and makes that directory.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/doztest.XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    path_ = "/tmp/";
    return;
  }
  path_ = std::string(made) + "/";
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The fallback /tmp/ is skipped, so a failed constructor never wipes the shared directory;
  // removal errors go into ec and are ignored.
  if (path_ != "/tmp/") std::filesystem::remove_all(path_, ec);
}

ScopedEnvVar::ScopedEnvVar(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_previous_ = old != nullptr;
  // The old value is copied now because the pointer getenv returned may not stay valid once the
  // variable is set.
  if (old) previous_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvVar::~ScopedEnvVar() {
  if (had_previous_) {
    setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedSettingsFile::ScopedSettingsFile(const std::string& ini_path) {
  const char* old = getenv("VELK_INI");
  had_previous_ = old != nullptr;
  if (old) previous_ = old;
  setenv("VELK_INI", ini_path.c_str(), 1);
  ResetDerivedPathsForTesting();
}

ScopedSettingsFile::~ScopedSettingsFile() {
  if (had_previous_) {
    setenv("VELK_INI", previous_.c_str(), 1);
  } else {
    unsetenv("VELK_INI");
  }
  ResetDerivedPathsForTesting();
}

void UseEventLog(const std::string& path) {
  // Empties the file first, so the log holds only what this test writes.
  std::ofstream(path, std::ios::trunc).close();
  OpenEventLog(path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Searching again from at + 1 counts overlapping matches: "aba" occurs twice in "ababa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace doz::testing
