/*
 * Turns path arguments into open files or write targets and reads file contents as text or JSON
 * for the workspace tools. Reading goes in a fixed order: resolve_argument normalizes the path and
 * opens it, read_text_file checks and reads through that open descriptor, and read_json_file
 * parses the text. Writing starts at prepare_output, which yields an open folder instead of an
 * open file. Failures travel back as message strings in Fallible, which the tools hand on as error
 * results.
 */
#include "product-mcp/src/tools/workspace/files.hpp"

#include "base/json/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace quovanta_mcp::tools::workspace {

using namespace mcp::tools::shared;

Fallible<ResolvedPath> resolve_argument(std::string_view argument) {
    auto normalized = normalize_path_argument(argument);
    if (!normalized) return std::unexpected(normalized.error());
    auto opened = open_existing_path(*normalized, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    return ResolvedPath{*normalized, std::move(opened->path), std::move(opened->fd)};
}

Fallible<std::string> read_text_file(const ResolvedPath& file) {
    struct stat st;
    // The kind is checked on the open descriptor, not on the path, so it describes the very file
    // that is read next. The check is needed because resolve_argument also opens folders and
    // fifos.
    if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("file was not found: " + path_text(file.resolved));
    auto bytes = read_file_bytes(file.fd.get(), kMaxFileBytes);
    if (!bytes) return std::unexpected("failed to read " + path_text(file.resolved) + ": " + bytes.error());
    if (!base::json::is_valid_utf8(*bytes))
        return std::unexpected("failed to read " + path_text(file.resolved) + ": stream did not contain valid UTF-8");
    return bytes;
}

Fallible<mcp::json::Value> read_json_file(const ResolvedPath& file) {
    auto text = read_text_file(file);
    // Passed on unchanged, so only a real parse failure carries the "failed to parse JSON" prefix.
    if (!text) return std::unexpected(text.error());
    auto value = mcp::json::read(*text);
    if (!value) return std::unexpected("failed to parse JSON in " + path_text(file.resolved) + ": " + value.error());
    return value;
}

mcp::tools::ToolCallResult bounded_lines_result(std::string head, std::string_view lines, std::uint64_t first_line,
                                                std::string_view label) {
    // The head is charged at twice its size plus 16 bytes. The min keeps this unsigned subtraction
    // from wrapping: a very large head gives a budget of 0.
    const auto budget = mcp::tools::kMaxTextBytes - std::min(mcp::tools::kMaxTextBytes, 2 * head.size() + 16);
    const auto keep = mcp::tools::fitting_prefix(lines, budget);
    if (keep == lines.size()) return mcp::tools::tool_text_result(head.append(lines));
    const auto kept = lines.substr(0, keep);
    const auto shown = static_cast<std::uint64_t>(std::count(kept.begin(), kept.end(), '\n'));
    std::string note = "The answer holds " + std::to_string(keep) + " of the " + std::to_string(lines.size()) +
                       " bytes of " + std::string(label) + ", as many as one answer holds";
    if (shown > 0)
        note += " (lines " + std::to_string(first_line) + " to " + std::to_string(first_line + shown - 1) +
                "); read the rest with read_file from start_line " + std::to_string(first_line + shown);
    else note += " (part of line " + std::to_string(first_line) + ", longer than one answer holds)";
    head.append(kept);
    mcp::tools::ToolCallResult result = mcp::tools::tool_text_result(std::move(head));
    result.content.push_back(mcp::tools::TextContent{std::move(note)});
    return result;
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
    auto located = locate_output_path(*normalized, create_dirs ? MissingFolders::Create : MissingFolders::Refuse);
    if (!located) return std::unexpected(located.error());
    return OutputTarget{*normalized, std::move(located->root), std::move(located->path), std::move(located->at)};
}

std::string kind_name(const mcp::json::Value& value) {
    using mcp::json::Kind;
    switch (value.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Unsigned:
        case Kind::Signed:
        // The three stored number kinds share one JSON type name.
        case Kind::Double: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "null";
}

}  // namespace quovanta_mcp::tools::workspace
