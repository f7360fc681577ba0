/*
 * Turns a debug server type code into the name shown to a client, by table lookup for the dense
 * codes and by separate tests for 100 and 101.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"

#include <array>

namespace zoredidaruv::debugger::dap::native::runtime::locals {

std::optional<std::string_view> native_type_name(NativeTypeCode code) {
    // The position is the code, so 10 gives "PTR" and 37 "CARD8"; inserting an entry would rename
    // every code after it.
    static constexpr std::array<std::string_view, 38> kNames = {
        "",        "CHAR",    "CHAR16",  "BOOL32",  "CARD16",  "CARD32", "INT16",  "INT32",   "FLOAT",   "DOUBLE",
        "PTR",     "FCNPTR",  "MCHADR",  "STRUCT",  "ARRAY",   "ENUM",   "STRING", "PACKED",  "ZONEDTE", "ZONEDTS",
        "ZONEDLE", "ZONEDLS", "BIND16",  "BIND32",  "BIND64",  "TABLE",  "IND",    "DATE",    "TIME",    "TSTAMP",
        "FIXEDL",  "STRINGF", "STRINGU", "STRINGA", "INT64",   "SCHAR8", "CARD64", "CARD8"};
    if (code >= 1 && code < kNames.size()) return kNames[code];
    if (code == 100) return "HEX";
    if (code == 101) return "JAVACLASS";
    return std::nullopt;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals
