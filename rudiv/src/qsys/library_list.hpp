#pragma once
// The CL command that gives a one-shot or debug job its current library and
// user library list ("QSYS/CHGLIBL LIBL(...) CURLIB(...)"), or nothing when the
// environment asks for no change. Every library name is checked on the way.

#include "ZEZUZ/src/error/error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace rudiv::qsys {

struct LibraryEnvironment {
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
};

inline constexpr std::size_t kMaxLibraryListEntries = 250;

zezuz::Result<std::optional<std::string>> library_list_command(const LibraryEnvironment& environment);

}  // namespace rudiv::qsys
