#pragma once
// The drive's volume label: at most 32 UTF-16 units, by default the host and
// the remote folder of a whole-drive mount ("host (/home/dev)"), shortened at
// whole characters with "…" where it does not fit.

#include "base/error.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace voduzo::filesystem {

inline constexpr std::size_t kMaxVolumeLabelUnits = 32;

// The text cut to at most `units` UTF-16 units: as it is when it fits, else
// the longest head of whole characters that leaves room for a final "…".
std::string truncate_utf16(std::string_view text, std::size_t units);

// A label of at most 32 units; a text ending with ")" keeps its ")".
std::string fit_volume_label(std::string_view text);

// The label chosen at start-up: for a whole-drive mapping the host and the
// remote path in parentheses, both shortened to fit; else the host fitted.
std::string default_volume_label(std::string_view host, const mount_layout::MountLayout& layout);

// The label after --volume-label: a blank request keeps `current`; one with a
// NUL character is refused ("volume label must not contain null bytes");
// anything else is fitted as given (not trimmed).
base::Result<std::string> apply_volume_label(std::string_view current, std::string_view requested);

}  // namespace voduzo::filesystem
