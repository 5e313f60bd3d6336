// The private world of a fuzz target: a temporary directory with the
// run-time layout (BIN/, WWW/, DATA/), a settings file, an event log, and
// an Env that places the executable in BIN/ and stops the run when any file
// outside the directory is opened. Made once per process, removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace doz::fuzz {

class Sandbox {
 public:
  // Made on first call: the directory, the Env, VELK_INI, the event log
  // (when `with_event_log`), and silenced server console lines.
  static Sandbox& Get(bool with_event_log = true);

  // The directory, ending with '/'.
  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + std::string(name); }
  const std::string& settings_path() const { return settings_path_; }

  // Replaces the settings file's bytes.
  void WriteSettings(std::string_view bytes) const;
  // Writes a file (whole, not atomically) through the real system.
  static void WriteRaw(const std::string& path, std::string_view bytes);

 private:
  Sandbox(bool with_event_log);
  std::string dir_;
  std::string settings_path_;
};

// While one lives, a file operation outside the sandbox fails with EACCES
// instead of stopping the run: for code that rightly takes a directory from
// its user (the settings page, the account path service), so the run never
// touches the machine's files while still following the refused path.
class ScopedRefuseOutside {
 public:
  ScopedRefuseOutside();
  ~ScopedRefuseOutside();
  ScopedRefuseOutside(const ScopedRefuseOutside&) = delete;
  ScopedRefuseOutside& operator=(const ScopedRefuseOutside&) = delete;
};

// A small deterministic byte source over the front of a fuzz input: the
// target takes decisions from it and uses the rest as data.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The next byte, or 0 when none is left.
  uint8_t Take() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Everything not taken yet.
  std::string_view Rest() const {
    return std::string_view(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Stops the run with a message on standard error when `ok` is false.
void Check(bool ok, const char* what);

}  // namespace doz::fuzz
