// Inspections of a debug session: source pages of the compiled views,
// breakpoints and their conditions, the Locals of a frame, monitored
// values, variable changes and windows of arrays.

#include "host-sim/src/debugger/knobs.hpp"
#include "host-sim/src/debugger/session.hpp"
#include "host-sim/src/debugger/window_elements.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace hostsim::debugger {
namespace {

// Source pages hold at most this many lines.
constexpr std::uint32_t kMaxPageLines = 512;
// The old and new values of a change, and a window's value, may be longer
// than other texts (a long character variable).
constexpr std::size_t kMaxValueText = std::size_t{1} << 20;

// Changes only a to z, whatever the locale; bytes of multi-byte characters pass through and the
// length stays the same.
std::string upper_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Takes blanks off the end only: "AB  " becomes "AB", while " AB" stays as it is.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A breakpoint condition: comparisons of variables and literals joined by
// AND / OR (RPG AND OR, C && ||, CL *AND *OR). Parsed into tokens once and
// evaluated against an activation at each hit.
struct Token {
    enum class Kind { Operand, Literal, Compare, And, Or, Open, Close } kind;
    // A Literal's text starts with a tag that operand() strips: an apostrophe for quoted text, #
    // for a number. A Compare holds one of = <> < > <= >= whatever spelling the condition used.
    std::string text;
};

// Splits from left to right, one token per turn of the loop; nullopt when a quote is not closed or
// a character starts no token. QTY(2) *GE 10 gives Operand QTY(2), Compare >= and Literal #10. A
// blank text gives an empty list, which ConditionEval::valid refuses.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    auto word_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '$' || c == '@' ||
               c == '&' || c == '.' || c == '(' || c == ')' || c == '[' || c == ']' || c == '*' || c == '-';
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            const char q = c;
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size()) return std::nullopt;
                if (s[i] == q) {
                    // A doubled quote stands for one quote inside the text: 'it''s' reads as it's.
                    if (i + 1 < s.size() && s[i + 1] == q) {
                        text += q;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s[i++];
            }
            // The tag keeps a quoted '5' apart from the number 5, which term() compares
            // differently.
            out.push_back({Token::Kind::Literal, "'" + text});
            continue;
        }
        // At the last character substr gives a single character, which matches none of the pairs
        // below.
        auto two = s.substr(i, 2);
        if (two == "&&" || two == "||") {
            out.push_back({two == "&&" ? Token::Kind::And : Token::Kind::Or, std::string(two)});
            i += 2;
            continue;
        }
        // Pairs are tried before single signs; otherwise <= would become two Compare tokens and no
        // longer fit between two operands.
        if (two == "<=" || two == ">=" || two == "<>" || two == "!=" || two == "==") {
            out.push_back({Token::Kind::Compare, std::string(two == "==" ? "=" : two == "!=" ? "<>" : two)});
            i += 2;
            continue;
        }
        if (c == '=' || c == '<' || c == '>') {
            out.push_back({Token::Kind::Compare, std::string(1, c)});
            ++i;
            continue;
        }
        // Parentheses that follow a name belong to it (an index); the
        // others group comparisons.
        if (c == '(') {
            // Reached only where a token starts, as in (A = 1); the parenthesis of ARR(3) is
            // consumed by the word loop below.
            out.push_back({Token::Kind::Open, "("});
            ++i;
            continue;
        }
        if (c == ')') {
            out.push_back({Token::Kind::Close, ")"});
            ++i;
            continue;
        }
        std::size_t start = i;
        // Counts the brackets opened inside this word. Blanks belong to the word only while one is
        // open, so ARR( 3 ) stays one operand.
        int depth = 0;
        while (i < s.size() && (word_char(s[i]) || (depth > 0 && s[i] == ' '))) {
            if (s[i] == '(' || s[i] == '[') ++depth;
            if (s[i] == ')' || s[i] == ']') {
                // A closing bracket the word did not open ends it: in (A = 5) the word is 5 and
                // the parenthesis becomes a Close token on the next turn.
                if (depth == 0) break;
                --depth;
            }
            ++i;
        }
        // Nothing was consumed, so the character (a +, say) fits no token; going on would leave i
        // where it is and loop for ever.
        if (i == start) return std::nullopt;
        std::string word(s.substr(start, i - start));
        // Keywords are matched on the upper-case copy, while an operand keeps the spelling of the
        // condition for Execution::find.
        auto up = upper_ascii(word);
        if (up == "AND" || up == "*AND") out.push_back({Token::Kind::And, up});
        else if (up == "OR" || up == "*OR") out.push_back({Token::Kind::Or, up});
        else if (up == "*EQ") out.push_back({Token::Kind::Compare, "="});
        else if (up == "*NE") out.push_back({Token::Kind::Compare, "<>"});
        else if (up == "*LT") out.push_back({Token::Kind::Compare, "<"});
        else if (up == "*GT") out.push_back({Token::Kind::Compare, ">"});
        else if (up == "*LE") out.push_back({Token::Kind::Compare, "<="});
        else if (up == "*GE") out.push_back({Token::Kind::Compare, ">="});
        else if (parse_decimal_text(word)) out.push_back({Token::Kind::Literal, "#" + word});
        else out.push_back({Token::Kind::Operand, word});
    }
    return out;
}

