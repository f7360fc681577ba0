#pragma once
// Plain records of QSYS objects that listing entries carry: the full object
// description (QUSROBJD OBJD0200) and the five texts that an object list gives.

#include <cstdint>
#include <string>

namespace rudiv::qsys {

struct ObjectDescription {
    std::string name;
    std::string library;
    std::string object_type;  // without leading '*'
    std::string attribute;
    std::string owner;
    std::string created;  // CYYMMDDHHMMSS as the host gives it
    std::string changed;
    std::string text;
    std::string source_file;
    std::string source_library;
    std::string source_member;
    std::uint32_t asp = 0;
    friend bool operator==(const ObjectDescription&, const ObjectDescription&) = default;
};

// What an object list (QUSLOBJ) tells of one object, as attached to a listing entry.
struct ObjectDetails {
    std::string library;
    std::string name;
    std::string object_type;  // without leading '*'
    std::string attribute;
    std::string text;
    friend bool operator==(const ObjectDetails&, const ObjectDetails&) = default;
};

}  // namespace rudiv::qsys
