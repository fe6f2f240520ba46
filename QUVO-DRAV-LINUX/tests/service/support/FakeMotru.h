// A recording stand-in for the certificate library's 92 entry points, as a
// loader table: every call is recorded with its text and number arguments,
// and answers what the test set (by default the export's own name as text,
// 0 as status, 42 as number, true as flag, a new certificate as object).
// Signing and decrypting exports ask the PIN callback like the library when
// the object holds no PIN.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MOTRU.h"

class loadMOTRU;

namespace fakemotru {

struct Call {
    std::string name;
    void* handle = nullptr;
    std::vector<std::string> args;  // text arguments as bytes, numbers in decimal
    bool sizeQuery = false;
    std::string pinUsed;  // the object's PIN when the export needs one
};

class Fake {
public:
    static Fake& instance();

    // Forgets calls and settings (objects stay valid: the service keeps them).
    void reset();
    loadMOTRU* table();

    std::vector<Call> calls() const;
    // Calls of that export without the size queries.
    std::vector<Call> callsOf(const std::string& name) const;
    int pinPrompts() const;

    // Settings, by export name.
    void setText(const std::string& name, const std::string& text);
    void setHint(const std::string& name, int hint);     // size reported instead of the text's
    void setResult(const std::string& name, int value);  // status returned / number written
    void setNullObjects(bool null);                      // constructors and lookups give null

    // Internal: called by the generated exports.
    template <typename... A>
    int handle(const char* name, A... a);

private:
    struct Object {
        bool collection = false;
        PinDialogCallback callback = nullptr;
        void* user = nullptr;
        std::string pin;
    };
    Object* newObject(bool collection, const Object* from);
    std::string pinFor(Object* object);
    int text(const char* name, Call call, char** buffer, int* length);

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::map<std::string, std::string> m_texts;
    std::map<std::string, int> m_hints;
    std::map<std::string, int> m_results;
    bool m_nullObjects = false;
    int m_pinPrompts = 0;
    std::vector<std::unique_ptr<Object>> m_objects;  // live for the process
};

}  // namespace fakemotru
