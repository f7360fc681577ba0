/*
 * Parses JSON by recursive descent into Node trees and turns such trees back into text. The Reader
 * keeps one cursor with its line bookkeeping; each parsing method starts on the first byte of its
 * construct and leaves the cursor just after it. Errors travel as strings, where an empty string
 * means success, and each caller returns the first non-empty one unchanged, so the position in the
 * message is the one where parsing stopped. Strings are decoded and their UTF-8 checked while
 * reading, whereas numbers are only checked for form and kept as text.
 */
#include "desktop/src/packages/application/json_document.hpp"

#include "base/json/writer.hpp"
#include "base/utf8.hpp"

namespace quovanta::application::json_document {

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

namespace {

// Used for a single document: the cursor only moves forward, and text_ is a view, so the caller's
// text must outlive the Reader.
class Reader {
public:
    Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    // The second skip_space lets trailing blanks pass, so "1 " is accepted while "1 2" fails at
    // column 3.
    std::expected<Node, std::string> document() {
        skip_space();
        Node node;
        if (auto err = value(node, 0); !err.empty()) return std::unexpected(err);
        skip_space();
        if (!done()) return std::unexpected(fail("trailing characters"));
        return node;
    }

private:
    bool done() const { return at_ >= text_.size(); }
    // The '\0' at the end matches no JSON token, so callers may compare without a bounds check;
    // done() tells the end apart from a real NUL byte.
    char peek() const { return done() ? '\0' : text_[at_]; }
    Position position() const { return {line_, at_ - line_start_ + 1}; }
    // Every move of the cursor goes through here, one byte at a time, because a jump over a line
    // feed would leave the line count behind. It reads text_ unchecked, so the caller must know
    // that a byte is left.
    void advance() {
        if (text_[at_] == '\n') {
            ++line_;
            line_start_ = at_ + 1;
        }
        ++at_;
    }
    std::string fail(std::string_view what) const { return std::string(what) + where(position()); }
    std::string fail_at(std::string_view what, Position p) const { return std::string(what) + where(p); }

    void skip_space() {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }

    std::string literal(std::string_view word, Node& node, Kind kind, bool b) {
        if (text_.substr(at_, word.size()) != word) {
            // Point at the first byte that differs, as a reader going byte by byte would.
            for (std::size_t i = 0; i < word.size(); ++i) {
                // The text "nul" ends here after three matching bytes, while "nulx" fails below at
                // its fourth byte. One of the two returns is reached, since the words are known to
                // differ.
                if (done()) return fail("EOF while parsing a value");
                if (peek() != word[i]) return fail("expected ident");
                advance();
            }
        }
        for (std::size_t i = 0; i < word.size(); ++i) advance();
        node.kind = kind;
        node.boolean = b;
        return {};
    }

    std::string value(Node& node, std::size_t depth) {
        // Recorded before anything is consumed, so a string's position is its opening quote and a
        // number's is its sign or first digit.
        node.at = position();
        if (done()) return fail("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                return literal("null", node, Kind::Null, false);
            case 't':
                return literal("true", node, Kind::Bool, true);
            case 'f':
                return literal("false", node, Kind::Bool, false);
            case '"':
                node.kind = Kind::String;
                return string(node.text);
            case '[':
                // Only containers raise the depth: with max_depth 1, "[1]" is read and "[[1]]" is
                // refused. The limit also bounds the recursion between value, array and object,
                // and so the stack.
                return array(node, depth + 1);
            case '{':
                return object(node, depth + 1);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(node);
                return fail("expected value");
        }
    }

    // Requires at least one digit, which is what refuses "-", "1." and "1e".
    std::string digits() {
        if (done()) return fail("EOF while parsing a value");
        if (peek() < '0' || peek() > '9') return fail("invalid number");
        while (!done() && peek() >= '0' && peek() <= '9') advance();
        return {};
    }

