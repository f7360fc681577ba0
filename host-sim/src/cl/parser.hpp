#pragma once
// CL command text as the host reads it: a command name (optionally qualified
// lib/name), then parameters, each KEYWORD(values) or a positional value.
// Values are words (upper-cased), quoted strings ('' is one quote) and
// parenthesised lists, nested.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::cl {

inline constexpr std::size_t kMaxCommandLength = 32702;
inline constexpr std::size_t kMaxNesting = 64;

struct Value {
    enum class Kind { Word, String, List };
    Kind kind = Kind::Word;
    std::string text;          // Word (upper-cased) or String (as written)
    std::vector<Value> items;  // List
    std::string as_written;    // Word: its letters in the case they were written in
};

struct Parameter {
    std::string keyword;  // upper-cased; empty for a positional value
    Value value;          // a keyword's value is the List inside its parentheses
};

struct Command {
    std::string library;  // empty when not qualified
    std::string name;     // upper-cased
    std::vector<Parameter> parameters;
};

// A syntax error: the host message id and its text.
struct SyntaxError {
    std::string message_id;
    std::string text;
};

std::expected<Command, SyntaxError> parse(std::string_view text);

// The text of a value as the command sees it: a word or string as is; a list
// of one element its element's text.
std::string value_text(const Value& v);

// A value that is a whole decimal number and nothing else, or none.
std::optional<long> whole_number(std::string_view text);

}  // namespace hostsim::cl
