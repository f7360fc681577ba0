/*
 * Works out the types of SQL expressions over a list of tokens and rewrites decimal arithmetic,
 * comparisons and aggregates as HS_DEC calls, so that SQLite does not compute them as doubles.
 * with_exact_decimals tokenizes a statement, lets select_columns or change_forms walk it, and
 * turns the tokens back into text if something was replaced. Places are half-open index ranges [b,
 * e) into t_, which stays unaltered while replacements gather in forms_; with_decimal_forms
 * splices them in at the end. The typing side (expression, case_type) and the rewriting side
 * (decimal_form, condition_item) recognize the same shapes and have to stay in step. sources_ is
 * shared scratch that select_columns clears, so code that reads a nested select saves and restores
 * it.
 */
#include "host-sim/src/sql/analyzer.hpp"

#include "host-sim/src/sql/functions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace hostsim::sql {
namespace {

using TK = Token::Kind;
using Tokens = std::vector<Token>;

// How a token nests what follows: a parenthesis or a CASE opens, its
// closing parenthesis or END closes.
int nesting(const Token& t) {
    // The texts are compared in upper case, so keyword tokens have to arrive that way. A quoted
    // name such as "CASE" is of kind Quoted and does not nest.
    if (t.kind == TK::Punct) return t.text == "(" ? 1 : t.text == ")" ? -1 : 0;
    if (t.kind == TK::Word) return t.text == "CASE" ? 1 : t.text == "END" ? -1 : 0;
    return 0;
}

// Index of the END closing the CASE at `open`, or the end.
std::size_t case_end(const Tokens& t, std::size_t open) {
    // The CASE at `open` takes the depth to 1, so the first return to 0 is its own END and inner
    // CASEs and parentheses are passed over. Callers compare the result with e - 1 to learn
    // whether one CASE fills their whole range.
    int depth = 0;
    for (std::size_t i = open; i < t.size(); ++i) {
        depth += nesting(t[i]);
        if (depth == 0) return i;
    }
    return t.size();
}

// A type the analysis makes itself (always a valid type text).
ValueType made(std::string_view text, bool nullable = true) {
    // value() throws when the text does not parse, so a computed precision and scale must already
    // be within value_type's limits: precision 1 to 63, scale 0 to the precision.
    auto v = value_type(text).value();
    v.nullable = nullable;
    return v;
}

// `more` must not be `out` itself: inserting a vector's own range into it is undefined.
void append(Tokens& out, const Tokens& more) { out.insert(out.end(), more.begin(), more.end()); }

// A call of a decimal function: name(args..., precision, scale), ordered
// by value when its result is kept as text (more than 15 digits).
Tokens decimal_call(std::string name, std::vector<Tokens> args, const ValueType& type) {
    // A sum of type DECIMAL(9,3) comes out as HS_DEC ( '+' , A , B , 9 , 3 ). With a precision of
    // 16 or more, COLLATE and the collation's name follow the closing parenthesis, where SQLite's
    // postfix operator applies to the call's result.
    Tokens out = {Token{TK::Word, std::move(name)}, Token{TK::Punct, "("}};
    args.push_back({Token{TK::Number, std::to_string(type.precision)}});
    args.push_back({Token{TK::Number, std::to_string(type.scale)}});
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (k > 0) out.push_back(Token{TK::Punct, ","});
        append(out, args[k]);
    }
    out.push_back(Token{TK::Punct, ")"});
    if (type.precision > 15) {
        out.push_back(Token{TK::Word, "COLLATE"});
        out.push_back(Token{TK::Word, std::string(kDecfloatCollation)});
    }
    return out;
}

// Wraps an operand in HS_DEC_KEY. The IN rewrite does this to the left side and to the values or
// the subquery's column alike, because a key can be matched against another key but not against a
// raw value.
Tokens key_call(Tokens operand) {
    Tokens out = {Token{TK::Word, "HS_DEC_KEY"}, Token{TK::Punct, "("}};
    append(out, operand);
    out.push_back(Token{TK::Punct, ")"});
    return out;
}

// Turns `left op right` into a three-way comparison tested against zero: A < 1.5 becomes
// HS_DEC_CMP ( A , 1.5 ) < 0. The operator token is carried over as written, so the same shape
// serves equality and the orderings.
Tokens compare_call(Tokens left, Tokens right, const Token& op) {
    Tokens out = {Token{TK::Word, "HS_DEC_CMP"}, Token{TK::Punct, "("}};
    append(out, left);
    out.push_back(Token{TK::Punct, ","});
    append(out, right);
    out.push_back(Token{TK::Punct, ")"});
    out.push_back(op);
    out.push_back(Token{TK::Number, "0"});
    return out;
}

// An expression of unknown type counts as no decimal, which makes the callers leave it as it was
// written.
bool is_decimal(const std::optional<ValueType>& t) { return t && t->decimal(); }

// Values that compare exactly, one of them a decimal.
bool exact_pair(const std::vector<std::optional<ValueType>>& types) {
    // Takes two types for a comparison, three for BETWEEN and one more than the number of values
    // for an IN list. One unknown or inexact type makes the answer false. So do integers alone,
    // since SQLite compares those exactly without help: (DECIMAL, INTEGER) is true, (INTEGER,
    // BIGINT) is false.
    bool decimal = false;
    for (const auto& t : types) {
        if (!t || !t->exact()) return false;
        decimal = decimal || t->decimal();
    }
    return decimal;
}

const std::set<std::string>& comparisons() {
    static const std::set<std::string> s = {"=", "<>", "<", ">", "<=", ">=", "!="};
    return s;
}

}  // namespace

bool is_word(const Token& t, std::string_view w) { return t.kind == TK::Word && t.text == w; }
bool is_punct(const Token& t, std::string_view p) { return t.kind == TK::Punct && t.text == p; }
// Keywords are Word tokens too, so this is true for FROM or END; callers that look for a
// correlation name have to rule such words out themselves.
bool is_name(const Token& t) { return t.kind == TK::Word || t.kind == TK::Quoted; }

// Counts parentheses and no CASE, unlike nesting(). The search runs to the end of the whole vector
// rather than to a caller's `e`, and gives t.size() for an unclosed parenthesis. Callers therefore
// test for e - 1, or step past the result and check against `e` again.
std::size_t closing(const Tokens& t, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < t.size(); ++i) {
        if (is_punct(t[i], "(")) ++depth;
        if (is_punct(t[i], ")") && --depth == 0) return i;
    }
    return t.size();
}

// One space goes between tokens, so LIB.T comes out as LIB . T, which SQL reads the same way.
// Quoted names and strings hold their bare text in the token and get their quotes back here.
std::string serialize(const Tokens& t) {
    std::string out;
    for (const auto& tok : t) {
        if (!out.empty()) out.push_back(' ');
        switch (tok.kind) {
            case TK::Quoted:
                out += quote_identifier(tok.text);
                break;
            case TK::String:
                out += quote_literal(tok.text);
                break;
            default:
                out += tok.text;
                break;
        }
    }
    return out;
}

// Parses a type such as "decimal(9, 2)" into a kind, precision and scale: the base becomes DECIMAL
// and the arguments 9 and 2. It fails for text that does not begin with a letter or underscore and
// for a precision or scale out of range. A base name it has no branch for, such as VARCHAR or
// DATE, still succeeds, with the default kind and the type known by its text.
std::optional<ValueType> value_type(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::size_t i = 0;
    std::string base;
    // The base name ends at the first character that is no letter or underscore. What follows is
    // read only if it is a parenthesis, so "DOUBLE PRECISION" is taken as DOUBLE.
    for (; i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z') ||
                               text[i] == '_');
         ++i)
        base.push_back(static_cast<char>(text[i] >= 'a' ? text[i] - 'a' + 'A' : text[i]));
    if (base.empty()) return std::nullopt;
    // (n) or (n, m)
    std::vector<int> args;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '(') {
        ++i;
        for (;;) {
            while (i < text.size() && text[i] == ' ') ++i;
            int n = -1;
            auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), n);
            // No number at this place ends the list and keeps the arguments read so far. A
            // negative number does parse, and is turned down by the range checks below.
            if (ec != std::errc{}) break;
            args.push_back(n);
            i = static_cast<std::size_t>(end - text.data());
            while (i < text.size() && text[i] == ' ') ++i;
            if (i >= text.size() || text[i] != ',') break;
            ++i;
        }
    }
    // The k-th argument, or `d` when the type text gives fewer: DECIMAL alone is (5,0), and
    // DECIMAL(9) is (9,0).
    auto arg = [&](std::size_t k, int d) { return k < args.size() ? args[k] : d; };
    ValueType v;
    v.text = std::string(text);
    if (base == "SMALLINT") {
        v.kind = ValueType::Kind::Smallint;
    } else if (base == "INTEGER" || base == "INT") {
        v.kind = ValueType::Kind::Integer;
    } else if (base == "BIGINT") {
        v.kind = ValueType::Kind::Bigint;
    } else if (base == "REAL" || base == "DOUBLE" || base == "FLOAT") {
        v.kind = ValueType::Kind::Float;
    } else if (base == "DECFLOAT") {
        v.kind = ValueType::Kind::Decfloat;
        v.precision = arg(0, 34);
        if (v.precision != 16 && v.precision != 34) return std::nullopt;
    } else if (base == "DECIMAL" || base == "DEC" || base == "NUMERIC" || base == "ZONED") {
        v.kind = base == "NUMERIC" || base == "ZONED" ? ValueType::Kind::Numeric : ValueType::Kind::Decimal;
        v.precision = arg(0, 5);
        v.scale = arg(1, 0);
        // Both arithmetic_type and case_type build a type text and parse it here, so this check
        // also bounds the types they compute.
        if (v.precision < 1 || v.precision > 63 || v.scale < 0 || v.scale > v.precision) return std::nullopt;
    }
    return v;
}

