#pragma once
// A forward reader over JSON text for readers that check as they go: records
// read member by member (an undeclared or repeated name fails before its
// value is read, a raw member keeps its exact text) and bounded value readers.
// Passing over a value checks it is well-formed without recursion, so its
// depth costs no stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devoro::text {

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    // Skips JSON white space (space, tab, line feed, carriage return).
    void skip_ws();
    bool at_end() const { return pos_ >= text_.size(); }
    // Byte offset of the next character to read (for line and column in messages).
    std::size_t position() const { return pos_; }
    // The next character after white space, or NUL at the end.
    char peek();
    // Consumes `c` after white space.
    bool eat(char c);
    // A JSON string, escapes decoded; the text must be UTF-8 without control
    // characters.
    std::optional<std::string> read_string();
    // A JSON number without fraction or exponent within the range.
    std::optional<std::int64_t> read_signed(std::int64_t low, std::int64_t high);
    std::optional<std::uint64_t> read_unsigned(std::uint64_t high);
    // The literal null, consumed when it is next.
    bool eat_null();
    // Passes over one well-formed value; gives its text from its first to its
    // last character. A value nesting containers deeper than `max_depth`
    // levels (an empty container counts) fails.
    std::optional<std::string_view> skip_value(std::size_t max_depth = SIZE_MAX);
    // Only white space remains.
    bool finished();
    // A number token (JSON grammar); `integral` tells whether it has neither
    // fraction nor exponent.
    std::optional<std::string_view> number_token(bool& integral);
    // The next literal true, false or null.
    std::optional<std::string_view> literal();

private:
    bool skip_string();
    bool skip_number();
    bool skip_literal();

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace devoro::text