// Walks the token list by recursive descent: an expression is terms joined by And / Or, a term is
// a bracketed expression or operand, comparison, operand. The static valid_ functions move an
// index passed to them, expr() and term() move i_. As i_ is not reset, an object serves for one
// run(). It keeps references, so the tokens, the execution and the activation must outlive it.
class ConditionEval {
public:
    ConditionEval(const std::vector<Token>& t, const Execution& e, const Activation& a) : t_(t), e_(e), a_(a) {}
    std::optional<bool> run() {
        auto v = expr();
        // Tokens left over make the whole condition unusable, not just its tail: A = 1 B = 2
        // answers nullopt, although its first comparison could be read.
        if (!v || i_ != t_.size()) return std::nullopt;
        return v;
    }
    // Syntax only: every operand resolves to something or nothing.
    static bool valid(const std::vector<Token>& t) {
        std::size_t i = 0;
        return valid_expr(t, i) && i == t.size();
    }

private:
    // Follows the same grammar as expr() and term() without looking up a variable. A change to one
    // pair has to go into the other, or breakpoint() would accept conditions that
    // breakpoint_holds() cannot evaluate.
    static bool valid_expr(const std::vector<Token>& t, std::size_t& i) {
        if (!valid_term(t, i)) return false;
        while (i < t.size() && (t[i].kind == Token::Kind::And || t[i].kind == Token::Kind::Or)) {
            ++i;
            if (!valid_term(t, i)) return false;
        }
        return true;
    }
    static bool valid_term(const std::vector<Token>& t, std::size_t& i) {
        if (i < t.size() && t[i].kind == Token::Kind::Open) {
            ++i;
            // For an unclosed (A = 1 the inner expression uses up the list, and the size test
            // stops before t[i] is read.
            if (!valid_expr(t, i) || i >= t.size() || t[i].kind != Token::Kind::Close) return false;
            ++i;
            return true;
        }
        auto value = [&](std::size_t k) {
            return k < t.size() && (t[k].kind == Token::Kind::Operand || t[k].kind == Token::Kind::Literal);
        };
        // The index of the right operand is checked first, so the reads after it stay in range:
        // with three tokens and i = 0, 2 is below 3 and the term may be read.
        if (i + 2 >= t.size() || !value(i) || t[i + 1].kind != Token::Kind::Compare || !value(i + 2)) return false;
        i += 3;
        return true;
    }
    std::optional<bool> expr() {
        auto v = term();
        while (v && i_ < t_.size() && (t_[i_].kind == Token::Kind::And || t_[i_].kind == Token::Kind::Or)) {
            const bool conj = t_[i_].kind == Token::Kind::And;
            ++i_;
            // Evaluated even when the left side already settles the result, because term() is also
            // what moves i_ past its tokens.
            auto w = term();
            if (!w) return std::nullopt;
            v = conj ? (*v && *w) : (*v || *w);
        }
        return v;
    }
    // Gives the value of one side of a comparison. A literal is built from its tagged text; a name
    // is looked up in the activation and read from its storage, so each evaluation sees the
    // current value.
    std::optional<Scalar> operand(const Token& t) {
        if (t.kind == Token::Kind::Literal) {
            Scalar s;
            if (t.text[0] == '#') {
                s.numeric = true;
                // Dereferenced without a test because tokenize() sets the # tag only on text that
                // parse_decimal_text accepted.
                s.number = *parse_decimal_text(t.text.substr(1));
                s.text = t.text.substr(1);
            } else {
                s.text = t.text.substr(1);
            }
            return s;
        }
        auto place = e_.find(a_, t.text);
        // Whole arrays and structures have no single value to compare, so they count as
        // unresolved, like an unknown name.
        if (!place || !place->decl->scalar()) return std::nullopt;
        return scalar_value(*place->decl, place->bytes(), e_.ccsid());
    }
    std::optional<bool> term() {
        if (i_ < t_.size() && t_[i_].kind == Token::Kind::Open) {
            ++i_;
            auto v = expr();
            if (!v || i_ >= t_.size() || t_[i_].kind != Token::Kind::Close) return std::nullopt;
            ++i_;
            return v;
        }
        if (i_ + 2 >= t_.size()) return std::nullopt;
        auto l = operand(t_[i_]);
        const auto op = t_[i_ + 1].text;
        auto r = operand(t_[i_ + 2]);
        // Moved on before the operands are judged, so that a comparison with an unresolved name
        // still leaves i_ at the next token.
        i_ += 3;
        // False whatever the operator, <> included, and not nullopt: in NOSUCH = 1 OR A = 1 the
        // second comparison can still make the condition hold.
        if (!l || !r) return false;
        int c = 0;
        if (l->numeric && r->numeric) {
            // Numbers are compared by value only when both sides are numeric. With text on either
            // side the texts decide: '05' = 5 compares "05" with "5" and is false.
            c = compare_decimal(l->number, r->number);
        } else {
            // Trailing blanks do not count, so a padded character variable equals its shorter
            // literal. The order is that of the bytes of the text.
            auto a = trimmed(l->text), b = trimmed(r->text);
            c = a < b ? -1 : a == b ? 0 : 1;
        }
        if (op == "=") return c == 0;
        if (op == "<>") return c != 0;
        if (op == "<") return c < 0;
        if (op == ">") return c > 0;
        if (op == "<=") return c <= 0;
        if (op == ">=") return c >= 0;
        // Reached when the middle token is not a comparison sign, which valid() rules out
        // beforehand.
        return std::nullopt;
    }
    const std::vector<Token>& t_;
    const Execution& e_;
    const Activation& a_;
    std::size_t i_ = 0;
};

