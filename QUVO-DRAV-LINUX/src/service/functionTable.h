// The 70 functions of the local service, one row each: the map its GUID is
// looked up in, its arguments with their conversions, the order of its
// checks, its result kind and the library call.
#pragma once

#include <QByteArray>

class loadMOTRU;

namespace service {

enum class Target { None, Collection, Certificate };

// How a JSON value becomes a library argument.
enum class Conv {
    Number,        // whole JSON number, else 0
    Latin1,        // JSON string as Latin-1 (above U+00FF "?"), else ""
    Local8Bit,     // JSON string in the locale's encoding, else ""
    Decimal,       // JSON string read as a base-10 integer, else 0
    ChosenFile,    // Local8Bit; the empty text lets the user choose a file, whose content goes as Base64
    ProviderList,  // Latin1; a provider list beyond its bound goes as the empty text, which the library refuses
};

enum class Kind {
    NewCollection,   // function 100
    Status,          // the export's return value
    Number,          // an int written by the export
    Flag,            // a bool written by the export
    Text,            // text out, UTF-8; the size is always asked first
    ErrorText,       // text out, GBK
    NewCertificate,  // a certificate handle stored under a new GUID
};

// Functions that look their GUID up before they check their arguments.
enum class Checks { ArgumentsFirst, GuidFirst };

struct ArgSpec {
    const char* key;
    Conv conv;
};

// Converted arguments, in the order of the row.
struct Args {
    QByteArray text[2];
    int number[2] = {0, 0};
    const char* t(int i) const { return text[i].constData(); }
    int n(int i) const { return number[i]; }
};

// Where an export writes its result; only the member of the row's kind is set.
struct Out {
    int* number = nullptr;
    bool* flag = nullptr;
    char** buffer = nullptr;  // null: a size query
    int* length = nullptr;
    void** object = nullptr;
};

using Invoke = int (*)(const loadMOTRU& m, void* h, const Args& a, const Out& o);

struct FunctionRow {
    int id;
    Target target;
    int argCount;
    ArgSpec args[2];
    Kind kind;
    Checks checks;
    Invoke call;
    bool setsPin = false;  // function 280: the page's PIN for the object
};

// The row of id, or null when id names no function.
const FunctionRow* findFunction(int id);
// All rows, for tests.
const FunctionRow* functionRows(int* count);

}  // namespace service
