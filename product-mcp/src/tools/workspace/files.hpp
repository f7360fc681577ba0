#pragma once
// Reading helpers the workspace tools share.

#include "product-mcp/src/json/decode.hpp"
#include "product-mcp/src/json/value.hpp"
#include "product-mcp/src/tools/shared/paths.hpp"
#include "product-mcp/src/tools/shared/tool.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quovanta_mcp::tools::workspace {

using mcp::tools::shared::Fallible;
namespace fs = std::filesystem;

// normalize_path_argument then open_existing_path (O_RDONLY | O_NONBLOCK: a
// fifo's open does not wait for a writer; a folder opens too).
struct ResolvedPath {
    std::string normalized;
    fs::path resolved;
    base::UniqueFd fd;
};
Fallible<ResolvedPath> resolve_argument(std::string_view argument);

// The whole regular file as UTF-8 text: "file was not found: <path>" for a
// directory, a fifo, a device or nothing readable, "failed to read <path>:
// <error>" otherwise.
Fallible<std::string> read_text_file(const ResolvedPath& file);

// read_text_file, then one JSON document:
// "failed to parse JSON in <path>: <message> at line L column C".
Fallible<mcp::json::Value> read_json_file(const ResolvedPath& file);

// A file's text (`head`, then `lines`, whose first line is the file's line
// `first_line`) as one answer holds it: whole, or the head and the first
// lines that fit, with a second text that names the line read_file goes on
// from.
mcp::tools::ToolCallResult bounded_lines_result(std::string head, std::string_view lines, std::uint64_t first_line,
                                                std::string_view label);

// A record whose one member is the required text `path`.
mcp::json::DecodeResult decode_path_record(const mcp::json::Value& v, std::string& path, std::string_view record);

std::string kind_name(const mcp::json::Value& value);

// For the writing tools: normalize_path_argument, then locate_output_path
// (the parent folders made with `create_dirs`, else they must exist:
// "parent directory does not exist for <path>. Set create_dirs to true to
// create it."). The file's folder is held open for the write.
struct OutputTarget {
    std::string normalized;
    fs::path root;
    fs::path resolved;
    platform::folders::Located at;
};
Fallible<OutputTarget> prepare_output(std::string_view argument, bool create_dirs);

// list_dir's order: by file name (one level) or whole path (a walk), ASCII
// capitals lowered, bytes compared; stable.
void sort_dir_entries(std::vector<fs::path>& entries);
void sort_walk_entries(std::vector<fs::path>& entries);
// One listed entry: name, path (shown against `base`), readonly, size, type;
// its metadata from `folder` (the open folder that holds it), links not
// followed out of it.
Fallible<mcp::json::Value> entry_value(const fs::path& base, const fs::path& entry, int folder);

}  // namespace quovanta_mcp::tools::workspace
