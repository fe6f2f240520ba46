/*
 * Reads two optional strings from an ini file; an unreadable file, a failed parse, or an absent or
 * empty entry leaves the corresponding defaults of the settings object in place.
 */
#include "Settings.h"

#include <iniparser.h>
#include <unistd.h>

namespace motru {

LibrarySettings loadLibrarySettings(const char* path) {
    LibrarySettings s;
    if (access(path, R_OK) != 0) return s;
    dictionary* ini = iniparser_load(path);
    if (!ini) return s;
    const char* pin = iniparser_getstring(ini, "library:defaultuserpin", nullptr);
    if (pin && *pin) s.defaultUserPin = pin;
    const char* key = iniparser_getstring(ini, "library:deviceauthkey", nullptr);
    if (key && *key) s.deviceAuthKey = key;
    iniparser_freedict(ini);
    return s;
}

}  // namespace motru
