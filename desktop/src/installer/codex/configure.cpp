/*
 * Adds or removes one marked table in a TOML file by editing its text, with the parsed values as
 * proof of the edit. configure finds the file, takes a snapshot and passes the text to
 * edit_config, which hands it to install or remove along with the parsed document and the expected
 * entry. Both return a full candidate text or an outcome code, and touch no file. The candidate
 * goes to write_config together with that same snapshot, so an edit made in between ends as
 * "config-changed".
 */
#include "desktop/src/installer/codex/configure.hpp"

#include "base/json/writer.hpp"
#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/installer/config_files.hpp"
#include "desktop/src/installer/user_check.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quovanta::installer::codex {

namespace fs = std::filesystem;
using mcp::json::Value;

namespace {

// Removal looks for these exact bytes in files written earlier; after a change to either marker,
// blocks already in place no longer match and stay.
constexpr std::string_view kBegin = "# BEGIN QUOVANTA MANAGED MOUNT SQL v1";
constexpr std::string_view kEnd = "# END QUOVANTA MANAGED MOUNT SQL v1";

std::string toml_string(std::string_view text) { return "\"" + config::toml_escaped(text) + "\""; }

std::string newline_of(std::string_view content) { return content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

// The leading newline puts the begin marker on its own line even when the content lacks a final
// one. It belongs to the block: "a = 1" becomes "a = 1\n# BEGIN...", and cutting the block gives
// "a = 1" back.
std::string managed_block(std::string_view connector, const std::string& nl) {
    std::string block = nl;
    for (const std::string& line : {std::string(kBegin), std::string("[mcp_servers.") + kMountSqlEntry + "]",
                                    "command = " + toml_string(connector), std::string("args = []"), std::string(kEnd)})
        block += line + nl;
    return block;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

const Value* existing_entry(const Value& document) {
    const Value* servers = mcp_servers_table(document);
    return servers && servers->is_object() ? servers->get(kMountSqlEntry) : nullptr;
}

// The document without the entry; without `mcp_servers` too when `other`
// has none and the table is left empty.
Value without_entry(Value document, const Value& other) {
    Value* servers = document.is_object() ? document.as_object().find("mcp_servers") : nullptr;
    if (!servers || !servers->is_object()) return document;
    servers->as_object().erase(kMountSqlEntry);
    // The appended header also creates a missing `mcp_servers`, which would otherwise remain as an
    // empty table and make equal documents differ.
    if (servers->as_object().empty() && !other.get("mcp_servers")) document.as_object().erase("mcp_servers");
    return document;
}

std::expected<std::string, AgentConfigOutcome> install(std::string_view content, const Value& document, const Value& expected,
                                                       std::string_view connector) {
    if (const Value* entry = existing_entry(document)) {
        if (*entry == expected) return std::unexpected("already-configured");
        return std::unexpected("existing-entry-preserved");
    }
    // Markers without the entry mean an edited block; a second block would repeat a marker, and
    // remove accepts each just once.
    if (content.find(kBegin) != std::string_view::npos || content.find(kEnd) != std::string_view::npos)
        return std::unexpected("edited-managed-entry-preserved");
    std::string candidate = std::string(content) + managed_block(connector, newline_of(content));
    // Valid content plus the block can still be invalid: TOML lets no later header extend an
    // inline `mcp_servers = {}`.
    auto parsed = config::toml_to_value(candidate);
    if (!parsed) return std::unexpected("unsupported-config-layout");
    const Value* entry = existing_entry(*parsed);
    if (!entry || *entry != expected) return std::unexpected("unsupported-config-layout");
    // This comes last because the move takes away what `entry` points into.
    if (without_entry(std::move(*parsed), document) != document) return std::unexpected("unsupported-config-layout");
    return candidate;
}

std::expected<std::string, AgentConfigOutcome> remove(std::string_view content, const Value& document, const Value& expected,
                                                      std::string_view connector) {
    const Value* entry = existing_entry(document);
    if (!entry) return std::unexpected("already-configured");
    if (*entry != expected) return std::unexpected("unowned-or-edited-entry-preserved");
    const std::string block = managed_block(connector, newline_of(content));
    const std::size_t at = content.find(block);
    // A comment typed inside the block leaves the parsed entry equal but breaks the byte match, so
    // the block stays.
    if (count_of(content, kBegin) != 1 || count_of(content, kEnd) != 1 || at == std::string_view::npos)
        return std::unexpected("unowned-or-edited-entry-preserved");
    std::string candidate = std::string(content.substr(0, at)) + std::string(content.substr(at + block.size()));
    auto parsed = config::toml_to_value(candidate);
    // Guards against cutting the wrong text: a block inside a multi-line string, with the real
    // entry elsewhere, leaves that entry in the new document and fails here.
    if (!parsed || *parsed != without_entry(document, *parsed)) return std::unexpected("unowned-or-edited-entry-preserved");
    return candidate;
}

void print_outcome(std::string_view code) {
    std::fprintf(stdout, "Mount SQL Codex registration: %.*s.\n", static_cast<int>(code.size()), code.data());
    std::fflush(stdout);
}

std::expected<fs::path, AgentConfigOutcome> codex_home() {
    // A set but empty CODEX_HOME does not start with '/', so it is refused and does not fall back
    // to the home folder.
    if (const char* set = std::getenv("CODEX_HOME")) {
        if (*set != '/') return std::unexpected("invalid-codex-home");
        return fs::path(set);
    }
    auto home = user_home();
    if (!home) return std::unexpected("missing-user-home");
    return *home / ".codex";
}

}  // namespace

const Value* mcp_servers_table(const Value& document) { return document.get("mcp_servers"); }

std::expected<std::string, AgentConfigOutcome> edit_config(AgentAction action, std::string_view content, std::string_view connector) {
    if (!base::json::is_valid_utf8(content)) return std::unexpected("invalid-config");
    auto document = config::toml_to_value(content);
    if (!document) return std::unexpected("invalid-config");
    // Parses the same two assignments that managed_block writes; if only one of the two places
    // changes, install rejects its own candidate as "unsupported-config-layout".
    auto expected = config::toml_to_value("command = " + toml_string(connector) + "\nargs = []\n");
    if (!expected) return std::unexpected("invalid-connector-path");
    return action == AgentAction::Install ? install(content, *document, *expected, connector)
                                          : remove(content, *document, *expected, connector);
}

std::expected<void, std::string> configure(AgentAction action, const std::string& connector) {
    if (auto user = require_interactive_user(); !user) {
        std::fputs(
            "Mount SQL Codex registration: skipped-user-identity. Retry this installer command from the intended desktop user's "
            "account.\n",
            stderr);
        return {};
    }
    // A code returned plainly is an outcome to print; std::unexpected, used here just for a failed
    // write, becomes configure's error.
    auto outcome = [&]() -> std::expected<AgentConfigOutcome, std::string> {
        auto home = codex_home();
        if (!home) return home.error();
        if (!names_folder(*home)) return "missing-codex-home";
        const fs::path config = *home / "config.toml";
        if (connector.empty() || connector.front() != '/' || !base::json::is_valid_utf8(connector)) return "invalid-connector-path";
        // Removal skips this check, so the entry can still be taken out after the connector itself
        // is gone.
        if (action == AgentAction::Install && !names_file(connector)) return "missing-connector";
        auto snapshot = read_config_snapshot(config);
        if (!snapshot) return snapshot.error().not_found ? "missing-config" : "config-unavailable";
        auto candidate = edit_config(action, snapshot->content, connector);
        if (!candidate) return candidate.error();
        auto written = write_config(config, *snapshot, *candidate);
        if (!written) return std::unexpected(written.error());
        if (*written == ConfigWrite::Changed) return "config-changed";
        return action == AgentAction::Install ? "installed" : "removed";
    }();
    if (!outcome) return std::unexpected(outcome.error());
    print_outcome(*outcome);
    return {};
}

}  // namespace quovanta::installer::codex
