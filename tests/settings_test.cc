// Settings keys and the directories derived from the executable's location.
#include <gtest/gtest.h>

#include "eventlog/eventlog.h"
#include "platform/ini.h"
#include "settings/settings.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

using testing::ScopedSettingsFile;
using testing::TempDir;
using testing::WriteFile;

// Reports a chosen executable path; everything else is the real system.
class ExePathEnv : public EnvWrapper {
 public:
  explicit ExePathEnv(std::string exe) : EnvWrapper(Env::Default()), exe_(std::move(exe)) {}
  std::string ExecutablePath() override { return exe_; }

 private:
  std::string exe_;
};

struct Derived {
  std::string bin, www, data, temp, log;
};

Derived DeriveFor(const std::string& exe) {
  ExePathEnv fake(exe);
  ScopedEnv use(&fake);
  ResetDerivedPathsForTesting();
  Derived d{BinaryDir(), WwwDir(), DataDir(), DataTempDir(), LogFilePath()};
  ResetDerivedPathsForTesting();
  return d;
}

TEST(SettingsTest, DirectoriesFollowTheExecutable) {
  struct Case {
    std::string exe, bin, www, data;
  } cases[] = {
      {"/srv/Apps/QRV/BIN/dozurav", "/srv/Apps/QRV/BIN/", "/srv/Apps/QRV/WWW/", "/srv/Apps/QRV/DATA/"},
      {"/home/op/.config/Brenmoor.Quillet/dozurav/dozurav", "/opt/QRV/BIN/", "/opt/QRV/WWW/",
       "/opt/QRV/DATA/"},
      // The per-user marker is case-sensitive.
      {"/home/op/.config/brenmoor.quillet/dozurav/dozurav", "/home/op/.config/brenmoor.quillet/dozurav/",
       "/home/op/.config/brenmoor.quillet/WWW/", "/home/op/.config/brenmoor.quillet/DATA/"},
      // A single separator keeps everything up to it.
      {"/dozurav", "/", "/WWW/", "/DATA/"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedSettingsFile ini(dir / "VELK.INI");
    Derived d = DeriveFor(c.exe);
    EXPECT_EQ(d.bin, c.bin) << c.exe;
    EXPECT_EQ(d.www, c.www) << c.exe;
    EXPECT_EQ(d.data, c.data) << c.exe;
    EXPECT_EQ(d.temp, c.data + "temp/") << c.exe;
    EXPECT_EQ(d.log, c.bin + "qrvsf_log.txt") << c.exe;
    // Derived defaults are written back.
    Settings s;
    EXPECT_EQ(s.ReadText("final_file_path", kMaxPathKey), c.data);
    EXPECT_EQ(s.ReadText("temp_file_path", kMaxPathKey), c.data + "temp/");
    EXPECT_EQ(s.ReadText("log_path", kMaxPathKey), c.bin + "qrvsf_log.txt");
  }
}

TEST(SettingsTest, SettingsOverrideAndCacheForTheProcess) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  WriteFile(dir / "VELK.INI",
            "[velk]\nfinal_file_path=/srv/content\nlog_path=/var/log/q.txt\nproxy_server=px:3128\n");
  ExePathEnv fake("/srv/Apps/QRV/BIN/dozurav");
  ScopedEnv use(&fake);
  ResetDerivedPathsForTesting();
  EXPECT_EQ(DataDir(), "/srv/content");
  EXPECT_EQ(DataTempDir(), "/srv/contenttemp/");  // no separator is added
  EXPECT_EQ(LogFilePath(), "/var/log/q.txt");
  EXPECT_EQ(ProxySetting(), "px:3128");
  EXPECT_EQ(AccountStorePath(), "/srv/Apps/QRV/WWW/accounts.xml");
  EXPECT_EQ(NetworkStoreBackupPath(), "/srv/Apps/QRV/WWW/networks.bu.xml");
  // Later changes do not move the directories of a running process.
  EXPECT_TRUE(Settings().WriteText("final_file_path", "/elsewhere/"));
  EXPECT_TRUE(Settings().WriteText("proxy_server", ""));
  EXPECT_EQ(DataDir(), "/srv/content");
  EXPECT_EQ(ProxySetting(), "px:3128");
  ResetDerivedPathsForTesting();
  EXPECT_EQ(DataDir(), "/elsewhere/");
  EXPECT_EQ(ProxySetting(), std::nullopt);
}

