// read_file_raw, list_dir and write_file: plain access to workspace files.
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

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
    auto text = workspace::read_text_file(path->resolved);
    if (!text) return tool_error_result(text.error());
    return tool_text_result(std::move(*text));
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

Fallible<json::Value> entry_value(const fs::path& base, const fs::path& entry) {
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0)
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

// The names in one folder ("." and ".." left out).
Fallible<std::vector<fs::path>> read_folder(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(os_error_text(errno));
    std::vector<fs::path> out;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.push_back(dir / e->d_name);
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) return std::unexpected(os_error_text(error));
    return out;
}

// Depth first; links are listed, never entered.
Fallible<void> walk(const fs::path& dir, std::vector<fs::path>& out) {
    auto names = read_folder(dir);
    if (!names) return std::unexpected(path_text(dir) + ": " + names.error());
    for (auto& p : *names) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(path_text(p) + ": " + os_error_text(errno));
        out.push_back(p);
        if (S_ISDIR(st.st_mode)) {
            if (auto r = walk(p, out); !r) return r;
        }
    }
    return {};
}

ToolCallResult list_dir(ListDirArgs args) {
    auto normalized = normalize_path_argument(args.path);
    if (!normalized) return tool_error_result(normalized.error());
    auto base = current_dir();
    if (!base) return tool_error_result(base.error());
    auto resolved = resolve_existing_path(*normalized);
    if (!resolved) return tool_error_result(resolved.error());
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return tool_error_result("directory was not found: " + path_text(*resolved));
    std::vector<fs::path> entries;
    if (args.recursive) {
        if (auto r = walk(*resolved, entries); !r)
            return tool_error_result("failed to walk directory " + path_text(*resolved) + ": " + r.error());
        workspace::sort_walk_entries(entries);
    } else {
        auto names = read_folder(*resolved);
        if (!names) return tool_error_result("failed to read directory " + path_text(*resolved) + ": " + names.error());
        entries = std::move(*names);
        workspace::sort_dir_entries(entries);
    }
    json::Array values;
    for (const auto& e : entries) {
        auto v = workspace::entry_value(*base, e);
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
    if (auto r = write_file_atomically(target->resolved, args.content); !r)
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