// At most the bytes write_node writes for `n` (text fields of UTF-16 take
// at most two bytes per byte of their UTF-8).
std::size_t written_size(const NodeRow& n) {
    // An upper bound for reserving the buffer, children included. A node whose only texts are the
    // name TOTAL and the value 42 counts 32 + 2 * 7 = 46 bytes.
    std::size_t bytes = 8 * 4 + 2 * (n.descriptor.size() + n.name.size() + n.expression.size() + n.value.size() +
                                     n.bounds.size());
    for (const auto& c : n.children) bytes += written_size(c);
    return bytes;
}

// The bounds text low..high of an array window.
std::optional<std::pair<long long, long long>> index_range(std::string_view text) {
    // Reads "1..10" as the pair 1, 10 and "-2..3" as -2, 3. The order of the two is not checked,
    // so "5..3" comes back as it stands and window() refuses it.
    auto dots = text.find("..");
    if (dots == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<long long> {
        long long v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The number must use up its whole part: "10x" stops early and is refused, as is an empty
        // part.
        if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
        return v;
    };
    auto low = number(text.substr(0, dots));
    auto high = number(text.substr(dots + 2));
    if (!low || !high) return std::nullopt;
    return std::pair{*low, *high};
}

bool condition_valid(const std::string& condition) {
    // No condition means an unconditional breakpoint. A condition of blanks only is not empty here
    // and fails, since it has no tokens.
    if (condition.empty()) return true;
    auto t = tokenize(condition);
    return t && ConditionEval::valid(*t);
}

// The first line at or after `line` that holds a statement of the module
// (views of one module share their statement numbering); none after the
// last statement. Found by one pass, without a set of every line per
// breakpoint request.
std::optional<std::uint32_t> statement_line_from(const Module& m, std::uint32_t line) {
    std::optional<std::uint32_t> first;
    for (const auto& p : m.procedures) {
        for (const auto& s : p.statements) {
            if (s.line >= line && (!first || s.line < *first)) first = s.line;
        }
    }
    return first;
}

}  // namespace

// Tells whether a breakpoint stops the program at the activation's current line. Every view of the
// module is looked through, because they share line numbers and the breakpoint may have been set
// in any of them. The first that holds ends the search, so one stop counts one hit.
bool DebugSession::breakpoint_holds(const Activation& a) {
    for (const auto& v : a.module->views) {
        auto it = breakpoints_.find(v.id);
        if (it == breakpoints_.end()) continue;
        auto bp = it->second.find(a.line());
        if (bp == it->second.end()) continue;
        if (!bp->second.condition.empty()) {
            // Breakpoints keep their condition as text, so it is tokenised here each time the line
            // is reached.
            auto tokens = tokenize(bp->second.condition);
            if (!tokens) continue;
            auto holds = ConditionEval(*tokens, *exec_, a).run();
            // A condition that cannot be evaluated counts as not holding: the program runs on
            // unless a breakpoint of another view holds.
            if (!holds || !*holds) continue;
        }
        // Counted only after the condition held, so hits is the number of stops, not of passes
        // over the line.
        ++bp->second.hits;
        return true;
    }
    return false;
}

