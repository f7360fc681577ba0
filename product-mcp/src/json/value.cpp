/*
 * Stores JSON objects as vectors sorted by key, reads JSON text into values and writes values back
 * as compact or indented text. Reading runs Boost.JSON's event parser over a Builder, which keeps
 * a stack of open containers and puts each finished value into its parent or, at the outermost
 * level, into the root. read then turns the parser's state into a value or an error with line and
 * column. Objects lose the member order of the text, but names that were repeated there stay
 * marked so that a decoder can refuse them. Both writers share the scalar forms, and describe
 * reuses the string and double forms for error messages.
 */
#include "product-mcp/src/json/value.hpp"

#include "base/json/writer.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mcp::json {

namespace bj = boost::json;

// ---- Object ----------------------------------------------------------------

namespace {
// The place of the key, or where it would go, in byte order of the names. The result is right only
// while members stay sorted, so callers must still compare the key found.
auto lower(std::vector<Member>& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
auto lower(const std::vector<Member>& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
}  // namespace

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }

// The pointer leads into the vector, so inserting or erasing a member can leave it dangling. Null
// means the key is absent.
const Value* Object::find(std::string_view key) const {
    auto it = lower(members_, key);
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}
Value* Object::find(std::string_view key) {
    auto it = lower(members_, key);
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}
// Replaces the value of a key already there, and otherwise inserts at its sorted place. The
// returned reference lasts until the next insertion or erasure.
Value& Object::set(std::string key, Value value) {
    auto it = lower(members_, key);
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return it->value;
    }
    it = members_.insert(it, Member{std::move(key), std::move(value)});
    return it->value;
}
bool Object::erase(std::string_view key) {
    auto it = lower(members_, key);
    if (it == members_.end() || it->key != key) return false;
    members_.erase(it);
    return true;
}
std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
// These iterators allow writing to members. Change values only: a changed key would break the
// order the binary searches rely on.
std::vector<Member>::iterator Object::begin() { return members_.begin(); }
std::vector<Member>::iterator Object::end() { return members_.end(); }

// Needs the names sorted, which mark_repeated keeps up. std::less<> compares the view directly
// without building a string.
bool Object::is_repeated(std::string_view key) const {
    return std::binary_search(repeated_.begin(), repeated_.end(), key, std::less<>());
}
void Object::mark_repeated(std::string key) {
    auto it = std::lower_bound(repeated_.begin(), repeated_.end(), key);
    if (it == repeated_.end() || *it != key) repeated_.insert(it, std::move(key));
}

// The repeat marks take no part: an object read from {"a":1,"a":2} equals one read from {"a":2}.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// A name given twice keeps its last value and, unlike in parsed text, is not marked as repeated.
Object object(std::vector<std::pair<std::string, Value>> members) {
    Object o;
    for (auto& [k, v] : members) o.set(std::move(k), std::move(v));
    return o;
}

// ---- Reading ---------------------------------------------------------------

namespace {

// Handler for bj::basic_parser, which calls it once for each piece of the text. A callback that
// returns false must also set the error code; that stops the parse.
class Builder {
public:
    // The parser requires these four limits of its handler. At the largest size_t they never bind,
    // and read limits the size of the whole text instead.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<Value> root;
    // The reason for a stop made by the handler itself. read looks at it before the error code.
    std::optional<std::string> failure;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) {
        stack_.push_back(Frame{true, {}, {}, {}});
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        // The frame leaves the stack before add runs, because add takes the top frame as the
        // parent; otherwise the array would be put into itself.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        add(Value(std::move(f.array)));
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        stack_.push_back(Frame{false, {}, {}, {}});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        add(Value(finish_object(std::move(f.members))));
        return true;
    }
    // A string can arrive in several pieces. They gather in part_ until on_string brings the last
    // one.
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        add(Value(std::move(part_)));
        // A moved-from string has no promised content, so it is cleared before the next key or
        // string is appended.
        part_.clear();
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        part_.append(s.data(), s.size());
        // The name waits in its object's own frame, so a nested object can read keys of its own
        // without disturbing it. part_ is then free for the value.
        stack_.back().key = std::move(part_);
        part_.clear();
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        // An integer has no negative zero, so the sign is taken from the literal: "-0" becomes the
        // double -0.0, and "0" stays an integer.
        if (i == 0 && !number_.empty() && number_[0] == '-')
            add(Value(-0.0));
        else
            add(Value(i));
        number_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        // The literal is not needed here, but pieces already gathered must go or the next number
        // would begin with them.
        number_.clear();
        add(Value(u));
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        // Boost.JSON's own conversion is not always the nearest double; the
        // literal is converted again exactly.
        double exact = 0;
        auto r = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        // from_chars reports too large and too small alike and leaves exact unset; the parser's
        // own d tells them apart. 1e-400 has a d near 0 and becomes zero with the literal's sign,
        // while 1e400 is refused.
        if (r.ec == std::errc::result_out_of_range) {
            const bool tiny = std::abs(d) < 1.0;
            if (!tiny) {
                failure = "number out of range";
                // Any error code would do to stop the parser. As failure is set, read does not
                // report this one as trailing characters.
                ec = bj::error::extra_data;
                return false;
            }
            exact = number_[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            exact = d;
        }
        if (!std::isfinite(exact)) {
            failure = "number out of range";
            ec = bj::error::extra_data;
            return false;
        }
        number_.clear();
        add(Value(exact));
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        add(Value(b));
        return true;
    }
    bool on_null(bj::error_code&) {
        add(Value(nullptr));
        return true;
    }
    // Part of the interface the parser demands. read turns comments off, so nothing is done here.
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // A container still being read. is_array tells which of array and members is in use, and key
    // holds the name whose value has yet to arrive.
    struct Frame {
        bool is_array;
        Array array;
        std::vector<Member> members;
        std::string key;
    };

