/*
 * Adds one MCP server entry to agent configurations, or takes it out again, by splicing raw text,
 * so that the bytes around the splice stay as they were. configure picks the files that exist and
 * passes each to run_target, which reads one snapshot, lets insert_entry or remove_entry compute
 * the new text from it, and hands both to write_config. The JSON library judges and compares
 * documents, while the small scanner here finds the byte offsets it does not give. An ownership
 * receipt, written after an insertion, links the two actions: removal needs it, and deletes it
 * last.
 */
#include "desktop/src/installer/claude/configure.hpp"

#include "base/bytes.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "desktop/src/installer/user_check.hpp"
#include "platform/src/folders/folders.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace quovanta::installer::claude {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kReceiptSuffix = ".quovanta-mount-mcp.json";

// Configurations nest little; the bound keeps a hostile file from the
// reader's stack.
constexpr base::json::ReadOptions kConfigRead{kConfigSizeLimit + 1, 512, base::json::DuplicateKeys::KeepLast};

// Exactly the four whitespace characters that JSON allows between tokens.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// May return text.size(), so callers check the bound before they index.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// Exactly four hex digits, in either case and without a prefix: "00e9" gives 0xE9, or 233. Fewer
// digits left in the text, or another character among them, give nullopt.
std::optional<std::uint32_t> read_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int d = base::hex_digit_value(text[at + i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// The JSON string at `at` (a quote), decoded; `at` moves past it.
std::optional<std::string> read_string(std::string_view text, std::size_t& at) {
    // `at` moves only on success; on each failing path it still points to where the string began.
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = at + 1; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return out;
        }
        // JSON forbids raw control characters in a string; they have to be escaped. The cast keeps
        // UTF-8 bytes from 0x80 up from counting as negative, and so as control characters, where
        // char is signed.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        const char e = text[i + 1];
        // Steps past the backslash and the escape letter, so for 'u' `i` is now at the first hex
        // digit.
        i += 2;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = read_hex4(text, i);
                if (!code) return std::nullopt;
                i += 4;
                if (*code >= 0xD800 && *code < 0xDC00 && i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u') {
                    auto low = read_hex4(text, i + 2);
                    if (low && *low >= 0xDC00 && *low < 0xE000) {
                        *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                base::append_utf8(out, *code);
                break;
            }
            default: return std::nullopt;
        }
    }
    // The text ended before a closing quote.
    return std::nullopt;
}

// Past one complete JSON value at `at`; false when it is malformed.
bool skip_value(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return false;
    const char c = text[at];
    // Strings go through read_string, here and inside containers, so that a bracket or an escaped
    // quote within one is not taken for structure.
    if (c == '"') return read_string(text, at).has_value();
    if (c == '{' || c == '[') {
        // Nesting counted without recursion, so that depth costs no stack.
        std::vector<char> open;
        // `open` holds the closers still awaited, innermost last. For {"a":[1]} it grows to '}'
        // and ']', and the value ends when the last one is popped. Only strings and bracket
        // pairing are checked here; commas and colons inside the container are passed over, since
        // insert_entry has parsed the whole text before it scans.
        while (at < text.size()) {
            const char d = text[at];
            if (d == '"') {
                if (!read_string(text, at)) return false;
                continue;
            }
            if (d == '{' || d == '[') open.push_back(d == '{' ? '}' : ']');
            else if (d == '}' || d == ']') {
                if (open.empty() || open.back() != d) return false;
                open.pop_back();
                if (open.empty()) {
                    ++at;
                    return true;
                }
            }
            ++at;
        }
        return false;
    }
    // A number, true, false or null: taken as the run of characters up to a space, comma or
    // closer, without checking its spelling. An empty run, as in {"a":}, is malformed.
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at > start;
}

