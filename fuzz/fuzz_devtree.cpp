// Device, application and container names as a driver lists them: split the
// list, write each name into the device tree's JSON, read it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/json.h>

#include "CollectionNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* buf = reinterpret_cast<const char*>(data);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& name : motru::splitNameList(buf, size)) {
        if (name.empty() || name.size() > 259 || name.find('\0') != std::string::npos) std::abort();
        std::string text = "[\"";
        motru::appendJsonEscaped(text, name.c_str());
        text += "\"]";
        for (unsigned char c : text)
            if (c < 0x20) std::abort();
        Json::Value v;
        std::string errs;
        if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs)) std::abort();
        if (!v.isArray() || v.size() != 1 || v[0].asString() != name) std::abort();
    }
    return 0;
}