// Reads a column's declared type after taking off the storage marks and an identity clause.
// "DECIMAL(9,2) GENERATED ALWAYS AS IDENTITY" is cut to "DECIMAL(9,2)" and made not nullable. A
// declaration that value_type refuses keeps its text with the default kind, so the column is still
// listed. The marks stand at the very end, which is why they go before the identity clause is
// looked for.
ValueType declared_value_type(std::string_view declared) {
    for (auto stored : {kStoredAsText, kStoredAsReal, kStoredAsGiven})
        if (declared.ends_with(stored)) declared.remove_suffix(stored.size());
    bool identity = false;
    if (auto g = declared.find(" GENERATED ");
        g != std::string_view::npos && declared.find(" AS IDENTITY", g) != std::string_view::npos) {
        identity = true;
        declared = declared.substr(0, g);
    }
    ValueType v;
    if (auto t = value_type(declared)) v = std::move(*t);
    else v.text = std::string(declared);
    if (identity) v.nullable = false;
    return v;
}

// Returns the result columns of the select in [b, e), and on the way records the forms of its
// items, joins and clauses in forms_. A statement it cannot follow, or a VALUES, gives an empty
// list. `ctes` is a copy, so names defined in this WITH do not reach the caller. sources_ is
// overwritten.
Analyzer::Columns Analyzer::select_columns(std::size_t b, std::size_t e, std::map<std::string, Columns> ctes) {
    std::size_t i = b;
    if (i < e && is_word(t_[i], "WITH")) {
        ++i;
        if (i < e && is_word(t_[i], "RECURSIVE")) ++i;
        while (i < e && is_name(t_[i])) {
            std::string name = t_[i++].text;
            std::vector<std::string> renamed;
            if (i < e && is_punct(t_[i], "(")) {
                auto c = closing(t_, i);
                for (std::size_t k = i + 1; k < c; ++k)
                    if (is_name(t_[k])) renamed.push_back(t_[k].text);
                i = c + 1;
            }
            if (i >= e || !is_word(t_[i], "AS")) return {};
            ++i;
            if (i >= e || !is_punct(t_[i], "(")) return {};
            auto c = closing(t_, i);
            // A body is read with the common table expressions defined before it; its own name is
            // added after its columns are known.
            auto cols = select_columns(i + 1, c, ctes);
            // Names in parentheses after the expression's name replace the body's column names by
            // position; surplus names on either side are ignored.
            for (std::size_t k = 0; k < renamed.size() && k < cols.size(); ++k) cols[k].name = renamed[k];
            ctes[name] = std::move(cols);
            i = c + 1;
            if (i >= e || !is_punct(t_[i], ",")) break;
            ++i;
        }
    }
    if (i < e && is_punct(t_[i], "(")) {
        // (SELECT ...) UNION ...: the first select names the columns
        return select_columns(i + 1, closing(t_, i), ctes);
    }
    if (i < e && is_word(t_[i], "VALUES")) return {};
    if (i >= e || !is_word(t_[i], "SELECT")) return {};
    ++i;
    if (i < e && (is_word(t_[i], "DISTINCT") || is_word(t_[i], "ALL"))) ++i;
    // `i` goes in by value as the start and by reference as the end, so afterwards it stands at
    // FROM, at another clause word or at `e`.
    auto items = select_items(i, e, i);
    sources_.clear();
    if (i < e && is_word(t_[i], "FROM")) read_sources(i + 1, e, ctes);
    // The items are typed against a copy, because a subquery inside an item refills sources_ while
    // it is being read.
    auto sources = sources_;
    Columns out;
    for (auto [ib, ie] : items) {
        if (ib >= ie) return {};
        // "*" and "corr.*"
        if (ie - ib == 1 && is_punct(t_[ib], "*")) {
            for (const auto& s : sources) out.insert(out.end(), s.columns.begin(), s.columns.end());
            continue;
        }
        // A qualified star is three tokens, name, period and star, and takes the columns of the
        // sources with that correlation name.
        if (ie - ib == 3 && is_punct(t_[ib + 2], "*")) {
            for (const auto& s : sources)
                if (s.correlation == t_[ib].text) out.insert(out.end(), s.columns.begin(), s.columns.end());
            continue;
        }
        std::string alias;
        // The last name of an item is its alias after AS, or bare after something that ends an
        // operand. In A + B TOTAL the token before TOTAL is the name B, so TOTAL is an alias; in A
        // + B the token before B is an operator, and in T.B it is a period, so B stays part of the
        // expression. END is excluded since it closes a CASE.
        if (ie - ib >= 2 && is_name(t_[ie - 1]) && !is_word(t_[ie - 1], "END")) {
            bool as = is_word(t_[ie - 2], "AS");
            bool bare = !as && !is_punct(t_[ie - 2], ".") &&
                        (is_punct(t_[ie - 2], ")") || is_name(t_[ie - 2]) || t_[ie - 2].kind == TK::String ||
                         t_[ie - 2].kind == TK::Number);
            if (as || bare) {
                alias = t_[ie - 1].text;
                // With the alias cut off, a replacement covers the expression alone and the alias
                // tokens stay behind it in the statement.
                ie -= as ? 2 : 1;
            }
        }
        auto c = expression(ib, ie, sources);
        if (!alias.empty()) c.name = alias;
        bool changed = false;
        auto form = decimal_form(ib, ie, sources, changed);
        if (changed) forms_.push_back({ib, ie, std::move(form)});
        out.push_back({c.name, c.type});
    }
    // `i` still stands where the item list ended, so the joins handled by read_sources are passed
    // over here again in search of the first clause word.
    clause_forms(i, e, sources);
    return out;
}

// The items of a select list from `b` (after SELECT [DISTINCT|ALL]) up to
// FROM or the end of the select, which `end` is set to.
std::vector<std::pair<std::size_t, std::size_t>> Analyzer::select_items(std::size_t b, std::size_t e,
                                                                        std::size_t& end) const {
    // Commas and clause words count only outside parentheses, so A , F ( B , C ) FROM T gives two
    // items and a FROM inside a subquery does not end the list.
    static const std::set<std::string> enders = {"FROM",  "WHERE",  "GROUP",     "ORDER",  "FETCH", "LIMIT",
                                                 "UNION", "EXCEPT", "INTERSECT", "HAVING", "OFFSET"};
    std::vector<std::pair<std::size_t, std::size_t>> items;
    std::size_t start = b, i = b;
    int depth = 0;
    for (; i < e; ++i) {
        if (is_punct(t_[i], "(")) ++depth;
        if (is_punct(t_[i], ")")) --depth;
        if (depth == 0 && t_[i].kind == TK::Word && enders.contains(t_[i].text)) break;
        if (depth == 0 && is_punct(t_[i], ",")) {
            items.emplace_back(start, i);
            start = i + 1;
        }
    }
    // The last item is added even when it is empty, so the list has at least one entry and callers
    // must check for first >= second.
    items.emplace_back(start, i);
    end = i;
    return items;
}

// Collects the tables of an UPDATE or DELETE by scanning the whole statement for a name after
// FROM, JOIN, UPDATE or INTO, at whatever depth. Subquery tables therefore join the same flat
// list, in order of appearance, and expression() takes the first source that has an unqualified
// column.
std::vector<Analyzer::Source> Analyzer::statement_sources() {
    std::vector<Source> out;
    for (std::size_t i = 0; i + 1 < t_.size(); ++i) {
        if (!(is_word(t_[i], "FROM") || is_word(t_[i], "JOIN") || is_word(t_[i], "UPDATE") || is_word(t_[i], "INTO")))
            continue;
        if (!is_name(t_[i + 1])) continue;
        TableName n{{}, t_[i + 1].text};
        if (i + 3 < t_.size() && is_punct(t_[i + 2], ".") && is_name(t_[i + 3])) n = {t_[i + 1].text, t_[i + 3].text};
        auto shape = shape_(n);
        out.push_back(Source{n.name, n.name, std::move(shape.columns), std::move(shape.data_file)});
    }
    return out;
}