// One CRLF anywhere selects CRLF for the inserted text; a file with no line break gets "\n".
// remove_entry repeats the insertion on the reduced text, so this choice must depend on nothing
// but the content.
std::string newline_of(std::string_view content) { return content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

// The parsed form of what member_text writes; the two must change together, or remove_entry would
// take an untouched entry for a modified one. Object comparison ignores member order, so the order
// of the keys need not match.
bj::value expected_entry(std::string_view connector) {
    bj::object entry;
    entry["command"] = bj::string(connector);
    entry["args"] = bj::array();
    return entry;
}

// Removal rebuilds this text and compares it byte for byte, so any change to spacing or key order
// here makes receipts of entries already installed fail with "invalid-receipt".
std::string member_text(std::string_view connector) {
    std::string out;
    base::json::append_string(out, kMountSqlEntry);
    out += ":{\"args\":[],\"command\":";
    base::json::append_string(out, connector, base::json::InvalidUtf8::Replace);
    out += "}";
    return out;
}

// Null when a level is absent or is not an object, so callers need not tell a missing table from
// one of the wrong kind.
const bj::value* entry_in(const bj::value& document) {
    const bj::object* root = document.if_object();
    const bj::value* servers = root ? root->if_contains("mcpServers") : nullptr;
    const bj::object* table = servers ? servers->if_object() : nullptr;
    return table ? table->if_contains(kMountSqlEntry) : nullptr;
}

bool parses(std::string_view text) { return base::json::read(text, kConfigRead).has_value(); }

// The precision arguments are needed because a string_view need not end in a null byte.
void print_line(std::string_view name, std::string_view code) {
    std::fprintf(stdout, "Mount MCP %.*s registration: %.*s.\n", static_cast<int>(name.size()), name.data(), static_cast<int>(code.size()),
                 code.data());
    // Flushed at once so that these lines keep their order with those that print_not_completed
    // sends to stderr.
    std::fflush(stdout);
}

void print_not_completed(std::string_view name, std::string_view text) {
    std::fprintf(stderr, "Mount MCP %.*s registration was not completed: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(text.size()), text.data());
}

// lstat does not follow links, so a dangling symbolic link counts as present. So does an error
// other than ENOENT, such as a folder that may not be searched: only a path known to be absent
// lets an install go on.
bool anything_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<void, std::string> create_receipt(const fs::path& path, const Receipt& receipt) {
    // O_EXCL makes creation fail if something has appeared at the path since anything_at looked,
    // so an existing receipt is never overwritten.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    if (int error = write_all_and_sync(fd.get(), write_ownership_receipt(receipt))) return std::unexpected(os_error_text(error));
    return {};
}

struct Target {
    std::string name;
    fs::path path;
};

// One target's run: its outcome code, or the text of a failure after the
// checks (the not-completed line).
std::expected<AgentConfigOutcome, std::string> run_target(AgentAction action, const std::string& connector, const Target& target) {
    if (!target.path.is_absolute()) return "invalid-config-path";
    if (connector.empty() || connector.front() != '/' || !base::json::is_valid_utf8(connector)) return "invalid-connector-path";
    // Only an install needs the connector to exist; an entry can still be removed after its
    // program is gone.
    if (action == AgentAction::Install && !names_file(connector)) return "missing-connector";
    auto snapshot = read_config_snapshot(target.path);
    if (!snapshot) return "config-unavailable";
    if (!base::json::is_valid_utf8(snapshot->content)) return "invalid-config";
    // The suffix goes after the whole file name: .claude.json gets
    // .claude.json.quovanta-mount-mcp.json in the same folder.
    const fs::path receipt_path = target.path.parent_path() / (target.path.filename().string() + std::string(kReceiptSuffix));
    if (action == AgentAction::Install) {
        auto inserted = insert_entry(snapshot->content, connector);
        // A refusal by insert_entry is returned as the outcome, not as std::unexpected, so it is
        // printed as a normal result line.
        if (!inserted) return inserted.error();
        // Checked before the write, because create_receipt refuses an existing path and would do
        // so only after the configuration had been changed.
        if (anything_at(receipt_path)) return "existing-ownership-receipt-preserved";
        auto written = write_config(target.path, *snapshot, inserted->text);
        if (!written) return std::unexpected(written.error());
        if (*written == ConfigWrite::Changed) return "config-changed";
        // The receipt follows the write, so a "config-changed" result leaves no receipt for an
        // entry that was not inserted.
        if (auto made = create_receipt(receipt_path, inserted->receipt); !made) return std::unexpected(made.error());
        return "installed";
    }
    auto receipt_snapshot = read_config_snapshot(receipt_path);
    if (!receipt_snapshot) return "not-installer-owned";
    // A receipt another user put there (in a folder they may write) says
    // nothing about what this user's installer wrote.
    if (receipt_snapshot->uid != ::geteuid()) return "not-installer-owned";
    auto receipt = read_ownership_receipt(*receipt_snapshot);
    if (!receipt) return "not-installer-owned";
    auto removed = remove_entry(snapshot->content, connector, *receipt);
    if (!removed) return removed.error();
    auto written = write_config(target.path, *snapshot, *removed);
    if (!written) return std::unexpected(written.error());
    if (*written == ConfigWrite::Changed) return "config-changed";
    // Deleted last: up to here the receipt is the proof that another removal would need, and it
    // also stays when write_config reports a change.
    if (::unlink(receipt_path.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return "removed";
}

}  // namespace

// Works on the object's own members only; nested values are skipped whole. Each value_offset is
// the first byte of the value, which lets insert_entry scan the "mcpServers" table by a second
// call.
std::expected<ObjectScan, AgentConfigOutcome> scan_object_members(std::string_view text, std::size_t start) {
    if (start >= text.size() || text[start] != '{') return std::unexpected("unsupported-config-layout");
    ObjectScan scan;
    std::size_t at = skip_space(text, start + 1);
    if (at < text.size() && text[at] == '}') {
        scan.closing_brace = at;
        return scan;
    }
    for (;;) {
        auto key = read_string(text, at);
        if (!key) return std::unexpected("invalid-config");
        for (const auto& member : scan.members)
            if (member.key == *key) return std::unexpected("duplicate-config-key");
        at = skip_space(text, at);
        if (at >= text.size() || text[at] != ':') return std::unexpected("invalid-config");
        at = skip_space(text, at + 1);
        scan.members.push_back({std::move(*key), at});
        if (!skip_value(text, at)) return std::unexpected("invalid-config");
        at = skip_space(text, at);
        if (at >= text.size()) return std::unexpected("invalid-config");
        if (text[at] == ',') {
            // A key must follow the comma, so a trailing comma as in {"a":1,} fails in read_string
            // on the next round.
            at = skip_space(text, at + 1);
            continue;
        }
        if (text[at] == '}') {
            scan.closing_brace = at;
            return scan;
        }
        return std::unexpected("invalid-config");
    }
}

std::expected<Insertion, AgentConfigOutcome> insert_entry(std::string_view text, std::string_view connector) {
    auto document = base::json::read(text, kConfigRead);
    if (!document) return std::unexpected("invalid-config");
    if (!document->is_object()) return std::unexpected("unsupported-config-layout");
    // The text has parsed as an object, so its first brace opens the root.
    auto root = scan_object_members(text, text.find('{'));
    if (!root) return std::unexpected(root.error());
    const std::string nl = newline_of(text);
    const std::string member = member_text(connector);
    std::string insertion;
    std::size_t offset = 0;
    const ScannedMember* servers = nullptr;
    for (const auto& m : root->members)
        if (m.key == "mcpServers") servers = &m;
    if (!servers) {
        // Inserted just before the root's closing brace, with a comma only if members precede it.
        // For {"a":1} the offset is 6 and the insertion starts with ","; for {} the offset is 1
        // and there is no comma.
        insertion = std::string(root->members.empty() ? "" : ",") + nl + "  \"mcpServers\":{" + member + "}" + nl;
        offset = root->closing_brace;
    } else {
        if (!document->as_object().at("mcpServers").is_object()) return std::unexpected("unsupported-config-layout");
        auto table = scan_object_members(text, servers->value_offset);
        if (!table) return std::unexpected(table.error());
        for (const auto& m : table->members)
            if (m.key == kMountSqlEntry) return std::unexpected("existing-entry-preserved");
        insertion = std::string(table->members.empty() ? "" : ",") + nl + "    " + member + nl + "  ";
        offset = table->closing_brace;
    }
    // The old text is cut only at `offset`, so taking `insertion` out again at that place restores
    // it exactly.
    std::string updated = std::string(text.substr(0, offset)) + insertion + std::string(text.substr(offset));
    if (!parses(updated)) return std::unexpected("invalid-config");
    return Insertion{std::move(updated), Receipt{1, std::string(connector), offset, std::move(insertion)}};
}

// Each check narrows what the receipt may claim: first that the entry has the expected value, then
// that the recorded bytes stand at the recorded offset, and last that inserting again gives the
// present text. Nothing is written here; the caller gets the reduced text.
std::expected<std::string, AgentConfigOutcome> remove_entry(std::string_view text, std::string_view connector, const Receipt& receipt) {
    auto document = base::json::read(text, kConfigRead);
    if (!document) return std::unexpected("invalid-config");
    if (receipt.version != 1 || receipt.connector != connector) return std::unexpected("user-modified-entry");
    const bj::value* entry = entry_in(*document);
    if (!entry || *entry != expected_entry(connector)) return std::unexpected("user-modified-entry");
    // The offset comes from a file and may be any 64-bit number; without this check the sum could
    // wrap to a small `end` and pass the range test below.
    if (receipt.offset > std::numeric_limits<std::uint64_t>::max() - receipt.insertion.size()) return std::unexpected("invalid-receipt");
    const std::uint64_t end = receipt.offset + receipt.insertion.size();
    // UTF-8 continuation bytes are never the start of a character.
    const auto on_boundary = [&](std::uint64_t at) {
        return at == text.size() || (static_cast<unsigned char>(text[static_cast<std::size_t>(at)]) & 0xC0) != 0x80;
    };
    // The order matters: once `end` is known to lie within the text, so does the offset, and
    // on_boundary and substr can index without leaving it.
    if (end > text.size() || !on_boundary(receipt.offset) || !on_boundary(end) ||
        text.substr(static_cast<std::size_t>(receipt.offset), receipt.insertion.size()) != receipt.insertion)
        return std::unexpected("user-modified-config");
    std::string updated =
        std::string(text.substr(0, static_cast<std::size_t>(receipt.offset))) + std::string(text.substr(static_cast<std::size_t>(end)));
    auto reduced = base::json::read(updated, kConfigRead);
    if (!reduced || entry_in(*reduced)) return std::unexpected("invalid-receipt");
    // Matching bytes alone do not show that they were an insertion of ours. Repeating it on the
    // reduced text must give the current text byte for byte, which ties both the offset and the
    // wording to what insert_entry produces.
    auto again = insert_entry(updated, connector);
    if (!again) return std::unexpected(again.error() == "existing-entry-preserved" ? "invalid-receipt" : again.error());
    if (again->text != text) return std::unexpected("invalid-receipt");
    return updated;
}

std::optional<Receipt> read_ownership_receipt(const ConfigSnapshot& snapshot) {
    auto value = base::json::read(snapshot.content, {kConfigSizeLimit + 1, 4});
    if (!value || !value->is_object()) return std::nullopt;
    const bj::object& object = value->as_object();
    // With the size fixed at four and all four names found below, no other member can be present.
    if (object.size() != 4) return std::nullopt;
    const bj::value* version = object.if_contains("version");
    const bj::value* connector = object.if_contains("connector");
    const bj::value* offset = object.if_contains("offset");
    const bj::value* insertion = object.if_contains("insertion");
    if (!version || !connector || !offset || !insertion || !connector->is_string() || !insertion->is_string()) return std::nullopt;
    // The parser may hold an integer as signed or unsigned, so both are taken; a negative number
    // or a fraction such as 1.5 is refused.
    const auto unsigned_of = [](const bj::value& v) -> std::optional<std::uint64_t> {
        if (v.is_uint64()) return v.as_uint64();
        if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
        return std::nullopt;
    };
    auto version_number = unsigned_of(*version);
    auto offset_number = unsigned_of(*offset);
    // The range check comes before the cast to 32 bits, where 4294967297 would otherwise turn into
    // version 1. Whether the version is a supported one is decided in remove_entry.
    if (!version_number || *version_number > std::numeric_limits<std::uint32_t>::max() || !offset_number) return std::nullopt;
    return Receipt{static_cast<std::uint32_t>(*version_number), std::string(connector->as_string()), *offset_number,
                   std::string(insertion->as_string())};
}

std::string write_ownership_receipt(const Receipt& receipt) {
    std::string out = "{\"version\":" + std::to_string(receipt.version) + ",\"connector\":";
    base::json::append_string(out, receipt.connector, base::json::InvalidUtf8::Replace);
    out += ",\"offset\":" + std::to_string(receipt.offset) + ",\"insertion\":";
    base::json::append_string(out, receipt.insertion, base::json::InvalidUtf8::Replace);
    out += "}";
    return out;
}

void configure(AgentAction action, const std::string& connector) {
    if (auto user = require_interactive_user(); !user) {
        std::fputs("Mount MCP Claude registration: skipped-user-identity.\n", stdout);
        std::fflush(stdout);
        return;
    }
    std::vector<Target> targets;
    if (auto config = platform::folders::config_home()) {
        fs::path desktop = fs::path(*config) / "Claude" / "claude_desktop_config.json";
        if (names_file(desktop)) targets.push_back({"Claude Desktop", std::move(desktop)});
    }
    // The variable counts as soon as it is set, even to an empty value. It holds back only Claude
    // Code; a Claude Desktop target found above is still handled.
    if (std::getenv("CLAUDE_CONFIG_DIR")) {
        std::fputs("Mount MCP Claude Code registration: custom-config-directory; use claude mcp add --scope user for that profile.\n", stdout);
        std::fflush(stdout);
    } else if (auto home = user_home()) {
        fs::path code = *home / ".claude.json";
        if (names_file(code)) targets.push_back({"Claude Code", std::move(code)});
    }
    // Targets are independent: a failure on one is printed and the next still runs. With no
    // configuration file found, the loop prints nothing.
    for (const auto& target : targets) {
        auto outcome = run_target(action, connector, target);
        if (outcome)
            print_line(target.name, *outcome);
        else
            print_not_completed(target.name, outcome.error());
    }
}

}  // namespace quovanta::installer::claude
