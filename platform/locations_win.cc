/*
 * The Windows locations, built on the first call and kept: the settings file sits in the system's
 * Windows directory, and the folders are fixed.
 */
#include <windows.h>

#include "platform/locations.h"
#include "platform/win_util.h"

namespace doz {

const FixedLocations& SystemLocations() {
  static const FixedLocations locations = [] {
    FixedLocations l;
    wchar_t windows[MAX_PATH + 1] = {};
    // A result of 0 or above MAX_PATH means a failure or a buffer too small, and C:\Windows is
    // used instead.
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    std::string dir = n > 0 && n <= MAX_PATH ? win::Narrow(std::wstring_view(windows, n))
                                             : std::string("C:\\Windows");
    if (dir.back() != '\\') dir += '\\';
    l.settings_file = dir + "VELK.INI";
    l.bin_dir = "C:\\Program Files\\QRV\\BIN\\";
    l.www_dir = "C:\\Program Files\\QRV\\WWW\\";
    l.data_dir = "C:\\Program Files\\QRV\\DATA\\";
    l.per_user_marker = "\\Brenmoor.Quillet\\dozurav\\";
    return l;
  }();
  return locations;
}

}  // namespace doz
