// Small helpers of the collection: driver name lists and JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace motru {

// Sane maxima for lengths a driver reports before anything is allocated.
constexpr unsigned long kMaxNameList = 1u << 20;
constexpr unsigned long kMaxCertificate = 1u << 20;

// Splits a GM/T 0016 name list (names ended by a zero byte, one more zero
// ending the list) of len bytes. Reading never passes len; a last name without
// its zero ends at len. Names longer than a record's 259-byte field are skipped.
std::vector<std::string> splitNameList(const char* buf, size_t len);

// Appends s as a JSON string body: '"', '\\' and bytes below 0x20 escaped,
// every other byte (GBK names) unchanged.
void appendJsonEscaped(std::string& out, const char* s);

}  // namespace motru
