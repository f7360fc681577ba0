// read_file: a local text file with numbered lines, whole or a range; and stat.
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

// Serves two lookups that change nothing on disk: the lines of a text file, whole or by range, and
// the metadata of a path. Reading goes from the resolved path to the whole text, then to the
// chosen lines, then to a bounded, numbered answer. The metadata lookup opens the path and
// questions the open descriptor, then reports the fields as a JSON object. In both, the first step
// that fails ends the call with its message as a tool error result.
struct ReadFileArgs {
    std::string path;
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint64_t> end_line;
};

// Each field's reader writes straight into the argument record. emplace() first puts a 0 in the
// optional and hands out a reference to it, so a bound whose reading fails is still set; the
// record is of use only when decoding succeeds.
json::DecodeResult decode_read_file(const json::Value& v, ReadFileArgs& a) {
    const std::array<json::Field, 3> fields{{
        {"path", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.path); }},
        {"start_line", json::Presence::Optional,
         [&](const json::Value& x) { return json::read_u64(x, a.start_line.emplace()); }},
        {"end_line", json::Presence::Optional,
         [&](const json::Value& x) { return json::read_u64(x, a.end_line.emplace()); }},
    }};
    return json::decode_record(v, {.name = "ReadFileArgs", .min_array = 1}, fields);
}

ToolDescriptor read_file_definition() {
    return ToolDescriptor{
        "read_file", "Read file",
        "Read a local text file from the MCP server working directory or from an absolute path. Use this tool "
        "instead of shell commands when you need exact file contents or a line range.",
        object_schema({{"path", property("string", "Relative path under the current working directory or an absolute "
                                                   "file path.")},
                       {"start_line", unsigned_property("Optional 1-based line number to start reading from.")},
                       {"end_line", unsigned_property("Optional 1-based line number to stop reading at.")}},
                      {"path"}),
        ToolAnnotations{"Read file", true, false, true, false}};
}

ToolCallResult read_file(ReadFileArgs args) {
    auto path = workspace::resolve_argument(args.path);
    if (!path) return tool_error_result(path.error());
    auto text = workspace::read_text_file(*path);
    if (!text) return tool_error_result(text.error());
    auto lines = select_lines(*text, path->normalized, args.start_line, args.end_line);
    if (!lines) return tool_error_result(lines.error());
    // The number printed beside the first line. A missing start_line and a start_line of 0 both
    // count from 1, and a start_line of 40 counts from 40.
    const std::uint64_t first = std::max<std::uint64_t>(args.start_line.value_or(1), 1);
    return workspace::bounded_lines_result("Workspace file: " + path->normalized + "\n\n", *lines, first,
                                           path->normalized);
}

struct WorkspacePathArgs {
    std::string path;
};

ToolDescriptor stat_definition() {
    return ToolDescriptor{
        "stat", "Stat path",
        "Show metadata for a local file or directory under the MCP server working directory or at an absolute path. "
        "Use this tool to inspect whether a path exists, what type it is, and basic size and timestamp information.",
        object_schema({{"path", property("string", "Relative file or directory path under the current working "
                                                   "directory or an absolute path.")}},
                      {"path"}),
        ToolAnnotations{"Stat path", true, false, true, false}};
}

ToolCallResult stat_path(WorkspacePathArgs args) {
    auto normalized = normalize_path_argument(args.path);
    if (!normalized) return tool_error_result(normalized.error());
    // O_PATH: the metadata of a file this process may not read is shown too.
    auto opened = open_existing_path(*normalized, O_PATH);
    if (!opened) return tool_error_result(opened.error());
    // Takes over the descriptor, which stays open until the function returns.
    const workspace::ResolvedPath resolved{*normalized, std::move(opened->path), std::move(opened->fd)};
    const auto* path = &resolved;
    struct stat st;
    // Asking the descriptor instead of the name keeps the answer about the object that was opened,
    // even if the name is given to another one meanwhile.
    if (::fstat(path->fd.get(), &st) != 0)
        return tool_error_result("failed to read metadata for " + path_text(path->resolved) + ": " +
                                 os_error_text(errno));
    json::Object o;
    o.set("path", path->normalized);
    o.set("resolved_path", path_text(path->resolved));
    // FIFOs, sockets and devices come out as "other".
    o.set("type", S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other");
    // For a directory this is the size the filesystem gives the directory itself, not the total of
    // what it holds.
    o.set("size", static_cast<std::uint64_t>(st.st_size));
    // True when no write bit is set for owner, group or others: mode 0444 gives true, 0644 gives
    // false. It describes the mode bits, not whether this process could write.
    o.set("readonly", (st.st_mode & 0222) == 0);
    // A time before 1970 has negative seconds, which the unsigned conversion below would turn into
    // a huge number, so null is reported.
    if (st.st_mtim.tv_sec < 0) {
        o.set("modified_unix_ms", nullptr);
    } else {
        // Nanoseconds are cut down to whole milliseconds: 1700000000 s and 123456789 ns give
        // 1700000000123.
        o.set("modified_unix_ms", static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000);
    }
    return tool_text_result(json::write_pretty(o));
}

}  // namespace

std::unique_ptr<McpTool> read_file_tool() {
    return make_tool<ReadFileArgs>("read_file", read_file_definition, decode_read_file, read_file);
}

// The lambda fits the shared one-path decoder to the record type here, passing the field to fill
// and the record's name.
std::unique_ptr<McpTool> stat_tool() {
    return make_tool<WorkspacePathArgs>(
        "stat", stat_definition,
        [](const json::Value& v, WorkspacePathArgs& a) { return workspace::decode_path_record(v, a.path, "WorkspacePathArgs"); },
        stat_path);
}

}  // namespace quovanta_mcp::tools
