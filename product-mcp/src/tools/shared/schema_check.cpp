/*
 * Checks a JSON value against a JSON Schema held as a JSON value, and reports the first mismatch
 * as one line of text, with an empty result meaning the value fits. The public entry starts a
 * recursive walk at an empty path; each step into a member or element extends that path, so a
 * message can name the spot that failed. Nothing is shared between calls except two constant
 * keyword tables. A separate walk over the schema alone finds keywords outside both tables, which
 * the value check would pass over silently.
 */
#include "product-mcp/src/tools/shared/schema_check.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace mcp::tools::shared {

namespace {

// Keywords that check() and its helpers enforce. Keep the two in step: a name added here without
// code behind it would get past unknown_keyword() and constrain nothing.
constexpr std::array<std::string_view, 10> kChecked = {
    "type", "properties", "required", "additionalProperties", "items", "enum", "minimum", "maximum", "oneOf", "anyOf"};
// Accepted in a schema but without effect on whether a value fits; a default, for instance, is not
// filled in.
constexpr std::array<std::string_view, 5> kAnnotations = {"description", "default", "examples", "title", "$schema"};

// A double without a fractional part counts as an integer: 3.0 passes, 3.5 does not. The finite
// test is needed because the floor of infinity equals infinity.
bool is_integer(const json::Value& v) {
    if (v.kind() == json::Kind::Signed || v.kind() == json::Kind::Unsigned) return true;
    return v.kind() == json::Kind::Double && std::isfinite(v.as_double()) && std::floor(v.as_double()) == v.as_double();
}

// A type name outside this list fits no value, so a misspelt type refuses everything instead of
// admitting it.
bool fits_type(std::string_view type, const json::Value& v) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_bool();
    if (type == "null") return v.is_null();
    if (type == "integer") return is_integer(v);
    if (type == "number") return v.is_number();
    return false;
}

// The value must already be known to be a number, since every other kind falls through to
// as_double().
double number_of(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Signed:
            return static_cast<double>(v.as_signed());
        case json::Kind::Unsigned:
            return static_cast<double>(v.as_unsigned());
        default:
            return v.as_double();
    }
}

// Numbers compare by value whatever their kind; everything else as written.
bool same_value(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) return number_of(a) == number_of(b);
    return a == b;
}

std::string at(const std::string& where) { return where.empty() ? std::string() : " at `" + where + "`"; }

// Members are joined with dots and the root adds none: `name` at the top, `filter.name` one level
// down.
std::string member_path(const std::string& where, std::string_view name) {
    return where.empty() ? std::string(name) : where + "." + std::string(name);
}

// Declared ahead because the object and alternatives helpers recurse into it.
json::DecodeResult check(const json::Value& schema, const json::Value& value, const std::string& where);

// Takes a single type name or an array of them, where one match is enough. A `type` of any other
// form constrains nothing.
json::DecodeResult check_type(const json::Value& type, const json::Value& value, const std::string& where) {
    std::string expected;
    bool fits = false;
    if (type.is_string()) {
        fits = fits_type(type.as_string(), value);
        expected = type.as_string();
    } else if (type.is_array()) {
        // Names are gathered even after a match, but used only when none fits: ["integer", "null"]
        // gives "integer or null".
        for (const auto& t : type.as_array()) {
            if (!t.is_string()) continue;
            fits = fits || fits_type(t.as_string(), value);
            if (!expected.empty()) expected += " or ";
            expected += t.as_string();
        }
    } else {
        return std::nullopt;
    }
    if (fits) return std::nullopt;
    return json::invalid_type(value, expected) + at(where);
}

// Missing required members are reported before any member that is present gets checked.
json::DecodeResult check_object(const json::Value& schema, const json::Object& object, const std::string& where) {
    const auto* properties = schema.get("properties");
    if (const auto* required = schema.get("required"); required && required->is_array())
        for (const auto& name : required->as_array())
            if (name.is_string() && !object.contains(name.as_string()))
                return "missing field `" + member_path(where, name.as_string()) + "`";
    const auto* additional = schema.get("additionalProperties");
    for (const auto& member : object) {
        const json::Value* own = properties ? properties->get(member.key) : nullptr;
        if (own) {
            if (auto err = check(*own, member.value, member_path(where, member.key))) return err;
            continue;
        }
        // Without `additionalProperties`, members that `properties` does not name are admitted
        // unchecked.
        if (!additional) continue;
        if (additional->is_bool()) {
            if (!additional->as_bool()) return "unknown field `" + member_path(where, member.key) + "`";
            continue;
        }
        // Here `additionalProperties` is itself a schema, applied to each member that `properties`
        // does not name.
        if (auto err = check(*additional, member.value, member_path(where, member.key))) return err;
    }
    return std::nullopt;
}

