/*
 * Moves a session's config.toml between disk and JSON values. Reading rewrites multi-line env
 * blocks in the file first and then parses what the file holds; storing turns a value into TOML
 * and replaces the whole text. The block rewrite is a pass over text alone in
 * normalize_config_text, and normalize_session_config adds the file access around it. The two
 * merge functions change values in memory only, so their result reaches the app server only after
 * a store.
 */
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"

#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/error.hpp"

#include <vector>

namespace quovanta::subsystems::ai::agent::session::files {

namespace fs = std::filesystem;
namespace json = mcp::json;

namespace {

std::string_view trim_blanks(std::string_view s) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The lines are views into `text`, which has to outlive them. A final newline adds no empty last
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_config_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return lines;
}

bool is_table_header(std::string_view trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// Strips every bracket at both ends, so "[a.b]" and "[[a.b]]" both give "a.b".
std::string header_table_name(std::string_view trimmed) {
    while (!trimmed.empty() && trimmed.front() == '[') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ']') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

}  // namespace

fs::path session_config_path(const fs::path& session_dir) { return codex_home(session_dir) / "config.toml"; }

std::optional<std::string> normalize_config_text(std::string_view text) {
    const auto lines = split_config_lines(text);
    bool any_opening = false;
    for (auto line : lines)
        if (trim_blanks(line) == "env = {") any_opening = true;
    // Without an opening line nothing is rebuilt, so line endings and the final newline stay byte
    // for byte.
    if (!any_opening) return std::nullopt;

    std::vector<std::string> out;
    std::optional<std::string> table;
    // While a block is open, each line up to a lone "}" is taken as an entry of it, even one that
    // looks like a table header.
    bool in_block = false;
    std::optional<std::string> block_table;
    std::vector<std::string> entries;
    // A closed block's section waits for the end of its table, so that keys
    // written after the block in the same table stay in that table.
    std::vector<std::string> deferred;
    const auto flush_deferred = [&] {
        for (auto& l : deferred) out.push_back(std::move(l));
        deferred.clear();
    };
    for (auto line : lines) {
        const std::string_view trimmed = trim_blanks(line);
        if (!in_block) {
            if (is_table_header(trimmed)) {
                // The previous table's waiting section has to come out before the new header, or
                // it would land inside the next table's lines.
                flush_deferred();
                table = header_table_name(trimmed);
                out.emplace_back(line);
            } else if (trimmed == "env = {") {
                // A block before any table has nowhere to go: the file stays as it is.
                if (!table) return std::nullopt;
                in_block = true;
                block_table = table;
            } else {
                out.emplace_back(line);
            }
            continue;
        }
        if (trimmed == "}") {
            // For "[t]", "env = {", "A = 1,", "}", "k = 2" the output is "[t]", "k = 2",
            // "[t.env]", "A = 1". A block without entries leaves no section at all.
            if (!entries.empty()) {
                deferred.push_back("[" + *block_table + ".env]");
                for (auto& e : entries) deferred.push_back(std::move(e));
            }
            entries.clear();
            in_block = false;
            continue;
        }
        // Entries become key lines of their own section, where TOML allows no separating comma, so
        // trailing commas go.
        std::string_view entry = trimmed;
        while (!entry.empty() && entry.back() == ',') entry.remove_suffix(1);
        entry = trim_blanks(entry);
        if (!entry.empty()) entries.emplace_back(entry);
    }
    // With no closing brace the end of the entries is unknown, so the whole rewrite is dropped
    // rather than guessed.
    if (in_block) return std::nullopt;
    flush_deferred();
    std::string joined;
    // Newlines go between lines only, so a rewritten text does not end in a newline unless its
    // last line is empty.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += out[i];
    }
    if (joined == text) return std::nullopt;
    return joined;
}

base::Result<bool> normalize_session_config(const fs::path& session_dir) {
    const fs::path file = session_config_path(session_dir);
    // A missing file is no error here; read_session_config fails on it later, when it reads the
    // file.
    if (!path_present(file)) return false;
    auto text = read_text_file(file);
    if (!text) return std::unexpected(ai_error("failed to read session config " + display_path(file), text.error()));
    auto normalized = normalize_config_text(*text);
    if (!normalized) return false;
    if (auto written = write_private_file(file, *normalized); !written)
        return std::unexpected(ai_error("failed to normalize session config " + display_path(file), written.error()));
    return true;
}

std::expected<json::Value, std::string> read_session_config(const fs::path& session_dir) {
    // The error is flattened to text because this function reports plain strings, not boxed
    // errors.
    if (auto normalized = normalize_session_config(session_dir); !normalized) return std::unexpected(error_chain(*normalized.error()));
    const fs::path file = session_config_path(session_dir);
    auto text = read_text_file(file);
    if (!text) return std::unexpected("failed to read session config " + display_path(file) + ": " + text.error()->display());
    auto value = config::toml_to_value(*text);
    if (!value) return std::unexpected("failed to parse session config " + display_path(file) + " as TOML: " + value.error());
    return value;
}

std::expected<void, std::string> store_session_config(const fs::path& session_dir, const json::Value& value) {
    // The value is serialised before the disk is touched, so one that has no TOML form leaves the
    // earlier file as it was.
    auto text = config::value_to_toml(value);
    if (!text) return std::unexpected("failed to serialize session config to TOML: " + text.error());
    const fs::path dir = codex_home(session_dir);
    if (auto made = create_private_dirs(dir); !made)
        return std::unexpected("failed to create session config directory " + display_path(dir) + ": " + made.error()->display());
    const fs::path file = session_config_path(session_dir);
    if (auto written = write_private_file(file, *text); !written)
        return std::unexpected("failed to write session config " + display_path(file) + ": " + written.error()->display());
    return {};
}

// With target {a:{x:1}} and incoming {a:{x:2,y:3},b:4} the target becomes {a:{x:1,y:3},b:4}. Where
// either side is no object, the target's value stays.
void fill_missing_config(json::Value& target, const json::Value& incoming) {
    if (!target.is_object() || !incoming.is_object()) return;
    auto& object = target.as_object();
    for (const auto& member : incoming.as_object()) {
        if (auto* existing = object.find(member.key)) fill_missing_config(*existing, member.value);
        else object.set(member.key, member.value);
    }
}

// With target {a:{x:1}} and incoming {a:{x:2,y:3},b:4} the target becomes {a:{x:2,y:3},b:4}.
// Anything that is not an object on both sides, arrays included, is replaced whole.
void merge_config_value(json::Value& target, const json::Value& incoming) {
    if (!target.is_object() || !incoming.is_object()) {
        target = incoming;
        return;
    }
    auto& object = target.as_object();
    for (const auto& member : incoming.as_object()) {
        if (auto* existing = object.find(member.key)) merge_config_value(*existing, member.value);
        else object.set(member.key, member.value);
    }
}

}  // namespace quovanta::subsystems::ai::agent::session::files