// Appends the tables of a FROM clause to sources_ up to the next clause word. `expect` tells
// whether a source may start here: it is set at the beginning and after a comma or JOIN, and
// cleared once a source is read, so that the rest of a join is skipped.
void Analyzer::read_sources(std::size_t i, std::size_t e, const std::map<std::string, Columns>& ctes) {
    static const std::set<std::string> stop = {"WHERE", "GROUP",  "ORDER",     "FETCH",  "LIMIT",
                                               "UNION", "EXCEPT", "INTERSECT", "HAVING", "OFFSET"};
    bool expect = true;
    while (i < e) {
        const auto& tok = t_[i];
        if (tok.kind == TK::Word && stop.contains(tok.text)) return;
        if (is_punct(tok, ",") || is_word(tok, "JOIN")) {
            expect = true;
            ++i;
            continue;
        }
        if (!expect && is_word(tok, "ON")) {
            // A join's condition, over the sources read so far: up to the
            // next join, source or clause.
            static const std::set<std::string> joins = {"JOIN", "LEFT", "RIGHT", "INNER", "FULL", "CROSS"};
            // The end test comes before a token's nesting is added, so a comma or join word inside
            // parentheses or a CASE does not end the condition.
            std::size_t end = i + 1;
            for (int depth = 0; end < e; ++end) {
                if (depth == 0 && (is_punct(t_[end], ",") ||
                                   (t_[end].kind == TK::Word && (stop.contains(t_[end].text) || joins.contains(t_[end].text)))))
                    break;
                depth += nesting(t_[end]);
            }
            // Subqueries in the condition may overwrite sources_, so the condition works on a copy
            // and the list is put back before the next join adds to it.
            const auto sources = sources_;
            condition_forms(i + 1, end, sources);
            sources_ = sources;
            i = end;
            continue;
        }
        if (!expect) {
            // A group after a source, such as the column list of USING, is jumped over whole so
            // that its commas are not taken for the start of another source.
            if (is_punct(tok, "(")) i = closing(t_, i);
            ++i;
            continue;
        }
        if (tok.kind == TK::Word && (tok.text == "LEFT" || tok.text == "RIGHT" || tok.text == "INNER" ||
                                     tok.text == "OUTER" || tok.text == "FULL" || tok.text == "CROSS")) {
            ++i;
            continue;
        }
        Source s;
        if (is_punct(tok, "(")) {
            auto c = closing(t_, i);
            // select_columns clears sources_ for the derived table's own FROM; without the copy,
            // the sources read before it would be lost.
            auto saved = sources_;
            s.columns = select_columns(i + 1, c, ctes);
            sources_ = saved;
            i = c + 1;
        } else if (is_name(tok)) {
            TableName n{{}, tok.text};
            ++i;
            if (i + 1 < e && (is_punct(t_[i], ".") || is_punct(t_[i], "/")) && is_name(t_[i + 1])) {
                // The first name turns out to be the schema once a period or slash and a second
                // name follow, so LIB.T and LIB/T both become schema LIB, name T.
                n = {n.name, t_[i + 1].text};
                i += 2;
            }
            s.name = n.name;
            s.correlation = n.name;
            // A common table expression hides a table of the same name, but only for an
            // unqualified reference; one with a schema goes to shape_.
            auto cte = n.schema.empty() ? ctes.find(n.name) : ctes.end();
            if (cte != ctes.end()) {
                s.columns = cte->second;
            } else {
                auto shape = shape_(n);
                s.columns = std::move(shape.columns);
                s.data_file = std::move(shape.data_file);
            }
        } else {
            ++i;
            continue;
        }
        if (i < e && is_word(t_[i], "AS")) ++i;
        if (i < e && is_name(t_[i]) &&
            !(t_[i].kind == TK::Word && (stop.contains(t_[i].text) || t_[i].text == "ON" || t_[i].text == "JOIN" ||
                                         t_[i].text == "LEFT" || t_[i].text == "INNER" || t_[i].text == "CROSS"))) {
            s.correlation = t_[i].text;
            // row_checks refers to a row through this name, so it has to know that one was given
            // and whether it was quoted, to write it back in the same form.
            s.correlated = true;
            s.quoted = t_[i].kind == TK::Quoted;
            ++i;
        }
        sources_.push_back(std::move(s));
        expect = false;
    }
}

// The host's result type of `left op right` (op one of + - * /): integers
// stay integers (BIGINT when one is), a float makes a DOUBLE, and decimals
// (integers counted as DECIMAL(5,0), (11,0), (19,0)) follow the host's
// precision and scale rules, within 31 digits (63 when an operand has more
// than 31).
std::optional<ValueType> Analyzer::arithmetic_type(const ValueType& l, const ValueType& r, std::string_view op) const {
    auto numeric = [](const ValueType& t) { return t.exact() || t.kind == ValueType::Kind::Float; };
    if (!numeric(l) || !numeric(r)) return std::nullopt;
    ValueType out;
    if (l.kind == ValueType::Kind::Float || r.kind == ValueType::Kind::Float) {
        out = made("DOUBLE");
    } else if (l.integer() && r.integer()) {
        out = made(l.kind == ValueType::Kind::Bigint || r.kind == ValueType::Kind::Bigint ? "BIGINT" : "INTEGER");
    } else {
        auto digits = [](const ValueType& t) -> std::pair<int, int> {
            if (t.decimal()) return {t.precision, t.scale};
            return {t.kind == ValueType::Kind::Smallint ? 5 : t.kind == ValueType::Kind::Integer ? 11 : 19, 0};
        };
        auto [p1, s1] = digits(l);
        auto [p2, s2] = digits(r);
        // One operand with more than 31 digits raises the limit for the whole operation to 63.
        const int most = p1 > 31 || p2 > 31 ? 63 : 31;
        int p = 0, s = 0;
        if (op == "+" || op == "-") {
            s = std::max(s1, s2);
            // The larger integer part plus the larger scale plus one digit for the carry.
            // DECIMAL(7,2) + DECIMAL(5,3) has scale 3 and max(5, 2) + 3 + 1 = 9 digits:
            // DECIMAL(9,3).
            p = std::min(most, std::max(p1 - s1, p2 - s2) + s + 1);
        } else if (op == "*") {
            // Digits and scales add up: DECIMAL(7,2) * DECIMAL(5,3) is DECIMAL(12,5).
            p = std::min(most, p1 + p2);
            s = std::min(most, s1 + s2);
        } else {
            p = most;
            // A quotient uses the full precision and gives the scale what is left: DECIMAL(7,2) /
            // DECIMAL(5,3) has scale 31 - 7 + 2 - 3 = 23. DECIMAL(31,0) / DECIMAL(5,2) would come
            // to -2, so it has no type and decimal_form leaves it unchanged.
            s = most - p1 + s1 - s2;
            if (s < 0) return std::nullopt;
        }
        auto t = value_type(fmt::format("DECIMAL({},{})", p, s));
        if (!t) return std::nullopt;
        out = *t;
    }
    out.nullable = l.nullable || r.nullable;
    return out;
}

// A binary arithmetic expression at the top level of [b, e): the place of
// its operator of lowest precedence (the last + or -, else the last * or
// /), or none.
std::optional<std::size_t> Analyzer::arithmetic_operator(std::size_t b, std::size_t e) const {
    // The last operator wins so that operators of equal rank group from the left: A - B - C splits
    // at the second minus into A - B and C. A + or - is preferred to * and /, so A * B + C splits
    // at the plus and the product stays whole on one side.
    std::optional<std::size_t> additive, multiplicative;
    int depth = 0;
    for (std::size_t k = b; k < e; ++k) {
        depth += nesting(t_[k]);
        // An operator in the first place is a sign, which expression() and decimal_form() treat
        // after finding no binary operator.
        if (depth != 0 || k == b || t_[k].kind != TK::Punct) continue;
        // A sign after another operator is no operator of its own.
        const auto& before = t_[k - 1];
        const bool operand_before = before.kind != TK::Punct || before.text == ")";
        if ((t_[k].text == "+" || t_[k].text == "-") && operand_before) additive = k;
        if ((t_[k].text == "*" || t_[k].text == "/") && operand_before) multiplicative = k;
        // A concatenation at the top level means the range as a whole is text, so no arithmetic
        // type or form is given to it.
        if (t_[k].text == "||") return std::nullopt;
    }
    return additive ? additive : multiplicative;
}

