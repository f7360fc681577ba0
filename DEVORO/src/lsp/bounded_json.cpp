/*
 * Parses a JSON message by recursive descent into a Boost.JSON value while counting what it reads.
 * One counter is shared by reference through the whole recursion, so it bounds the message in
 * total, while the depth is passed by value and bounds each branch. The first error ends the parse
 * and is handed up unchanged through the enclosing arrays and objects.
 */
#include "DEVORO/src/lsp/bounded_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace devoro::lsp {
namespace {

std::unexpected<std::string> failed(std::string_view message) { return std::unexpected(std::string(message)); }

// Integers keep their exact value where 64 bits allow: signed is tried first, then unsigned, then
// double. So 18446744073709551615 is stored unsigned, and 18446744073709551616 becomes a double
// and may lose digits.
std::expected<boost::json::value, std::string> read_number(text::JsonCursor& reader) {
    bool integral = false;
    const auto token = reader.number_token(integral);
    if (!token) return failed("invalid JSON");
    if (integral) {
        std::int64_t i = 0;
        // Both tests are needed: the error code catches overflow, and the end pointer shows that
        // the whole token was used.
        if (auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), i);
            ec == std::errc{} && end == token->data() + token->size()) {
            return boost::json::value(i);
        }
        std::uint64_t u = 0;
        if (auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), u);
            ec == std::errc{} && end == token->data() + token->size()) {
            return boost::json::value(u);
        }
    }
    // strtod needs a terminated string, which a view into the body does not promise, hence the
    // copy.
    const std::string text(*token);
    const double d = std::strtod(text.c_str(), nullptr);
    // A literal too large for a double, such as 1e400, comes back as infinity and is refused here.
    if (!std::isfinite(d)) return failed("invalid number");
    return boost::json::value(d);
}

}  // namespace

std::expected<boost::json::value, std::string> read_bounded_json(std::size_t& remaining, std::size_t depth,
                                                                 text::JsonCursor& reader) {
    // Tested before anything is read or allocated. The root has depth 0, so a value at depth 32 is
    // read and one at depth 33 fails.
    if (depth > kMaxMessageDepth || remaining == 0) return failed("JSON limit");
    // Containers count as well as their contents: [1,2] takes three from the budget. Object keys
    // take nothing.
    --remaining;
    const char c = reader.peek();
    if (c == '"') {
        auto s = reader.read_string();
        if (!s) return failed("invalid JSON");
        return boost::json::value(std::move(*s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number(reader);
    if (c == '[') {
        reader.eat('[');
        boost::json::array a;
        if (reader.eat(']')) return a;
        for (;;) {
            auto element = read_bounded_json(remaining, depth + 1, reader);
            if (!element) return element;
            a.push_back(std::move(*element));
            if (reader.eat(',')) continue;
            // After a comma the loop reads another value, so a closing bracket right after a comma
            // is not taken as the end of the array.
            if (!reader.eat(']')) return failed("invalid JSON");
            return a;
        }
    }
    if (c == '{') {
        reader.eat('{');
        boost::json::object o;
        if (reader.eat('}')) return o;
        for (;;) {
            auto key = reader.read_string();
            if (!key) return failed("invalid JSON");
            // Checked before the member's value is read, so a repeated key costs no further
            // parsing and never replaces the earlier member.
            if (key->size() > kMaxKeyBytes || o.contains(*key)) return failed("duplicate or oversized key");
            if (!reader.eat(':')) return failed("invalid JSON");
            auto member = read_bounded_json(remaining, depth + 1, reader);
            if (!member) return member;
            o.emplace(*key, std::move(*member));
            if (reader.eat(',')) continue;
            if (!reader.eat('}')) return failed("invalid JSON");
            return o;
        }
    }
    const auto word = reader.literal();
    if (!word) return failed("invalid JSON");
    if (*word == "null") return boost::json::value(nullptr);
    return boost::json::value(*word == "true");
}

std::size_t message_value_budget(std::size_t bytes) {
    // The two bounds meet at 32,768 bytes: a body of 40,000 bytes may hold 5,000 values, and one
    // of 1,000 bytes still gets 4,096.
    return std::max(kMaxMessageValues, bytes / kMessageBytesPerValue);
}

std::expected<boost::json::value, std::string> read_bounded_message(std::string_view body) {
    text::JsonCursor reader(body);
    std::size_t remaining = message_value_budget(body.size());
    auto value = read_bounded_json(remaining, 0, reader);
    // A value followed by further content is an error even though the value itself was read; an
    // earlier error passes through as it is.
    if (value && !reader.finished()) return failed("invalid JSON");
    return value;
}

}  // namespace devoro::lsp