// Serves oneOf (`exactly_one`) and anyOf. Every alternative is tried, as oneOf needs the full
// count. When none fits, the error of the first alternative is returned; an empty list has no such
// error and gets the general message.
json::DecodeResult check_alternatives(const json::Array& schemas, const json::Value& value, const std::string& where,
                                      bool exactly_one) {
    std::size_t fitting = 0;
    json::DecodeResult first_error;
    for (const auto& s : schemas) {
        auto err = check(s, value, where);
        if (!err) ++fitting;
        else if (!first_error) first_error = std::move(err);
    }
    if (fitting == 0) return first_error ? first_error : json::DecodeResult("no schema fits" + at(where));
    if (exactly_one && fitting > 1) return "more than one schema of oneOf fits" + at(where);
    return std::nullopt;
}

// Keywords are applied in a fixed order and the first failure ends the check, so a wrong type is
// reported before a failed enum or bound. Keywords for another kind of value are skipped:
// `minimum` says nothing about a string. A schema may also be a plain boolean, where true admits
// everything and false nothing.
json::DecodeResult check(const json::Value& schema, const json::Value& value, const std::string& where) {
    if (schema.is_bool())
        return schema.as_bool() ? json::DecodeResult() : json::DecodeResult("no value is allowed" + at(where));
    if (!schema.is_object()) return std::nullopt;
    if (const auto* type = schema.get("type"))
        if (auto err = check_type(*type, value, where)) return err;
    if (const auto* choices = schema.get("enum"); choices && choices->is_array()) {
        bool listed = false;
        for (const auto& c : choices->as_array()) listed = listed || same_value(c, value);
        if (!listed) return "unknown variant " + json::describe(value) + at(where);
    }
    // Both bounds are inclusive: with a minimum of 0, 0 passes and -1 is refused.
    if (value.is_number()) {
        if (const auto* minimum = schema.get("minimum");
            minimum && minimum->is_number() && number_of(value) < number_of(*minimum))
            return "invalid value: " + json::describe(value) + ", expected at least " + json::write_compact(*minimum) +
                   at(where);
        if (const auto* maximum = schema.get("maximum");
            maximum && maximum->is_number() && number_of(value) > number_of(*maximum))
            return "invalid value: " + json::describe(value) + ", expected at most " + json::write_compact(*maximum) +
                   at(where);
    }
    if (value.is_object())
        if (auto err = check_object(schema, value.as_object(), where)) return err;
    if (const auto* items = schema.get("items"); items && value.is_array()) {
        const auto& elements = value.as_array();
        // Indexes count from 0 and follow the path directly, so a bad member of the third element
        // reads `list[2].name`.
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (auto err = check(*items, elements[i], where + "[" + std::to_string(i) + "]")) return err;
    }
    if (const auto* one = schema.get("oneOf"); one && one->is_array())
        if (auto err = check_alternatives(one->as_array(), value, where, true)) return err;
    if (const auto* any = schema.get("anyOf"); any && any->is_array())
        if (auto err = check_alternatives(any->as_array(), value, where, false)) return err;
    return std::nullopt;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

json::DecodeResult check_against_schema(const json::Value& schema, const json::Value& value) {
    return check(schema, value, "");
}

// Searches depth first and returns the first keyword in neither table, or nothing when all are
// known. Boolean schemas hold no keywords.
std::optional<std::string> unknown_keyword(const json::Value& schema) {
    if (!schema.is_object()) return std::nullopt;
    for (const auto& member : schema.as_object()) {
        // Annotations are not descended into: an object under `default` is data, and its keys are
        // not keywords.
        if (listed(kAnnotations, member.key)) continue;
        if (!listed(kChecked, member.key)) return member.key;
        const auto& v = member.value;
        // The keys under `properties` are member names chosen by the schema, so only their values
        // are searched.
        if (member.key == "properties" && v.is_object()) {
            for (const auto& p : v.as_object())
                if (auto found = unknown_keyword(p.value)) return found;
        } else if ((member.key == "oneOf" || member.key == "anyOf") && v.is_array()) {
            for (const auto& s : v.as_array())
                if (auto found = unknown_keyword(s)) return found;
        } else if (member.key == "items" || member.key == "additionalProperties") {
            if (auto found = unknown_keyword(v)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace mcp::tools::shared
