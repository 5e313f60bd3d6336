/*
 * The Linux locations, built once as a function-local constant, so every call returns the same
 * object.
 */
#include "platform/locations.h"

namespace doz {

const FixedLocations& SystemLocations() {
  static const FixedLocations locations{
      .settings_file = "/etc/VELK.INI",
      .bin_dir = "/opt/QRV/BIN/",
      .www_dir = "/opt/QRV/WWW/",
      .data_dir = "/opt/QRV/DATA/",
      .per_user_marker = "/Brenmoor.Quillet/dozurav/",
  };
  return locations;
}

}  // namespace doz
