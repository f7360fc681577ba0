// read_file_raw, list_dir and write_file: plain access to workspace files.
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

struct ReadFileRawArgs {
    std::string path;
};

ToolDescriptor read_file_raw_definition() {
    return ToolDescriptor{
        "read_file_raw", "Read raw file",
        "Read a local text file from the MCP server working directory or from an absolute path and return the exact "
        "file contents without line numbers or extra formatting.",
        object_schema({{"path", property("string", "Relative path under the current working directory or an absolute "
                                                   "file path.")}},
                      {"path"}),
        ToolAnnotations{"Read raw file", true, false, true, false}};
}

ToolCallResult read_file_raw(ReadFileRawArgs args) {
    auto path = workspace::resolve_argument(args.path);
    if (!path) return tool_error_result(path.error());
    auto text = workspace::read_text_file(*path);
    if (!text) return tool_error_result(text.error());
    return workspace::bounded_lines_result({}, *text, 1, path->normalized);
}

// ---- list_dir ----

struct ListDirArgs {
    std::string path;
    bool recursive = false;
};

json::DecodeResult decode_list_dir(const json::Value& v, ListDirArgs& a) {
    const std::array<json::Field, 2> fields{{
        {"path", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.path); }},
        {"recursive", json::Presence::Default, [&](const json::Value& x) { return json::read_bool(x, a.recursive); }},
    }};
    return json::decode_record(v, {.name = "ListDirArgs", .min_array = 1}, fields);
}

ToolDescriptor list_dir_definition() {
    return ToolDescriptor{
        "list_dir", "List directory",
        "List files and folders under the MCP server working directory or from an absolute directory path. Use this "
        "tool to explore the local filesystem instead of shell commands.",
        object_schema(
            {{"path", property("string", "Relative directory path under the current working directory or an absolute "
                                         "directory path. Use \".\" for the workspace root.")},
             {"recursive", property("boolean", "When true, include all nested files and folders under the requested "
                                               "directory.",
                                    json::Value(false))}},
            {"path"}),
        ToolAnnotations{"List directory", true, false, true, false}};
}

std::string sort_key(std::string_view text) {
    std::string key(text);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace

namespace workspace {

void sort_dir_entries(std::vector<fs::path>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return sort_key(path_text(a.filename())) < sort_key(path_text(b.filename()));
    });
}

void sort_walk_entries(std::vector<fs::path>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return sort_key(a.native()) < sort_key(b.native());
    });
}

Fallible<json::Value> entry_value(const fs::path& base, const fs::path& entry, int folder) {
    struct stat st;
    const std::string name = entry.filename().string();
    if (::fstatat(folder, name.c_str(), &st, 0) != 0)
        return std::unexpected("failed to read metadata for " + path_text(entry) + ": " + os_error_text(errno));
    json::Object o;
    o.set("name", entry.has_filename() ? path_text(entry.filename()) : display_path(base, entry));
    o.set("path", display_path(base, entry));
    o.set("readonly", (st.st_mode & 0222) == 0);
    o.set("size", static_cast<std::uint64_t>(st.st_size));
    o.set("type", S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other");
    return json::Value(std::move(o));
}

}  // namespace workspace

