/*
 * Parses one request line into a JSON object and reads typed fields from it, reporting bad input
 * as error text. request_object runs first and guarantees a string `type`; RecordFields then looks
 * up single keys of such an object, and no_others refuses keys outside a given list. RecordFields
 * holds a reference to the object, so the object must outlive it.
 */
#include "mount/src/archive_export/mode_start.hpp"

#include "mount/src/tool_lines/request_lines.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <algorithm>

namespace voduzo::archive_export {

// The view reads the bytes in place, so the UTF-8 check makes no plain copy of the password here.
bool usable_password(const std::optional<base::SecureString>& password) {
    if (!password || password->empty()) return false;
    return base::json::is_valid_utf8(std::string_view(password->data(), password->size()));
}

std::expected<boost::json::object, std::string> request_object(std::string_view line) {
    // The line feed has to go first: while it is still there the carriage return is not the last
    // character. `{}\r\n` and `{}\n` both become `{}`.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = base::json::read(line, {.max_bytes = tool_lines::kMaxLineBytes,
                                         .max_depth = tool_lines::kMaxRequestDepth});
    if (!value) {
        if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return std::unexpected(std::string("EOF while parsing a value at line 1 column 0"));
        }
        return std::unexpected(value.error().display());
    }
    if (!value->is_object()) return std::unexpected(std::string("invalid type: expected a request object"));
    const auto& object = value->as_object();
    const auto* type = object.if_contains("type");
    if (!type) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string()) return std::unexpected(std::string("invalid type: `type` must be a string"));
    return object;
}

std::expected<std::string, std::string> RecordFields::text(std::string_view key) {
    const auto* value = object_.if_contains(key);
    if (!value) return std::unexpected("missing field `" + std::string(key) + "` in " + std::string(record_));
    if (!value->is_string()) return std::unexpected("invalid type: `" + std::string(key) + "` must be a string");
    return std::string(value->as_string());
}

// Boost.JSON keeps integers as either int64 or uint64, so both kinds are accepted: 5 held as int64
// gives 5, while -1 and a number held as a double are refused.
std::expected<std::uint64_t, std::string> RecordFields::count(std::string_view key) {
    const auto* value = object_.if_contains(key);
    if (!value) return std::unexpected("missing field `" + std::string(key) + "` in " + std::string(record_));
    if (value->is_uint64()) return value->as_uint64();
    if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
    return std::unexpected("invalid type: `" + std::string(key) + "` must be an unsigned integer");
}

// An explicit null counts as a missing key. The empty optional stays distinct from false, so the
// caller can tell "not given" from "off".
std::expected<std::optional<bool>, std::string> RecordFields::flag(std::string_view key) {
    const auto* value = object_.if_contains(key);
    if (!value || value->is_null()) return std::optional<bool>{};
    if (!value->is_bool()) return std::unexpected("invalid type: `" + std::string(key) + "` must be a boolean");
    return std::optional<bool>(value->as_bool());
}

std::expected<std::optional<std::string>, std::string> RecordFields::optional_text(std::string_view key) {
    const auto* value = object_.if_contains(key);
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected("invalid type: `" + std::string(key) + "` must be a string");
    return std::optional<std::string>(std::string(value->as_string()));
}

// `type` is exempt because request_object requires it on each line. The first unknown key found
// ends the check and is the one named.
std::expected<void, std::string> RecordFields::no_others(const std::vector<std::string_view>& known) const {
    for (const auto& [key, value] : object_) {
        if (key == "type") continue;
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) {
            return std::unexpected("unknown field `" + std::string(key) + "` in " + std::string(record_));
        }
    }
    return {};
}

}  // namespace voduzo::archive_export