// Answers a range of lines of one view. A request that does not parse is logged as a violation and
// gets no answer; a well-formed one that fails gets a source event with empty text, the lines it
// asked for and a message. Line numbers start at 1 and both ends are included.
void DebugSession::source_page(wire::ByteView payload) {
    RequestFields r(payload);
    const auto view_id = r.text();
    const auto first = r.u32(), last = r.u32(), one = r.u32();
    // Asked once after the last field, so none of the values read above is used before the whole
    // payload has proved complete.
    if (!r.complete() || one != 1) {
        violation(request::kSourcePage, "malformed source page request");
        return;
    }
    const Program* program = nullptr;
    const View* view = view_by_id(view_id, &program);
    std::optional<EventMessage> msg;
    std::string text;
    // Stays 0 for an unknown view, as the event reports a total in that case too.
    std::uint32_t total = view ? static_cast<std::uint32_t>(view->lines.size()) : 0;
    if (!view || !announced_programs_.contains(program)) {
        msg = message("CPF7E01", fmt::format("Program view {} not found.", view_id));
    } else if (first < 1 || first > last || last > total || last - first + 1 > kMaxPageLines) {
        msg = message("CPF9560", fmt::format("Lines {} to {} of view {} not valid.", first, last, view_id));
    } else {
        const auto point = std::to_string(event::kSource);
        bool refused = false;
        if (view->kind == ViewKind::Source && last == total) {
            if (auto v = knob(host_, point, "source-final-line", 9565)) {
                msg = message(fmt::format("CPF{:04}", *v), "Source line not available.");
                refused = true;
            }
        }
        if (!refused) {
            for (auto i = first; i <= last; ++i) {
                text += view->lines[i - 1];
                text += '\n';
            }
            // A view compiled from a member tells when the member has
            // changed since: its text is still the compiled one.
            if (!view->member.empty()) {
                auto& st = *host_.state;
                // Held until the comparison below is done.
                auto lock = st.lock();
                auto records = st.read_records(view->member.library, view->member.file, view->member.member);
                // A different number of records already settles it and keeps the loop within both
                // lists. Records are compared without their trailing blanks.
                bool same = records.size() == view->lines.size();
                for (std::size_t i = 0; same && i < records.size(); ++i) {
                    same = trimmed(records[i].srcdta) == view->lines[i];
                }
                if (!same) msg = message("CPF9566", "Source file changed since the program was compiled.", 10, 4);
            }
            if (auto v = knob(host_, point, "source-changed", 9566)) {
                msg = message(fmt::format("CPF{:04}", *v), "Source changed since the program was compiled.", 10, 4);
            }
        }
    }
    auto w = event_writer(event::kSource);
    w.text(view_id);
    // The boolean written next tells the client which encoding follows: false for CCSID 37, true
    // for UTF-16.
    const bool legacy = knob(host_, std::to_string(event::kSource), "source-legacy").has_value();
    w.boolean(!legacy);
    auto bytes = legacy ? wire::encode(text, 37) : utf16(text);
    // Text that cannot be encoded goes out as an empty field, so the fields after it keep their
    // places.
    w.field(bytes ? *bytes : wire::Bytes{});
    w.u32(first);
    w.u32(last);
    w.u32(total);
    write_message(w, msg);
    emit(event::kSource, std::move(w));
}

