/*
 * Converts between TOML text and JSON values in both directions. Reading lets toml++ parse the
 * text and copies the parsed tree, node by node, into JSON values. Writing builds the text by hand
 * and stops at the first value TOML cannot hold; its helpers append to one shared string and
 * return a reason on failure or nothing on success, so a failed write leaves half a text, which
 * value_to_toml drops. Before it returns a text, value_to_toml parses it again with toml_to_value
 * and compares the result with its input, so a change to the reader also changes what the writer
 * accepts.
 */
#include "desktop/src/config/toml_value.hpp"

#include <toml++/toml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>

namespace quovanta::config {

namespace json = mcp::json;

namespace {

// Declared ahead because tables and nodes convert each other: a table's members are nodes, and a
// node may be a table again.
json::Value node_to_value(const toml::node& node);

// Uses toml++'s stream operators, which print a date or time in TOML's own notation. The result is
// a plain string, so writing it again gives a quoted string and no longer a date.
template <class T>
std::string toml_text(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

json::Value table_to_value(const toml::table& table) {
    json::Object out;
    for (const auto& [key, node] : table) out.set(std::string(key.str()), node_to_value(node));
    return out;
}

json::Value node_to_value(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return table_to_value(*node.as_table());
        case toml::node_type::array: {
            json::Array out;
            for (const auto& item : *node.as_array()) out.push_back(node_to_value(item));
            return out;
        }
        case toml::node_type::string:
            return json::Value(std::string(node.as_string()->get()));
        case toml::node_type::integer:
            return json::Value(node.as_integer()->get());
        case toml::node_type::floating_point:
            return json::Value(node.as_floating_point()->get());
        case toml::node_type::boolean:
            return json::Value(node.as_boolean()->get());
        case toml::node_type::date:
            return json::Value(toml_text(node.as_date()->get()));
        case toml::node_type::time:
            return json::Value(toml_text(node.as_time()->get()));
        case toml::node_type::date_time:
            return json::Value(toml_text(node.as_date_time()->get()));
        // For a node without a type, which a parsed document does not contain.
        default:
            return json::Value(nullptr);
    }
}

// ---- Writing: keys and values written here, every key that is not bare
// ([A-Za-z0-9_-]+) quoted with TOML's escapes.

bool bare_key(std::string_view key) {
    // TOML allows an empty key only in quotes, so it must not count as bare.
    if (key.empty()) return false;
    // The bytes are unsigned because std::isalnum is undefined for negative values; the 0x80 bound
    // keeps out letters that a locale may add beyond ASCII.
    for (unsigned char c : key)
        if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
    return true;
}

void append_basic_string(std::string& out, std::string_view text) {
    out.push_back('"');
    out += toml_escaped(text);
    out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
    if (bare_key(key)) out += key;
    else append_basic_string(out, key);
}

bool is_table_array(const json::Value& v) {
    // An empty array has to go the inline way as "[]". As an array of tables it would get no
    // section at all and its key would be lost.
    if (!v.is_array() || v.as_array().empty()) return false;
    // One item that is not an object sends the whole array the inline way, where its objects
    // become inline tables.
    for (const auto& item : v.as_array())
        if (!item.is_object()) return false;
    return true;
}

std::optional<std::string> append_inline(std::string& out, const json::Value& value);

// Writes what stands to the right of "=", all on one line. Objects get here only from inside an
// array or another inline table, because append_table gives the others sections of their own. On
// failure `out` keeps what was already appended.
std::optional<std::string> append_inline(std::string& out, const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: return std::string("null cannot be stored in TOML");
        case json::Kind::Bool: out += value.as_bool() ? "true" : "false"; return std::nullopt;
        case json::Kind::Unsigned:
            // The largest integer that passes is 9223372036854775807; one more is refused here
            // instead of wrapping to a negative number.
            if (value.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return "the integer " + std::to_string(value.as_unsigned()) + " is out of TOML's range";
            out += std::to_string(value.as_unsigned());
            return std::nullopt;
        case json::Kind::Signed: out += std::to_string(value.as_signed()); return std::nullopt;
        case json::Kind::Double: {
            const double d = value.as_double();
            if (std::isnan(d)) out += "nan";
            else if (std::isinf(d)) out += d < 0 ? "-inf" : "inf";
            else {
                char buffer[64];
                // Gives the shortest text that reads back as the same double, which fits the
                // buffer with room to spare. 1.0 comes out as "1" and needs the ".0" added below,
                // or it would read back as an integer; 1e300 comes out as "1e+300" and stays as it
                // is.
                auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
                std::string text(buffer, r.ptr);
                // A TOML float has a fraction or an exponent.
                if (text.find_first_of(".e") == std::string::npos) text += ".0";
                out += text;
            }
            return std::nullopt;
        }
        case json::Kind::String: append_basic_string(out, value.as_string()); return std::nullopt;
        case json::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value.as_array()) {
                if (!first) out += ", ";
                first = false;
                if (auto failure = append_inline(out, item)) return failure;
            }
            out.push_back(']');
            return std::nullopt;
        }
        case json::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& member : value.as_object()) {
                // The opening space and the closing one depend on `first`, so two members give "{
                // a = 1, b = 2 }" and none give "{}".
                out += first ? " " : ", ";
                first = false;
                append_key(out, member.key);
                out += " = ";
                if (auto failure = append_inline(out, member.value)) return failure;
            }
            out += first ? "}" : " }";
            return std::nullopt;
        }
    }
    return std::string("unknown value");
}

