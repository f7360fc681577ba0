/*
 * A strict forward reader over JSON text: one position moves through the text as values are read,
 * skipped or tested. The typed readers and skip_value share the same string and number scanners,
 * so a skipped value meets the same syntax checks as a read one. Failure gives an empty result and
 * does not restore the position, so after a failed read the cursor may stand in the middle of a
 * token.
 */
#include "DEVORO/src/text/json_cursor.hpp"

#include <charconv>
#include <vector>

#include "base/utf8.hpp"

namespace devoro::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the UTF-8 sequence at `s` (0 when it is not well-formed).
std::size_t utf8_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so `s` must not be empty; read_string calls it only while
    // text is left.
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t low = 0;
    if ((c & 0xE0) == 0xC0) n = 2, low = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, low = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, low = 0x10000;
    else return 0;
    if (s.size() < n) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // `low` is the smallest code point that needs this length, which refuses overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
    if (cp < low || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void JsonCursor::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// Moves past white space but not past the character it returns. The end of the text gives NUL.
char JsonCursor::peek() {
    skip_ws();
    return at_end() ? '\0' : text_[pos_];
}

bool JsonCursor::eat(char c) {
    // The at_end test tells the NUL that peek returns at the end from a real character, so the
    // position cannot pass the end.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
}

bool JsonCursor::finished() {
    skip_ws();
    return at_end();
}

// Returns the decoded content without its quotes. Text that ends before the closing quote gives
// none.
std::optional<std::string> JsonCursor::read_string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return out;
        }
        // JSON wants control characters escaped. The test must come before the copy below, since
        // utf8_length accepts them as one-byte characters.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            const std::size_t n = utf8_length(text_.substr(pos_));
            if (n == 0) return std::nullopt;
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        if (++pos_ >= text_.size()) return std::nullopt;
        const char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Reads four hex digits and moves on only if all four are valid; it is used once
                // for a plain escape and twice for a surrogate pair.
                const auto unit = [&]() -> std::optional<std::uint32_t> {
                    if (pos_ + 4 > text_.size()) return std::nullopt;
                    std::uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = hex_value(text_[pos_ + i]);
                        if (h < 0) return std::nullopt;
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    pos_ += 4;
                    return v;
                };
                auto first = unit();
                if (!first) return std::nullopt;
                std::uint32_t cp = *first;
                // A low surrogate is valid only as the second half of a pair, so one that comes
                // first is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return std::nullopt;
                    pos_ += 2;
                    auto second = unit();
                    if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
                    // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200
                    // = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                base::append_utf8(out, cp);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

bool JsonCursor::skip_string() {
    // Strings are passed over with the same checks as they are read; the
    // decoded copy of a raw value's strings is not kept.
    return read_string().has_value();
}

// Scans one number by the JSON grammar and returns its text; `integral` turns false at a fraction
// or exponent, even for 1.0 or 1e3.
std::optional<std::string_view> JsonCursor::number_token(bool& integral) {
    skip_ws();
    const std::size_t start = pos_;
    integral = true;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::nullopt;
    // A leading zero ends the integer part, so 012 yields the token 0 and leaves 12 unread. Within
    // a container skip_value then fails, as it finds a digit where a comma or closing bracket is
    // due.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::nullopt;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::nullopt;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

bool JsonCursor::skip_number() {
    bool integral = false;
    return number_token(integral).has_value();
}

std::optional<std::int64_t> JsonCursor::read_signed(std::int64_t low, std::int64_t high) {
    bool integral = false;
    const auto token = number_token(integral);
    if (!token || !integral) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), v);
    // from_chars reports a value too large for 64 bits through `ec`, so that is tested before the
    // limits, which are inclusive.
    if (ec != std::errc{} || end != token->data() + token->size() || v < low || v > high) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> JsonCursor::read_unsigned(std::uint64_t high) {
    bool integral = false;
    const auto token = number_token(integral);
    // The sign is refused by itself, so -0 gives none here although read_signed reads it as 0.
    if (!token || !integral || token->front() == '-') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), v);
    if (ec != std::errc{} || end != token->data() + token->size() || v > high) return std::nullopt;
    return v;
}

bool JsonCursor::eat_null() {
    skip_ws();
    if (text_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
}

bool JsonCursor::skip_literal() { return literal().has_value(); }

// The view returned is of the constant word, not of the cursor's text. When no word matches, only
// white space has been passed.
std::optional<std::string_view> JsonCursor::literal() {
    skip_ws();
    for (std::string_view word : {"true", "false", "null"}) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return word;
        }
    }
    return std::nullopt;
}

// Passes over one whole value and returns its raw text, from its first character to just after its
// last. Open containers are kept in a vector instead of by recursion, so deep input does not use
// up the call stack. For [1,{"a":2}] the vector grows to two entries and is empty again at the
// final bracket.
std::optional<std::string_view> JsonCursor::skip_value(std::size_t max_depth) {
    skip_ws();
    const std::size_t start = pos_;
    std::vector<char> open;  // the containers entered, innermost last
    for (;;) {
        // One value is due here.
        const char c = peek();
        if (c == '{' || c == '[') {
            // The limit is tested before the container is known to be empty: with a depth of 1,
            // [1] passes but [[]] does not, and with 0 no container does.
            if (open.size() >= max_depth) return std::nullopt;
            ++pos_;
            const char close = c == '{' ? '}' : ']';
            if (peek() == close) {
                ++pos_;  // an empty container is a whole value
            } else {
                open.push_back(c);
                if (c == '{') {
                    // The key and colon are taken here, and again after each comma, so the top of
                    // the outer loop always stands before a value.
                    if (!skip_string() || !eat(':')) return std::nullopt;
                }
                continue;
            }
        } else if (c == '"') {
            if (!skip_string()) return std::nullopt;
        } else if (c == '-' || is_digit(c)) {
            if (!skip_number()) return std::nullopt;
        } else if (!skip_literal()) {
            return std::nullopt;
        }
        // After a value: close containers or move to the next element.
        for (;;) {
            // Returns before the next peek, so white space after the value stays out of the
            // result.
            if (open.empty()) return text_.substr(start, pos_ - start);
            const char k = peek();
            if (k == ',') {
                ++pos_;
                if (open.back() == '{' && (!skip_string() || !eat(':'))) return std::nullopt;
                // Back at the top a value is required, so the trailing comma in [1,] fails there;
                // in an object the missing key has already failed above.
                break;
            }
            // The closing bracket must match the innermost open container, so [1} is refused.
            if ((k == '}' && open.back() == '{') || (k == ']' && open.back() == '[')) {
                ++pos_;
                open.pop_back();
                continue;
            }
            return std::nullopt;
        }
    }
}

}  // namespace devoro::text