// Sets (op 1) or removes (op 2) one breakpoint and answers with the row it changed, or with no row
// and a message. The row carries the line where the breakpoint really stands, which may lie below
// the line asked for.
void DebugSession::breakpoint(wire::ByteView payload) {
    RequestFields r(payload);
    const auto op = r.u32(), one = r.u32();
    const auto view_id = r.text();
    const auto line = r.u32(), zero = r.u32(), all = r.u32();
    const auto condition = r.text();
    const auto trailing = r.text();
    if (!r.complete() || (op != 1 && op != 2) || one != 1 || zero != 0 || all != 0xFFFFFFFF || !trailing.empty()) {
        violation(request::kBreakpoint, "malformed breakpoint request");
        return;
    }
    const auto point = std::to_string(event::kBreakpoints);
    struct Row {
        std::string view;
        std::uint32_t line, group, state;
        std::string condition, thread;
    };
    std::vector<Row> rows;
    std::optional<EventMessage> msg;
    const Program* program = nullptr;
    const Module* module = nullptr;
    const View* view = view_by_id(view_id, &program, &module);
    if (knob(host_, point, "breakpoint-reject")) {
        msg = message("CPF7E02", "Breakpoint not set.");
    } else if (!view || !announced_programs_.contains(program)) {
        msg = message("CPF7E01", fmt::format("Program view {} not found.", view_id));
    } else if (op == 1) {
        const auto at = statement_line_from(*module, line);
        // The statement found may lie past the end of this view, since the search covers the whole
        // module. `at` is tested for a value before it is read.
        if (line < 1 || line > view->lines.size() || !at || *at > view->lines.size()) {
            msg = message("CPF7E02", fmt::format("Breakpoint not set: no statement at or after line {}.", line));
        } else if (!condition_valid(condition)) {
            msg = message("CPF7E03", "Breakpoint condition not valid.");
        } else {
            std::uint32_t placed = *at;
            if (auto v = knob(host_, point, "breakpoint-moved", 1)) placed += static_cast<std::uint32_t>(*v);
            // Setting a breakpoint again on the same line replaces its condition and starts its
            // hits from 0.
            breakpoints_[view_id][placed] = Breakpoint{condition, 0};
            rows.push_back({view_id, placed, 0, 1, condition, ""});
        }
    } else {
        auto& lines = breakpoints_[view_id];
        // Removal wants the exact line; it does not move to the next statement as setting does.
        auto it = lines.find(line);
        if (it == lines.end()) {
            msg = message("CPF7E04", fmt::format("No breakpoint at line {}.", line));
        } else {
            lines.erase(it);
            // Done last, because `lines` refers into the entry erased here and must not be used
            // afterwards.
            if (lines.empty()) breakpoints_.erase(view_id);
            rows.push_back({view_id, line, 0, 0, condition, ""});
        }
    }
    if (!rows.empty()) {
        // These two knobs falsify only the answer; the breakpoint kept in breakpoints_ is
        // untouched. The breakpoint-moved knob above, by contrast, moves the stored one as well.
        if (knob(host_, point, "breakpoint-other-view")) rows.front().view = view_id + ".OTHER";
        if (auto v = knob(host_, point, "breakpoint-state", 3)) rows.front().state = static_cast<std::uint32_t>(*v);
    }
    auto w = event_writer(event::kBreakpoints);
    w.u32(op);
    w.count(static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) {
        w.text(row.view);
        w.u32(row.line);
        w.u32(row.group);
        w.u32(row.state);
        w.text(row.condition);
        w.text(row.thread);
    }
    write_message(w, msg);
    emit(event::kBreakpoints, std::move(w));
}

// For a caller with a single variable: looks up the shown view once and leaves the rest to the
// overload below.
NodeRow DebugSession::node_of(const Activation& a, const Place& place, const std::string& shown_name,
                              const std::string& expression) const {
    return node_of(a, shown_view(a).id, place, shown_name, expression);
}

// Builds the row of a variable and, for a structure, of all its fields by calling itself. The
// descriptor is handed down so that the view is not looked up again for each field. A scalar gets
// a value; an array gets only its bounds, and its elements are fetched through window().
NodeRow DebugSession::node_of(const Activation& a, const std::string& descriptor, const Place& place,
                              const std::string& shown_name, const std::string& expression) const {
    const auto& d = *place.decl;
    const bool c = c_program(*a.program);
    NodeRow n;
    n.descriptor = descriptor;
    n.descriptor_number = a.line();
    n.name = shown_name;
    n.expression = expression;
    n.type = type_code(d.type, d.float_bytes);
    if (d.scalar()) {
        n.value = format_scalar(d, place.bytes(), exec_->ccsid());
    } else if (d.type == VarType::Array) {
        // The upper bound is included: low 1 and count 10 give 1..10.
        n.bounds = fmt::format("{}..{}", d.low, d.low + static_cast<std::int64_t>(d.count) - 1);
    } else {
        // Fields lie one after another without gaps. Sizes 4, 10 and 2 put them at offsets 0, 4
        // and 14 from the start of the structure.
        std::size_t offset = place.offset;
        for (const auto& f : d.fields) {
            // Shares the parent's storage and only shifts the offset, so the child shows the same
            // bytes as the structure.
            Place child{&f, place.storage, offset, place.path + "." + upper_ascii(f.name)};
            offset += f.size();
            // C keeps the member's case; RPG names are upper case.
            const auto field_name = c ? f.name : upper_ascii(f.name);
            n.children.push_back(node_of(a, descriptor, child, field_name, expression + "." + field_name));
        }
    }
    return n;
}

