#pragma once
// File work of the session folders: text files read whole as UTF-8 (with a
// size bound), files written private to the user (0600) and replaced whole,
// folders made private (0700). Session folders hold the user's login
// material, so nothing here is readable by others.

#include "base/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quovanta::subsystems::ai::agent::session::files {

// The largest text file a session reads (configuration, templates, login
// files); a larger one is refused as a read error.
inline constexpr std::size_t kMaxTextFile = std::size_t(16) << 20;

// The file's text. Fails with the system's error, "file too large" past
// `limit`, or "stream did not contain valid UTF-8".
base::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit = kMaxTextFile);

// Writes `text` as the file's whole content, mode 0600: a new file is made
// beside it and renamed over it, so a reader never sees half a file.
base::Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

// Creates the file empty (0600) when missing, or empties it; never follows a
// link at the path.
base::Result<void> truncate_private_file(const std::filesystem::path& path);

// Creates the folder with its parents; the folders it creates are 0700.
base::Result<void> create_private_dirs(const std::filesystem::path& path);

// Whether anything (a link counts as what it points to) is at the path; a
// failure to look counts as nothing there.
bool path_present(const std::filesystem::path& path);
// Whether the path's metadata can be read (a missing file cannot).
bool metadata_readable(const std::filesystem::path& path);

}  // namespace quovanta::subsystems::ai::agent::session::files