namespace {

// The parts of CASE ... END in [b, e): the operand of a simple CASE, the
// WHEN conditions or values with their THEN results, and the ELSE result.
struct CaseParts {
    // The ranges are half-open indexes into the token list that case_parts was given. In `whens`,
    // the first range is the condition or value after WHEN and the second its result; an unset
    // `otherwise` means there is no ELSE, and so a null when nothing matches.
    std::optional<std::pair<std::size_t, std::size_t>> operand;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>> whens;
    std::optional<std::pair<std::size_t, std::size_t>> otherwise;
};

// Expects CASE at `b` and its END at e - 1. For CASE WHEN A THEN B ELSE C END at index 0 the
// keywords stand at 1, 3, 5 and 7, which gives the condition [2, 3), the result [4, 5) and the
// ELSE [6, 7). Keywords out of order or an empty part give none, and the CASE is then left as
// written.
std::optional<CaseParts> case_parts(const Tokens& t, std::size_t b, std::size_t e) {
    CaseParts parts;
    std::vector<std::pair<std::size_t, std::size_t>> at;  // (keyword index, kind 0 WHEN 1 THEN 2 ELSE 3 END)
    int depth = 0;
    for (std::size_t k = b + 1; k + 1 < e; ++k) {
        if (depth == 0 && t[k].kind == TK::Word) {
            if (t[k].text == "WHEN") at.emplace_back(k, 0);
            if (t[k].text == "THEN") at.emplace_back(k, 1);
            if (t[k].text == "ELSE") at.emplace_back(k, 2);
        }
        // The depth changes after the keyword test, so the WHEN, THEN and ELSE of an inner CASE
        // are at depth 1 and are not collected.
        depth += nesting(t[k]);
    }
    at.emplace_back(e - 1, 3);
    // The shortest CASE has a WHEN, a THEN and the END added above.
    if (at.size() < 3 || at[0].second != 0) return std::nullopt;
    if (at[0].first > b + 1) parts.operand = std::pair(b + 1, at[0].first);
    for (std::size_t n = 0; n + 1 < at.size(); ++n) {
        const auto [k, kind] = at[n];
        const auto next = at[n + 1].first;
        if (kind == 0) {
            if (at[n + 1].second != 1) return std::nullopt;
            // The entry at n + 2 exists: the one at n + 1 is a THEN, and the list ends with the
            // END. The extra step of `n` below passes over that THEN.
            const auto result_end = at[n + 2].first;
            parts.whens.push_back({{k + 1, next}, {next + 1, result_end}});
            ++n;
        } else if (kind == 2) {
            if (at[n + 1].second != 3) return std::nullopt;
            parts.otherwise = std::pair(k + 1, next);
        } else {
            return std::nullopt;
        }
    }
    for (const auto& [when, then] : parts.whens)
        if (when.first >= when.second || then.first >= then.second) return std::nullopt;
    if (parts.otherwise && parts.otherwise->first >= parts.otherwise->second) return std::nullopt;
    return parts;
}

}  // namespace

// The host's result type of CASE ... END in [b, e) from its results: the
// widest integer, a DOUBLE with a float among them, a decimal that holds
// the integer digits and the scale of every one (within 31 digits, 63 past
// 31), or the one type they share; none when a result's type is unknown.
std::optional<ValueType> Analyzer::case_type(std::size_t b, std::size_t e, const std::vector<Source>& sources) {
    auto parts = case_parts(t_, b, e);
    if (!parts) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> results;
    for (const auto& w : parts->whens) results.push_back(w.second);
    if (parts->otherwise) results.push_back(*parts->otherwise);
    // Without an ELSE, a row that matches no WHEN gives null.
    bool nullable = !parts->otherwise;
    std::vector<ValueType> types;
    for (auto [rb, re] : results) {
        // A bare NULL has no type of its own; it makes the result nullable and leaves the type to
        // the other results. If no other result remains, the CASE has no type.
        if (re - rb == 1 && is_word(t_[rb], "NULL")) {
            nullable = true;
            continue;
        }
        auto t = expression(rb, re, sources).type;
        if (!t) return std::nullopt;
        nullable = nullable || t->nullable;
        types.push_back(*t);
    }
    if (types.empty()) return std::nullopt;
    std::optional<ValueType> out;
    const bool numeric = std::all_of(types.begin(), types.end(),
                                     [](const auto& t) { return t.exact() || t.kind == ValueType::Kind::Float; });
    if (!numeric) {
        // Results that are not numbers have to agree in their full type text, so VARCHAR(5) beside
        // VARCHAR(6) gives no type.
        for (const auto& t : types)
            if (t.kind != types[0].kind || t.text != types[0].text) return std::nullopt;
        out = types[0];
    } else if (std::any_of(types.begin(), types.end(), [](const auto& t) { return t.kind == ValueType::Kind::Float; })) {
        out = made("DOUBLE");
    } else if (std::all_of(types.begin(), types.end(), [](const auto& t) { return t.integer(); })) {
        // Comparing kinds with < relies on the enumerators standing in the order Smallint,
        // Integer, Bigint.
        auto widest = std::max_element(types.begin(), types.end(),
                                       [](const auto& a, const auto& c) { return a.kind < c.kind; });
        out = made(widest->kind == ValueType::Kind::Bigint    ? "BIGINT"
                   : widest->kind == ValueType::Kind::Integer ? "INTEGER"
                                                              : "SMALLINT");
    } else {
        int whole = 0, scale = 0, most = 31;
        for (const auto& t : types) {
            const int p = t.decimal() ? t.precision
                          : t.kind == ValueType::Kind::Smallint ? 5
                          : t.kind == ValueType::Kind::Integer  ? 11
                                                                : 19;
            const int s = t.decimal() ? t.scale : 0;
            // Integer digits and scale are widened separately. DECIMAL(7,2) beside an INTEGER,
            // counted as (11,0), gives 11 integer digits and scale 2: DECIMAL(13,2).
            whole = std::max(whole, p - s);
            scale = std::max(scale, s);
            if (p > 31) most = 63;
        }
        // Past the limit the scale is kept and integer digits give way: DECIMAL(31,0) beside
        // DECIMAL(10,5) needs 36 digits and becomes DECIMAL(31,5).
        const int p = std::min(most, whole + scale);
        out = value_type(fmt::format("DECIMAL({},{})", p, std::min(scale, p)));
    }
    if (out) out->nullable = nullable;
    return out;
}

// The type of the first result column of the select in [b, e) (the inside
// of a scalar subquery's parentheses), which may be null.
std::optional<ValueType> Analyzer::subquery_type(std::size_t b, std::size_t e) {
    // (kept: the forms of an enclosing subquery type it again)
    if (auto known = subquery_types_.find({b, e}); known != subquery_types_.end()) return known->second;
    // select_columns is used here just for the type, yet it records forms and replaces sources_.
    // Both are put back, since forms left behind would overlap those that subquery_form records
    // for the same tokens.
    const auto saved_forms = forms_.size();
    const auto saved_sources = sources_;
    auto columns = select_columns(b, e, {});
    forms_.resize(saved_forms);
    sources_ = saved_sources;
    std::optional<ValueType> t;
    if (!columns.empty() && columns[0].type) {
        t = *columns[0].type;
        t->nullable = true;
    }
    // The range can serve as the key because t_ does not change during the analysis. An unknown
    // type is remembered as well, so it is not worked out again.
    subquery_types_[{b, e}] = t;
    return t;
}

