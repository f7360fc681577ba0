#include "product-mcp/src/tools/workspace/files.hpp"

#include "base/json/writer.hpp"

#include <sys/stat.h>

#include <array>

namespace quovanta_mcp::tools::workspace {

using namespace mcp::tools::shared;

Fallible<ResolvedPath> resolve_argument(std::string_view argument) {
    auto normalized = normalize_path_argument(argument);
    if (!normalized) return std::unexpected(normalized.error());
    auto resolved = resolve_existing_path(*normalized);
    if (!resolved) return std::unexpected(resolved.error());
    return ResolvedPath{*normalized, *resolved};
}

Fallible<std::string> read_text_file(const fs::path& resolved) {
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("file was not found: " + path_text(resolved));
    auto bytes = read_file_bytes(resolved, kMaxFileBytes);
    if (!bytes) return std::unexpected("failed to read " + path_text(resolved) + ": " + bytes.error());
    if (!base::json::is_valid_utf8(*bytes))
        return std::unexpected("failed to read " + path_text(resolved) + ": stream did not contain valid UTF-8");
    return bytes;
}

Fallible<mcp::json::Value> read_json_file(const fs::path& resolved) {
    auto text = read_text_file(resolved);
    if (!text) return std::unexpected(text.error());
    auto value = mcp::json::read(*text);
    if (!value) return std::unexpected("failed to parse JSON in " + path_text(resolved) + ": " + value.error());
    return value;
}

mcp::json::DecodeResult decode_path_record(const mcp::json::Value& v, std::string& path, std::string_view record) {
    const std::array<mcp::json::Field, 1> fields{{
        {"path", mcp::json::Presence::Required, [&](const mcp::json::Value& x) { return mcp::json::read_text(x, path); }},
    }};
    return mcp::json::decode_record(v, {.name = record, .min_array = 1}, fields);
}

Fallible<OutputTarget> prepare_output(std::string_view argument, bool create_dirs) {
    auto normalized = normalize_path_argument(argument);
    if (!normalized) return std::unexpected(normalized.error());
    auto root = current_dir();
    if (!root) return std::unexpected(root.error());
    auto resolved = resolve_output_path(*normalized);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path parent = resolved->parent_path();
    if (create_dirs) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected("failed to create parent directories for " + path_text(*resolved) + ": " +
                                   os_error_text(ec.value()));
    } else {
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0)
            return std::unexpected("parent directory does not exist for " + *normalized +
                                   ". Set create_dirs to true to create it.");
    }
    return OutputTarget{*normalized, *root, *resolved};
}

std::string kind_name(const mcp::json::Value& value) {
    using mcp::json::Kind;
    switch (value.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Unsigned:
        case Kind::Signed:
        case Kind::Double: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "null";
}

}  // namespace quovanta_mcp::tools::workspace
