#include "windows-shell-common/command_form.hpp"

#include <cmath>
#include <cstdlib>

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace command_form {
namespace {

constexpr std::string_view kTooMany = "Too many command parameter values";
constexpr std::string_view kUnclosedString = "Unclosed CL string in cmd";

constexpr std::array<std::string_view, 13> kReserved = {
    "LIB",     "OBJ",      "MEMBER",   "SOURCEFILE",    "SOURCETYPE", "PDM_LIB", "PDM_FILE",
    "PDM_TYPE", "PDM_ATTRIBUTE", "IFS_PATH", "IFS_DIR", "IFS_NAME",   "IFS_EXT"};

constexpr std::array<std::string_view, 24> kSelection = {
    "L",    "N",   "F",    "T",    "A",       "LIB",      "OBJ",      "MEMBER",
    "SOURCEFILE", "SOURCETYPE", "ATTRIBUTE", "PATH", "FILE", "DIR", "NAME", "EXT",
    "PDM_LIB", "PDM_FILE", "PDM_TYPE", "PDM_ATTRIBUTE", "IFS_PATH", "IFS_DIR", "IFS_NAME", "IFS_EXT"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kAliases = {{
    {"A", "PDM_ATTRIBUTE"},
    {"F", "PDM_FILE"},
    {"L", "PDM_LIB"},
    {"N", "OBJ"},
    {"T", "PDM_TYPE"},
    {"ATTRIBUTE", "PDM_ATTRIBUTE"},
    {"DIR", "IFS_DIR"},
    {"EXT", "IFS_EXT"},
    {"PATH", "IFS_PATH"},
    {"FILE", "IFS_PATH"},
    {"NAME", "IFS_NAME"},
}};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(x) == upper(y);
           });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Blank space of CL, as the host's command reader has it: the one white
// space of the command name, the values and the render alike. Separators
// add the slash.
bool is_blank_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Where the host's reader ends a word: blank space, parentheses and the
// apostrophe of a string.
bool ends_cl_word(char c) { return is_blank_space(c) || c == '(' || c == ')' || c == '\''; }
bool is_separator(char c) { return is_blank_space(c) || c == '/'; }
bool is_value_end(char c) { return is_blank_space(c) || c == ')' || c == '/'; }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '#' || c == '$' || c == '@' || c == '_' || c == '/'; }

// The code point of the UTF-8 sequence at `text[at]` and its length; a byte
// that starts no well-formed sequence is taken alone as its own value.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = b(at);
    if (c < 0x80) return {c, 1};
    std::size_t n = 0;
    std::uint32_t low = 0;
    if ((c & 0xE0) == 0xC0) n = 2, low = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, low = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, low = 0x10000;
    else return {c, 1};
    if (text.size() - at < n) return {c, 1};
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return {c, 1};
        cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    if (cp < low || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {c, 1};
    return {cp, n};
}

// R without its enclosing apostrophes and with doubled apostrophes made
// single, when R is quoted; else R.
std::string unquoted(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '\'' || raw.back() != '\'') return std::string(raw);
    std::string out;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out.push_back(inner[i]);
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
}

bool decimal_syntax(std::string_view v) {
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < v.size(); ++i) {
        if (is_digit(v[i])) {
            ++digits;
        } else if (v[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < v.size() && is_digit(v[i])) ++i;
        if (i == exponent_start) return false;
    }
    return i == v.size();
}

// Decimal syntax whose value is finite (1e999 is not).
bool finite_decimal(std::string_view v) {
    if (!decimal_syntax(v)) return false;
    const std::string text(v);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool is_bare_word(std::string_view v) {
    if (v.empty()) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return is_letter(c) || is_digit(c) || c == '#' || c == '$' || c == '*' || c == '+' || c == '-' || c == '@' ||
               c == '_';
    });
}

enum class Lookup { Render, Selection, Validate };