// Lists the variables of one frame. If the frame is not found, a console event says so and a
// locals event with no nodes still follows, so each well-formed request gets its receipt.
void DebugSession::locals(wire::ByteView payload) {
    RequestFields r(payload);
    const auto view = r.text();
    const auto line = r.u32(), zero = r.u32();
    if (!r.complete() || zero != 0) {
        violation(request::kLocals, "malformed locals request");
        return;
    }
    std::vector<NodeRow> nodes;
    const auto* a = frame(view, line);
    if (!a) {
        auto w = event_writer(event::kConsole);
        write_console(w, "Frame not found.", message("CPF7E15", "Frame not found."));
        emit(event::kConsole, std::move(w));
    } else {
        const bool c = c_program(*a->program);
        const bool cl = cl_program(*a->program);
        // Each variable where the activation keeps it (looking each one up
        // by name would make a long list quadratic).
        const auto& declared = a->procedure->variables;
        const auto& descriptor = shown_view(*a).id;
        nodes.reserve(std::min(declared.size(), a->variables.size()));
        // Declarations and storage are paired by index; the shorter of the two lists ends the
        // loop.
        for (std::size_t i = 0; i < declared.size() && i < a->variables.size(); ++i) {
            const auto& d = declared[i];
            const Place place{&d, a->variables[i], 0, upper_ascii(d.name)};
            // CL names get their & here, C names keep their case and RPG names are upper case. The
            // same spelling serves as the expression, which the client sends back to change a
            // variable.
            auto shown = cl ? "&" + upper_ascii(d.name) : c ? d.name : upper_ascii(d.name);
            nodes.push_back(node_of(*a, descriptor, place, shown, shown));
        }
    }
    const auto point = std::to_string(event::kLocals);
    // The first structure tells more (or fewer) children than it sends.
    if (auto lie = knob(host_, point, "child-count", 1)) {
        std::vector<NodeRow*> open;
        for (auto& n : nodes) open.push_back(&n);
        // Reversed so that pop_back takes the nodes in their declared order. Only top-level nodes
        // are looked at, and the loop ends at the first one with children.
        std::reverse(open.begin(), open.end());
        while (!open.empty()) {
            auto* n = open.back();
            open.pop_back();
            if (!n->children.empty()) {
                // Summed as a signed number because the knob may be negative: 3 children and a
                // knob of -1 claim 2.
                n->claimed_children = static_cast<std::uint32_t>(static_cast<std::int64_t>(n->children.size()) + *lie);
                break;
            }
        }
    }
    // Taken outside build(), so that a receipt built a second time for its size keeps the same
    // number.
    const auto receipt = ++locals_receipts_;
    std::size_t bytes = 32 + 2 * view.size();
    for (const auto& n : nodes) bytes += written_size(n);
    auto build = [&] {
        auto w = event_writer(event::kLocals);
        // A receipt of megabytes grows in place instead of by doubling.
        w.buffer().reserve(bytes);
        w.text(view);
        w.u32(line);
        w.u32(0);
        w.u32(receipt);
        w.count(static_cast<std::uint32_t>(nodes.size()));
        for (const auto& n : nodes) write_node(w, n);
        return w;
    };
    auto w = build();
    // A receipt of exactly `value` bytes: the last top-level scalar's value
    // grows by blanks (two bytes each in UTF-16).
    if (auto size = knob(host_, point, "locals-bytes", 4194304); size && !nodes.empty()) {
        const auto wanted = static_cast<std::size_t>(*size);
        auto leaf = std::find_if(nodes.rbegin(), nodes.rend(), [](const NodeRow& n) { return n.children.empty(); });
        // The size test comes before the subtraction, which would wrap otherwise, and the gap must
        // be even as each blank adds two bytes. From 1,000 to 4,194,304 bytes takes 2,096,652
        // blanks.
        if (leaf != nodes.rend() && wanted > w.size() && (wanted - w.size()) % 2 == 0) {
            leaf->value.append((wanted - w.size()) / 2, ' ');
            w = build();
        }
    }
    emit(event::kLocals, std::move(w));
}

// Evaluates one name in a frame and answers with a single node. On failure two events go out:
// first the console line with the reason, then the monitors event with a count of 0 and the same
// message.
void DebugSession::monitor(wire::ByteView payload) {
    RequestFields r(payload);
    const auto mode = r.u32(), zero = r.u32(), one = r.u32();
    const auto text = r.text();
    const auto view = r.text();
    const auto line = r.u32();
    if (!r.complete() || mode > 1 || zero != 0 || one != 1) {
        violation(request::kMonitor, "malformed monitor request");
        return;
    }
    const auto point = std::to_string(event::kMonitors);
    const auto* a = frame(view, line);
    std::optional<Place> place;
    if (a) place = exec_->find(*a, text);
    auto w = event_writer(event::kMonitors);
    w.u32(mode);
    w.u32(0);
    if (!a || !place || knob(host_, point, "monitor-failure")) {
        // The id tells a missing frame from a missing name; the monitor-failure knob reports as a
        // missing name.
        const std::string id = !a ? "CPF7E15" : "CPF7E12";
        const std::string why = !a ? "Frame not found." : fmt::format("Identifier {} does not exist.", text);
        auto c = event_writer(event::kConsole);
        write_console(c, why, message(id, why, 30, 2));
        emit(event::kConsole, std::move(c));
        w.count(0);
        write_message(w, message(id, why, 30, 2));
        emit(event::kMonitors, std::move(w));
        return;
    }
    // The name as the program's language spells it.
    std::string shown = text;
    // Takes the name with or without its &: both count and &count are shown as &COUNT.
    if (cl_program(*a->program)) shown = "&" + upper_ascii(shown[0] == '&' ? shown.substr(1) : shown);
    else if (!c_program(*a->program)) shown = upper_ascii(shown);
    auto node = node_of(*a, *place, shown, shown);
    w.count(1);
    write_node(w, node);
    write_message(w, std::nullopt);
    emit(event::kMonitors, std::move(w));
}

