// json_read and json_write: JSON files read and written as values, in the
// pretty text form.
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"

#include <array>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

struct JsonReadArgs {
    std::string path;
};

// The schema is written by hand apart from the decoder; its required path has to agree with the
// Required field in decode_path_record.
ToolDescriptor json_read_definition() {
    return ToolDescriptor{
        "json_read", "Read JSON",
        "Read a local JSON file from the MCP server working directory or from an absolute path, validate it, and "
        "return it as normalized pretty-printed JSON.",
        object_schema({{"path", property("string", "Relative path under the current working directory or an absolute "
                                                   "JSON file path.")}},
                      {"path"}),
        ToolAnnotations{"Read JSON", true, false, true, false}};
}

ToolCallResult json_read(JsonReadArgs args) {
    auto path = workspace::resolve_argument(args.path);
    if (!path) return tool_error_result(path.error());
    auto doc = workspace::read_json_file(*path);
    if (!doc) return tool_error_result(doc.error());
    // The text is written anew from the parsed value, so the file's own spacing is not kept. The
    // heading shows the normalized argument, not the resolved path.
    return tool_text_result("Workspace JSON file: " + path->normalized + "\n\n" + json::write_pretty(*doc));
}

struct JsonWriteArgs {
    std::string path;
    json::Value content;
    // Stays false unless the decoder stores another value, so missing parent folders are refused
    // by default.
    bool create_dirs = false;
};

json::DecodeResult decode_json_write(const json::Value& v, JsonWriteArgs& a) {
    const std::array<json::Field, 3> fields{{
        {"path", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.path); }},
        {"content", json::Presence::Required,
         [&](const json::Value& x) -> json::DecodeResult {
             // Any kind of value is taken as it stands, with no check of its shape; nullopt is the
             // decoder's answer for success.
             a.content = x;
             return std::nullopt;
         }},
        {"create_dirs", json::Presence::Default,
         [&](const json::Value& x) { return json::read_bool(x, a.create_dirs); }},
    }};
    // min_array equals the number of Required fields, which stand first in the list; a new
    // required field means changing both.
    return json::decode_record(v, {.name = "JsonWriteArgs", .min_array = 2}, fields);
}

ToolDescriptor json_write_definition() {
    json::Object content;
    content.set("description", "Valid JSON value to write to the file.");
    return ToolDescriptor{
        "json_write", "Write JSON",
        "Write JSON to a local file under the MCP server working directory (absolute paths must lie inside it as "
        "well). The content is validated and written as pretty-printed JSON; a failed write leaves the old file as "
        "it was.",
        object_schema({{"path", property("string", "Relative path under the current working directory or an absolute "
                                                   "JSON file path inside it.")},
                       {"content", std::move(content)},
                       {"create_dirs", property("boolean", "When true, create missing parent directories before "
                                                           "writing the file.")}},
                      {"path", "content"}),
        ToolAnnotations{"Write JSON", false, true, true, false}};
}

ToolCallResult json_write(JsonWriteArgs args) {
    // This comes before the write because it settles the target and, with create_dirs, makes the
    // parent folders. A refused path ends here, before any file content is written.
    auto target = workspace::prepare_output(args.path, args.create_dirs);
    if (!target) return tool_error_result(target.error());
    // The write goes through the folder held open in target->at; the resolved path serves only the
    // messages. The content arrived as a parsed value, so what is written is the printer's text
    // and not the caller's spelling.
    if (auto r = write_file_atomically(target->at, json::write_pretty(args.content)); !r)
        return tool_error_result("failed to write " + path_text(target->resolved) + ": " + r.error());
    return tool_text_result("Wrote JSON file: " + display_path(target->root, target->resolved));
}

}  // namespace

// The lambda fits the shared one-path decoder to this argument type and supplies the record name.
// The tool name is given both here and in the descriptor, so a rename touches both places.
std::unique_ptr<McpTool> json_read_tool() {
    return make_tool<JsonReadArgs>(
        "json_read", json_read_definition,
        [](const json::Value& v, JsonReadArgs& a) { return workspace::decode_path_record(v, a.path, "JsonReadArgs"); },
        json_read);
}

// Needs its own decoder, since the shared path decoder knows only the one member.
std::unique_ptr<McpTool> json_write_tool() {
    return make_tool<JsonWriteArgs>("json_write", json_write_definition, decode_json_write, json_write);
}

}  // namespace quovanta_mcp::tools
