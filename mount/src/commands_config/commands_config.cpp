#include "mount/src/commands_config/commands_config.hpp"

#include "DEVORO/src/text/json_cursor.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace voduzo::commands_config {
namespace {

using devoro::text::JsonCursor;

// A fault of the JSON reading, with the byte offset where it was found.
struct Fault {
    std::string message;
    std::size_t at = 0;
};
template <class T>
using Read = std::expected<T, Fault>;

std::string with_location(std::string_view text, const Fault& fault) {
    const std::size_t at = std::min(fault.at, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", fault.message, line, at - line_start + 1);
}

std::unexpected<Fault> fault(std::string message, std::size_t at) { return std::unexpected(Fault{std::move(message), at}); }

// What the next value is, in words, for type faults.
std::string found_here(JsonCursor& cursor) {
    switch (cursor.peek()) {
        case '{': return "map";
        case '[': return "sequence";
        case '"': return "string";
        case 't':
        case 'f': return "boolean";
        case 'n': return "null";
        case '\0':
            if (cursor.at_end()) return "end of input";
            return "unexpected character";
        default: return "number";
    }
}

std::unexpected<Fault> type_fault(JsonCursor& cursor, std::string_view expected) {
    if (cursor.peek() == '\0' && cursor.at_end()) return fault("EOF while parsing a value", cursor.position());
    const char next = cursor.peek();
    const bool value_start = next == '{' || next == '[' || next == '"' || next == 't' || next == 'f' ||
                             next == 'n' || next == '-' || (next >= '0' && next <= '9');
    if (!value_start) return fault("expected value", cursor.position());
    return fault(fmt::format("invalid type: {}, expected {}", found_here(cursor), expected), cursor.position());
}

Read<std::string> read_string(JsonCursor& cursor, std::string_view expected = "a string") {
    if (cursor.peek() != '"') return type_fault(cursor, expected);
    const std::size_t at = cursor.position();
    auto text = cursor.read_string();
    if (!text) return fault("invalid string (an escape, a control character or text that is not UTF-8)", at);
    return std::move(*text);
}

Read<bool> read_bool(JsonCursor& cursor) {
    const char next = cursor.peek();
    if (next != 't' && next != 'f') return type_fault(cursor, "a boolean");
    const std::size_t at = cursor.position();
    const auto literal = cursor.literal();
    if (!literal || (*literal != "true" && *literal != "false")) return fault("expected value", at);
    return *literal == "true";
}

// A null, consumed; false when the next value is something else.
bool read_null(JsonCursor& cursor) {
    if (cursor.peek() != 'n') return false;
    return cursor.eat_null();
}

Read<std::vector<std::string>> read_string_array(JsonCursor& cursor, std::string_view expected) {
    if (cursor.peek() != '[') return type_fault(cursor, expected);
    cursor.eat('[');
    std::vector<std::string> out;
    if (cursor.eat(']')) return out;
    for (;;) {
        auto item = read_string(cursor);
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
        if (cursor.eat(',')) continue;
        if (cursor.eat(']')) return out;
        return fault("expected `,` or `]`", cursor.position());
    }
}

std::string key_list(std::span<const std::string_view> keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", keys[i]);
    }
    return out;
}

// Reads a record written as an object of its keys or as an array of its
// members in key order; `member(i)` reads the value of key i at the cursor.
// Returns which keys were seen.
template <class Member>
Read<std::vector<bool>> read_record(JsonCursor& cursor, std::string_view record,
                                    std::span<const std::string_view> keys, bool array_form_allowed,
                                    Member&& member) {
    std::vector<bool> seen(keys.size(), false);
    const char open = cursor.peek();
    if (open == '[' && array_form_allowed) {
        cursor.eat('[');
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (cursor.peek() == ']' || (i > 0 && !cursor.eat(','))) {
                if (cursor.peek() == ']')
                    return fault(fmt::format("invalid length {}, expected struct {} with {} elements", i, record,
                                             keys.size()),
                                 cursor.position());
                return fault("expected `,` or `]`", cursor.position());
            }
            if (auto read = member(i); !read) return std::unexpected(read.error());
            seen[i] = true;
        }
        if (cursor.eat(']')) return seen;
        return fault(fmt::format("trailing element: invalid length, expected struct {} with {} elements", record,
                                 keys.size()),
                     cursor.position());
    }
    if (open != '{') return type_fault(cursor, fmt::format("struct {}", record));
    cursor.eat('{');
    if (cursor.eat('}')) return seen;
    for (;;) {
        if (cursor.peek() != '"') return fault("key must be a string", cursor.position());
        const std::size_t key_at = cursor.position();
        auto key = cursor.read_string();
        if (!key) return fault("invalid string (an escape, a control character or text that is not UTF-8)", key_at);
        const auto found = std::find(keys.begin(), keys.end(), *key);
        if (found == keys.end())
            return fault(fmt::format("unknown field `{}`, expected one of {}", *key, key_list(keys)), key_at);
        const auto index = static_cast<std::size_t>(found - keys.begin());
        if (seen[index]) return fault(fmt::format("duplicate field `{}`", *key), key_at);
        if (!cursor.eat(':')) return fault("expected `:`", cursor.position());
        if (auto read = member(index); !read) return std::unexpected(read.error());
        seen[index] = true;
        if (cursor.eat(',')) continue;
        if (cursor.eat('}')) return seen;
        return fault("expected `,` or `}`", cursor.position());
    }
}

