#pragma once
// Path and environment helpers of the workspace tools. The configured source
// root is the process's working directory, canonicalized anew on every call.
//
// Reading tools take relative paths under the root (a file reached through a
// link must stay inside it; a directory is not tested) and absolute paths
// anywhere the process may read. Writing tools are confined to the root after
// links are resolved, whatever form the path has.
//
// Every fallible operation returns its value or one line of text that the
// calling tool puts into its error result.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mcp::tools::shared {

namespace fs = std::filesystem;

template <typename T>
using Fallible = std::expected<T, std::string>;

// "<system message> (os error N)".
std::string os_error_text(int error_number);

Fallible<std::string> normalize_path_argument(std::string_view text);
Fallible<fs::path> check_relative_path(std::string_view text);
Fallible<fs::path> current_dir();
Fallible<fs::path> resolve_existing_path(std::string_view normalized);
// For the writing tools: the path to write, inside the root once links are
// resolved; its folders need not exist.
Fallible<fs::path> resolve_output_path(std::string_view normalized);
Fallible<std::string> relative_path(const fs::path& base, const fs::path& path);
std::string display_path(const fs::path& base, const fs::path& path);
// Lossy text of a path (bytes that are not UTF-8 become U+FFFD).
std::string path_text(const fs::path& path);

Fallible<std::string> expand_env_vars(std::string_view text);

struct ExpandedPath {
    std::string display;
    fs::path path;
};
Fallible<std::optional<ExpandedPath>> expand_path_variables(std::string_view text);

Fallible<std::string> select_lines(std::string_view text, std::string_view label, std::optional<std::uint64_t> start_line,
                                   std::optional<std::uint64_t> end_line);

Fallible<std::string> required_env(std::string_view name);

// Whole-file read bounded by `max_bytes`; anything but a regular file (a
// fifo, a device) is refused without waiting on it.
Fallible<std::string> read_file_bytes(const fs::path& path, std::uint64_t max_bytes);

// Largest file a tool reads or writes whole.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t(256) << 20;

// Replaces the file's content through a temporary file in the same folder:
// written, flushed to disk, given the old file's mode, then renamed over it.
// A failure leaves the old file as it was.
Fallible<void> write_file_atomically(const fs::path& path, std::string_view content);

}  // namespace mcp::tools::shared