// Finds the name and type of [b, e), leaving the type empty when it is not known. The order of the
// tests matters: binary operators are split first, so -A + B is a sum whose left side has a sign,
// and only then are parentheses, CASE, signs, names, constants and calls tried. decimal_form
// follows the same order.
Analyzer::Typed Analyzer::expression(std::size_t b, std::size_t e, const std::vector<Source>& sources) {
    Typed c;
    auto span = e - b;
    if (span >= 3) {
        if (auto op = arithmetic_operator(b, e); op && *op + 1 < e) {
            auto left = expression(b, *op, sources);
            auto right = expression(*op + 1, e, sources);
            if (left.type && right.type) c.type = arithmetic_type(*left.type, *right.type, t_[*op].text);
            return c;
        }
    }
    // The opening parenthesis has to close at the last token: in ( A ) || ( B ) the first pair
    // ends earlier and does not enclose the whole.
    if (span >= 3 && is_punct(t_[b], "(") && closing(t_, b) == e - 1) {
        if (is_word(t_[b + 1], "SELECT") || is_word(t_[b + 1], "WITH")) c.type = subquery_type(b + 1, e - 1);
        else c.type = expression(b + 1, e - 1, sources).type;
        return c;
    }
    if (span >= 4 && is_word(t_[b], "CASE") && case_end(t_, b) == e - 1) {
        c.type = case_type(b, e, sources);
        return c;
    }
    // A sign keeps its operand's type (L / -3 divides by an INTEGER).
    if (span >= 2 && (is_punct(t_[b], "-") || is_punct(t_[b], "+"))) {
        c.type = expression(b + 1, e, sources).type;
        return c;
    }
    // The first source that has the column decides its type. A name found in no source keeps its
    // name and has no type.
    if (span == 1 && is_name(t_[b])) {
        c.name = t_[b].text;
        for (const auto& s : sources)
            for (const auto& col : s.columns)
                if (col.name == c.name) {
                    c.type = col.type;
                    return c;
                }
        return c;
    }
    if (span == 3 && is_name(t_[b]) && is_punct(t_[b + 1], ".") && is_name(t_[b + 2])) {
        c.name = t_[b + 2].text;
        for (const auto& s : sources)
            if (s.correlation == t_[b].text)
                for (const auto& col : s.columns)
                    if (col.name == c.name) c.type = col.type;
        return c;
    }
    if (span == 1 && t_[b].kind == TK::Number) {
        // Digits decide the type: nine fit an INTEGER, up to 18 a BIGINT, and more make a DECIMAL
        // of that length. With a point, 12.50 has five characters, four of them digits and two
        // after the point: DECIMAL(4,2). An exponent makes a DOUBLE.
        const auto& n = t_[b].text;
        auto dot = n.find('.');
        std::optional<ValueType> type;
        if (n.find_first_of("eE") != std::string::npos) type = value_type("DOUBLE");
        else if (dot == std::string::npos)
            type = value_type(n.size() > 18  ? fmt::format("DECIMAL({},0)", n.size())
                              : n.size() > 9 ? "BIGINT"
                                             : "INTEGER");
        else
            type = value_type(fmt::format("DECIMAL({},{})", std::max<std::size_t>(n.size() - 1, 1), n.size() - dot - 1));
        // (a constant of more than 63 digits is refused before this)
        if (type) {
            c.type = *type;
            c.type->nullable = false;
        }
        return c;
    }
    if (span == 1 && t_[b].kind == TK::String) {
        // (a constant longer than a VARCHAR holds is refused before this)
        c.type = made(fmt::format("VARCHAR({})", std::max<std::size_t>(t_[b].text.size(), 1)), false);
        return c;
    }
    if (span >= 3 && t_[b].kind == TK::Word && is_punct(t_[b + 1], "(") && closing(t_, b + 1) == e - 1) {
        const auto& f = t_[b].text;
        if (f == "CAST") {
            // Depth 1 is inside this CAST's own parentheses, so in CAST ( CAST ( A AS INT ) AS
            // DECIMAL ( 9 , 2 ) ) the inner AS at depth 2 is ignored.
            int depth = 0;
            std::size_t as = 0;
            for (std::size_t k = b + 1; k < e; ++k) {
                if (is_punct(t_[k], "(")) ++depth;
                if (is_punct(t_[k], ")")) --depth;
                if (depth == 1 && is_word(t_[k], "AS")) as = k;
            }
            if (as) {
                Tokens ty(t_.begin() + static_cast<std::ptrdiff_t>(as + 1), t_.begin() + static_cast<std::ptrdiff_t>(e - 1));
                // serialize puts spaces around the parentheses and commas of the type, which
                // value_type skips.
                c.type = value_type(serialize(ty));
            }
            return c;
        }
        if (f == "COUNT") c.type = made("INTEGER");
        if (f == "COUNT_BIG") c.type = made("BIGINT");
        if (f == "LENGTH" || f == "CHARACTER_LENGTH") c.type = made("INTEGER");
        // The parts of a date or timestamp are integers.
        if (f == "YEAR" || f == "MONTH" || f == "DAY") c.type = made("INTEGER");
        if (f == "IDENTITY_VAL_LOCAL") {
            c.type = made("DECIMAL(31,0)");
            return c;
        }
        if (f == "DATE") {
            c.type = made("DATE");
            return c;
        }
        // The end of the call's first argument (its comma or its closing parenthesis).
        const auto first_argument_end = [&] {
            // The scan starts behind the call's opening parenthesis at depth 0, so in COALESCE ( F
            // ( A , B ) , 0 ) the comma inside F is passed over.
            int depth = 0;
            for (std::size_t k = b + 2; k < e - 1; ++k) {
                if (is_punct(t_[k], "(")) ++depth;
                if (is_punct(t_[k], ")")) --depth;
                if (depth == 0 && is_punct(t_[k], ",")) return k;
            }
            return e - 1;
        };
        if (f == "HS_DURATION") {
            // A labeled duration keeps its operand's type.
            c.type = expression(b + 2, first_argument_end(), sources).type;
            return c;
        }
        if (f == "SUM" || f == "AVG") {
            // SUM and AVG of a decimal: 31 digits (63 past 31), the operand's
            // scale for SUM, 31 - p + s for AVG; of an integer its integer
            // type, of a float a DOUBLE. Null for no rows.
            const bool quantified = is_word(t_[b + 2], "DISTINCT") || is_word(t_[b + 2], "ALL");
            auto inner = expression(b + 2 + (quantified ? 1 : 0), e - 1, sources);
            if (inner.type) {
                const auto& t = *inner.type;
                const int most = t.precision > 31 ? 63 : 31;
                if (t.decimal()) {
                    // SUM of a DECIMAL(7,2) is DECIMAL(31,2); its AVG has scale 31 - 7 + 2 = 26,
                    // so DECIMAL(31,26).
                    const int scale = f == "SUM" ? t.scale : std::max(0, most - t.precision + t.scale);
                    c.type = made(fmt::format("DECIMAL({},{})", most, scale));
                } else if (t.kind == ValueType::Kind::Smallint || t.kind == ValueType::Kind::Integer) {
                    c.type = made("INTEGER");
                } else if (t.kind == ValueType::Kind::Bigint) {
                    c.type = made("BIGINT");
                } else if (t.kind == ValueType::Kind::Float) {
                    c.type = made("DOUBLE");
                }
                if (c.type) c.type->nullable = true;
            }
            return c;
        }
        if (c.type) {
            c.type->nullable = false;
            return c;
        }
        if (f == "MIN" || f == "MAX" || f == "RTRIM" || f == "LTRIM" || f == "TRIM" || f == "UPPER" || f == "LOWER" ||
            f == "COALESCE" || f == "IFNULL") {
            auto inner = expression(b + 2, first_argument_end(), sources);
            c.type = inner.type;
            // Over no rows MIN and MAX give null, even for a column that holds none.
            if (c.type && (f == "MIN" || f == "MAX")) c.type->nullable = true;
        }
        if (f == "HEX") c.type = made("VARCHAR(32000)");
    }
    return c;
}

// Collects the forms of an INSERT, UPDATE or DELETE. An INSERT with VALUES gets none; one with a
// select hands the rest of the statement to select_columns. A DELETE has its condition rewritten,
// and an UPDATE the value of each assignment and its condition.
void Analyzer::change_forms() {
    if (t_.empty()) return;
    int depth = 0;
    if (is_word(t_[0], "INSERT")) {
        for (std::size_t k = 1; k < t_.size(); ++k) {
            // The depth keeps the column list in parentheses, and words inside it, from being
            // taken for the start of the select.
            if (is_punct(t_[k], "(")) ++depth;
            if (is_punct(t_[k], ")")) --depth;
            if (depth == 0 && is_word(t_[k], "VALUES")) return;
            if (depth == 0 && (is_word(t_[k], "SELECT") || is_word(t_[k], "WITH"))) {
                select_columns(k, t_.size(), {});
                return;
            }
        }
        return;
    }
    if (is_word(t_[0], "DELETE")) {
        const auto sources = statement_sources();
        for (std::size_t k = 1; k < t_.size(); ++k) {
            if (is_punct(t_[k], "(")) ++depth;
            if (is_punct(t_[k], ")")) --depth;
            if (depth == 0 && is_word(t_[k], "WHERE")) return condition_forms(k + 1, t_.size(), sources);
        }
        return;
    }
    if (!is_word(t_[0], "UPDATE")) return;
    const auto sources = statement_sources();
    // `item` is where the current assignment starts and `equals` its equals sign. In UPDATE T SET
    // A = B + 1 , C = 2 they are 3 and 4, and the comma at 8 closes the value [5, 8). The loop
    // runs one step past the last token so that an assignment at the end of the statement is
    // closed too.
    std::optional<std::size_t> item, equals;
    for (std::size_t k = 1; k <= t_.size(); ++k) {
        const bool end = k == t_.size();
        if (!end) depth += nesting(t_[k]);
        if (!end && depth != 0) continue;
        // (the END of a CASE closes it: the token itself is the CASE's)
        if (!end && is_word(t_[k], "END")) continue;
        const bool last = end || is_word(t_[k], "WHERE");
        if (item && equals && (last || is_punct(t_[k], ","))) {
            bool changed = false;
            auto form = decimal_form(*equals + 1, k, sources, changed);
            if (changed) forms_.push_back({*equals + 1, k, std::move(form)});
        }
        if (last) {
            if (!end) condition_forms(k + 1, t_.size(), sources);
            return;
        }
        if (is_word(t_[k], "SET") || (item && is_punct(t_[k], ","))) {
            item = k + 1;
            equals.reset();
        } else if (item && !equals && is_punct(t_[k], "=")) {
            // The first equals sign of an assignment separates column and value; a later one at
            // the same level belongs to the value.
            equals = k;
        }
    }
}

// Forms hold indexes into the original tokens, so they are applied from the back: a replacement
// changes the length of what lies behind it, and the earlier indexes stay right. The ranges must
// not overlap. A form whose begin and end are equal removes nothing and just inserts, which
// clause_forms uses for a WHERE of its own.
Analyzer::Tokens Analyzer::with_decimal_forms() const {
    Tokens t = t_;
    auto forms = forms_;
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.begin > b.begin; });
    for (const auto& f : forms) {
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(f.begin), t.begin() + static_cast<std::ptrdiff_t>(f.end));
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(f.begin), f.tokens.begin(), f.tokens.end());
    }
    return t;
}

Analyzer::Tokens Analyzer::slice(std::size_t b, std::size_t e) const {
    return Tokens(t_.begin() + static_cast<std::ptrdiff_t>(b), t_.begin() + static_cast<std::ptrdiff_t>(e));
}

