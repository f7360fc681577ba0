#pragma once
// Open handles follow a rename: after an entry was renamed on the host, every
// open entry whose remote path is the old path, or lies below it, takes the
// corresponding new path, so that its later reads, writes, write-backs and
// notifications name the entry where it now is.
//
// The registry's lock is released before any state lock is taken, and one
// state lock is held at a time: the caller must not hold any of them (Rename
// releases its own state lock first).

#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::filesystem {

// The path `path` takes when `old_path` becomes `new_path`: the new path for
// the old one itself, the new path and the rest for a path below it (a path
// that merely begins with the old name's characters is not below it);
// nothing for any other path. Byte-exact, slash separated.
std::optional<std::string> renamed_path(std::string_view path, std::string_view old_path, std::string_view new_path);

// Whether `path` lies below the folder `folder` (not the folder itself; a
// path that merely begins with the folder name's characters does not).
bool lies_below(std::string_view path, std::string_view folder);

// Rewrites the paths of the registry's live entries, in registry order;
// STATUS_UNEXPECTED_NETWORK_ERROR when the registry's lock or an entry's
// state lock is poisoned (entries after that one keep their old paths).
std::expected<void, errors::NtStatus> rename_open_handles(OpenFileRegistry& registry, std::string_view old_path,
                                                          std::string_view new_path);

}  // namespace voduzo::filesystem
