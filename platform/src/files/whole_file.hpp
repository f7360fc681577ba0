#pragma once
// Files read and written whole: text read as UTF-8 with a bound on its size,
// and files replaced in one rename, so that a reader opening the file at any
// moment meets the old content or the new one, never half a file.

#include "base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform::files {

// The file's text. Fails with the system's error (a folder is EISDIR),
// "file too large (more than <limit> bytes)" past `limit`, or "stream did
// not contain valid UTF-8".
base::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit);

// Writes `text` as the file's whole content: a new file (`mode`, narrowed by
// the umask) is made beside it, flushed to the disk and renamed over it, and
// the folder is flushed so that the new name survives a crash. The folder
// must exist. On failure the file is unchanged and no temporary is left.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// What a guarded replacement gives the new file: the replaced file's access
// bits exactly (the umask does not narrow them), its owner and its group
// (where the system lets this process hand them on; otherwise they stay the
// process's own).
struct Ownership {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// replace_file for a file that another program may rewrite at any moment:
// `still_current` is asked once the new content is on the disk, right
// before the rename. When it answers false (or fails) nothing is replaced,
// the temporary file is removed and the answer is false (or its error);
// true when the new content took the file's place.
base::Result<bool> replace_file_if(const std::filesystem::path& path, std::string_view text, const Ownership& ownership,
                                   const std::function<base::Result<bool>()>& still_current);

}  // namespace platform::files
