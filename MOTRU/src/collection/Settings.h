// The library's own settings: default user PIN and device authentication key,
// read from "../drivers/libMOTRU.conf" ([library] DefaultUserPIN, DeviceAuthKey).
#pragma once

#include <string>

namespace motru {

struct LibrarySettings {
    std::string defaultUserPin = "60753924";
    std::string deviceAuthKey = "9081726354637281";
};

// Makes the INI reader report syntax errors without the line's text (it may
// hold a secret). Process-wide, once; loadLibrarySettings calls it.
void quietIniErrors();

// Reads the file relative to the working directory; missing file or key keeps the default.
LibrarySettings loadLibrarySettings(const char* path = "../drivers/libMOTRU.conf");

}  // namespace motru