// The value of the reference `name` for `mode`; an error names what is
// missing or not allowed.
std::expected<std::string, std::string> reference_value(std::string_view name, Lookup mode, const Values* selection,
                                                        const Values* arguments, const std::vector<FormField>* fields) {
    const bool selection_ref = name.size() >= 9 && name.substr(0, 9) == "SELECTED.";
    std::optional<std::string> value;
    const auto find = [](const Values* map, std::string_view key) -> std::optional<std::string> {
        if (map == nullptr) return std::nullopt;
        const auto it = map->find(key);
        if (it == map->end()) return std::nullopt;
        return it->second;
    };
    switch (mode) {
        case Lookup::Render:
            value = selection_ref ? find(selection, name.substr(9)) : find(arguments, name);
            break;
        case Lookup::Selection:
            value = selection_ref ? find(selection, name.substr(9)) : std::optional<std::string>(std::string());
            break;
        case Lookup::Validate:
            if (selection_ref && is_reserved_variable(name.substr(9))) {
                value = std::string();
            } else if (fields != nullptr && std::any_of(fields->begin(), fields->end(),
                                                        [&](const FormField& f) { return f.name == name; })) {
                value = std::string();
            }
            break;
    }
    if (!value) return std::unexpected("Missing argument " + std::string(name));
    if (mode != Lookup::Validate && has_control_character(*value))
        return std::unexpected(std::string("Control characters are not allowed in arguments"));
    return std::move(*value);
}

// The template with every reference replaced. Inside a CL string a value
// is escaped in place. Outside, a reference is part of a word (up to blank
// space, a parenthesis or an apostrophe, where the host's reader ends one):
// a word whose values all read as CL words or numbers stays as it is; else
// the whole word becomes one quoted string, so that `&LIB/&OBJ` with
// "MY LIB" is the one value 'MY LIB/X', never 'MY LIB'/X.
std::expected<std::string, std::string> walk(std::string_view cmd, Lookup mode, const Values* selection,
                                             const Values* arguments, const std::vector<FormField>* fields) {
    std::string out;
    out.reserve(cmd.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < cmd.size()) {
        const char c = cmd[i];
        if (c == '\'') {
            out.push_back(c);
            if (in_string && i + 1 < cmd.size() && cmd[i + 1] == '\'') {
                out.push_back('\'');
                i += 2;
                continue;
            }
            in_string = !in_string;
            ++i;
            continue;
        }
        if (in_string) {
            if (c == '&' && i + 1 < cmd.size() && is_letter(cmd[i + 1])) {
                const std::size_t n = variable_name_length(cmd.substr(i + 1));
                auto value = reference_value(cmd.substr(i + 1, n), mode, selection, arguments, fields);
                if (!value) return std::unexpected(value.error());
                out += escape_cl_string(*value);
                i += 1 + n;
                continue;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (ends_cl_word(c)) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < cmd.size() && !ends_cl_word(cmd[end])) ++end;
        std::string word;
        bool references = false, plain = true;
        for (std::size_t at = i; at < end;) {
            if (cmd[at] == '&' && at + 1 < end && is_letter(cmd[at + 1])) {
                const std::size_t n = std::min(variable_name_length(cmd.substr(at + 1)), end - at - 1);
                auto value = reference_value(cmd.substr(at + 1, n), mode, selection, arguments, fields);
                if (!value) return std::unexpected(value.error());
                references = true;
                plain = plain && (finite_decimal(*value) || is_bare_word(*value));
                word += *value;
                at += 1 + n;
                continue;
            }
            word.push_back(cmd[at++]);
        }
        if (!references || plain) {
            out += word;
        } else {
            out.push_back('\'');
            out += escape_cl_string(word);
            out.push_back('\'');
        }
        i = end;
    }
    if (in_string) return std::unexpected(std::string(kUnclosedString));
    return out;
}

}  // namespace

std::size_t variable_name_length(std::string_view text) {
    if (text.empty() || !is_letter(text[0])) return 0;
    std::size_t n = 0;
    while (n < text.size() && is_word(text[n])) ++n;
    const std::string_view run = text.substr(0, n);
    if ((iequals(run, "SELECTED") || iequals(run, "ENV") || iequals(run, "IFS")) && n + 1 < text.size() &&
        text[n] == '.' && is_letter(text[n + 1])) {
        n += 1;
        while (n < text.size() && is_word(text[n])) ++n;
    }
    return n;
}

