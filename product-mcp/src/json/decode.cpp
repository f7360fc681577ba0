/*
 * Checks JSON values against expected shapes and hands back either nothing or the text of the
 * first error met. decode_record matches the members of an object by name, or the elements of an
 * array by position, to a list of fields and passes each value to that field's reader. The scalar,
 * enum and list readers can serve as those callbacks, and they write through a reference the
 * caller owns. A failure stops the work at once, so targets filled before it keep their new values
 * and a record is complete only when nullopt comes back.
 */
#include "product-mcp/src/json/decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mcp::json {

// An integer 5 where a boolean is wanted gives "invalid type: integer `5`, expected a boolean".
std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

namespace {
std::string names_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}
}  // namespace

DecodeResult decode_record(const Value& value, const RecordSpec& spec, std::span<const Field> fields) {
    if (value.is_object()) {
        const Object& obj = value.as_object();
        // Indexed like fields, so the pass after the loop can tell which names never came.
        std::vector<bool> seen(fields.size(), false);
        for (const auto& m : obj) {
            auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == m.key; });
            if (it == fields.end()) {
                if (spec.deny_unknown) {
                    std::vector<std::string_view> names;
                    for (const auto& f : fields) names.push_back(f.name);
                    if (names.empty()) return "unknown field `" + m.key + "`, there are no fields";
                    return "unknown field `" + m.key + "`, expected one of " + names_list(names);
                }
                continue;
            }
            // Only names that match a field get here, so a repeated unknown name is passed over
            // when unknown names are allowed. The test comes before the reader, so no value of a
            // repeated name is stored.
            if (spec.refuse_repeats && obj.is_repeated(m.key)) return "duplicate field `" + m.key + "`";
            seen[static_cast<std::size_t>(it - fields.begin())] = true;
            if (it->presence == Presence::Optional && m.value.is_null()) continue;
            if (auto err = it->read(m.value)) return err;
        }
        // Runs after all members have been read: a bad value is therefore reported ahead of a
        // missing field, and missing fields are reported in declaration order.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (seen[i]) continue;
            if (fields[i].presence == Presence::Required) return "missing field `" + std::string(fields[i].name) + "`";
            if (fields[i].presence == Presence::Default && fields[i].on_absent) fields[i].on_absent();
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        const Array& arr = value.as_array();
        // The length in the text is the full field count, not min_array: with three fields and a
        // minimum of 2, an array of one says "expected struct ... with 3 elements".
        if (arr.size() < spec.min_array) {
            return "invalid length " + std::to_string(arr.size()) + ", expected struct " + std::string(spec.name) +
                   " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
        }
        if (arr.size() > fields.size()) {
            return "invalid length " + std::to_string(arr.size()) + ", expected fewer elements in array";
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // A short array that met min_array ends here. The remaining Default fields run
            // on_absent, and the others are left as they were, without a "missing field" error.
            if (i >= arr.size()) {
                if (fields[i].presence == Presence::Default && fields[i].on_absent) fields[i].on_absent();
                continue;
            }
            if (fields[i].presence == Presence::Optional && arr[i].is_null()) continue;
            if (auto err = fields[i].read(arr[i])) return err;
        }
        return std::nullopt;
    }
    return invalid_type(value, "struct " + std::string(spec.name));
}

// Like read_bool and read_integer, writes out only on success, so a default put there beforehand
// survives a failed read.
DecodeResult read_text(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.as_string();
    return std::nullopt;
}

DecodeResult read_bool(const Value& v, bool& out) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.as_bool();
    return std::nullopt;
}

namespace {
// Goes by the kind the value is stored as and converts nothing: 5.0 read as i64 is an invalid
// type, while a whole number outside T is an invalid value.
template <typename T>
DecodeResult read_integer(const Value& v, T& out, std::string_view type_name) {
    auto out_of_range = [&] { return "invalid value: " + describe(v) + ", expected " + std::string(type_name); };
    if (v.kind() == Kind::Unsigned) {
        // Compared at 64 bits before the cast narrows it: 2147483648 for an i32 is above
        // 2147483647 and is refused instead of wrapping.
        if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        out = static_cast<T>(v.as_unsigned());
        return std::nullopt;
    }
    if (v.kind() == Kind::Signed) {
        if constexpr (std::is_unsigned_v<T>) {
            return out_of_range();
        } else {
            // Only the lower bound is tested, so this relies on the Signed kind holding negative
            // numbers and larger ones arriving as Unsigned.
            if (v.as_signed() < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return out_of_range();
            out = static_cast<T>(v.as_signed());
            return std::nullopt;
        }
    }
    return invalid_type(v, type_name);
}
}  // namespace

DecodeResult read_i64(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
DecodeResult read_i32(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
DecodeResult read_u64(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }

// Yields the position in names, so the order of that list must match what the caller maps the
// index to.
DecodeResult read_enum(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
    auto by_name = [&](const std::string& name) -> DecodeResult {
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return "unknown variant `" + name + "`, expected one of " + names_list(names);
        index = static_cast<std::size_t>(it - names.begin());
        return std::nullopt;
    };
    if (v.is_string()) return by_name(v.as_string());
    if (v.is_object()) {
        const Object& o = v.as_object();
        if (o.size() != 1) return "invalid value: map, expected map with a single key";
        const Member& m = *o.begin();
        // An unknown name is reported ahead of a payload that is not null. The index is already
        // written when the payload is refused, so it counts only on success.
        if (auto err = by_name(m.key)) return err;
        if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
        return std::nullopt;
    }
    return invalid_type(v, "string or map");
}

// Elements before a failing one have already gone through the callback. An empty array succeeds
// without calling it.
DecodeResult read_list(const Value& v, const std::function<DecodeResult(const Value&)>& element) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    for (const auto& item : v.as_array())
        if (auto err = element(item)) return err;
    return std::nullopt;
}

}  // namespace mcp::json
