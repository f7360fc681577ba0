#pragma once
// The rewrite of friendly QSYS paths (/QSYS/LIB/FILE/MEMBER.MBR or
// /QSYS.LIB/LIB/FILE/...) into the native /QSYS.LIB/LIB.LIB/FILE.FILE/... form.

#include <string>
#include <string_view>

namespace rudiv::qsys {

// Takes a trimmed path with slashes only and no trailing slash. A path under /QSYS
// or /QSYS.LIB (any letter case, backslashes taken as slashes) gets the .LIB and
// .FILE extensions on its library and file components where they are missing;
// every other path, the empty text included, comes back unchanged.
std::string native_path_for(std::string_view path);

}  // namespace rudiv::qsys