    // The value is never converted, so no literal can overflow or lose precision here; the caller
    // decides what range it accepts.
    std::string number(Node& node) {
        const std::size_t start = at_;
        node.kind = Kind::Number;
        if (peek() == '-') advance();
        // A leading zero must stand alone: "0" and "0.5" pass, "01" is an invalid number.
        if (peek() == '0') {
            advance();
            if (peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (auto err = digits(); !err.empty()) {
            return err;
        }
        if (peek() == '.') {
            advance();
            if (auto err = digits(); !err.empty()) return err;
        }
        if (peek() == 'e' || peek() == 'E') {
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (auto err = digits(); !err.empty()) return err;
        }
        node.text.assign(text_.substr(start, at_ - start));
        return {};
    }

    // Returns 0 on success, -1 when the text ends too early and -2 on a byte that is no hex digit,
    // so that the caller can choose between two messages. Four digits fit easily in 32 bits.
    int hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (done()) return -1;
            const char c = peek();
            std::uint32_t d = 0;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else return -2;
            out = out * 16 + d;
            advance();
        }
        return 0;
    }

    std::string escape(std::string& out) {
        advance();  // the backslash
        if (done()) return fail("EOF while parsing a string");
        const char c = peek();
        // The cursor is already past the escape letter when the switch runs, so an invalid escape
        // is reported one column after that letter.
        advance();
        switch (c) {
            case '"':
                out += '"';
                return {};
            case '\\':
                out += '\\';
                return {};
            case '/':
                out += '/';
                return {};
            case 'b':
                out += '\b';
                return {};
            case 'f':
                out += '\f';
                return {};
            case 'n':
                out += '\n';
                return {};
            case 'r':
                out += '\r';
                return {};
            case 't':
                out += '\t';
                return {};
            case 'u':
                break;
            default:
                return fail("invalid escape");
        }
        std::uint32_t code = 0;
        if (int r = hex4(code); r != 0) return fail(r == -1 ? "EOF while parsing a string" : "invalid escape");
        // A low surrogate may only follow a high one, and is consumed below together with it; met
        // first, it stands for no character.
        if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(at_, 2) != "\\u") return fail("unexpected end of hex escape");
            advance();
            advance();
            std::uint32_t low = 0;
            if (int r = hex4(low); r != 0) return fail(r == -1 ? "EOF while parsing a string" : "invalid escape");
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        base::append_utf8(out, code);
        return {};
    }

    // One UTF-8 sequence, checked (no overlong forms, no surrogates).
    std::string utf8(std::string& out) {
        // Called with the cursor on a byte of 0x80 or above. The cursor does not move until the
        // whole sequence is accepted, so an error points at its first byte.
        const auto b0 = static_cast<unsigned char>(peek());
        std::size_t n = 0;
        std::uint32_t min = 0;
        // n is the number of continuation bytes and min the smallest code point that needs this
        // length. C0, C1 and F5 to FF can start no valid sequence and fall through to the error.
        if (b0 >= 0xC2 && b0 <= 0xDF) n = 1, min = 0x80;
        else if (b0 >= 0xE0 && b0 <= 0xEF) n = 2, min = 0x800;
        else if (b0 >= 0xF0 && b0 <= 0xF4) n = 3, min = 0x10000;
        else return fail("invalid unicode code point");
        // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 1,
        // 2 or 3. E2 82 AC becomes 2, then 0x82, then 0x20AC.
        std::uint32_t code = b0 & (0x3F >> n);
        for (std::size_t i = 1; i <= n; ++i) {
            if (at_ + i >= text_.size()) return fail("invalid unicode code point");
            const auto b = static_cast<unsigned char>(text_[at_ + i]);
            if ((b & 0xC0) != 0x80) return fail("invalid unicode code point");
            code = (code << 6) | (b & 0x3F);
        }
        // The lead byte alone does not rule out E0 80 80, whose code 0 lies below 0x800, nor ED A0
        // 80, which is a surrogate, nor F4 90 80 80, which lies past 0x10FFFF.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return fail("invalid unicode code point");
        out.append(text_.substr(at_, n + 1));
        for (std::size_t i = 0; i <= n; ++i) advance();
        return {};
    }

