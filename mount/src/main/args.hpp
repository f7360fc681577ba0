#pragma once
// The command line of the mount program: every option with its environment
// variable (the command line wins over the variable, the variable over the
// default; a value from a variable counts as given for the rules between
// options, a default does not), the value parsers, and Args, the parsed record
// the rest of the start-up reads.

#include "mount/src/mount_layout/mount_paths.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voduzo::main {

inline constexpr std::uint64_t kDefaultMaxFileSize = 64ull << 20;

struct Args {
    bool capabilities = false;
    bool library_copy = false;
    bool archive_export = false;
    bool archive_import = false;
    bool verbose = false;
    std::optional<std::string> commands_config;
    std::optional<std::string> host;
    std::optional<std::string> user;
    bool tls = false;
    std::optional<std::string> tls_ca;
    std::optional<std::uint16_t> signon_port;
    std::optional<std::uint16_t> command_port;
    std::optional<std::uint16_t> file_port;
    std::optional<std::uint16_t> sql_port;
    std::optional<std::uint16_t> debugger_hub_port;
    // The directory the drive is mounted at; absent: the per-user default
    // (see default_mount_point).
    std::optional<std::string> mount_point;
    std::string remote_root = "/";
    std::optional<mount_layout::MountLayout> paths;
    std::optional<std::string> volume_label;
    bool read_only = false;
    bool allow_mcp_sql = true;
    bool allow_mcp_commands = false;
    std::optional<std::uint32_t> mount_id;
    std::optional<std::string> volume_prefix;
    std::uint64_t max_file_size = kDefaultMaxFileSize;
    std::uint32_t cache_ttl_seconds = 30;
    bool extended = false;
    bool persistent_handles = false;
    bool content_cache = false;
    bool small_file_cache = true;
    bool dedicated_content_session = true;
    bool dedicated_source_session = true;
    bool dedicated_directory_session = true;
    std::uint8_t directory_session_count = 2;
    std::uint8_t qsys_directory_workers = 4;
};

// How parsing ended without Args: help (status 0, the text for standard
// output) or a command-line error (status 2, the text for standard error).
struct ParseExit {
    int status = 2;
    std::string output;
    std::string error;
};

// Parses the arguments (the first is the program's own name) and the
// environment variables of the option table.
std::expected<Args, ParseExit> parse_mount_args(std::span<const std::string> arguments);

// The value parsers; the error is the message shown with the option.
std::expected<std::uint32_t, std::string> parse_mount_id(std::string_view text);
std::expected<std::string, std::string> parse_commands_config_path(std::string_view text);
std::expected<std::string, std::string> parse_volume_prefix(std::string_view text);
std::expected<mount_layout::MountLayout, std::string> parse_paths_value(std::string_view text);

}  // namespace voduzo::main
