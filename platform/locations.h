// The fixed places of the program on this system: the settings file's
// default, the installation's fixed folders and the per-user marker that
// selects them. Linux: /etc/VELK.INI and /opt/QRV/; Windows: VELK.INI in
// the Windows directory and C:\Program Files\QRV\.
#pragma once

#include <string>

namespace doz {

struct FixedLocations {
  std::string settings_file;    // used when VELK_INI names none
  std::string bin_dir;          // each folder text ends with the separator
  std::string www_dir;
  std::string data_dir;
  // A program whose path holds this (case-sensitive) uses the fixed folders.
  std::string per_user_marker;
};

const FixedLocations& SystemLocations();

}  // namespace doz
