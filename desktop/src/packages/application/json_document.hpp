#pragma once
// JSON text read into a tree that keeps what a package manifest's reader
// needs and a value model drops: the line and column where every value
// starts (and where each array and object ends), object members in their
// order with repeated names kept, and numbers as they were written. Written
// back, a value keeps its member order and its number literals. Pure; the
// error texts end with " at line L column C".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quovanta::application::json_document {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct Node {
    // Declared here and defaulted where Node is complete: the implicit ones
    // would be defined while the pairs of `members` ask whether Node can be
    // made, which clang with libstdc++ 12 refuses (an incomplete Node).
    Node();
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
    ~Node();

    Kind kind = Kind::Null;
    bool boolean = false;
    // A string's value (UTF-8), or a number's literal as written.
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    // Where each member's name starts (parallel to `members`).
    std::vector<Position> member_at;
    Position at;
    // The closing bracket of an array or object.
    Position end;

    // A number without fraction or exponent.
    bool is_integer_literal() const;
    // The first member of that name, or null.
    const Node* find(std::string_view name) const;
};

// " at line L column C".
std::string where(Position at);

// Exactly one value, with only space, tab, line feed and carriage return
// around it. `max_depth` bounds the nesting of arrays and objects.
std::expected<Node, std::string> read(std::string_view text, std::size_t max_depth);

// Compact text, members in their order, numbers as written.
void write(std::string& out, const Node& node);

// "null", "boolean `true`", "string \"x\"", "integer `5`", "floating point
// `1.5`", "sequence", "map": the value as a type error names it.
std::string describe(const Node& node);

}  // namespace quovanta::application::json_document