// Writes a new value into a scalar of a frame and answers with the node as the client sent it, its
// value replaced by what the storage holds after the write. When the change is refused, the
// client's old value goes back with a message.
void DebugSession::change(wire::ByteView payload) {
    RequestFields r(payload);
    const auto two = r.u32(), zero = r.u32();
    const auto descriptor = r.text();
    const auto number = r.u32();
    const auto name = r.text();
    const auto expression = r.text();
    const auto type = r.u32();
    const auto old_value = r.text(kMaxValueText);
    const auto bounds = r.text();
    const auto reserved = r.u32();
    const auto value = r.text(kMaxValueText);
    if (!r.complete() || two != 2 || zero != 0 || reserved != 0) {
        violation(request::kChange, "malformed variable change request");
        return;
    }
    const auto point = std::to_string(event::kVariableModified);
    const auto* a = frame(descriptor, number);
    std::optional<Place> place;
    if (a) place = exec_->find(*a, expression);
    std::optional<EventMessage> msg;
    NodeRow node;
    node.descriptor = descriptor;
    node.descriptor_number = number;
    node.name = name;
    node.expression = expression;
    node.type = type;
    node.value = old_value;
    node.bounds = bounds;
    if (!a || !place) {
        msg = message("CPF7E12", fmt::format("Identifier {} does not exist.", expression), 30, 2);
    } else if (!place->decl->scalar() || type_code(place->decl->type, place->decl->float_bytes) != type) {
        // The type code sent by the client must match the declaration, so a node that no longer
        // fits the variable is refused before a byte is written.
        msg = message("CPF7E16", fmt::format("Value not valid for {}.", expression), 30, 2);
    } else {
        const auto mode = knob(host_, point, "write-rounded") ? WriteMode::Round : WriteMode::Exact;
        // A C program's text is written as a C string literal.
        std::string written = value;
        // If the value is not a C string literal it goes on as it was typed, as a number does.
        if (c_program(*a->program))
            if (auto text = c_string_literal(value)) written = apostrophe_literal(*text);
        auto bytes = assign_scalar(*place->decl, written, exec_->ccsid(), mode);
        if (!bytes) {
            msg = message("CPF7E16", fmt::format("Value not valid for {}: {}.", expression, bytes.error()), 30, 2);
        } else if (!knob(host_, point, "write-ignored")) {
            // Written in place: when the variable is a parameter, its caller's variable changes
            // too, since both share this storage.
            std::copy(bytes->begin(), bytes->end(),
                      place->storage->begin() + static_cast<std::ptrdiff_t>(place->offset));
        }
        // Formatted from the storage and not from the request, so a rounded or ignored write shows
        // up in the answer.
        node.value = format_scalar(*place->decl, place->bytes(), exec_->ccsid());
    }
    if (knob(host_, point, "write-identity")) node.name += "X";
    auto w = event_writer(event::kVariableModified);
    w.u32(2);
    w.u32(0);
    write_node(w, node);
    write_message(w, msg);
    emit(event::kVariableModified, std::move(w));
}