    static Object finish_object(std::vector<Member> members) {
        // Must be stable: equal names then keep the order of the text, so the last of a run is the
        // last one written.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        Object o;
        std::vector<std::string> repeats;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // The last of equal names wins.
            if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
                // For a:1, a:2, a:3 the first step notes "a", the second finds it noted already,
                // and the third falls through and stores 3.
                if (repeats.empty() || repeats.back() != members[i].key) repeats.push_back(members[i].key);
                continue;
            }
            // Names arrive in ascending order, so set adds each one at the end and shifts no
            // members.
            o.set(std::move(members[i].key), std::move(members[i].value));
        }
        for (auto& r : repeats) o.mark_repeated(std::move(r));
        return o;
    }

    void add(Value v) {
        // No open container means that this is the outermost value. It can be a scalar, as a text
        // need not be an object or array.
        if (stack_.empty()) {
            root.emplace(std::move(v));
            return;
        }
        Frame& f = stack_.back();
        if (f.is_array)
            f.array.push_back(std::move(v));
        else
            f.members.push_back(Member{std::move(f.key), std::move(v)});
    }

    std::vector<Frame> stack_;
    std::string part_;
    std::string number_;
};

std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns count bytes from 1 and name the byte at the offset; at the end of the text they name
    // the last byte. In "[1 x" offset 3 is column 4, while at the end of "[1," offset 3 is column
    // 3. Right after a final line feed the column is 0.
    std::size_t column = offset - line_start + (offset < text.size() ? 1 : 0);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<Value, std::string> read(std::string_view text, const ReadOptions& options) {
    // Refused before any parsing, so an oversized text costs no memory for values.
    if (text.size() > options.max_bytes) {
        return std::unexpected("JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                               std::to_string(options.max_bytes) + " bytes at line 1 column 0");
    }
    bj::parse_options po;
    po.max_depth = options.max_depth;
    po.allow_comments = false;
    po.allow_trailing_commas = false;
    po.allow_invalid_utf8 = false;
    bj::basic_parser<Builder> parser(po);
    bj::error_code ec;
    // false says that no more text will follow, so a number at the very end is completed and an
    // open container becomes an error.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    Builder& b = parser.handler();
    // The order of these tests matters: failure goes first because on_double borrows extra_data,
    // and the depth error goes before the broader tests below.
    if (b.failure) return std::unexpected(*b.failure + position_text(text, used));
    if (ec == bj::error::too_deep) return std::unexpected("recursion limit exceeded" + position_text(text, used));
    // Covers a second value after the first, as in "1 2", whether the parser reports it or just
    // stops early.
    if (ec == bj::error::extra_data || (!ec && used < text.size()))
        return std::unexpected("trailing characters" + position_text(text, used));
    // An error with all the text used up is taken as a text that ends too soon, as with "[1,".
    if (ec == bj::error::incomplete || (ec && used >= text.size()))
        return std::unexpected("EOF while parsing a value" + position_text(text, used));
    if (ec)
        return std::unexpected((ec == bj::error::syntax ? std::string("expected value") : ec.message()) +
                               position_text(text, used));
    if (!b.root) return std::unexpected("EOF while parsing a value" + position_text(text, used));
    return std::move(*b.root);
}

// ---- Writing ---------------------------------------------------------------

void append_string(std::string& out, std::string_view text) {
    // The strict writer's literal (a run of plain bytes copied a block at a
    // time into the string's own room), each byte that is not UTF-8 written
    // as U+FFFD.
    (void)base::json::append_string(out, text, base::json::InvalidUtf8::Replace);
}

void append_double(std::string& out, double d) {
    // JSON has no form for infinities and NaN.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        // Zero keeps its sign and its ".0", so it reads back as the same double and not as an
        // integer.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same double,
    // which fit well within 64 bytes.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    // Gathers the digits without the point: 125 comes as 1.25e+02 and leaves "125" with exponent
    // 2.
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view etext = sci.substr(epos + 1);
    // from_chars accepts a minus sign but no plus, so the plus has to go first.
    if (!etext.empty() && etext.front() == '+') etext.remove_prefix(1);
    std::from_chars(etext.data(), etext.data() + etext.size(), exponent);
    // k is the place of the decimal point counted from the start of the digits. For 125 it is 3;
    // zero or less puts the point before the first digit.
    const int k = exponent + 1;
    const int n = static_cast<int>(digits.size());
    if (k > 0 && k <= 16) {
        // All digits stand before the point. 1500 has digits "15" and k = 4, so two zeros and ".0"
        // follow, giving 1500.0.
        if (n <= k) {
            out += digits;
            out.append(static_cast<std::size_t>(k - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12.5 has "125" and k = 2, which splits into "12"
            // and "5".
            out.append(digits, 0, static_cast<std::size_t>(k));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(k));
        }
    } else if (k <= 0 && k > -5) {
        // 0.00125 has "125" and k = -2, so two zeros go in after the point. The smallest power of
        // ten written this way is 0.00001, with k = -4.
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        // One digit stands before the point and the exponent has neither plus nor padding: 1e16
        // has k = 17 and gives "1e16", while 1e15 is still written out in full.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(k - 1);
    }
}

namespace {

void append_scalar(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        case Kind::Unsigned: out += std::to_string(v.as_unsigned()); break;
        case Kind::Signed: out += std::to_string(v.as_signed()); break;
        case Kind::Double: append_double(out, v.as_double()); break;
        case Kind::String: append_string(out, v.as_string()); break;
        // Arrays and objects are handled by the callers before they get here, so nothing is
        // written for them.
        default: break;
    }
}

// level is the depth of v itself: its items are indented by one step more, and its closing bracket
// returns to level. The caller has already written the indent before v.
void append_pretty(std::string& out, const Value& v, std::size_t level) {
    auto newline = [&](std::size_t l) {
        out.push_back('\n');
        out.append(l * 2, ' ');
    };
    if (v.is_array()) {
        const auto& a = v.as_array();
        // Keeps an empty array as "[]" on one line; the code below would put a line break between
        // the brackets.
        if (a.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : a) {
            if (!first) out.push_back(',');
            first = false;
            newline(level + 1);
            append_pretty(out, item, level + 1);
        }
        newline(level);
        out.push_back(']');
    } else if (v.is_object()) {
        const auto& o = v.as_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& m : o) {
            if (!first) out.push_back(',');
            first = false;
            newline(level + 1);
            append_string(out, m.key);
            out += ": ";
            append_pretty(out, m.value, level + 1);
        }
        newline(level);
        out.push_back('}');
    } else {
        append_scalar(out, v);
    }
}

}  // namespace

// Adds to what out already holds and calls itself once per nesting level, so stack use grows with
// depth. Members come out in key order, whatever order they were set in.
void append_compact(std::string& out, const Value& v) {
    if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.as_array()) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, item);
        }
        out.push_back(']');
    } else if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& m : v.as_object()) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, m.key);
            out.push_back(':');
            append_compact(out, m.value);
        }
        out.push_back('}');
    } else {
        append_scalar(out, v);
    }
}

std::string write_compact(const Value& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

std::string write_pretty(const Value& value) {
    std::string out;
    append_pretty(out, value, 0);
    return out;
}

// Strings are shown quoted and escaped as in JSON, and numbers with their value, so 1.0 is
// "floating point `1.0`" and stays distinct from the integer 1. Arrays and objects give only their
// kind, which keeps messages short.
std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
        case Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case Kind::Signed: return "integer `" + std::to_string(v.as_signed()) + "`";
        case Kind::Double: {
            std::string d;
            append_double(d, v.as_double());
            return "floating point `" + d + "`";
        }
        case Kind::String: {
            std::string s = "string ";
            append_string(s, v.as_string());
            return s;
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

}  // namespace mcp::json