// [b, e) with `a op b` of a decimal result type as HS_DEC('op', a, b, p, s),
// SUM or AVG of a decimal as HS_DEC_SUM / HS_DEC_AVG(x, p, s), a CASE with
// its conditions and results so, a scalar subquery with its own forms;
// `changed` when any was.
Analyzer::Tokens Analyzer::decimal_form(std::size_t b, std::size_t e, const std::vector<Source>& sources,
                                        bool& changed) {
    // With A DECIMAL(7,2) and B DECIMAL(5,3), A * 2 + B splits at the plus. The 2 counts as
    // (11,0), so the product is HS_DEC('*', A, 2, 18, 2) and the sum HS_DEC('+', product, B, 20,
    // 3), both with a COLLATE behind them for having more than 15 digits. A range in which nothing
    // applies comes back as a copy of its tokens.
    const auto span = e - b;
    auto call = [&](std::string name, std::vector<Tokens> args, const ValueType& type) {
        // `changed` is set and not cleared here, so one flag can gather the outcome of several
        // calls.
        changed = true;
        return decimal_call(std::move(name), std::move(args), type);
    };
    if (span >= 3) {
        if (auto op = arithmetic_operator(b, e); op && *op + 1 < e) {
            auto type = expression(b, e, sources).type;
            // Arithmetic whose result is an integer, a double or unknown is copied whole, and its
            // parts are not looked into.
            if (!is_decimal(type)) return slice(b, e);
            return call("HS_DEC",
                        {{Token{TK::String, t_[*op].text}}, decimal_form(b, *op, sources, changed),
                         decimal_form(*op + 1, e, sources, changed)},
                        *type);
        }
    }
    if (span >= 3 && is_punct(t_[b], "(") && closing(t_, b) == e - 1) {
        Tokens out = {Token{TK::Punct, "("}};
        if (is_word(t_[b + 1], "SELECT") || is_word(t_[b + 1], "WITH")) append(out, subquery_form(b + 1, e - 1, changed));
        else append(out, decimal_form(b + 1, e - 1, sources, changed));
        out.push_back(Token{TK::Punct, ")"});
        return out;
    }
    if (span >= 4 && is_word(t_[b], "CASE") && case_end(t_, b) == e - 1) return case_form(b, e, sources, changed);
    // A decimal's sign: 0 - x in decimal (SQLite's negation of a decimal's
    // text is a double's).
    if (span >= 2 && (is_punct(t_[b], "-") || is_punct(t_[b], "+"))) {
        // The minus of a DECIMAL(7,2) becomes HS_DEC('-', 0, A, 7, 2), with the operand's own
        // precision and scale. A plus, or a sign before something that is no decimal, is put back
        // in front of the operand's form.
        auto operand = decimal_form(b + 1, e, sources, changed);
        auto type = expression(b + 1, e, sources).type;
        if (is_decimal(type) && is_punct(t_[b], "-"))
            return call("HS_DEC", {{Token{TK::String, "-"}}, {Token{TK::Number, "0"}}, std::move(operand)}, *type);
        operand.insert(operand.begin(), t_[b]);
        return operand;
    }
    if (span >= 4 && (is_word(t_[b], "SUM") || is_word(t_[b], "AVG")) && is_punct(t_[b + 1], "(") &&
        closing(t_, b + 1) == e - 1) {
        auto type = expression(b, e, sources).type;
        if (!is_decimal(type)) return slice(b, e);
        // DISTINCT moves into the function's name, as in HS_DEC_SUM_DISTINCT ( A , 31 , 2 ): the
        // call has precision and scale as further arguments, and SQLite accepts DISTINCT only in
        // an aggregate of one argument. ALL is the default and is dropped.
        const bool distinct = is_word(t_[b + 2], "DISTINCT");
        const std::size_t operand = b + 2 + (distinct || is_word(t_[b + 2], "ALL") ? 1 : 0);
        if (operand >= e - 1) return slice(b, e);
        std::string name = is_word(t_[b], "SUM") ? "HS_DEC_SUM" : "HS_DEC_AVG";
        if (distinct) name += "_DISTINCT";
        return call(std::move(name), {decimal_form(operand, e - 1, sources, changed)}, *type);
    }
    return slice(b, e);
}

// CASE ... END in [b, e): its WHEN conditions compared exactly (a simple
// CASE whose operand and values are decimals becomes the searched one),
// and, for a decimal result, every result computed in decimal at the
// CASE's precision and scale.
Analyzer::Tokens Analyzer::case_form(std::size_t b, std::size_t e, const std::vector<Source>& sources, bool& changed) {
    auto parts = case_parts(t_, b, e);
    if (!parts) return slice(b, e);
    const auto type = case_type(b, e, sources);
    auto result = [&](std::pair<std::size_t, std::size_t> r) {
        auto form = decimal_form(r.first, r.second, sources, changed);
        // A bare NULL needs no cast. Other results of a decimal CASE are cast to the common type,
        // so in a DECIMAL(13,2) CASE the integer result 5 becomes HS_DEC_CAST ( 5 , 13 , 2 ).
        if (!is_decimal(type) || (r.second - r.first == 1 && is_word(t_[r.first], "NULL"))) return form;
        changed = true;
        return decimal_call("HS_DEC_CAST", {std::move(form)}, *type);
    };
    std::optional<ValueType> operand_type;
    if (parts->operand) operand_type = expression(parts->operand->first, parts->operand->second, sources).type;
    // One WHEN value that needs an exact comparison with the operand is enough to turn the whole
    // CASE into the searched kind, because a CASE cannot mix the two. CASE A WHEN 1.5 THEN ...
    // then reads CASE WHEN HS_DEC_CMP ( A , 1.5 ) = 0 THEN ...
    bool searched_exact = false;
    if (parts->operand)
        for (const auto& w : parts->whens)
            if (exact_pair({operand_type, expression(w.first.first, w.first.second, sources).type}))
                searched_exact = true;
    Tokens out = {t_[b]};
    if (parts->operand && !searched_exact) append(out, decimal_form(parts->operand->first, parts->operand->second, sources, changed));
    for (const auto& [when, then] : parts->whens) {
        out.push_back(Token{TK::Word, "WHEN"});
        if (!parts->operand) {
            append(out, condition_tokens(when.first, when.second, sources, changed));
        } else if (!searched_exact) {
            append(out, decimal_form(when.first, when.second, sources, changed));
        } else {
            // The operand no longer stands once after CASE, so it is repeated in front of the
            // value of each WHEN.
            auto left = decimal_form(parts->operand->first, parts->operand->second, sources, changed);
            auto right = decimal_form(when.first, when.second, sources, changed);
            if (exact_pair({operand_type, expression(when.first, when.second, sources).type})) {
                append(out, compare_call(std::move(left), std::move(right), Token{TK::Punct, "="}));
            } else {
                // This value needs no exact comparison, but the CASE has lost its operand, so the
                // equality has to be written out.
                append(out, left);
                out.push_back(Token{TK::Punct, "="});
                append(out, right);
            }
            changed = true;
        }
        out.push_back(Token{TK::Word, "THEN"});
        append(out, result(then));
    }
    if (parts->otherwise) {
        out.push_back(Token{TK::Word, "ELSE"});
        append(out, result(*parts->otherwise));
    }
    out.push_back(t_[e - 1]);
    return out;
}

// The select in [b, e) (inside a subquery's parentheses) with its own
// forms; `keyed_item`, the range of its one result column, compared by
// exact value (HS_DEC_KEY).
Analyzer::Tokens Analyzer::subquery_form(std::size_t b, std::size_t e, bool& changed,
                                         std::optional<std::pair<std::size_t, std::size_t>> keyed_item) {
    // The forms that select_columns adds for the subquery lie behind this count. They are taken
    // off the list and applied here, so the enclosing expression gets one finished replacement
    // instead of forms that overlap its own.
    const auto saved_forms = forms_.size();
    const auto saved_sources = sources_;
    (void)select_columns(b, e, {});
    std::vector<Form> inner(forms_.begin() + static_cast<std::ptrdiff_t>(saved_forms), forms_.end());
    forms_.resize(saved_forms);
    sources_ = saved_sources;
    if (keyed_item) {
        // If the column already has a form, the key goes around that form; otherwise around the
        // original tokens. Either way one form covers the range, as the splice below needs.
        auto same = std::find_if(inner.begin(), inner.end(), [&](const Form& f) {
            return f.begin == keyed_item->first && f.end == keyed_item->second;
        });
        if (same != inner.end()) same->tokens = key_call(std::move(same->tokens));
        else inner.push_back({keyed_item->first, keyed_item->second, key_call(slice(keyed_item->first, keyed_item->second))});
    }
    if (inner.empty()) return slice(b, e);
    changed = true;
    Tokens t = slice(b, e);
    std::sort(inner.begin(), inner.end(), [](const auto& x, const auto& y) { return x.begin > y.begin; });
    for (const auto& f : inner) {
        // The indexes count from the start of the statement while `t` starts at `b`, hence the
        // subtraction. As in with_decimal_forms, the order is from back to front.
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(f.begin - b), t.begin() + static_cast<std::ptrdiff_t>(f.end - b));
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(f.begin - b), f.tokens.begin(), f.tokens.end());
    }
    return t;
}