    // Appends to `out`, so the caller passes an empty string. Bytes below 0x20, line feeds
    // included, must be escaped, and on failure `out` holds what was decoded so far.
    std::string string(std::string& out) {
        advance();  // the opening quote
        while (true) {
            if (done()) return fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return {};
            }
            if (c == '\\') {
                if (auto err = escape(out); !err.empty()) return err;
            } else if (c < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                advance();
            } else if (auto err = utf8(out); !err.empty()) {
                return err;
            }
        }
    }

    std::string array(Node& node, std::size_t depth) {
        // Checked before the bracket is consumed, so the error points at the container that is one
        // level too deep.
        if (depth > max_depth_) return fail("recursion limit exceeded");
        node.kind = Kind::Array;
        advance();
        skip_space();
        // The empty array is settled here, because the loop expects a value first and would refuse
        // "]".
        if (peek() == ']') {
            node.end = position();
            advance();
            return {};
        }
        while (true) {
            Node item;
            if (auto err = value(item, depth); !err.empty()) return err;
            node.items.push_back(std::move(item));
            skip_space();
            if (done()) return fail("EOF while parsing a list");
            if (peek() == ']') {
                node.end = position();
                advance();
                return {};
            }
            if (peek() != ',') return fail("expected `,` or `]`");
            advance();
            skip_space();
            // Looking past the comma gives "[1,]" its own message instead of "expected value".
            if (peek() == ']') return fail("trailing comma");
        }
    }

    std::string object(Node& node, std::size_t depth) {
        if (depth > max_depth_) return fail("recursion limit exceeded");
        node.kind = Kind::Object;
        advance();
        skip_space();
        if (peek() == '}') {
            node.end = position();
            advance();
            return {};
        }
        while (true) {
            if (done()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            // Taken before string() moves the cursor, so it is the position of the name's opening
            // quote.
            const Position key_at = position();
            std::string key;
            if (auto err = string(key); !err.empty()) return err;
            skip_space();
            if (done()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            advance();
            skip_space();
            Node member;
            if (auto err = value(member, depth); !err.empty()) return err;
            // Repeated names are not merged: {"a":1,"a":2} yields two members. The push into
            // member_at must stay paired with this one, since both vectors are read by the same
            // index.
            node.members.emplace_back(std::move(key), std::move(member));
            node.member_at.push_back(key_at);
            skip_space();
            if (done()) return fail("EOF while parsing an object");
            if (peek() == '}') {
                node.end = position();
                advance();
                return {};
            }
            if (peek() != ',') return fail("expected `,` or `}`");
            advance();
            skip_space();
            if (peek() == '}') return fail("trailing comma");
        }
    }

    std::string_view text_;
    std::size_t max_depth_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

}  // namespace

// Goes by the spelling and not the value: "10" and "-0" are integer literals, "1.0" and "1e1" are
// not.
bool Node::is_integer_literal() const { return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos; }

// With repeated names the first one wins. The pointer leads into this node's members and is
// invalid once they change or the node goes away.
const Node* Node::find(std::string_view name) const {
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

std::string where(Position at) {
    return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::expected<Node, std::string> read(std::string_view text, std::size_t max_depth) {
    return Reader(text, max_depth).document();
}

// Appends to `out` and recurses once per nesting level, so the depth accepted by read() also
// bounds the recursion for trees that came from it.
void write(std::string& out, const Node& node) {
    switch (node.kind) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Bool:
            out += node.boolean ? "true" : "false";
            return;
        case Kind::Number:
            // Copied without a check: a Node built by hand must carry a valid literal in `text`,
            // or the output is no JSON.
            out += node.text;
            return;
        case Kind::String:
            base::json::append_string(out, node.text);
            return;
        case Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (i) out += ',';
                write(out, node.items[i]);
            }
            out += ']';
            return;
        case Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < node.members.size(); ++i) {
                if (i) out += ',';
                base::json::append_string(out, node.members[i].first);
                out += ':';
                write(out, node.members[i].second);
            }
            out += '}';
            return;
    }
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            // "5" gives "integer `5`", while "5e0" gives "floating point `5e0`".
            return (node.is_integer_literal() ? "integer `" : "floating point `") + node.text + "`";
        case Kind::String: {
            std::string out = "string ";
            base::json::append_string(out, node.text);
            return out;
        }
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

}  // namespace quovanta::application::json_document
