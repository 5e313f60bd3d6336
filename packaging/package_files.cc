// Writes the files the Debian package ships that the program itself
// defines: the default settings file (every key at its default) and the
// systemd unit for the executable's installed path.
//
//   package_files SETTINGS_OUT UNIT_OUT EXECUTABLE_PATH
#include <string>

#include "platform/env.h"
#include "platform/std_streams.h"
#include "service/service.h"
#include "settings/setting_keys.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    doz::StdErr("usage: package_files SETTINGS_OUT UNIT_OUT EXECUTABLE_PATH\n");
    return 2;
  }
  const std::string settings_out = argv[1], unit_out = argv[2], executable = argv[3];
  int rc = doz::WriteFileAtomic(settings_out, doz::DefaultSettingsFile());
  if (rc == 0) rc = doz::WriteFileAtomic(unit_out, doz::UnitFileText(executable));
  if (rc != 0) {
    doz::StdErr("package_files: cannot write the package files (errno " + std::to_string(rc) + ")\n");
    return 1;
  }
  return 0;
}
