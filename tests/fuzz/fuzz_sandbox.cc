#include "tests/fuzz/fuzz_sandbox.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "webserver/server_progress.h"

namespace doz::fuzz {
namespace {

std::string g_remove_at_exit;
std::atomic<bool> g_refuse_outside{false};

void RemoveSandbox() {
  std::error_code ignored;
  if (!g_remove_at_exit.empty()) std::filesystem::remove_all(g_remove_at_exit, ignored);
}

// True when `path` (made absolute and normalised) lies inside `root`.
bool Inside(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) == 0 && path.find("/.") == std::string::npos) {
    return true;  // the common case, without the cost of normalising
  }
  std::string norm = std::filesystem::path(path).lexically_normal().string();
  return norm.compare(0, root.size(), root) == 0;
}

// Flushing to the disk proves nothing here and would slow every run down.
class NoSyncFile : public FileWrapper {
 public:
  explicit NoSyncFile(std::unique_ptr<File> inner) : FileWrapper(std::move(inner)) {}
  int Sync() override { return 0; }
};

class SandboxEnv : public EnvWrapper {
 public:
  explicit SandboxEnv(std::string dir) : EnvWrapper(Env::Default()), dir_(std::move(dir)) {}
  std::string ExecutablePath() override { return dir_ + "BIN/dozurav"; }
  // Whatever a request or a stored text names, the program may only ever
  // touch files in its own directories.
  int OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* out) override {
    if (!Confine(p)) return EACCES;
    int rc = EnvWrapper::OpenFile(p, m, out);
    if (rc == 0) *out = std::make_unique<NoSyncFile>(std::move(*out));
    return rc;
  }
  int Unlink(const std::string& p) override {
    if (!Confine(p)) return EACCES;
    return EnvWrapper::Unlink(p);
  }
  int Rename(const std::string& f, const std::string& t) override {
    if (!Confine(f) || !Confine(t)) return EACCES;
    return EnvWrapper::Rename(f, t);
  }
  int CopyFile(const std::string& f, const std::string& t) override {
    if (!Confine(f) || !Confine(t)) return EACCES;
    return EnvWrapper::CopyFile(f, t);
  }
  int MkDir(const std::string& p) override {
    if (!Confine(p)) return EACCES;
    return EnvWrapper::MkDir(p);
  }
  int MkDirs(const std::string& p) override {
    if (!Confine(p)) return EACCES;
    return EnvWrapper::MkDirs(p);
  }

 private:
  // True when the operation may go on; false when it is to be refused.
  bool Confine(const std::string& p) const {
    if (Inside(dir_, p)) return true;
    if (g_refuse_outside.load()) return false;
    std::fprintf(stderr, "fuzz: a file outside the sandbox was touched: '%s'\n", p.c_str());
    std::abort();
  }

  std::string dir_;
};

}  // namespace

ScopedRefuseOutside::ScopedRefuseOutside() { g_refuse_outside.store(true); }
ScopedRefuseOutside::~ScopedRefuseOutside() { g_refuse_outside.store(false); }

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: check failed: %s\n", what);
  std::abort();
}

Sandbox::Sandbox(bool with_event_log) {
  // In memory when the machine offers it: on a disk file system, replacing
  // a file by rename waits for its data to reach the disk, which would slow
  // the runs down a hundredfold.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string pattern = base + "/dozfuzz.XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  dir_ = std::filesystem::path(pattern).lexically_normal().string() + "/";
  g_remove_at_exit = dir_;
  std::atexit(RemoveSandbox);
  for (const char* sub : {"BIN", "WWW", "DATA", "DATA/NET"}) {
    std::filesystem::create_directories(dir_ + sub);
  }
  settings_path_ = dir_ + "VELK.INI";
  WriteSettings("[velk]\r\nnulligate_encryption=true\r\n");
  ::setenv("VELK_INI", settings_path_.c_str(), 1);
  static SandboxEnv sandbox_env(dir_);
  static ScopedEnv scoped(&sandbox_env);
  static ScopedServerProgressForTesting quiet([](std::string_view) {});
  if (with_event_log) OpenEventLog(dir_ + "BIN/qrvsf_log.txt");
}

Sandbox& Sandbox::Get(bool with_event_log) {
  static Sandbox sandbox(with_event_log);
  return sandbox;
}

void Sandbox::WriteSettings(std::string_view bytes) const { WriteRaw(settings_path_, bytes); }

void Sandbox::WriteRaw(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out), "writing a sandbox file");
}

}  // namespace doz::fuzz