// A condition in [b, e): its terms between AND, OR and a leading NOT, each
// in its exact form (condition_item).
Analyzer::Tokens Analyzer::condition_tokens(std::size_t b, std::size_t e, const std::vector<Source>& sources,
                                            bool& changed) {
    // Splits at the connecting words and copies those through. NOT A > 1.5 AND B BETWEEN 1 AND 2
    // OR C gives the terms A > 1.5, B BETWEEN 1 AND 2 and C, with NOT, AND and OR put back in
    // their places.
    Tokens out;
    std::size_t start = b;
    int depth = 0;
    bool between = false;
    for (std::size_t k = b; k <= e; ++k) {
        const bool end = k == e;
        if (!end) depth += nesting(t_[k]);
        // The END of a CASE brings the depth back to 0 but is still part of the term. The step
        // with k equal to `e` closes the last term.
        if (!end && (depth != 0 || (depth == 0 && is_word(t_[k], "END")))) continue;
        if (!end && is_word(t_[k], "BETWEEN")) between = true;
        // NOT stands apart only at the start of a term; in A NOT IN ( ... ) it belongs to the
        // term, and condition_item deals with it.
        const bool joiner =
            !end && (is_word(t_[k], "AND") || is_word(t_[k], "OR") || (is_word(t_[k], "NOT") && k == start));
        if (!end && !joiner) continue;
        // (the AND of BETWEEN x AND y is the BETWEEN's)
        if (!end && between && is_word(t_[k], "AND")) {
            // The flag is used up by one AND, so the next AND at this level joins terms again.
            between = false;
            continue;
        }
        if (start < k) append(out, condition_item(start, k, sources, changed));
        if (!end) out.push_back(t_[k]);
        start = k + 1;
        between = false;
    }
    return out;
}

// One term of a condition: a comparison with a decimal on either side
// compares the two values exactly (HS_DEC_CMP(a, b) op 0), BETWEEN as two
// such comparisons, IN by the values' exact keys (HS_DEC_KEY), which keeps
// the null rules of IN; a parenthesized condition, an EXISTS and a scalar
// subquery with their own forms. Anything else (LIKE, IS, floats, values
// of no known type) is left to SQLite.
Analyzer::Tokens Analyzer::condition_item(std::size_t b, std::size_t e, const std::vector<Source>& sources,
                                          bool& changed) {
    // A parenthesized select is a value and not a condition, so it is kept out of this branch.
    if (e - b >= 3 && is_punct(t_[b], "(") && closing(t_, b) == e - 1 && !is_word(t_[b + 1], "SELECT") &&
        !is_word(t_[b + 1], "WITH") && !is_word(t_[b + 1], "VALUES")) {
        Tokens out = {t_[b]};
        append(out, condition_tokens(b + 1, e - 1, sources, changed));
        out.push_back(t_[e - 1]);
        return out;
    }
    if (e - b >= 4 && is_word(t_[b], "EXISTS") && is_punct(t_[b + 1], "(") && closing(t_, b + 1) == e - 1) {
        Tokens out = {t_[b], t_[b + 1]};
        append(out, subquery_form(b + 2, e - 1, changed));
        out.push_back(t_[e - 1]);
        return out;
    }
    static const std::set<std::string> others = {"LIKE", "IS", "EXISTS", "ESCAPE", "GLOB", "REGEXP", "MATCH"};
    std::optional<std::size_t> op, between, in;
    int depth = 0;
    for (std::size_t k = b; k < e; ++k) {
        // The depth before the token decides, so an opening parenthesis is still at the top while
        // its contents and its closing parenthesis are not. Operators inside a call or subquery
        // are thereby ignored.
        const bool at_top = depth == 0;
        depth += nesting(t_[k]);
        if (!at_top || (t_[k].kind != TK::Word && t_[k].kind != TK::Punct)) continue;
        if (t_[k].kind == TK::Word && others.contains(t_[k].text)) return slice(b, e);
        if (is_word(t_[k], "BETWEEN")) {
            // A second operator at the top level, as in A = B = C, is beyond the forms made here,
            // and the term is left as it is.
            if (between || in || op) return slice(b, e);
            between = k;
        } else if (is_word(t_[k], "IN")) {
            if (between || in || op) return slice(b, e);
            in = k;
        } else if (t_[k].kind == TK::Punct && comparisons().contains(t_[k].text)) {
            if (op || between || in) return slice(b, e);
            op = k;
        }
    }
    const auto type_of = [&](std::size_t x, std::size_t y) { return expression(x, y, sources).type; };
    if (between) {
        // The NOT before BETWEEN moves in front of the pair: A NOT BETWEEN 1 AND 2.5 becomes NOT (
        // HS_DEC_CMP ( A , 1 ) >= 0 AND HS_DEC_CMP ( A , 2.5 ) <= 0 ). The parentheses make it
        // cover both comparisons and keep the AND together inside a larger condition.
        const bool negated = *between > b && is_word(t_[*between - 1], "NOT");
        const std::size_t left_end = negated ? *between - 1 : *between;
        std::optional<std::size_t> and_at;
        int d = 0;
        for (std::size_t k = *between + 1; k < e; ++k) {
            if (d == 0 && is_word(t_[k], "AND")) {
                and_at = k;
                break;
            }
            // Nesting is followed so that an AND inside a CASE or parentheses in the lower bound
            // is not taken for the one between the bounds.
            d += nesting(t_[k]);
        }
        if (left_end == b || !and_at || *and_at == *between + 1 || *and_at + 1 >= e) return slice(b, e);
        if (!exact_pair({type_of(b, left_end), type_of(*between + 1, *and_at), type_of(*and_at + 1, e)}))
            return slice(b, e);
        auto value = decimal_form(b, left_end, sources, changed);
        Tokens out;
        if (negated) out.push_back(Token{TK::Word, "NOT"});
        out.push_back(Token{TK::Punct, "("});
        append(out, compare_call(value, decimal_form(*between + 1, *and_at, sources, changed), Token{TK::Punct, ">="}));
        out.push_back(Token{TK::Word, "AND"});
        append(out, compare_call(value, decimal_form(*and_at + 1, e, sources, changed), Token{TK::Punct, "<="}));
        out.push_back(Token{TK::Punct, ")"});
        changed = true;
        return out;
    }
    if (in) {
        const bool negated = *in > b && is_word(t_[*in - 1], "NOT");
        const std::size_t left_end = negated ? *in - 1 : *in;
        const std::size_t open = *in + 1;
        // Requires a left side and one non-empty parenthesized group that ends the term; anything
        // else is left unchanged.
        if (left_end == b || open >= e || !is_punct(t_[open], "(") || closing(t_, open) != e - 1 || open + 1 >= e - 1)
            return slice(b, e);
        const auto left_type = type_of(b, left_end);
        Tokens out = key_call(decimal_form(b, left_end, sources, changed));
        if (negated) out.push_back(Token{TK::Word, "NOT"});
        out.push_back(t_[*in]);
        out.push_back(t_[open]);
        if (is_word(t_[open + 1], "SELECT")) {
            // One result column of one select (no set operators).
            std::size_t i = open + 2;
            if (i < e - 1 && (is_word(t_[i], "DISTINCT") || is_word(t_[i], "ALL"))) ++i;
            std::size_t items_end = i;
            auto items = select_items(i, e - 1, items_end);
            int d = 0;
            for (std::size_t k = open + 1; k < e - 1; ++k) {
                // With a set operator the rows come from more than one select, and a key around
                // the first select's column would not reach the others.
                if (d == 0 && (is_word(t_[k], "UNION") || is_word(t_[k], "EXCEPT") || is_word(t_[k], "INTERSECT")))
                    return slice(b, e);
                d += nesting(t_[k]);
            }
            if (items.size() != 1 || items[0].first >= items[0].second ||
                !exact_pair({left_type, subquery_type(open + 1, e - 1)}))
                return slice(b, e);
            auto item = items[0];
            // (without its correlation name: AS name, or a bare name after
            // the expression)
            if (item.second - item.first >= 2 && is_name(t_[item.second - 1]) && !is_word(t_[item.second - 1], "END") &&
                (is_word(t_[item.second - 2], "AS") ||
                 (!is_punct(t_[item.second - 2], ".") &&
                  (is_punct(t_[item.second - 2], ")") || is_name(t_[item.second - 2]) ||
                   t_[item.second - 2].kind == TK::String || t_[item.second - 2].kind == TK::Number))))
                item.second -= is_word(t_[item.second - 2], "AS") ? 2 : 1;
            // The item goes in without its alias, so that HS_DEC_KEY encloses just the expression
            // and AS stays outside the call.
            append(out, subquery_form(open + 1, e - 1, changed, item));
        } else {
            std::vector<std::pair<std::size_t, std::size_t>> values;
            std::size_t start = open + 1;
            int d = 0;
            // Values are cut at top-level commas, and the closing parenthesis at e - 1 ends the
            // last one. An empty value gives up the rewrite.
            for (std::size_t k = open + 1; k <= e - 1; ++k) {
                const bool last = k == e - 1;
                if (!last && (d != 0 || !is_punct(t_[k], ","))) {
                    d += nesting(t_[k]);
                    continue;
                }
                if (start >= k) return slice(b, e);
                values.emplace_back(start, k);
                start = k + 1;
            }
            std::vector<std::optional<ValueType>> types = {left_type};
            for (auto [vb, ve] : values) types.push_back(type_of(vb, ve));
            // The left side and the values are judged together: one text or float among them
            // leaves the whole IN to SQLite. Otherwise A IN ( 1 , 2.50 ) becomes HS_DEC_KEY ( A )
            // IN ( HS_DEC_KEY ( 1 ) , HS_DEC_KEY ( 2.50 ) ).
            if (!exact_pair(types)) return slice(b, e);
            for (std::size_t n = 0; n < values.size(); ++n) {
                if (n > 0) out.push_back(Token{TK::Punct, ","});
                append(out, key_call(decimal_form(values[n].first, values[n].second, sources, changed)));
            }
        }
        out.push_back(t_[e - 1]);
        changed = true;
        return out;
    }
    if (!op || *op == b || *op + 1 >= e) return slice(b, e);
    // (decimals against decimals or integers: a decimal float, a binary
    // float or a value of no known type compares as SQLite does; operands of
    // known types that are no decimals keep their values, a CASE's
    // conditions and a subquery's own still compare exactly)
    const auto left = type_of(b, *op), right = type_of(*op + 1, e);
    if (!exact_pair({left, right})) {
        if (!left || !right || left->decimal() || right->decimal()) return slice(b, e);
        Tokens out = decimal_form(b, *op, sources, changed);
        out.push_back(t_[*op]);
        append(out, decimal_form(*op + 1, e, sources, changed));
        return out;
    }
    changed = true;
    return compare_call(decimal_form(b, *op, sources, changed), decimal_form(*op + 1, e, sources, changed), t_[*op]);
}

