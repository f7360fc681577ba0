#pragma once
// Path and environment helpers of the workspace tools. The configured source
// root is the process's working directory, canonicalized anew on every call.
//
// Reading tools take relative paths under the root and absolute paths
// anywhere the process may read. Writing tools are confined to the root after
// links are resolved, whatever form the path has. A path under the root is
// walked through descriptors (platform/src/folders/beneath.hpp): links are
// followed only while they stay inside, and what a tool reads, lists or
// writes is what the walk reached, even when another process swaps a
// folder on the path for a link meanwhile.
//
// Every fallible operation returns its value or one line of text that the
// calling tool puts into its error result.

#include "base/unique_fd.hpp"
#include "platform/src/folders/beneath.hpp"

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
// A path a reading tool opened: the path for messages, and the descriptor.
struct OpenedPath {
    fs::path path;
    base::UniqueFd fd;
};
// A relative path walked beneath the root, an absolute one opened as named
// (links resolved); `flags` (O_RDONLY | O_NONBLOCK, or O_PATH) | O_CLOEXEC.
Fallible<OpenedPath> open_existing_path(std::string_view normalized, int flags);
// open_existing_path's path.
Fallible<fs::path> resolve_existing_path(std::string_view normalized);
// For the writing tools: the path to write, inside the root once links are
// resolved; its folders need not exist.
Fallible<fs::path> resolve_output_path(std::string_view normalized);
// resolve_output_path, then the walk to the file's folder beneath the root
// (missing folders made when `create_dirs`), that folder held open.
struct OutputLocation {
    fs::path root;
    fs::path path;
    platform::folders::Located at;
};
enum class MissingFolders { Refuse, Create };
Fallible<OutputLocation> locate_output_path(std::string_view normalized, MissingFolders missing);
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
Fallible<std::string> read_file_bytes(int fd, std::uint64_t max_bytes);

// Largest file a tool reads or writes whole.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t(256) << 20;

// Replaces the file's content through a temporary file in the same folder:
// written, flushed to disk, given the old file's mode, then renamed over it.
// A failure leaves the old file as it was.
Fallible<void> write_file_atomically(const fs::path& path, std::string_view content);
// The same within a folder held open: the temporary file is made and renamed
// there, whatever has happened to the path since (a link swapped in for the
// file is replaced, never written through).
Fallible<void> write_file_atomically(const platform::folders::Located& at, std::string_view content);

}  // namespace mcp::tools::shared