bool is_reserved_variable(std::string_view name) {
    return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

bool is_selection_variable(std::string_view name) {
    return std::any_of(kSelection.begin(), kSelection.end(), [&](std::string_view s) { return iequals(s, name); });
}

std::string normalized_key(std::string_view name) {
    std::string key = to_upper(name);
    std::replace(key.begin(), key.end(), '.', '_');
    return key;
}

std::string escape_cl_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = decode_at(text, i);
        // A lone byte 0x80-0x9F is no character; only the well-formed C1
        // controls (C2 80 - C2 9F) are.
        if (cp < 0x20 || (n == 2 && cp >= 0x7F && cp <= 0x9F) || cp == 0x7F) return true;
        i += n;
    }
    return false;
}

std::pair<std::string, unsigned> unique_field_name(const CommandForm& form, std::string_view base,
                                                   bool reuse_referenced) {
    std::string candidate(base);
    unsigned counter = 1;
    for (;;) {
        const bool referenced =
            form.referenced.contains(candidate) && !(reuse_referenced && counter == 1);
        const bool taken = std::any_of(form.fields.begin(), form.fields.end(),
                                       [&](const FormField& f) { return iequals(f.name, candidate); });
        if (!referenced && !taken) return {candidate, counter};
        ++counter;
        candidate = std::string(base) + "_" + std::to_string(counter);
    }
}

std::expected<std::string, std::string> add_variable_field(CommandForm& form, std::string_view name,
                                                           std::string_view label) {
    if (form.fields.size() >= kMaxValues) return std::unexpected(std::string(kTooMany));
    const std::string u = to_upper(name);
    FormField field;
    const auto alias = std::find_if(kAliases.begin(), kAliases.end(), [&](const auto& a) { return a.first == u; });
    if (alias != kAliases.end()) {
        field.selected = std::string(alias->second);
    } else if (u.starts_with("ENV.")) {
        const std::string rest = u.substr(4);
        if (is_selection_variable(rest))
            return std::unexpected(std::string(name) + " uses a reserved command variable name");
        field.variable = rest;
    } else if (u.starts_with("SELECTED.")) {
        const std::string rest = u.substr(9);
        if (!is_reserved_variable(rest)) return std::unexpected("Unknown selection field " + std::string(name));
        field.selected = rest;
    } else if (u.starts_with("IFS.")) {
        const std::string rest = u.substr(4);
        if (rest == "DIR" || rest == "EXT" || rest == "PATH" || rest == "NAME") {
            field.selected = "IFS_" + rest;
        } else {
            return std::unexpected("Unknown IFS field " + std::string(name));
        }
    } else if (is_reserved_variable(u)) {
        field.selected = u;
    } else if (u.find('.') != std::string::npos) {
        return std::unexpected("Invalid variable " + std::string(name));
    } else {
        field.variable = u;
    }
    const std::string key = normalized_key(name);
    if (const auto it = form.variables.find(key); it != form.variables.end() && it->second != u)
        return std::unexpected("Conflicting variable " + std::string(name));
    field.name = unique_field_name(form, key, true).first;
    const std::string base = std::string(label) + "(" + std::string(name) + ")";
    std::size_t same = 0;
    for (const FormField& f : form.fields) {
        const std::string_view t = f.title;
        if (t == base || (t.starts_with(base + " (") && t.ends_with(")"))) ++same;
    }
    field.title = same == 0 ? base : base + " (" + std::to_string(same + 1) + ")";
    field.required = field.selected != std::optional<std::string>("IFS_EXT");
    form.fields.push_back(field);
    form.variables[key] = u;
    return field.name;
}

std::string add_literal_field(CommandForm& form, std::string_view label, std::string value) {
    const auto [name, counter] = unique_field_name(form, to_upper(label), false);
    FormField field;
    field.name = name;
    field.title = counter == 1 ? std::string(label) : std::string(label) + " (" + std::to_string(counter) + ")";
    field.required = !value.empty();
    field.value = std::move(value);
    form.fields.push_back(std::move(field));
    return name;
}

