#pragma once
// The JSON values of the MCP servers: three number kinds (unsigned and signed
// 64-bit integers, doubles), objects that hold each name once in ascending byte
// order, and the two text forms (compact and pretty). A document read with a
// name given twice keeps the last value; the object remembers the repeated
// names so that argument readers can refuse them.
//
// Reading is built on Boost.JSON's parser (as base/json is); the value model is
// our own because its object order, number kinds and repeat tracking differ
// from Boost.JSON's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mcp::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// Members sorted by name (bytes), one per name.
class Object {
public:
    Object() = default;
    // Defined once Member is complete (below): a Value's constructors, which
    // a compiler may instantiate where the class ends, destroy an Object.
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    std::size_t size() const;
    bool empty() const;
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Inserts or replaces; keeps the order.
    Value& set(std::string key, Value value);
    bool erase(std::string_view key);

    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;
    std::vector<Member>::iterator begin();
    std::vector<Member>::iterator end();

    // Names the source text gave more than once (each listed once, sorted).
    const std::vector<std::string>& repeated() const { return repeated_; }
    bool is_repeated(std::string_view key) const;
    void mark_repeated(std::string key);

    friend bool operator==(const Object& a, const Object& b);

private:
    std::vector<Member> members_;
    std::vector<std::string> repeated_;
};

enum class Kind { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    // Integers take the kind the reader would give their literal: non-negative
    // ones are unsigned, negative ones signed.
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) {
        if (i >= 0)
            v_ = static_cast<std::uint64_t>(i);
        else
            v_ = i;
    }
    Value(std::uint64_t u) : v_(u) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Double; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Member lookup on an object; null for other kinds or a missing name.
    const Value* get(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

    const Storage& storage() const { return v_; }

    // Deep equality; numbers of different kinds are never equal.
    friend bool operator==(const Value& a, const Value& b);

private:
    Storage v_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Object::Object(const Object& other) = default;
inline Object::Object(Object&& other) noexcept = default;
inline Object& Object::operator=(const Object& other) = default;
inline Object& Object::operator=(Object&& other) noexcept = default;
inline Object::~Object() = default;

// One builder call per member, for literals in code: object({{"a", 1}, {"b", "x"}}).
Object object(std::vector<std::pair<std::string, Value>> members);

struct ReadOptions {
    std::size_t max_bytes = std::size_t(256) << 20;
    std::size_t max_depth = 127;
};

// Exactly one JSON value, surrounded at most by blanks, tabs, line feeds and
// carriage returns (no byte-order mark). Errors read "<message> at line L column C".
std::expected<Value, std::string> read(std::string_view text, const ReadOptions& options = {});

// Compact text: no white space.
std::string write_compact(const Value& value);
// Pretty text: one member or element per line, two spaces per level, no final line end.
std::string write_pretty(const Value& value);

// Pieces of both forms, for records written directly.
void append_string(std::string& out, std::string_view text);
void append_double(std::string& out, double d);
void append_compact(std::string& out, const Value& value);

// How a value is named in decoding errors ("integer `5`", "string \"x\"", "map", ...).
std::string describe(const Value& value);

}  // namespace mcp::json