// Answers a range of an array's elements, named by the array's node and a bounds text such as
// 3..5. A window that cannot be shown gets a console event and then a variables event with a count
// of 0. Both bounds are included and must lie within the declared ones.
void DebugSession::window(wire::ByteView payload) {
    RequestFields r(payload);
    const auto panel = r.u32(), zero = r.u32(), one = r.u32();
    const auto descriptor = r.text();
    const auto number = r.u32();
    const auto name = r.text();
    const auto expression = r.text();
    // Not used, but it has to be read so that the fields after it are taken from their right
    // places.
    r.u32();  // the type code, as the array's node carries it
    const auto value = r.text(kMaxValueText);
    const auto bounds = r.text();
    const auto end = r.u32();
    if (!r.complete() || zero != 0 || one != 1 || end != 0) {
        violation(request::kWindow, "malformed window request");
        return;
    }
    const auto point = std::to_string(event::kVariables);
    // An empty range to begin with, so that bounds text that does not parse fails the first <=
    // last test below.
    long long first = 0, last = -1;
    if (auto range = index_range(bounds)) std::tie(first, last) = *range;
    const auto* a = frame(descriptor, number);
    std::optional<Place> place;
    if (a) place = exec_->find(*a, expression);
    auto w = event_writer(event::kVariables);
    w.u32(panel);
    w.u32(0);
    // The null test comes first, as the rest reads the declaration. For low 1 and count 10 the
    // last index allowed is 10.
    const bool fits = place && place->decl->type == VarType::Array && first <= last && first >= place->decl->low &&
                      last < place->decl->low + static_cast<long long>(place->decl->count) &&
                      !knob(host_, point, "window-unavailable");
    if (!a || !place || !fits) {
        const std::string why = fmt::format("Array window {} of {} not available.", bounds, expression);
        auto c = event_writer(event::kConsole);
        write_console(c, why, message("CPF7E12", why, 30, 2));
        emit(event::kConsole, std::move(c));
        w.count(0);
        write_message(w, message("CPF7E12", why, 30, 2));
        emit(event::kVariables, std::move(w));
        return;
    }
    const bool c = c_program(*a->program);
    std::string shown_bounds = bounds;
    if (auto shift = knob(host_, point, "window-bounds", 1)) {
        // Only the text sent is shifted; the elements still come from first to last.
        shown_bounds = fmt::format("{}..{}", first + *shift, last + *shift);
    }
    // One element fewer than asked for.
    const bool short_by_one = knob(host_, point, "window-count").has_value();
    // The window 3..5 has 5 - 3 + 1 = 3 elements. Since fits ensures at least one, taking one off
    // cannot go below 0.
    const auto elements = static_cast<std::size_t>(last - first + 1) - (short_by_one ? 1 : 0);
    // The array's node and its elements go straight into the receipt, the
    // fields in write_node's order: a window of hundreds of elements builds
    // no tree of nodes and formats nothing it does not send.
    w.count(1);
    w.text(descriptor);
    w.u32(number);
    w.text(name);
    w.text(expression);
    w.u32(type_code(VarType::Array, 0));
    w.text(value);
    w.text(shown_bounds);
    w.count(static_cast<std::uint32_t>(elements));
    const auto& element = *place->decl->element;
    const auto element_size = element.size();
    WindowElements elements_of;
    elements_of.descriptor = shown_view(*a).id;
    elements_of.line = a->line();
    elements_of.expression = expression;
    elements_of.element = &element;
    // A view into the variable's storage, not a copy. With low 1 and elements of 4 bytes, the
    // window 3..5 starts 8 bytes into the array and spans 12.
    elements_of.bytes = wire::ByteView(*place->storage)
                            .subspan(place->offset + static_cast<std::size_t>(first - place->decl->low) * element_size,
                                     elements * element_size);
    elements_of.first = first;
    elements_of.count = elements;
    elements_of.brackets = c;
    elements_of.ccsid = exec_->ccsid();
    // Used for elements that are structures, whose fields need nodes of their own. It captures
    // locals by reference, so it must not be called after this method returns.
    elements_of.structure = [&](long long index, std::size_t offset, const std::string& shown,
                                const std::string& element_expression) {
        // The element's path names its members' places (ARR(3).FIELD).
        char digits[24];
        // 24 characters hold any 64-bit index with its sign, so the result needs no error check.
        const char* digits_end = std::to_chars(digits, digits + sizeof digits, index).ptr;
        std::string path = place->path;
        path += '(';
        path.append(digits, static_cast<std::size_t>(digits_end - digits));
        path += ')';
        // offset counts from the window's first byte, so the window's own start within the array
        // is added to reach the element in the storage.
        const auto at = place->offset + static_cast<std::size_t>(first - place->decl->low) * element_size + offset;
        const Place e{&element, place->storage, at, std::move(path)};
        return node_of(*a, std::string(elements_of.descriptor), e, shown, element_expression);
    };
    // An estimate that spares regrowing, not a limit. A descriptor of 20 characters and an
    // expression of 3 reserve 2 * (20 + 6) + 96 = 148 bytes for each element.
    w.buffer().reserve(w.size() + elements * (2 * (elements_of.descriptor.size() + 2 * expression.size()) + 96));
    write_window_elements(w, elements_of);
    write_message(w, std::nullopt);
    emit(event::kVariables, std::move(w));
}

}  // namespace hostsim::debugger