// One table's members: its plain keys first, then its sub-tables and arrays
// of tables as sections under their dotted names (each name part quoted as
// a key).
std::optional<std::string> append_table(std::string& out, const json::Object& table, const std::string& name) {
    // Two passes are needed because a key line after a section header belongs to that section.
    // {"a": {"b": 1}, "c": 2} gives "c = 2", a blank line, "[a]" and "b = 1"; in a single pass c
    // would end up inside a.
    for (const auto& member : table) {
        // This test has to stay the exact opposite of the two branches in the second loop, or a
        // member would be written twice or not at all.
        if (member.value.is_object() || is_table_array(member.value)) continue;
        append_key(out, member.key);
        out += " = ";
        if (auto failure = append_inline(out, member.value)) return failure;
        out.push_back('\n');
    }
    for (const auto& member : table) {
        std::string child = name;
        if (!child.empty()) child.push_back('.');
        // Quoting each part keeps a dot inside a key apart from the dots between parts: the key
        // b.c under a becomes a."b.c".
        append_key(child, member.key);
        if (member.value.is_object()) {
            if (!out.empty()) out.push_back('\n');
            // The header is written for an empty object too, so that it reads back as an empty
            // table.
            out += "[" + child + "]\n";
            if (auto failure = append_table(out, member.value.as_object(), child)) return failure;
        } else if (is_table_array(member.value)) {
            for (const auto& item : member.value.as_array()) {
                if (!out.empty()) out.push_back('\n');
                // Each item repeats the header, which starts a new element. Sections the item
                // writes below it, such as [a.b] after [[a]], belong to the latest element, so an
                // item must be finished before the next one begins.
                out += "[[" + child + "]]\n";
                if (auto failure = append_table(out, item.as_object(), child)) return failure;
            }
        }
    }
    return std::nullopt;
}

// Whether `read` (what the text reads back as) is the value that was
// written: an integer of either sign kind is the same number, a NaN the same.
bool reads_back_as(const json::Value& written, const json::Value& read) {
    const auto integer = [](const json::Value& v) -> std::optional<std::int64_t> {
        if (v.kind() == json::Kind::Signed) return v.as_signed();
        if (v.kind() == json::Kind::Unsigned && v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v.as_unsigned());
        return std::nullopt;
    };
    // A value read back as anything but an integer gives none here, which never equals `a`; 1 and
    // 1.0 therefore count as different.
    if (auto a = integer(written)) return integer(read) == a;
    if (written.kind() == json::Kind::Double) {
        if (read.kind() != json::Kind::Double) return false;
        const double a = written.as_double(), b = read.as_double();
        // The sign is compared as well because 0.0 == -0.0 holds although their texts differ.
        return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
    }
    if (written.kind() != read.kind()) return false;
    switch (written.kind()) {
        case json::Kind::Array: {
            const auto& x = written.as_array();
            const auto& y = read.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!reads_back_as(x[i], y[i])) return false;
            return true;
        }
        case json::Kind::Object: {
            const auto& x = written.as_object();
            const auto& y = read.as_object();
            // With equal sizes, finding each written member in `y` also proves that `y` has no
            // extra ones; the order does not matter.
            if (x.size() != y.size()) return false;
            for (const auto& member : x) {
                const json::Value* other = y.find(member.key);
                if (!other || !reads_back_as(member.value, *other)) return false;
            }
            return true;
        }
        default: return written == read;
    }
}

}  // namespace

std::string toml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep those from 0x80 up out of the control character test, so UTF-8 sequences
    // pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04X", c);
                    out += escape;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

// Only parse errors turn into the returned text; other exceptions, such as running out of memory,
// pass through to the caller.
std::expected<json::Value, std::string> toml_to_value(std::string_view text) {
    try {
        toml::table table = toml::parse(text);
        return table_to_value(table);
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
        return std::unexpected(out.str());
    }
}

std::expected<std::string, std::string> value_to_toml(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(std::string("the top level of a TOML document must be a table"));
    std::string text;
    if (auto failure = append_table(text, value.as_object(), "")) return std::unexpected(*failure);
    // Read back before anyone stores it: a text that does not give the same
    // value again would make the file unreadable or different for good.
    auto again = toml_to_value(text);
    // Catches what the writing steps let through, for instance a string that is not valid UTF-8:
    // toml_escaped copies its bytes, but the parser rejects them.
    if (!again) return std::unexpected("the TOML text does not read back: " + again.error());
    if (!reads_back_as(value, *again)) return std::unexpected(std::string("the TOML text does not read back to the same value"));
    return text;
}

}  // namespace quovanta::config
