// Error table lookup, per-object error state and the debug log.
#pragma once

#include <string>

#include "MOTRUCodes.h"

namespace motru {

enum class ErrFamily { Collection, Certificate };

// Message (GBK) of code within a family; a certificate object's Base64
// decoding failure, a collection code, takes the collection's row. Codes
// without a row get a fixed text of that family.
std::string errorText(ErrFamily family, int code);

// Appends message to the debug log; silently does nothing when it cannot.
void logtoqvlog(const char* message);
void setDebugLogPathForTests(const std::string& path);

// Last error of one object. Debug and Quiet are the object's flags.
struct ErrorState {
    int Debug = 0;
    int Quiet = 0;
    int LastError = 0;
    std::string ErrorString;

    void clear() {
        LastError = 0;
        ErrorString.clear();
    }
    // Records code with its message and returns the code.
    int record(ErrFamily family, int code);
};

}  // namespace motru

// Exported under its C name.
extern "C" void logtoqvlog(char* message);
