/*
 * Finds values inside a parsed JSON document without copying them. json_pointer takes one token
 * per round and steps down one level; pointer_text adds a type check to its result. The pointers
 * returned lead into the caller's document and are good only as long as it is neither changed nor
 * destroyed.
 */
#include "desktop/src/subsystems/ai/json_pointer.hpp"

#include <limits>

#include <charconv>

namespace quovanta::subsystems::ai {

namespace json = mcp::json;

const json::Value* json_pointer(const json::Value& value, std::string_view pointer) {
    if (pointer.empty()) return &value;
    if (pointer.front() != '/') return nullptr;
    const json::Value* at = &value;
    pointer.remove_prefix(1);
    for (;;) {
        const auto slash = pointer.find('/');
        // Without a further slash the token is all that remains. It may be empty: "/" looks up the
        // member named "".
        const std::string_view raw = pointer.substr(0, slash);
        std::string token;
        token.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Both escapes are decoded in one pass, so "~01" becomes "~1" and not "/". A "~"
            // before anything else is kept as it stands.
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(raw[i]);
            }
        }
        if (at->is_object()) {
            at = at->as_object().find(token);
            if (!at) return nullptr;
        } else if (at->is_array()) {
            // "0" is an index, "01" and the empty token are not.
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            std::size_t index = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            // The whole token must be digits: "1x" stops early, "-" does not parse, and a number
            // too large for size_t sets ec.
            if (ec != std::errc() || end != token.data() + token.size() || index >= at->as_array().size()) return nullptr;
            at = &at->as_array()[index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return at;
        pointer.remove_prefix(slash + 1);
    }
}

const std::string* pointer_text(const json::Value& value, std::string_view pointer) {
    const json::Value* v = json_pointer(value, pointer);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::int64_t> signed_integer(const mcp::json::Value* v) {
    namespace json = mcp::json;
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::Signed) return v->as_signed();
    // 9223372036854775807 still fits; one more gives none instead of wrapping to a negative
    // number.
    if (v->kind() == json::Kind::Unsigned && v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->as_unsigned());
    return std::nullopt;
}

}  // namespace quovanta::subsystems::ai