std::expected<void, std::string> parse_parameter(std::string_view text, std::size_t start, std::size_t end,
                                                 std::string_view label, std::size_t depth,
                                                 std::vector<ParameterValue>& values) {
    if (depth > kMaxDepth) return std::unexpected(std::string("Command parameters are nested too deeply"));
    std::size_t pos = start;
    if (label == "CMD" && pos < end) {
        while (pos < end && is_blank_space(text[pos])) ++pos;
        if (pos >= end) return {};
        if (is_letter(text[pos])) {
            while (pos < end && !is_blank_space(text[pos])) ++pos;
            if (pos >= end) return {};
        }
    }
    for (;;) {
        while (pos < end && is_separator(text[pos])) ++pos;
        if (pos >= end) return {};
        const std::size_t s = pos;
        bool in_string = false;
        bool group = false;
        while (pos < end) {
            const char c = text[pos];
            if (c == '\'') {
                if (in_string && pos + 1 < end && text[pos + 1] == '\'') {
                    pos += 2;
                    continue;
                }
                in_string = !in_string;
                ++pos;
                continue;
            }
            if (in_string) {
                ++pos;
                continue;
            }
            if (is_value_end(c)) break;
            if (c == '(') {
                group = true;
                break;
            }
            ++pos;
        }
        if (!group && pos >= end && in_string) return std::unexpected(std::string(kUnclosedString));
        if (group) {
            const std::string_view keyword = text.substr(s, pos - s);
            if (!std::all_of(keyword.begin(), keyword.end(), is_word))
                return std::unexpected(std::string("Invalid parameter keyword"));
            const std::size_t open = pos;
            std::size_t count = 1;
            bool quoted = false;
            std::size_t at = open + 1;
            for (; at < end; ++at) {
                const char c = text[at];
                if (c == '\'') {
                    if (quoted && at + 1 < end && text[at + 1] == '\'') {
                        ++at;
                        continue;
                    }
                    quoted = !quoted;
                } else if (!quoted && c == '(') {
                    ++count;
                } else if (!quoted && c == ')') {
                    if (--count == 0) break;
                }
            }
            if (at >= end) return std::unexpected(std::string("Unclosed parameter or CL string in cmd"));
            const std::string_view group_label = keyword.empty() ? label : keyword;
            if (at == open + 1) {
                values.push_back(ParameterValue{std::string(group_label), open + 1, open + 1});
            } else if (auto inner = parse_parameter(text, open + 1, at, group_label, depth + 1, values); !inner) {
                return inner;
            }
            if (values.size() > kMaxValues) return std::unexpected(std::string(kTooMany));
            pos = at + 1;
            continue;
        }
        if (pos == s) return std::unexpected(std::string("Unexpected closing parenthesis in cmd"));
        values.push_back(ParameterValue{std::string(label), s, pos});
        if (values.size() > kMaxValues) return std::unexpected(std::string(kTooMany));
    }
}

