// json_inspect: a bounded structural summary of a local JSON file; json_validate:
// whether it holds one JSON document.
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/workspace/files.hpp"

#include <array>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

// The two limits apply together: max_depth bounds how far down summarize goes, max_keys how many
// children it takes at each level. The same defaults, 3 and 20, are repeated in the schema and
// must be changed in both places.
struct JsonInspectArgs {
    std::string path;
    std::uint64_t max_depth = 3;
    std::uint64_t max_keys = 20;
};

json::DecodeResult decode_json_inspect(const json::Value& v, JsonInspectArgs& a) {
    const std::array<json::Field, 3> fields{{
        {"path", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.path); }},
        {"max_depth", json::Presence::Default, [&](const json::Value& x) { return json::read_u64(x, a.max_depth); }},
        {"max_keys", json::Presence::Default, [&](const json::Value& x) { return json::read_u64(x, a.max_keys); }},
    }};
    // Unlike the path-only tools, this record sets deny_unknown. Only path is required, hence
    // min_array 1.
    return json::decode_record(v, {.name = "JsonInspectArgs", .deny_unknown = true, .min_array = 1}, fields);
}

ToolDescriptor json_inspect_definition() {
    return ToolDescriptor{
        "json_inspect", "Inspect JSON",
        "Inspect a local JSON file under the MCP server working directory or from an absolute path and return a "
        "bounded structural summary instead of the full document.",
        object_schema(
            {{"path", property("string", "Relative path under the current working directory or an absolute JSON file "
                                         "path.")},
             {"max_depth", unsigned_property("Maximum nested depth to inspect before summarizing children only.", 3)},
             {"max_keys", unsigned_property("Maximum number of object keys or array items to include per level "
                                            "before truncating the preview.",
                                            20)}},
            {"path"}, true),
        ToolAnnotations{"Inspect JSON", true, false, true, false}};
}

// Characters (scalar values) of valid UTF-8 text.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once, at its first byte. For the two bytes C3 A9, C3 counts and A9 does not, which gives 1.
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Builds the summary node for one value and calls itself for the children with depth + 1. Each
// node has a type; a null has nothing else unless the depth limit marks it truncated.
json::Value summarize(const json::Value& v, std::uint64_t depth, std::uint64_t max_depth, std::uint64_t max_keys) {
    json::Object node;
    node.set("type", workspace::kind_name(v));
    // Checked before the kind is looked at, so scalars at the limit lose their value too. With
    // max_depth 1 the root lists its children, and each child shows only its type and truncated;
    // with 0 the root itself is cut this way.
    if (depth >= max_depth) {
        node.set("truncated", true);
        return node;
    }
    if (v.is_bool() || v.is_number()) {
        node.set("value", v);
    } else if (v.is_string()) {
        const std::string& s = v.as_string();
        const std::size_t length = count_chars(s);
        std::string preview = s;
        if (length > 120) {
            std::size_t bytes = 0, chars = 0;
            // Steps over 120 whole characters: one byte for the first, then its continuation
            // bytes. The cut therefore never splits a character, and since the string has more
            // than 120 characters, the loop ends within it.
            while (chars < 120) {
                ++bytes;
                while (bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) ++bytes;
                ++chars;
            }
            // Whitespace at the cut is trimmed before the dots are added, so the preview can hold
            // fewer than 120 characters of the string.
            preview = std::string(mcp::trim_unicode_end(std::string_view(s).substr(0, bytes)));
            preview += "...";
        }
        node.set("length", static_cast<std::uint64_t>(length));
        // Must come before preview is moved away on the next step. The texts are compared instead
        // of the lengths: 120 letters followed by "..." count 123 characters, yet the preview
        // equals the string and truncated is false.
        node.set("truncated", preview != s);
        node.set("preview", std::move(preview));
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        json::Array items;
        // With 25 items and max_keys 20, 20 are summarized, length still says 25 and truncated is
        // true. Exactly 20 items are not truncated.
        for (std::size_t i = 0; i < a.size() && i < max_keys; ++i)
            items.push_back(summarize(a[i], depth + 1, max_depth, max_keys));
        node.set("items", std::move(items));
        node.set("length", static_cast<std::uint64_t>(a.size()));
        node.set("truncated", a.size() > max_keys);
    } else if (v.is_object()) {
        const auto& o = v.as_object();
        json::Array keys;
        std::uint64_t i = 0;
        for (const auto& m : o) {
            // Tests the count before raising it: with max_keys 2, members 0 and 1 pass and the
            // third stops the loop. key_count below still reports the full number.
            if (i++ >= max_keys) break;
            json::Object entry;
            entry.set("key", m.key);
            entry.set("value", summarize(m.value, depth + 1, max_depth, max_keys));
            keys.push_back(std::move(entry));
        }
        node.set("key_count", static_cast<std::uint64_t>(o.size()));
        node.set("keys", std::move(keys));
        node.set("truncated", o.size() > max_keys);
    }
    return node;
}

ToolCallResult json_inspect(JsonInspectArgs args) {
    auto path = workspace::resolve_argument(args.path);
    if (!path) return tool_error_result(path.error());
    auto doc = workspace::read_json_file(*path);
    if (!doc) return tool_error_result(doc.error());
    json::Object result;
    result.set("path", path->normalized);
    // A constant, because a file that cannot be read or parsed has already returned as a tool
    // error.
    result.set("valid", true);
    result.set("top_level_type", workspace::kind_name(*doc));
    // The root counts as depth 0, so max_depth is the number of levels shown in detail.
    result.set("summary", summarize(*doc, 0, args.max_depth, args.max_keys));
    return tool_text_result(json::write_pretty(result));
}

struct JsonValidateArgs {
    std::string path;
};

ToolDescriptor json_validate_definition() {
    return ToolDescriptor{
        "json_validate", "Validate JSON",
        "Validate a local JSON file under the MCP server working directory or at an absolute path without rewriting "
        "it.",
        object_schema({{"path", property("string", "Relative path under the current working directory or an absolute "
                                                   "JSON file path.")}},
                      {"path"}),
        ToolAnnotations{"Validate JSON", true, false, true, false}};
}

// An invalid document gives a tool error with the parser's message, never a result with valid set
// to false. The parsed value is used only for its top-level type.
ToolCallResult json_validate(JsonValidateArgs args) {
    auto path = workspace::resolve_argument(args.path);
    if (!path) return tool_error_result(path.error());
    auto doc = workspace::read_json_file(*path);
    if (!doc) return tool_error_result(doc.error());
    json::Object result;
    result.set("path", path->normalized);
    result.set("valid", true);
    result.set("top_level_type", workspace::kind_name(*doc));
    return tool_text_result(json::write_pretty(result));
}

}  // namespace

std::unique_ptr<McpTool> json_inspect_tool() {
    return make_tool<JsonInspectArgs>("json_inspect", json_inspect_definition, decode_json_inspect, json_inspect);
}

std::unique_ptr<McpTool> json_validate_tool() {
    return make_tool<JsonValidateArgs>(
        "json_validate", json_validate_definition,
        [](const json::Value& v, JsonValidateArgs& a) {
            return workspace::decode_path_record(v, a.path, "JsonValidateArgs");
        },
        json_validate);
}

}  // namespace quovanta_mcp::tools
