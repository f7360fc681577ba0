/*
 * Reads one CL command text into a Command in a single pass from left to right, without asking
 * whether the command or its keywords exist. parse checks the length and hands the text to a
 * Parser, whose methods share one cursor that only moves forward. command loops over the
 * parameters, while list and element call each other for nested values. A failure at any depth is
 * passed up unchanged as a SyntaxError.
 */
#include "host-sim/src/cl/parser.hpp"

#include <fmt/format.h>

#include <charconv>

namespace hostsim::cl {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Changes only the letters a to z; other bytes stay as they are, whatever the locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    std::expected<Command, SyntaxError> command() {
        skip();
        auto name = word();
        if (name.empty()) return fail("CPD0004", "Command name missing.");
        // A label ("LABEL: CMD") is allowed in front of the command.
        skip();
        // word stops at a colon, so in "L1: DLTF" the first word is L1. It is dropped here and the
        // real name is read after it.
        if (i_ < t_.size() && t_[i_] == ':') {
            ++i_;
            skip();
            name = word();
            if (name.empty()) return fail("CPD0004", "Command name missing.");
        }
        Command cmd;
        auto slash = name.find('/');
        if (slash != std::string::npos) {
            cmd.library = upper(name.substr(0, slash));
            cmd.name = upper(name.substr(slash + 1));
        } else {
            cmd.name = upper(name);
        }
        // The limit of 10 applies to the name after the slash, not to the library in front of it.
        if (cmd.name.empty() || cmd.name.size() > 10) return fail("CPD0004", "Command name missing.");
        for (;;) {
            skip();
            if (i_ >= t_.size()) break;
            char c = t_[i_];
            if (c == ')') return fail("CPD0020", "Character ')' not valid following string.");
            Parameter p;
            if (c == '(' || c == '\'') {
                auto v = element(0);
                if (!v) return std::unexpected(v.error());
                p.value = std::move(*v);
            } else {
                auto w = word();
                // Only a colon gets here with an empty word, because blanks, parentheses and
                // apostrophes were handled above. Without this return the cursor would stand still
                // and the loop would not end.
                if (w.empty()) return fail("CPD0020", fmt::format("Character '{}' not valid following string.", c));
                // A keyword needs its parenthesis directly behind it: FILE(X) is a keyword with a
                // value, but "FILE (X)" is two positional values, the word FILE and a list.
                if (i_ < t_.size() && t_[i_] == '(') {
                    p.keyword = upper(w);
                    auto v = list(0);
                    if (!v) return std::unexpected(v.error());
                    p.value = std::move(*v);
                } else {
                    p.value = Value{Value::Kind::Word, upper(w), {}, std::string(w)};
                }
            }
            cmd.parameters.push_back(std::move(p));
        }
        return cmd;
    }

private:
    std::unexpected<SyntaxError> fail(std::string id, std::string text) {
        return std::unexpected(SyntaxError{std::move(id), std::move(text)});
    }
    void skip() {
        while (i_ < t_.size() && blank(t_[i_])) ++i_;
    }
    // Unlike the words in element, this one ends at a colon, which is what makes labels visible.
    std::string word() {
        auto start = i_;
        while (i_ < t_.size() && !blank(t_[i_]) && t_[i_] != '(' && t_[i_] != ')' && t_[i_] != '\'' && t_[i_] != ':') {
            ++i_;
        }
        return std::string(t_.substr(start, i_ - start));
    }
    // '(' elements ')'
    std::expected<Value, SyntaxError> list(std::size_t depth) {
        // The outermost list has depth 0, so 64 levels are accepted and the 65th is refused. This
        // also bounds the recursion between list and element.
        if (depth >= kMaxNesting) return fail("CPD0011", "Parentheses nested too deeply.");
        ++i_;  // '('
        Value v{Value::Kind::List, {}, {}};
        for (;;) {
            skip();
            if (i_ >= t_.size()) return fail("CPD0008", "Closing parenthesis missing.");
            if (t_[i_] == ')') {
                ++i_;
                return v;
            }
            auto e = element(depth + 1);
            if (!e) return std::unexpected(e.error());
            v.items.push_back(std::move(*e));
        }
    }
    // The cursor must stand on a character: the first read has no bounds check, so callers test
    // for the end of the text first.
    std::expected<Value, SyntaxError> element(std::size_t depth) {
        char c = t_[i_];
        if (c == '(') return list(depth);
        if (c == '\'') {
            ++i_;
            std::string s;
            for (;;) {
                if (i_ >= t_.size()) return fail("CPD0012", "Closing apostrophe missing.");
                if (t_[i_] == '\'') {
                    // A doubled apostrophe is one literal apostrophe and the string goes on:
                    // 'it''s' gives it's.
                    if (i_ + 1 < t_.size() && t_[i_ + 1] == '\'') {
                        s.push_back('\'');
                        i_ += 2;
                        continue;
                    }
                    ++i_;
                    break;
                }
                s.push_back(t_[i_++]);
            }
            return Value{Value::Kind::String, std::move(s), {}};
        }
        auto start = i_;
        while (i_ < t_.size() && !blank(t_[i_]) && t_[i_] != '(' && t_[i_] != ')' && t_[i_] != '\'') ++i_;
        if (i_ == start) return fail("CPD0020", fmt::format("Character '{}' not valid following string.", c));
        const auto written = t_.substr(start, i_ - start);
        auto w = upper(written);
        // A function-like word(...) inside a list, such as %SST(...), is one element.
        if (i_ < t_.size() && t_[i_] == '(') {
            auto inner = list(depth);
            if (!inner) return std::unexpected(inner.error());
            // The word is kept beside the items: %SST(&A 1 3) is a List with the text %SST and
            // three items.
            Value v{Value::Kind::List, w, std::move(inner->items)};
            return v;
        }
        return Value{Value::Kind::Word, std::move(w), {}, std::string(written)};
    }

    // A view, not a copy: the text must outlive the Parser.
    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

std::expected<Command, SyntaxError> parse(std::string_view text) {
    if (text.size() > kMaxCommandLength) {
        return std::unexpected(SyntaxError{
            "CPD0001", fmt::format("Command length {} exceeds the limit of {}.", text.size(), kMaxCommandLength)});
    }
    return Parser(text).command();
}

std::string value_text(const Value& v) {
    if (v.kind != Value::Kind::List) return v.text;
    // Unwraps by recursion, so ((X)) gives X. A list with no items or with several gives an empty
    // text.
    if (v.items.size() == 1) return value_text(v.items[0]);
    return {};
}

std::optional<long> whole_number(std::string_view text) {
    long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that does not fit, so "12A" fails the end test; a
    // number too large for long fails through ec. A leading minus is accepted, a leading plus or
    // blank is not.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace hostsim::cl
