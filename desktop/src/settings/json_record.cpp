/*
 * Turns JSON text into values and picks a record's fields out of them. A caller first runs the
 * parser, then looks up its list of field names, and then passes each pointer found to a typed
 * reader that yields the value or an error text. The pointers lead into the parsed value, so that
 * value must stay alive and unchanged while they are used.
 */
#include "desktop/src/settings/json_record.hpp"

#include "base/json/reader.hpp"

namespace quovanta_lib::json_record {

namespace {

std::string kind_of(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return "an integer";
        case boost::json::kind::double_: return "a number with a fraction or exponent";
        case boost::json::kind::string: return "a string";
        case boost::json::kind::array: return "an array";
        case boost::json::kind::object: return "an object";
    }
    return "a value";
}

}  // namespace

// The result has one slot per name, in the order of `fields`, whichever form the record takes.
// With two fields, `[true]` fills slot 0 and leaves slot 1 null, while three elements are refused.
// A null slot means the field is absent; a field holding JSON null gets a pointer to that null
// value, so callers can tell the two apart.
std::expected<std::vector<const boost::json::value*>, std::string> fields_of(const boost::json::value& value,
                                                                             std::span<const std::string_view> fields,
                                                                             std::string_view record) {
    std::vector<const boost::json::value*> found(fields.size(), nullptr);
    if (const auto* object = value.if_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (auto it = object->find(fields[i]); it != object->end()) found[i] = &it->value();
        }
        return found;
    }
    if (const auto* array = value.if_array()) {
        if (array->size() > fields.size()) {
            return std::unexpected("invalid length " + std::to_string(array->size()) + " of " + std::string(record) +
                                   ", expected at most " + std::to_string(fields.size()) + " elements");
        }
        for (std::size_t i = 0; i < array->size(); ++i) found[i] = &(*array)[i];
        return found;
    }
    return std::unexpected("invalid type: " + kind_of(value) + ", expected " + std::string(record) + " as an object or an array");
}

// Nothing is converted: 0, 1, "true" and null are all refused.
std::expected<bool, std::string> boolean(const boost::json::value& value, std::string_view field) {
    if (const auto* b = value.if_bool()) return *b;
    return std::unexpected("invalid type: " + kind_of(value) + ", expected a boolean for `" + std::string(field) + "`");
}

// An integer may be held as signed or unsigned, so both kinds are tried and a negative one leaves
// `number` empty. A value of the double kind, such as 1.5, is refused too.
std::expected<std::uint64_t, std::string> unsigned_integer(const boost::json::value& value, std::string_view field,
                                                           std::uint64_t max) {
    std::optional<std::uint64_t> number;
    if (const auto* u = value.if_uint64()) number = *u;
    if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) number = static_cast<std::uint64_t>(*i);
    if (!number || *number > max) {
        // The text shows the number itself where there is one: with a `max` of 4294967295, both
        // 4294967296 and -5 appear as written. Other values are named by their kind.
        std::string shown = kind_of(value);
        if (number) shown = std::to_string(*number);
        if (const auto* i = value.if_int64(); i != nullptr && *i < 0) shown = std::to_string(*i);
        return std::unexpected("invalid value: " + shown +
                               ", expected an integer from 0 to " + std::to_string(max) + " for `" + std::string(field) + "`");
    }
    return *number;
}

std::expected<boost::json::value, std::string> parse(std::string_view text, std::size_t max_bytes) {
    // The depth limit of 8 leaves ample room for the records read here, the deepest of which is
    // one record inside another.
    auto value = base::json::read(text, base::json::ReadLimits{.max_bytes = max_bytes, .max_depth = 8});
    if (!value) return std::unexpected(value.error().display());
    return std::move(*value);
}

}  // namespace quovanta_lib::json_record
