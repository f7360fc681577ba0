#include "desktop/src/config/toml_value.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>

namespace quovanta::config {

namespace json = mcp::json;

namespace {

json::Value node_to_value(const toml::node& node);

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
        default:
            return json::Value(nullptr);
    }
}

// The reason a value cannot be stored, or nothing.
std::optional<std::string> fill_node(const json::Value& value, std::unique_ptr<toml::node>& out);

std::optional<std::string> fill_table(const json::Object& object, toml::table& table) {
    for (const auto& member : object) {
        std::unique_ptr<toml::node> node;
        if (auto failure = fill_node(member.value, node)) return failure;
        table.insert_or_assign(member.key, std::move(*node));
    }
    return std::nullopt;
}

template <class N>
std::unique_ptr<toml::node> boxed(N node) {
    return std::make_unique<N>(std::move(node));
}

std::optional<std::string> fill_node(const json::Value& value, std::unique_ptr<toml::node>& out) {
    switch (value.kind()) {
        case json::Kind::Null:
            return std::string("null cannot be stored in TOML");
        case json::Kind::Bool:
            out = boxed(toml::value<bool>(value.as_bool()));
            return std::nullopt;
        case json::Kind::Unsigned:
            if (value.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return "the integer " + std::to_string(value.as_unsigned()) + " is out of TOML's range";
            out = boxed(toml::value<std::int64_t>(static_cast<std::int64_t>(value.as_unsigned())));
            return std::nullopt;
        case json::Kind::Signed:
            out = boxed(toml::value<std::int64_t>(value.as_signed()));
            return std::nullopt;
        case json::Kind::Double:
            out = boxed(toml::value<double>(value.as_double()));
            return std::nullopt;
        case json::Kind::String:
            out = boxed(toml::value<std::string>(value.as_string()));
            return std::nullopt;
        case json::Kind::Array: {
            toml::array array;
            for (const auto& item : value.as_array()) {
                std::unique_ptr<toml::node> node;
                if (auto failure = fill_node(item, node)) return failure;
                array.push_back(std::move(*node));
            }
            out = boxed(std::move(array));
            return std::nullopt;
        }
        case json::Kind::Object: {
            toml::table table;
            if (auto failure = fill_table(value.as_object(), table)) return failure;
            out = boxed(std::move(table));
            return std::nullopt;
        }
    }
    return std::string("unknown value");
}

}  // namespace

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
    toml::table table;
    if (auto failure = fill_table(value.as_object(), table)) return std::unexpected(*failure);
    std::ostringstream out;
    out << toml::toml_formatter(table, toml::format_flags::allow_unicode_strings);
    std::string text = out.str();
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    return text;
}

}  // namespace quovanta::config