namespace {

// One listed entry, with the open folder that holds it (for its metadata).
struct ListedEntry {
    fs::path path;
    std::shared_ptr<base::UniqueFd> folder;
};

// The names in one open folder ("." and ".." left out).
Fallible<std::vector<ListedEntry>> read_folder(const fs::path& dir, std::shared_ptr<base::UniqueFd> folder) {
    auto names = platform::folders::read_folder_entries(folder->get());
    if (!names) return std::unexpected(os_error_text(names.error()));
    std::vector<ListedEntry> out;
    for (const auto& e : *names) out.push_back(ListedEntry{dir / e.name, folder});
    return out;
}

// Depth first; links are listed, never entered; each folder entered is
// opened from the one above without following a link.
Fallible<void> walk(const fs::path& dir, const std::shared_ptr<base::UniqueFd>& folder, std::vector<ListedEntry>& out) {
    auto names = read_folder(dir, folder);
    if (!names) return std::unexpected(path_text(dir) + ": " + names.error());
    for (auto& e : *names) {
        const std::string name = e.path.filename().string();
        struct stat st;
        if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(path_text(e.path) + ": " + os_error_text(errno));
        out.push_back(e);
        if (S_ISDIR(st.st_mode)) {
            auto sub = platform::folders::open_subfolder(folder->get(), name.c_str());
            // Swapped for something else since it was looked at: listed, not entered.
            if (!sub) continue;
            if (auto r = walk(e.path, std::make_shared<base::UniqueFd>(std::move(*sub)), out); !r) return r;
        }
    }
    return {};
}

ToolCallResult list_dir(ListDirArgs args) {
    auto normalized = normalize_path_argument(args.path);
    if (!normalized) return tool_error_result(normalized.error());
    auto base = current_dir();
    if (!base) return tool_error_result(base.error());
    auto opened = open_existing_path(*normalized, O_RDONLY | O_NONBLOCK);
    if (!opened) return tool_error_result(opened.error());
    struct stat st;
    if (::fstat(opened->fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return tool_error_result("directory was not found: " + path_text(opened->path));
    const fs::path& resolved = opened->path;
    auto folder = std::make_shared<base::UniqueFd>(std::move(opened->fd));
    std::vector<ListedEntry> entries;
    if (args.recursive) {
        if (auto r = walk(resolved, folder, entries); !r)
            return tool_error_result("failed to walk directory " + path_text(resolved) + ": " + r.error());
    } else {
        auto names = read_folder(resolved, folder);
        if (!names) return tool_error_result("failed to read directory " + path_text(resolved) + ": " + names.error());
        entries = std::move(*names);
    }
    // list_dir's order (as sort_dir_entries and sort_walk_entries have it).
    std::stable_sort(entries.begin(), entries.end(), [&](const ListedEntry& a, const ListedEntry& b) {
        if (args.recursive) return sort_key(a.path.native()) < sort_key(b.path.native());
        return sort_key(path_text(a.path.filename())) < sort_key(path_text(b.path.filename()));
    });
    json::Array values;
    for (const auto& e : entries) {
        auto v = workspace::entry_value(*base, e.path, e.folder->get());
        if (!v) return tool_error_result(v.error());
        values.push_back(std::move(*v));
    }
    json::Object listing;
    listing.set("entries", std::move(values));
    listing.set("path", *normalized);
    listing.set("recursive", args.recursive);
    return tool_text_result(json::write_pretty(listing));
}

// ---- write_file ----

struct WriteFileArgs {
    std::string path;
    std::string content;
    bool create_dirs = false;
};

json::DecodeResult decode_write_file(const json::Value& v, WriteFileArgs& a) {
    const std::array<json::Field, 3> fields{{
        {"path", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.path); }},
        {"content", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.content); }},
        {"create_dirs", json::Presence::Default,
         [&](const json::Value& x) { return json::read_bool(x, a.create_dirs); }},
    }};
    return json::decode_record(v, {.name = "WriteFileArgs", .min_array = 2}, fields);
}

ToolDescriptor write_file_definition() {
    return ToolDescriptor{
        "write_file", "Write file",
        "Write a local text file under the MCP server working directory (absolute paths must lie inside it as well). "
        "Use this tool to create or replace files without using shell commands. The file is replaced as a whole: a "
        "failed write leaves the old file as it was.",
        object_schema(
            {{"path", property("string", "Relative path under the current working directory or an absolute file path "
                                         "inside it.")},
             {"content", property("string", "Full text content to write to the file.")},
             {"create_dirs", property("boolean", "When true, create missing parent directories before writing the "
                                                 "file.")}},
            {"path", "content"}),
        ToolAnnotations{"Write file", false, true, true, false}};
}

ToolCallResult write_file(WriteFileArgs args) {
    auto target = workspace::prepare_output(args.path, args.create_dirs);
    if (!target) return tool_error_result(target.error());
    if (auto r = write_file_atomically(target->at, args.content); !r)
        return tool_error_result("failed to write " + path_text(target->resolved) + ": " + r.error());
    return tool_text_result("Wrote workspace file: " + display_path(target->root, target->resolved));
}

}  // namespace

std::unique_ptr<McpTool> read_file_raw_tool() {
    return make_tool<ReadFileRawArgs>(
        "read_file_raw", read_file_raw_definition,
        [](const json::Value& v, ReadFileRawArgs& a) {
            return workspace::decode_path_record(v, a.path, "ReadFileRawArgs");
        },
        read_file_raw);
}

std::unique_ptr<McpTool> list_dir_tool() {
    return make_tool<ListDirArgs>("list_dir", list_dir_definition, decode_list_dir, list_dir);
}

std::unique_ptr<McpTool> write_file_tool() {
    return make_tool<WriteFileArgs>("write_file", write_file_definition, decode_write_file, write_file);
}

}  // namespace quovanta_mcp::tools
