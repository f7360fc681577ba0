// json_patch: RFC 6902 operations applied to a local JSON file, all or nothing.
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"
#include "product-mcp/src/tools/workspace/json/patch.hpp"

#include "base/json/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;
using workspace::JsonPatchArgs;

namespace {

// Patches a local JSON file in memory and puts the pretty-printed result in its place. The handler
// locates and reads the file, parses it, runs the operations over the parsed value and writes only
// as its last step, so an error at an earlier step leaves the file's bytes as they were. Each
// failure comes back as a tool error result with a message. The definition describes the arguments
// to the client, and the factory at the end ties it to the decoder and the handler.
ToolDescriptor json_patch_definition() {
    json::Object op;
    op.set("type", "string");
    // These are the six operations of JsonPatchOp, spelled out by hand; an operation added to the
    // enum has to be added here too or clients will not be told of it.
    op.set("enum", json::Array{"add", "remove", "replace", "move", "copy", "test"});
    // No "type" is set, because a patch value may be any JSON at all: object, array, text, number,
    // boolean or null.
    json::Object value;
    value.set("description", "JSON value for add, replace, and test operations.");
    json::Value items = object_schema(
        {{"op", op},
         {"path", property("string", "JSON Pointer path to the target location.")},
         {"from", property("string", "Source JSON Pointer path for move and copy operations.")},
         {"value", value}},
        {"op", "path"}, true);
    json::Object patch;
    patch.set("type", "array");
    patch.set("description", "RFC 6902 JSON Patch operations to apply in order.");
    patch.set("items", std::move(items));
    return ToolDescriptor{
        "json_patch", "Patch JSON",
        "Apply RFC 6902 JSON Patch operations to a local JSON file under the MCP server working directory (absolute "
        "paths must lie inside it as well), then write the patched JSON back to disk. Either every operation applies "
        "and the file is replaced, or the file stays as it was.",
        object_schema({{"path", property("string", "Relative path under the current working directory or an absolute "
                                                   "JSON file path inside it.")},
                       {"patch", std::move(patch)},
                       {"create_dirs", property("boolean", "When true, create missing parent directories before "
                                                           "writing the file.")}},
                      {"path", "patch"}, true),
        ToolAnnotations{"Patch JSON", false, true, false, false}};
}

ToolCallResult json_patch(JsonPatchArgs args) {
    auto normalized = normalize_path_argument(args.path);
    if (!normalized) return tool_error_result(normalized.error());
    // The file is read and written in the one folder the walk reached; its
    // folders are made (with create_dirs) only once the patch has applied.
    auto target = locate_output_path(*normalized, MissingFolders::Refuse);
    if (!target) {
        // The path is resolved a second time only to name the file in the message. The branch
        // depends on the wording of the error from locate_output_path, so the two texts must
        // change together.
        auto described = resolve_output_path(*normalized);
        if (described && target.error().starts_with("parent directory does not exist"))
            return tool_error_result("file was not found: " + path_text(*described));
        return tool_error_result(target.error());
    }
    const std::string shown = path_text(target->path);
    if (!target->at.exists) return tool_error_result("file was not found: " + shown);
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
    auto file = platform::folders::open_located(target->at, O_RDONLY | O_NONBLOCK);
    if (!file) return tool_error_result("file was not found: " + shown);
    auto bytes = read_file_bytes(file->get(), kMaxFileBytes);
    if (!bytes) return tool_error_result("failed to read " + shown + ": " + bytes.error());
    if (!base::json::is_valid_utf8(*bytes))
        return tool_error_result("failed to read " + shown + ": stream did not contain valid UTF-8");
    auto doc = json::read(*bytes);
    if (!doc) return tool_error_result("failed to parse JSON in " + shown + ": " + doc.error());
    // A failed patch can leave the document half changed; returning here drops it before anything
    // reaches the disk.
    if (auto r = workspace::apply_patch(*doc, args.patch); !r) return tool_error_result(r.error());
    const std::string text = json::write_pretty(*doc);
    // A separate check from the one in apply_patch, which measures compact text: indentation and
    // line breaks make the pretty text longer.
    if (text.size() > kMaxFileBytes)
        return tool_error_result("the patched document would be larger than the " + std::to_string(kMaxFileBytes) +
                                 " bytes a tool writes");
    if (auto w = write_file_atomically(target->at, text); !w)
        return tool_error_result("failed to write " + shown + ": " + w.error());
    json::Object report;
    // Reached only when all operations succeeded, so the length of the list is the number applied;
    // a "test" followed by a "replace" reports 2.
    report.set("applied_operations", static_cast<std::uint64_t>(args.patch.size()));
    report.set("path", *normalized);
    report.set("top_level_type", workspace::kind_name(*doc));
    report.set("written_path", display_path(target->root, target->path));
    return tool_text_result(json::write_pretty(report));
}

}  // namespace

std::unique_ptr<McpTool> json_patch_tool() {
    return make_tool<JsonPatchArgs>("json_patch", json_patch_definition, workspace::decode_json_patch_args, json_patch);
}

}  // namespace quovanta_mcp::tools