std::expected<CommandForm, std::string> parse_command_template(std::string_view text) {
    CommandForm form;
    // Pre-scan: every reference, inside CL strings too.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') continue;
        const std::string_view after = text.substr(i + 1);
        for (const std::string_view prefix : {std::string_view("ENV."), std::string_view("IFS.")}) {
            if (istarts_with(after, prefix) && (after.size() == 4 || !is_letter(after[4])))
                return std::unexpected("Expected a variable name after &" + std::string(prefix));
        }
        if (const std::size_t n = variable_name_length(after); n > 0)
            form.referenced.insert(normalized_key(after.substr(0, n)));
    }
    // The command name, up to CL's blank space, as the values' reader and
    // the host read it: a name followed by any other space (a vertical tab,
    // a no-break space) is no name, rather than one the render would glue
    // its first value onto.
    std::size_t pos = 0;
    while (pos < text.size() && is_blank_space(text[pos])) ++pos;
    const std::size_t name_start = pos;
    while (pos < text.size() && !is_blank_space(text[pos])) ++pos;
    const std::string_view name = text.substr(name_start, pos - name_start);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char))
        return std::unexpected(std::string("Expected a fixed CL command name"));
    // Every parameter value, so syntax errors come before any field.
    std::vector<ParameterValue> values;
    if (auto parsed = parse_parameter(text, pos, text.size(), "Parameter", 0, values); !parsed)
        return std::unexpected(parsed.error());
    // The rewrite.
    std::string out;
    std::size_t previous = 0;
    for (const ParameterValue& value : values) {
        out.append(text.substr(previous, value.start - previous));
        const std::string_view raw = text.substr(value.start, value.end - value.start);
        if (raw.empty()) {
            out += "&" + add_literal_field(form, value.label, std::string());
        } else {
            const std::string t = unquoted(raw);
            if (t.size() > 1 && t[0] == '&' && variable_name_length(std::string_view(t).substr(1)) == t.size() - 1) {
                auto field = add_variable_field(form, std::string_view(t).substr(1), value.label);
                if (!field) return std::unexpected(field.error());
                out += "&" + *field;
            } else {
                bool referenced = false;
                std::string rewritten;
                std::size_t consumed = 0;
                for (std::size_t j = 0; j < raw.size(); ++j) {
                    if (raw[j] != '&') continue;
                    const std::size_t n = variable_name_length(raw.substr(j + 1));
                    if (n == 0) continue;
                    auto field = add_variable_field(form, raw.substr(j + 1, n), value.label);
                    if (!field) return std::unexpected(field.error());
                    rewritten.append(raw.substr(consumed, j - consumed));
                    rewritten += "&" + *field;
                    consumed = j + 1 + n;
                    j = consumed - 1;
                    referenced = true;
                }
                if (referenced) {
                    rewritten.append(raw.substr(consumed));
                    out += rewritten;
                } else {
                    out += "&" + add_literal_field(form, value.label, t);
                }
            }
        }
        if (form.fields.size() > kMaxValues) return std::unexpected(std::string(kTooMany));
        previous = value.end;
    }
    out.append(text.substr(previous));
    form.cmd = std::move(out);
    return form;
}

std::expected<std::string, std::string> render_command(std::string_view cmd, const Values& selection,
                                                       const Values& arguments) {
    return walk(cmd, Lookup::Render, &selection, &arguments, nullptr);
}

std::expected<std::string, std::string> render_with_selection(std::string_view cmd, const Values& selection) {
    return walk(cmd, Lookup::Selection, &selection, nullptr, nullptr);
}

std::expected<void, std::string> validate_cmd(std::string_view cmd, const std::vector<FormField>& fields) {
    auto rendered = walk(cmd, Lookup::Validate, nullptr, nullptr, &fields);
    if (!rendered) return std::unexpected(rendered.error());
    return {};
}

std::string_view argument_type_name(ArgumentType type) {
    switch (type) {
        case ArgumentType::Text: return "text";
        case ArgumentType::Number: return "number";
        case ArgumentType::Onoff: return "onoff";
        case ArgumentType::Select: return "select";
    }
    return "text";
}

boost::json::object Argument::serialize() const {
    boost::json::object object;
    object["name"] = name;
    object["title"] = title;
    object["required"] = required;
    object["value"] = value;
    object["readOnly"] = read_only;
    object["type"] = argument_type_name(type);
    boost::json::array list;
    for (const std::string& option : options) list.emplace_back(option);
    object["options"] = std::move(list);
    return object;
}

std::string_view trim_unicode_space(std::string_view text) {
    auto space = [](std::uint32_t cp) {
        return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
               (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
               cp == 0x3000;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [cp, n] = decode_at(text, start);
        if (!space(cp)) break;
        start += n;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        const auto [cp, n] = decode_at(text, i);
        i += n;
        if (!space(cp)) end = i;
    }
    return text.substr(start, end - start);
}

bool is_decimal_number(std::string_view text) { return finite_decimal(text); }

bool is_complete(bool prompt, const std::vector<Argument>& args) {
    if (prompt) return false;
    return std::all_of(args.begin(), args.end(), [](const Argument& a) {
        if (a.required && trim_unicode_space(a.value).empty()) return false;
        if (has_control_character(a.value) || a.value.size() > 16000) return false;
        if (a.type == ArgumentType::Onoff || a.type == ArgumentType::Select)
            return std::find(a.options.begin(), a.options.end(), a.value) != a.options.end();
        if (a.type == ArgumentType::Number && !a.value.empty()) return finite_decimal(a.value);
        return true;
    });
}

}  // namespace command_form