TEST(SettingsTest, LongDirectoryTextsAreCut) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  std::string long_dir = "/" + std::string(400, 'd') + "/";
  EXPECT_TRUE(Settings().WriteText("final_file_path", long_dir));
  ResetDerivedPathsForTesting();
  EXPECT_EQ(DataDir().size(), kMaxPathKey);
  EXPECT_EQ(DataDir(), long_dir.substr(0, kMaxPathKey));
}

TEST(SettingsTest, AccessorRules) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  WriteFile(dir / "VELK.INI", "[VELK]\ninbox_freq=45min\nbad=x\nname=\"  Quoted  \"\n");
  Settings s;
  EXPECT_EQ(s.ReadInt("inbox_freq", 240), 45);
  EXPECT_EQ(s.ReadInt("bad", 240), 0);
  EXPECT_EQ(s.ReadInt("missing", 240), 240);
  EXPECT_EQ(s.ReadInt("", 240), -1);
  EXPECT_EQ(s.ReadText("name", 100), "  Quoted  ");
  EXPECT_EQ(s.ReadText("name", 4), "  Qu");
  EXPECT_EQ(s.ReadText("missing", 10, "dflt"), "dflt");
  ASSERT_TRUE(s.WriteInt("baseport", -5));
  EXPECT_EQ(s.ReadInt("baseport", 1), -5);
  EXPECT_FALSE(s.WriteText("", "x"));
  // A missing file gives the defaults.
  ScopedSettingsFile none(dir / "absent/VELK.INI");
  EXPECT_EQ(Settings().ReadInt("baseport", 1), 1);
}

TEST(SettingsTest, FileFromEnvironmentElseEtc) {
  {
    testing::ScopedEnvVar unset("VELK_INI", nullptr);
    EXPECT_EQ(Settings::FilePath(), "/etc/VELK.INI");
  }
  testing::ScopedEnvVar set("VELK_INI", "/tmp/x.ini");
  EXPECT_EQ(Settings::FilePath(), "/tmp/x.ini");
}

// A settings file the program cannot use is named with the reason, and
// what that means: a readable one is fine; a missing one whose folder
// exists is made by the first setting saved (a warning); one in a missing
// folder, or a folder, leaves the program on its defaults (an error).
TEST(SettingsTest, AnUnusableSettingsFileIsNamedWithItsReason) {
  TempDir dir;
  WriteFile(dir / "VELK.INI", "[velk]\n");
  ASSERT_EQ(env().MkDirs(dir / "folder"), 0);
  const struct {
    std::string path, problem;
    int level;
  } cases[] = {
      {dir / "VELK.INI", "", -1},
      {dir / "new.ini",
       "Settings file " + dir / "new.ini" +
           " does not exist: running on defaults; it is made with the first setting saved",
       kLogWarning},
      {dir / "gone/VELK.INI",
       "Settings file " + dir / "gone/VELK.INI" +
           " cannot be read (No such file or directory): running on defaults; its folder " +
           dir / "gone/" + " does not exist, so no setting can be saved",
       kLogError},
      {dir / "folder", "Settings file " + dir / "folder" + " cannot be read (Is a directory): running on defaults",
       kLogError},
  };
  for (const auto& c : cases) {
    ScopedSettingsFile ini(c.path);
    int level = -1;
    EXPECT_EQ(SettingsFileProblem(&level), c.problem) << c.path;
    EXPECT_EQ(level, c.level) << c.path;
  }
}

}  // namespace
}  // namespace doz