// The conditions of a WHERE or HAVING clause in [b, e).
void Analyzer::condition_forms(std::size_t b, std::size_t e, const std::vector<Source>& sources) {
    // One changed term makes a form for the whole condition, in which the unchanged terms are
    // repeated as they were. Without a change nothing is recorded and the original tokens stay.
    bool changed = false;
    auto form = condition_tokens(b, e, sources, changed);
    if (changed) forms_.push_back({b, e, std::move(form)});
}

// The items of an ORDER BY or GROUP BY in [b, e): their decimal arithmetic
// computed (and so ordered and grouped) in decimal.
void Analyzer::ordering_forms(std::size_t b, std::size_t e, const std::vector<Source>& sources) {
    std::size_t start = b;
    // The first ASC, DESC, NULLS or COLLATE ends the expression. In A * 1.5 DESC the form replaces
    // A * 1.5 and DESC stays behind it. A plain column has no form and is left alone.
    std::optional<std::size_t> item_end;
    int depth = 0;
    for (std::size_t k = b; k <= e; ++k) {
        const bool end = k == e;
        if (!end) depth += nesting(t_[k]);
        if (!end && (depth != 0 || is_word(t_[k], "END"))) continue;
        if (!end && !item_end &&
            (is_word(t_[k], "ASC") || is_word(t_[k], "DESC") || is_word(t_[k], "NULLS") || is_word(t_[k], "COLLATE")))
            item_end = k;
        if (!end && !is_punct(t_[k], ",")) continue;
        const std::size_t ie = item_end.value_or(k);
        if (start < ie) {
            bool changed = false;
            auto form = decimal_form(start, ie, sources, changed);
            if (changed) forms_.push_back({start, ie, std::move(form)});
        }
        start = k + 1;
        item_end.reset();
    }
}

// The WHERE, GROUP BY, HAVING and ORDER BY of one select from `i` (its FROM)
// up to `e` or a set operator (whose ORDER BY names result columns).
void Analyzer::clause_forms(std::size_t i, std::size_t e, const std::vector<Source>& sources) {
    static const std::set<std::string> clauses = {"WHERE",  "GROUP", "HAVING", "ORDER",     "FETCH", "LIMIT",
                                                  "OFFSET", "UNION", "EXCEPT", "INTERSECT", "FOR",   "WINDOW"};
    // Holds the places of the clause words outside parentheses, with `e` added as a sentinel, so
    // clause n runs from at[n] up to at[n + 1].
    std::vector<std::size_t> at;
    int depth = 0;
    for (std::size_t k = i; k < e; ++k) {
        if (is_punct(t_[k], "(")) ++depth;
        if (is_punct(t_[k], ")")) --depth;
        if (depth == 0 && t_[k].kind == TK::Word && clauses.contains(t_[k].text)) at.push_back(k);
    }
    at.push_back(e);
    const auto checks = check_rows_ ? row_checks(sources) : Tokens{};
    // (without a WHERE, the row checks are one before the first clause)
    if (!checks.empty() && (at[0] == e || !is_word(t_[at[0]], "WHERE"))) {
        Tokens where = {Token{TK::Word, "WHERE"}};
        append(where, checks);
        // Begin and end are equal, so nothing is replaced: the new WHERE goes in before GROUP,
        // ORDER or a set operator, or at the end of the select.
        forms_.push_back({at[0], at[0], std::move(where)});
    }
    for (std::size_t n = 0; n + 1 < at.size(); ++n) {
        const auto& word = t_[at[n]].text;
        if (word == "UNION" || word == "EXCEPT" || word == "INTERSECT") {
            // The next select of the set operation has forms of its own.
            std::size_t next = at[n] + 1;
            if (next < e && (is_word(t_[next], "ALL") || is_word(t_[next], "DISTINCT"))) ++next;
            // The next select overwrites sources_, while the caller goes on with its own copy. Its
            // columns are dropped, since the first select names the result, and a further set
            // operator is met inside that call, which is why this one returns.
            if (next < e && is_word(t_[next], "SELECT")) (void)select_columns(next, e, {});
            return;
        }
        std::size_t b = at[n] + 1;
        if ((word == "GROUP" || word == "ORDER") && b < at[n + 1] && is_word(t_[b], "BY")) ++b;
        if (word == "WHERE" && !checks.empty()) {
            // (WHERE (condition) AND checks: the checks come after the
            // query's own conditions)
            bool changed = false;
            // AND binds tighter than OR: without the parentheses, A OR B AND check would let rows
            // with A past the check. This form is recorded even when no decimal changed the
            // condition, because the checks have to be added regardless.
            Tokens form = {Token{TK::Punct, "("}};
            append(form, condition_tokens(b, at[n + 1], sources, changed));
            form.push_back(Token{TK::Punct, ")"});
            form.push_back(Token{TK::Word, "AND"});
            append(form, checks);
            forms_.push_back({b, at[n + 1], std::move(form)});
        } else if (word == "WHERE" || word == "HAVING") {
            condition_forms(b, at[n + 1], sources);
        }
        if (word == "GROUP" || word == "ORDER") ordering_forms(b, at[n + 1], sources);
    }
}

// HS_ROW_READ('T:LIB.NAME', correlation.rowid) AND ... for the data files
// among the sources of a select.
Analyzer::Tokens Analyzer::row_checks(const std::vector<Source>& sources) const {
    // A source without a data file, such as a derived table or a common table expression, gets no
    // check, and with none at all the result is empty, which clause_forms takes as nothing to add.
    Tokens out;
    for (const auto& s : sources) {
        if (s.data_file.empty()) continue;
        if (!out.empty()) out.push_back(Token{TK::Word, "AND"});
        append(out, {Token{TK::Word, "HS_ROW_READ"}, Token{TK::Punct, "("}, Token{TK::String, s.data_file},
                     Token{TK::Punct, ","}});
        // With a correlation name the row has to be addressed by that name, since SQL then hides
        // the table's own; without one, the data file's name is used as a quoted identifier.
        if (s.correlated) out.push_back(Token{s.quoted ? TK::Quoted : TK::Word, s.correlation});
        else out.push_back(Token{TK::Quoted, s.data_file});
        append(out, {Token{TK::Punct, "."}, Token{TK::Word, "ROWID"}, Token{TK::Punct, ")"}});
    }
    return out;
}

// Returns the statement with its decimal operations made exact. The original text comes back
// untouched when it cannot be tokenized, is empty, is of another kind than a query, INSERT, UPDATE
// or DELETE, or gives no forms; only a changed statement is put together again from its tokens.
std::string with_exact_decimals(std::string_view statement, const ShapeOf& shape) {
    auto tokens = tokenize(statement);
    if (!tokens) return std::string(statement);
    Tokens t;
    for (std::size_t i = 0; i < tokens->size(); ++i) {
        auto& tok = (*tokens)[i];
        // A binary constant (X'0102') does not survive the spaces put
        // between tokens: such a statement is left as it is.
        if (is_word(tok, "X") && i + 1 < tokens->size() && (*tokens)[i + 1].kind == TK::String) return std::string(statement);
        // Spaces are left out because the analysis looks at neighbouring tokens by index: T.A has
        // to be exactly three tokens in a row.
        if (tok.kind != TK::Space) t.push_back(std::move(tok));
    }
    // A closing semicolon would otherwise count as part of the last expression or clause, and text
    // added at the end would land behind it.
    if (!t.empty() && is_punct(t.back(), ";")) t.pop_back();
    if (t.empty()) return std::string(statement);
    Analyzer a(std::move(t), shape);
    const auto& first = a.tokens()[0];
    if (is_word(first, "SELECT") || is_word(first, "WITH") || is_punct(first, "("))
        (void)a.select_columns(0, a.tokens().size(), {});
    else if (is_word(first, "INSERT") || is_word(first, "UPDATE") || is_word(first, "DELETE"))
        a.change_forms();
    else
        return std::string(statement);
    if (!a.has_forms()) return std::string(statement);
    return serialize(a.with_decimal_forms());
}

}  // namespace hostsim::sql
