#pragma once
// Names at the volume boundary. Kernels count a name's length in UTF-16
// units (at most 255 per component); an adapter that receives names as bytes
// turns a parent's drive path and a child's name into the child's drive path
// here, refusing what no drive path can hold.

#include "platform/src/volume/pending_reply.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::volume {

inline constexpr std::size_t kMaxNameUnits = 255;

// UTF-16 units of a UTF-8 text: one per character up to U+FFFF, two above;
// a byte that starts no valid sequence counts as one (it would be U+FFFD).
std::size_t utf16_units(std::string_view text);

// The drive path of `name` inside the directory `parent` ("\" for the drive
// root). STATUS_OBJECT_NAME_INVALID for a name that is empty, "." or "..",
// not UTF-8, holds a backslash, a slash or NUL, or is longer than 255 units.
Outcome<std::string> child_drive_path(std::string_view parent, std::string_view name);

}  // namespace platform::volume
