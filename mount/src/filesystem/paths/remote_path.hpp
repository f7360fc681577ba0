#pragma once
// The check every remote path passes before the drive uses it: an IFS path or
// a friendly QSYS path, "/"-separated, without traversal.

#include "base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace voduzo::filesystem::paths {

inline constexpr std::size_t kMaxRemotePathBytes = 4096;

// Accepts 1 to 4096 bytes of UTF-8 without a backslash, a control character,
// a "." or ".." component or a leading drive letter and colon; empty
// components (leading or doubled "/") pass. Refusals are invalid-input
// errors: "remote path must contain between 1 and 4096 bytes", else "remote
// path contains an invalid separator, drive or traversal component".
base::Result<void> validate_remote_path(std::string_view path);

// An invalid-input error with `message` as its text.
base::BoxedError invalid_input(std::string message);

}  // namespace voduzo::filesystem::paths