// The first of `required` (indices into `keys`) that was not seen.
Read<void> check_required(const std::vector<bool>& seen, std::span<const std::string_view> keys,
                          std::initializer_list<std::size_t> required, std::size_t at) {
    for (const std::size_t index : required) {
        if (!seen[index]) return fault(fmt::format("missing field `{}`", keys[index]), at);
    }
    return {};
}

// ---- Unicode white space, as the catalogue and environment rules use it.

std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const std::size_t n = base::json::utf8_sequence_length(text.substr(at));
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (n) {
        case 1: return {b(0), 1};
        case 2: return {((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
        case 3: return {((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
        case 4: return {((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu), 4};
        default: return {0xFFFD, 1};
    }
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 9 && cp <= 13) || cp == 32 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point_at(text, i);
        if (is_white_space(cp)) return true;
        i += n;
    }
    return false;
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const auto [cp, n] = code_point_at(text, at);
        if (!is_white_space(cp)) break;
        at += n;
    }
    return at;
}

std::string_view trim(std::string_view text) {
    const std::size_t start = skip_white_space(text, 0);
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        const auto [cp, n] = code_point_at(text, i);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(start, end - start);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- The catalogue file.

constexpr std::array<std::string_view, 2> kRootKeys = {"version", "commands"};
constexpr std::array<std::string_view, 8> kCommandKeys = {"id",       "type",       "title",     "prompt",
                                                          "compile",  "objectType", "attribute", "cmd"};

Read<CommandDefinition> read_command(JsonCursor& cursor) {
    CommandDefinition command;
    auto member = [&](std::size_t index) -> Read<void> {
        switch (index) {
            case 0:
            case 2:
            case 5:
            case 7: {
                auto text = read_string(cursor);
                if (!text) return std::unexpected(text.error());
                (index == 0 ? command.id : index == 2 ? command.title : index == 5 ? command.object_type : command.cmd) =
                    std::move(*text);
                return {};
            }
            case 1: {
                cursor.skip_ws();
                const std::size_t at = cursor.position();
                auto text = read_string(cursor, "a command type");
                if (!text) return std::unexpected(text.error());
                if (*text != "cmd") return fault(fmt::format("unknown variant `{}`, expected `cmd`", *text), at);
                command.type = CommandType::Cmd;
                return {};
            }
            case 3:
            case 4: {
                auto flag = read_bool(cursor);
                if (!flag) return std::unexpected(flag.error());
                (index == 3 ? command.prompt : command.compile) = *flag;
                return {};
            }
            default: {
                auto entries = read_string_array(cursor, "a sequence of strings");
                if (!entries) return std::unexpected(entries.error());
                command.attribute = std::move(*entries);
                return {};
            }
        }
    };
    auto seen = read_record(cursor, "CommandDefinition", kCommandKeys, true, member);
    if (!seen) return std::unexpected(seen.error());
    if (auto required = check_required(*seen, kCommandKeys, {0, 1, 2, 5, 7}, cursor.position()); !required)
        return std::unexpected(required.error());
    return command;
}

Read<CommandsConfig> read_catalogue_json(JsonCursor& cursor) {
    CommandsConfig catalogue;
    auto member = [&](std::size_t index) -> Read<void> {
        if (index == 0) {
            const char next = cursor.peek();
            if (next != '-' && !is_ascii_digit(next)) return type_fault(cursor, "u32");
            const std::size_t at = cursor.position();
            bool integral = false;
            const auto token = cursor.number_token(integral);
            if (!token) return fault("invalid number", at);
            JsonCursor again(*token);
            const auto value = again.read_unsigned(0xFFFFFFFFu);
            if (!value) return fault(fmt::format("invalid value: {}, expected u32", *token), at);
            catalogue.version = static_cast<std::uint32_t>(*value);
            return {};
        }
        if (cursor.peek() != '[') return type_fault(cursor, "a sequence of commands");
        cursor.eat('[');
        if (cursor.eat(']')) return {};
        for (;;) {
            auto command = read_command(cursor);
            if (!command) return std::unexpected(command.error());
            catalogue.commands.push_back(std::move(*command));
            if (cursor.eat(',')) continue;
            if (cursor.eat(']')) return {};
            return fault("expected `,` or `]`", cursor.position());
        }
    };
    auto seen = read_record(cursor, "CommandsConfig", kRootKeys, true, member);
    if (!seen) return std::unexpected(seen.error());
    if (auto required = check_required(*seen, kRootKeys, {0, 1}, cursor.position()); !required)
        return std::unexpected(required.error());
    if (!cursor.finished()) return fault("trailing characters", cursor.position());
    return catalogue;
}

bool is_object_type(std::string_view type) {
    if (type.size() < 2 || type.size() > 17 || type[0] != '*') return false;
    return std::all_of(type.begin() + 1, type.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-'; });
}

bool is_attribute_entry(std::string_view raw) {
    if (command_form::has_control_character(raw)) return false;
    const std::string_view entry = trim(raw);
    if (entry.empty() || entry.size() > 32) return false;
    if (iequals_ascii(entry, "*ALL")) return true;
    return std::all_of(entry.begin(), entry.end(),
                       [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; });
}

// The template's fields and text, checked as the catalogue requires.
std::expected<command_form::CommandForm, std::string> command_fields(std::string_view cmd) {
    auto form = command_form::parse_command_template(cmd);
    if (!form) return std::unexpected(form.error());
    if (form->fields.size() > kMaxCommandFields) return std::unexpected(std::string("At most 16 command fields are supported"));
    for (const command_form::FormField& field : form->fields) {
        if (field.selected && !command_form::is_reserved_variable(*field.selected))
            return std::unexpected(std::string("Unknown &SELECTED field"));
        if (field.value && (field.value->size() > kMaxVariableValueBytes || command_form::has_control_character(*field.value)))
            return std::unexpected(std::string("Invalid command field default"));
    }
    if (auto valid = command_form::validate_cmd(form->cmd, form->fields); !valid) return std::unexpected(valid.error());
    return std::move(*form);
}

// Steps 7.1-7.9 for one command; the message without its index prefix.
std::expected<void, std::string> check_command(CommandDefinition& command,
                                               std::unordered_set<std::string_view>& ids) {
    if (command.id.empty() || command.id.size() > kMaxIdBytes || has_white_space(command.id) ||
        command_form::has_control_character(command.id))
        return std::unexpected(std::string("id must contain 1\u2013128 bytes without whitespace or control characters"));
    if (!ids.insert(command.id).second) return std::unexpected(std::string("duplicate command id"));
    if (trim(command.title).empty() || command_form::has_control_character(command.title))
        return std::unexpected(std::string("title must be nonempty and contain no control characters"));
    if (!is_object_type(command.object_type))
        return std::unexpected(std::string("objectType must be a *-prefixed uppercase type such as *ALL or *FILE"));
    if (trim(command.cmd).empty() || command.cmd.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return std::unexpected(std::string("cmd must be a nonempty command without nulls or line breaks"));
    if (!std::all_of(command.attribute.begin(), command.attribute.end(), is_attribute_entry))
        return std::unexpected(std::string("attribute entries must be nonempty attributes/source types or *ALL"));
    auto form = command_fields(command.cmd);
    if (!form) return std::unexpected(form.error());
    command.parsed = std::move(*form);
    return {};
}

base::BoxedError invalid(base::IoErrorKind kind, std::string message) {
    return base::box<base::IoError>(kind, std::move(message));
}

// ---- The command environment.

constexpr std::array<std::string_view, 5> kEnvironmentKeys = {"title", "currentLibrary", "libraryList",
                                                              "sqlDefaultSchema", "variables"};
constexpr std::string_view kEnvironmentPrefix = "VODUZO_COMMAND_ENVIRONMENT: ";
constexpr std::string_view kValueRule =
    "variable values must be strings of at most 16000 UTF-8 bytes without control characters";
constexpr std::string_view kNameRule =
    "variable names must start with a letter and contain at most 64 ASCII letters, digits or underscores";

bool is_variable_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !is_ascii_letter(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

Read<std::optional<std::string>> read_optional_string(JsonCursor& cursor) {
    if (read_null(cursor)) return std::optional<std::string>();
    auto text = read_string(cursor, "a string or null");
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

Read<void> read_variables(JsonCursor& cursor, std::map<std::string, std::string>& variables) {
    if (cursor.peek() != '{') return type_fault(cursor, "an object of variable names and string values");
    cursor.eat('{');
    if (cursor.eat('}')) return {};
    for (;;) {
        if (cursor.peek() != '"') return fault("key must be a string", cursor.position());
        const std::size_t key_at = cursor.position();
        auto name = cursor.read_string();
        if (!name) return fault("invalid string (an escape, a control character or text that is not UTF-8)", key_at);
        if (!cursor.eat(':')) return fault("expected `:`", cursor.position());
        const std::size_t value_at = cursor.position();
        if (cursor.peek() != '"') return fault(std::string(kValueRule), cursor.position());
        auto value = cursor.read_string();
        if (!value) return fault("invalid string (an escape, a control character or text that is not UTF-8)", value_at);
        if (!is_variable_name(*name)) return fault(std::string(kNameRule), key_at);
        if (value->size() > kMaxVariableValueBytes || command_form::has_control_character(*value))
            return fault(std::string(kValueRule), value_at);
        if (command_form::is_selection_variable(*name))
            return fault(*name + " is reserved for the selected item; choose another environment variable name", key_at);
        std::string upper = *name;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (!variables.emplace(std::move(upper), std::move(*value)).second)
            return fault("duplicate command environment variable", key_at);
        if (variables.size() > kMaxEnvironmentVariables)
            return fault("at most 256 command environment variables are supported", key_at);
        if (cursor.eat(',')) continue;
        if (cursor.eat('}')) return {};
        return fault("expected `,` or `}`", cursor.position());
    }
}

Read<CommandEnvironment> read_environment_json(JsonCursor& cursor) {
    CommandEnvironment environment;
    auto member = [&](std::size_t index) -> Read<void> {
        switch (index) {
            case 0:
            case 1:
            case 3: {
                auto text = read_optional_string(cursor);
                if (!text) return std::unexpected(text.error());
                (index == 0 ? environment.title : index == 1 ? environment.current_library
                                                              : environment.sql_default_schema) = std::move(*text);
                return {};
            }
            case 2: {
                if (read_null(cursor)) {
                    environment.library_list.reset();
                    return {};
                }
                auto list = read_string_array(cursor, "a sequence of strings or null");
                if (!list) return std::unexpected(list.error());
                environment.library_list = std::move(*list);
                return {};
            }
            default: return read_variables(cursor, environment.variables);
        }
    };
    auto seen = read_record(cursor, "CommandEnvironment", kEnvironmentKeys, false, member);
    if (!seen) return std::unexpected(seen.error());
    if (!cursor.finished()) return fault("trailing characters", cursor.position());
    return environment;
}

// ---- Revision.

constexpr std::string_view kRevisionMarker{"VODUZO command fields v7 flat reserved variables\0", 49};

void append_text(std::string& out, std::string_view text) {
    // Invalid UTF-8 cannot reach here (the readers refuse it); replace rather
    // than drop, so the revision still covers the text.
    base::json::append_string(out, text, base::json::InvalidUtf8::Replace);
}

void append_strings(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_text(out, list[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim(text); }

bool CommandDefinition::applies_to(std::string_view item_object_type, const command_form::Values& variables) const {
    if (object_type != "*ALL" && object_type != item_object_type) return false;
    const std::string_view kind_variable = item_object_type == "*MBR"   ? "SOURCETYPE"
                                           : item_object_type == "*IFS" ? "IFS_EXT"
                                                                        : "ATTRIBUTE";
    if (attribute.empty()) return true;
    const auto is_all = [](std::string_view entry) { return iequals_ascii(trim(entry), "*ALL"); };
    if (variables.empty()) return std::any_of(attribute.begin(), attribute.end(), is_all);
    const auto kind = variables.find(kind_variable);
    for (const std::string& entry : attribute) {
        if (is_all(entry)) return true;
        if (kind != variables.end() && iequals_ascii(trim(kind->second), trim(entry))) return true;
    }
    return false;
}

boost::json::object CommandDefinition::serialize() const {
    boost::json::object object;
    object["id"] = id;
    object["type"] = "cmd";
    object["title"] = title;
    object["prompt"] = prompt;
    if (compile) object["compile"] = true;
    object["objectType"] = object_type;
    if (!attribute.empty()) {
        boost::json::array entries;
        for (const std::string& entry : attribute) entries.emplace_back(entry);
        object["attribute"] = std::move(entries);
    }
    object["cmd"] = cmd;
    return object;
}

boost::json::object CommandsConfig::serialize() const {
    boost::json::object object;
    object["version"] = version;
    boost::json::array list;
    for (const CommandDefinition& command : commands) list.emplace_back(command.serialize());
    object["commands"] = std::move(list);
    return object;
}

const CommandDefinition* CommandsConfig::find(std::string_view id) const {
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const CommandDefinition& c) { return c.id == id; });
    return it == commands.end() ? nullptr : &*it;
}

base::Result<CommandsConfig> CommandsConfig::with_environment(CommandEnvironment bound) && {
    environment = std::move(bound);
    if (auto computed = compute_revision(*this); !computed) return std::unexpected(computed.error());
    return std::move(*this);
}

base::Result<CommandsConfig> bind_environment(CommandsConfig catalogue, CommandEnvironment environment) {
    return std::move(catalogue).with_environment(std::move(environment));
}

std::string catalogue_revision_json(const CommandsConfig& catalogue) {
    std::string out = fmt::format("{{\"version\":{},\"commands\":[", catalogue.version);
    for (std::size_t i = 0; i < catalogue.commands.size(); ++i) {
        const CommandDefinition& c = catalogue.commands[i];
        if (i > 0) out.push_back(',');
        out += "{\"id\":";
        append_text(out, c.id);
        out += ",\"type\":\"cmd\",\"title\":";
        append_text(out, c.title);
        out += c.prompt ? ",\"prompt\":true" : ",\"prompt\":false";
        if (c.compile) out += ",\"compile\":true";
        out += ",\"objectType\":";
        append_text(out, c.object_type);
        if (!c.attribute.empty()) {
            out += ",\"attribute\":";
            append_strings(out, c.attribute);
        }
        out += ",\"cmd\":";
        append_text(out, c.cmd);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

std::string environment_revision_json(const CommandEnvironment& environment) {
    std::string out = "{";
    if (environment.title) {
        out += "\"title\":";
        append_text(out, *environment.title);
        out.push_back(',');
    }
    out += "\"currentLibrary\":";
    if (environment.current_library) append_text(out, *environment.current_library);
    else out += "null";
    out += ",\"libraryList\":";
    if (environment.library_list) append_strings(out, *environment.library_list);
    else out += "null";
    if (environment.sql_default_schema) {
        out += ",\"sqlDefaultSchema\":";
        append_text(out, *environment.sql_default_schema);
    }
    out += ",\"variables\":{";
    bool first = true;
    for (const auto& [name, value] : environment.variables) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, name);
        out.push_back(':');
        append_text(out, value);
    }
    out += "}}";
    return out;
}

base::Result<void> compute_revision(CommandsConfig& catalogue) {
    std::string input(kRevisionMarker);
    input += catalogue_revision_json(catalogue);
    input += environment_revision_json(catalogue.environment);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::unexpected(invalid(base::IoErrorKind::Other, "the catalogue revision could not be computed"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string revision;
    revision.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        revision.push_back(kHex[digest[i] >> 4]);
        revision.push_back(kHex[digest[i] & 0xF]);
    }
    catalogue.revision = std::move(revision);
    return {};
}

base::Result<CommandsConfig> parse_catalogue(std::string_view text) {
    if (text.size() > kMaxCatalogueBytes)
        return std::unexpected(invalid(base::IoErrorKind::InvalidData, "command catalogue exceeds 1 MiB"));
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    JsonCursor cursor(text);
    auto read = read_catalogue_json(cursor);
    if (!read) {
        if (read.error().message.find("unknown field `args`") != std::string::npos)
            return std::unexpected(invalid(base::IoErrorKind::InvalidData,
                                           "args is no longer supported; derive inputs from cmd and put defaults "
                                           "directly in its parameters"));
        return std::unexpected(
            invalid(base::IoErrorKind::InvalidData, "invalid command catalogue JSON: " + with_location(text, read.error())));
    }
    CommandsConfig catalogue = std::move(*read);
    if (catalogue.version != 1)
        return std::unexpected(
            invalid(base::IoErrorKind::InvalidData, "unsupported command catalogue version; expected 1"));
    std::unordered_set<std::string_view> ids;
    ids.reserve(catalogue.commands.size());
    for (std::size_t i = 0; i < catalogue.commands.size(); ++i) {
        if (auto checked = check_command(catalogue.commands[i], ids); !checked)
            return std::unexpected(
                invalid(base::IoErrorKind::InvalidData, fmt::format("commands[{}]: {}", i, checked.error())));
    }
    if (auto computed = compute_revision(catalogue); !computed) return std::unexpected(computed.error());
    return catalogue;
}

base::Result<CommandsConfig> load_catalogue(const std::filesystem::path& path) {
    const std::string shown = "commands-config '" + path.string() + "': ";
    const auto os_failure = [&](int code) {
        const base::IoError error = base::IoError::from_errno(code);
        return std::unexpected(base::box<base::IoError>(error.kind(), shown + error.message(), code));
    };
    // Not following a final link, and never waiting on a FIFO: both are
    // refused below as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        if (code == ELOOP)
            return std::unexpected(invalid(base::IoErrorKind::InvalidInput, shown + "expected a regular JSON file"));
        return os_failure(code);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_failure(errno);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(invalid(base::IoErrorKind::InvalidInput, shown + "expected a regular JSON file"));
    // One byte more than the limit tells an oversized file.
    std::string text(kMaxCatalogueBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    auto parsed = parse_catalogue(text);
    if (!parsed) {
        const auto* io = parsed.error()->as<base::IoError>();
        return std::unexpected(base::box<base::IoError>(io ? io->kind() : base::IoErrorKind::InvalidData,
                                                        shown + (io ? io->message() : parsed.error()->display())));
    }
    return parsed;
}

base::Result<CommandEnvironment> parse_command_environment(std::string_view text) {
    const auto failure = [](std::string message) {
        return std::unexpected(invalid(base::IoErrorKind::InvalidInput, std::string(kEnvironmentPrefix) + message));
    };
    if (text.size() > kMaxEnvironmentBytes) return failure("JSON exceeds 64 KiB");
    const std::size_t first = skip_white_space(text, 0);
    if (first >= text.size() || text[first] != '{') return failure("expected a JSON object");
    JsonCursor cursor(text);
    auto read = read_environment_json(cursor);
    if (!read) return failure(with_location(text, read.error()));
    return std::move(*read);
}

base::Result<CommandEnvironment> read_command_environment() {
    const char* value = std::getenv("VODUZO_COMMAND_ENVIRONMENT");
    if (value == nullptr) return CommandEnvironment{};
    const std::string_view text(value);
    if (!base::json::is_valid_utf8(text))
        return std::unexpected(invalid(base::IoErrorKind::InvalidInput, std::string(kEnvironmentPrefix) + "expected UTF-8 JSON"));
    return parse_command_environment(text);
}

}  // namespace voduzo::commands_config
