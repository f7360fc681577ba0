#include "host-sim/src/sql/translate.hpp"

#include "host-sim/src/sql/functions.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace hostsim::sql {
namespace {

// Precision and scale of a declared decimal or integer type ("DECIMAL(6, 0)",
// "NUMERIC(9,2)", "INTEGER"); nullopt for any other type.
std::optional<std::pair<int, int>> decimal_digits(std::string type) {
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::erase(type, ' ');
    if (type == "SMALLINT") return std::pair{5, 0};
    if (type == "INTEGER" || type == "INT") return std::pair{10, 0};
    if (type == "BIGINT") return std::pair{19, 0};
    for (const char* base : {"DECIMAL", "NUMERIC", "ZONED", "DEC"}) {
        if (!type.starts_with(base)) continue;
        auto rest = type.substr(std::string_view(base).size());
        if (rest.empty()) return std::pair{5, 0};
        int p = 0, s = 0;
        if (std::sscanf(rest.c_str(), "(%d,%d)", &p, &s) == 2 || std::sscanf(rest.c_str(), "(%d)", &p) == 1) {
            if (p >= 1 && p <= 63 && s >= 0 && s <= p) return std::pair{p, s};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

using Kind = Token::Kind;

bool word_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '#' || c == '$' || c == '@' || u >= 0x80;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Appends one piece of SQLite text. Two pieces meet with a blank between them
// unless one side is a blank or a parenthesis, comma or period, so that
// pieces never run together into another token ("-" "-" into a comment, two
// strings into one, two words into one name).
void emit(std::string& sql, std::string_view piece) {
    auto separate = [](char c) { return c != ' ' && c != '(' && c != ')' && c != ',' && c != '.'; };
    if (!sql.empty() && !piece.empty() && separate(sql.back()) && separate(piece.front())) sql.push_back(' ');
    sql.append(piece);
}

void emit_space(std::string& sql) {
    if (!sql.empty() && sql.back() != ' ') sql.push_back(' ');
}

// Punctuation of the host's dialect; anything else ("[", a backquote, ...)
// is refused rather than passed to SQLite, which might read it otherwise.
bool dialect_punctuation(std::string_view p) {
    static const std::set<std::string_view> known = {"(", ")", ",", ".",  ";",  "+",  "-",  "*",  "/",
                                                     "=", "<", ">", "||", "<>", "<=", ">=", "!=", "?"};
    return known.contains(p);
}

// Words that end a FROM list or cannot be a correlation name.
const std::set<std::string>& clause_words() {
    static const std::set<std::string> words = {"WHERE", "GROUP",  "ORDER", "HAVING", "UNION",  "EXCEPT", "INTERSECT",
                                                "FETCH", "LIMIT",  "ON",    "USING",  "JOIN",   "INNER",  "LEFT",
                                                "RIGHT", "FULL",   "CROSS", "OUTER",  "SET",    "VALUES", "WITH",
                                                "AS",    "SELECT", "FOR",   "OFFSET", "WINDOW", "NATURAL"};
    return words;
}

// Whether SQLite reads a numeric constant without losing digits: integers of
// BIGINT's range, and decimal or float constants of at most 15 significant
// digits within a double's range.
bool exact_in_sqlite(std::string_view n) {
    auto e = n.find_first_of("eE");
    auto mantissa = n.substr(0, e);
    std::string digits;
    std::size_t point = mantissa.find('.');
    for (char c : mantissa)
        if (c >= '0' && c <= '9') digits.push_back(c);
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return true;  // zero
    if (e == std::string_view::npos && point == std::string_view::npos) {
        auto significant = digits.size() - first;
        return significant < 19 || (significant == 19 && digits.substr(first) <= "9223372036854775807");
    }
    auto last = digits.find_last_not_of('0');
    if (last - first + 1 > 15) return false;
    long exponent = 0;
    if (e != std::string_view::npos) {
        auto x = n.substr(e + 1);
        bool negative = !x.empty() && x.front() == '-';
        if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
        if (x.size() > 6) return false;
        for (char c : x) exponent = exponent * 10 + (c - '0');
        if (negative) exponent = -exponent;
    }
    long before_point = static_cast<long>(point == std::string_view::npos ? digits.size() : point);
    long adjusted = before_point - static_cast<long>(first) - 1 + exponent;
    return adjusted > -300 && adjusted < 300;
}

class Rewriter {
public:
    Rewriter(std::vector<Token> tokens, const Resolver& resolve) : t_(std::move(tokens)), resolve_(resolve) {}

    // Two passes: the first learns every table reference and correlation
    // name (a select list names them before its FROM clause), the second
    // writes the statement.
    std::expected<Translation, std::string> run() {
        if (auto rewritten = create_as(); !rewritten) return std::unexpected(rewritten.error());
        if (auto rewritten = column_definitions(); !rewritten) return std::unexpected(rewritten.error());
        guard_divisions();
        find_common_tables();
        auto first = pass();
        if (!first) return first;
        return pass();
    }

private:
    std::expected<Translation, std::string> pass() {
        Translation out;
        auto first = next_word(0);
        auto second = first ? next_word(*first + 1) : std::nullopt;
        std::string w1 = first ? t_[*first].text : "";
        std::string w2 = second ? t_[*second].text : "";
        if (w1 == "SELECT" || w1 == "WITH" || w1 == "VALUES") out.kind = StatementKind::Query;
        if (w1 == "CREATE" && w2 == "TABLE") out.kind = StatementKind::CreateTable;
        if (w1 == "DROP" && w2 == "TABLE") out.kind = StatementKind::DropTable;
        // Only these statements run; anything else (PRAGMA, ATTACH, views,
        // transaction control) never reaches the database.
        bool allowed = out.kind != StatementKind::Other || w1 == "INSERT" || w1 == "UPDATE" || w1 == "DELETE";
        // UPDATE and DELETE change the rows of their first table.
        const bool changes_rows = w1 == "UPDATE" || w1 == "DELETE";
        if (!allowed) return std::unexpected(fmt::format("statement {} {} not allowed", w1, w2));
        for (std::size_t k = 0; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Punct && t_[k].text == ";" && next_solid(k + 1)) {
                return std::unexpected("only one statement allowed");
            }
        }

        std::string sql;
        int depth = 0;
        bool expect_table = false;
        // Paren depths of the open FROM lists (and of parenthesised table
        // references in them), innermost last: a comma there names a table.
        std::vector<int> from_lists;
        auto in_from_list = [&] { return !from_lists.empty() && from_lists.back() == depth; };
        // The functions the open parentheses call (empty for other parentheses), innermost last.
        std::vector<std::string> calls;
        std::size_t i = 0;
        while (i < t_.size()) {
            const auto& tok = t_[i];
            if (tok.kind == Kind::Space) {
                emit_space(sql);
                ++i;
                continue;
            }
            if (tok.kind == Kind::Punct && tok.text == "-" && unary_minus_of_inexact(i)) {
                // "-1.000000000000000E-383": the sign joins a constant kept as
                // text (SQLite's minus would turn it into a double).
                auto n = *next_solid(i + 1);
                emit(sql, quote_literal("-" + t_[n].text));
                i = n + 1;
                continue;
            }
            if (tok.kind == Kind::Punct) {
                if (expect_table && tok.text != "(") return std::unexpected("table name expected");
                if (tok.text == ";") {
                    ++i;
                    continue;
                }
                if (tok.text == "(") {
                    // The function this parenthesis calls, if any.
                    std::string called;
                    for (std::size_t k = i; k-- > 0;) {
                        if (t_[k].kind == Kind::Space) continue;
                        if (t_[k].kind == Kind::Word) called = t_[k].text;
                        break;
                    }
                    calls.push_back(std::move(called));
                    ++depth;
                    // "FROM (name)" and "FROM (a JOIN b)" name tables as
                    // much as "FROM name"; "FROM (SELECT ...)" does not.
                    auto inside = next_solid(i + 1);
                    bool query = inside && t_[*inside].kind == Kind::Word &&
                                 (t_[*inside].text == "SELECT" || t_[*inside].text == "WITH" ||
                                  t_[*inside].text == "VALUES");
                    if (expect_table && !query) from_lists.push_back(depth);
                    else expect_table = false;
                }
                if (tok.text == ")") {
                    if (in_from_list()) from_lists.pop_back();
                    if (!calls.empty()) calls.pop_back();
                    --depth;
                }
                if (tok.text == "," && in_from_list()) expect_table = true;
                emit(sql, tok.text);
                ++i;
                continue;
            }
            // SQLite would read a string (or anything but a name) where a
            // table goes as a table name of its own database.
            if (expect_table && tok.kind != Kind::Word && tok.kind != Kind::Quoted)
                return std::unexpected("table name expected");
            if (tok.kind == Kind::String) {
                emit(sql, quote_literal(tok.text));
                ++i;
                continue;
            }
            if (tok.kind == Kind::Number) {
                // A constant SQLite would round into a double keeps its
                // digits as text; arithmetic and comparisons still read it as
                // a number, and a decimal column gets it exactly.
                emit(sql, exact_in_sqlite(tok.text) ? tok.text : quote_literal(tok.text));
                ++i;
                continue;
            }
            // A word or quoted name.
            if (expect_table) {
                expect_table = false;
                TableName name;
                std::size_t end = i + 1;
                auto dot = next_solid(i + 1);
                if (dot && t_[*dot].kind == Kind::Punct && t_[*dot].text == ".") {
                    auto n = next_solid(*dot + 1);
                    if (!n || (t_[*n].kind != Kind::Word && t_[*n].kind != Kind::Quoted)) {
                        return std::unexpected("table name expected after '.'");
                    }
                    name.schema = tok.text;
                    name.name = t_[*n].text;
                    end = *n + 1;
                } else {
                    name.name = tok.text;
                }
                if (out.kind == StatementKind::CreateTable || out.kind == StatementKind::DropTable) {
                    if (out.target.name.empty()) out.target = name;
                }
                // A common table expression of the statement is read as it is
                // (SQLite finds it before any table of that name).
                auto resolved = name.schema.empty() && common_tables_.contains(name.name)
                                    ? ResolvedTable{quote_identifier(name.name)}
                                    : resolve_(name);
                emit(sql, resolved.sql);
                tables_[name.name] = resolved;
                // An optional correlation name: [AS] word.
                auto k = next_solid(end);
                if (k && t_[*k].kind == Kind::Word && t_[*k].text == "AS") k = next_solid(*k + 1);
                if (k && t_[*k].kind == Kind::Word && !clause_words().contains(t_[*k].text)) {
                    tables_[t_[*k].text] = resolved;
                    if (changes_rows && !update_target_) update_target_ = t_[*k].text;
                    // SQLite does not see the correlation of an updated (or
                    // deleted from) view in the subqueries of its WHERE
                    // clause: the view's own name stands for it there (in both
                    // passes).
                    if (changes_rows && depth == 0 && resolved.view && *update_target_ == t_[*k].text) {
                        update_view_name_ = resolved.sql;
                        end = *k + 1;
                    }
                }
                if (changes_rows && !update_view_) update_view_ = resolved.view;
                i = end;
                continue;
            }
            if (tok.kind == Kind::Quoted) {
                // Names of the host's views ("DB:...", "SYSIBM.SYSDUMMY1")
                // are the host's own: a statement cannot give them to
                // something of its own (a common table expression).
                if (!tok.text.starts_with("T:") &&
                    (tok.text.find(':') != std::string::npos || tok.text.find('.') != std::string::npos))
                    return std::unexpected("name not valid: " + tok.text);
                emit(sql, quote_identifier(tok.text));
                ++i;
                continue;
            }
            const std::string& w = tok.text;
            auto after = next_solid(i + 1);
            bool call = after && t_[*after].kind == Kind::Punct && t_[*after].text == "(";
            // "x IN name" reads a table, as "x IN (...)" does not.
            const bool in_table = w == "IN" && after && !(t_[*after].kind == Kind::Punct && t_[*after].text == "(");
            if (w == "FROM" || w == "JOIN" || w == "INTO" || w == "UPDATE" || w == "TABLE" || w == "REFERENCES" ||
                in_table) {
                expect_table = true;
                if (w == "FROM") from_lists.push_back(depth);
                emit(sql, w);
                ++i;
                continue;
            }
            if (in_from_list() && clause_words().contains(w) && w != "AS") from_lists.pop_back();
            if (w == "CONCAT" && !call) {
                emit(sql, "||");
                ++i;
                continue;
            }
            if (w == "CCSID" && after && t_[*after].kind == Kind::Number) {
                i = *after + 1;
                continue;
            }
            if (w == "CURRENT" && after && t_[*after].kind == Kind::Word &&
                (t_[*after].text == "DATE" || t_[*after].text == "TIME" || t_[*after].text == "TIMESTAMP")) {
                emit(sql, "CURRENT_" + t_[*after].text);
                i = *after + 1;
                continue;
            }
            if (!call && (std::find(calls.begin(), calls.end(), "HEX") != calls.end() ||
                          (!calls.empty() && calls.back() == "LENGTH"))) {
                // A record field of a source member read as the host holds it:
                // SRCSEQ and SRCDAT as zoned digits, SRCDTA as the record's
                // bytes in the file's CCSID, blank-padded to its width.
                bool qualified_here = false;
                for (std::size_t k = i; k-- > 0;) {
                    if (t_[k].kind == Kind::Space) continue;
                    qualified_here = t_[k].kind == Kind::Punct && t_[k].text == ".";
                    break;
                }
                std::optional<std::string> host_form;
                if (!qualified_here && !(after && t_[*after].text == ".")) {
                    for (const auto& [name, table] : tables_) {
                        auto type = table.column_types.find(w);
                        if (type == table.column_types.end()) continue;
                        int a = 0, b = 0;
                        if (std::sscanf(type->second.c_str(), "ZONED(%d, %d)", &a, &b) == 2)
                            host_form = fmt::format("HS_ZONED({}, {}, {})", w, a, b);
                        else if (std::sscanf(type->second.c_str(), "CHAR(%d) CCSID %d", &a, &b) == 2)
                            host_form = fmt::format("HS_HOST_CHAR({}, {}, {})", w, a, b);
                        break;
                    }
                }
                if (host_form) {
                    emit(sql, *host_form);
                    ++i;
                    continue;
                }
                // The same field named through its table's correlation name
                // (A.SRCDTA): the table that name stands for decides.
                const auto column = after && t_[*after].text == "." ? next_solid(*after + 1) : std::nullopt;
                if (!qualified_here && column && t_[*column].kind == Kind::Word) {
                    const std::string& field = t_[*column].text;
                    auto table = tables_.find(w);
                    auto type = table == tables_.end() ? decltype(table->second.column_types.end()){}
                                                       : table->second.column_types.find(field);
                    if (table != tables_.end() && type != table->second.column_types.end()) {
                        std::string ref = unqualified(w, depth) ? field : qualifier(w) + "." + field;
                        int a = 0, b = 0;
                        std::optional<std::string> qualified_form;
                        if (std::sscanf(type->second.c_str(), "ZONED(%d, %d)", &a, &b) == 2)
                            qualified_form = fmt::format("HS_ZONED({}, {}, {})", ref, a, b);
                        else if (std::sscanf(type->second.c_str(), "CHAR(%d) CCSID %d", &a, &b) == 2)
                            qualified_form = fmt::format("HS_HOST_CHAR({}, {}, {})", ref, a, b);
                        if (qualified_form) {
                            emit(sql, *qualified_form);
                            i = *column + 1;
                            continue;
                        }
                    }
                }
            }
            if (w == "DIGITS" && call) {
                // DIGITS(column) of a column whose declared type is known: its
                // precision and scale tell how many digits the result has.
                auto arg = next_solid(*after + 1);
                auto next = arg ? next_solid(*arg + 1) : std::nullopt;
                std::string corr, column;
                std::optional<std::size_t> close;
                if (arg && next && t_[*arg].kind == Kind::Word && t_[*next].text == ")") {
                    column = t_[*arg].text;
                    close = next;
                } else if (arg && next && t_[*arg].kind == Kind::Word && t_[*next].text == ".") {
                    auto col = next_solid(*next + 1);
                    auto end = col ? next_solid(*col + 1) : std::nullopt;
                    if (col && end && t_[*col].kind == Kind::Word && t_[*end].text == ")") {
                        corr = t_[*arg].text;
                        column = t_[*col].text;
                        close = end;
                    }
                }
                std::optional<std::pair<int, int>> digits;
                if (close) {
                    for (const auto& [name, table] : tables_) {
                        if (!corr.empty() && name != corr) continue;
                        auto type = table.column_types.find(column);
                        if (type == table.column_types.end()) continue;
                        digits = decimal_digits(type->second);
                        break;
                    }
                }
                if (digits) {
                    std::string ref = corr.empty() ? column : qualifier(corr) + "." + column;
                    if (!corr.empty() && unqualified(corr, depth)) ref = column;
                    emit(sql, fmt::format("DIGITS({}, {}, {})", ref, digits->first, digits->second));
                    i = *close + 1;
                    continue;
                }
            }
            if (w == "RRN" && call) {
                auto arg = next_solid(*after + 1);
                auto close = arg ? next_solid(*arg + 1) : std::nullopt;
                if (arg && close && t_[*close].text == ")" && t_[*arg].kind == Kind::Word) {
                    const auto& corr = t_[*arg].text;
                    auto it = tables_.find(corr);
                    std::string column = it == tables_.end() ? "rowid" : it->second.rrn_column;
                    emit(sql, unqualified(corr, depth) ? column : qualifier(corr) + "." + column);
                    i = *close + 1;
                    continue;
                }
            }
            if (after && t_[*after].kind == Kind::Punct && t_[*after].text == "." && unqualified(w, depth)) {
                i = *after + 1;  // S.COLUMN at the top of an UPDATE of a view: COLUMN
                continue;
            }
            if (after && t_[*after].kind == Kind::Punct && t_[*after].text == "." && qualifier(w) != w) {
                emit(sql, qualifier(w));  // S.COLUMN in a subquery of an UPDATE of a view
                ++i;
                continue;
            }
            if (w == "OFFSET") {
                // OFFSET n ROW[S] [FETCH ...]: SQLite's LIMIT m OFFSET n, where
                // no FETCH clause is no limit (-1).
                const auto n = next_solid(i + 1);
                const auto rows = n ? next_solid(*n + 1) : std::nullopt;
                if (n && rows && plain_count(*n) && (t_[*rows].text == "ROWS" || t_[*rows].text == "ROW")) {
                    std::string limit = "-1";
                    std::size_t end = *rows + 1;
                    if (auto fetch = fetch_clause(end)) std::tie(limit, end) = *fetch;
                    emit(sql, "LIMIT " + limit + " OFFSET " + t_[*n].text);
                    i = end;
                    continue;
                }
            }
            if (w == "FETCH") {
                if (auto fetch = fetch_clause(i)) {
                    emit(sql, "LIMIT " + fetch->first);
                    i = fetch->second;
                    continue;
                }
            }
            emit(sql, w);
            ++i;
        }
        if (depth != 0) return std::unexpected("unbalanced parentheses");
        while (!sql.empty() && sql.back() == ' ') sql.pop_back();
        out.sql = std::move(sql);
        return out;
    }

    // The names WITH defines: "name [(columns)] AS (" after WITH, RECURSIVE
    // or a comma.
    void find_common_tables() {
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (t_[i].kind != Kind::Word && t_[i].kind != Kind::Quoted) continue;
            std::optional<std::size_t> before;
            for (std::size_t k = i; k-- > 0;)
                if (t_[k].kind != Kind::Space) {
                    before = k;
                    break;
                }
            if (!before) continue;
            const auto& b = t_[*before];
            if (!((b.kind == Kind::Word && (b.text == "WITH" || b.text == "RECURSIVE")) ||
                  (b.kind == Kind::Punct && b.text == ",")))
                continue;
            auto k = next_solid(i + 1);
            if (k && t_[*k].kind == Kind::Punct && t_[*k].text == "(") {
                int depth = 0;
                for (; *k < t_.size(); ++*k) {
                    if (t_[*k].kind != Kind::Punct) continue;
                    if (t_[*k].text == "(") ++depth;
                    if (t_[*k].text == ")" && --depth == 0) break;
                }
                k = *k < t_.size() ? next_solid(*k + 1) : std::nullopt;
            }
            if (!k || t_[*k].kind != Kind::Word || t_[*k].text != "AS") continue;
            auto open = next_solid(*k + 1);
            if (open && t_[*open].kind == Kind::Punct && t_[*open].text == "(") common_tables_.insert(t_[i].text);
        }
    }

    // Whether the token at k is a row count: an unsigned integer constant.
    bool plain_count(std::size_t k) const {
        return t_[k].kind == Kind::Number && !t_[k].text.empty() &&
               t_[k].text.find_first_not_of("0123456789") == std::string::npos;
    }

    // "FETCH {FIRST|NEXT} [n] ROW[S] ONLY" from the token at `from` on: the
    // row count (1 when not given) and the index after ONLY.
    std::optional<std::pair<std::string, std::size_t>> fetch_clause(std::size_t from) const {
        const auto fetch = next_solid(from);
        if (!fetch || t_[*fetch].kind != Kind::Word || t_[*fetch].text != "FETCH") return std::nullopt;
        const auto which = next_solid(*fetch + 1);
        if (!which || (t_[*which].text != "FIRST" && t_[*which].text != "NEXT")) return std::nullopt;
        auto k = next_solid(*which + 1);
        std::string count = "1";
        if (k && plain_count(*k)) {
            count = t_[*k].text;
            k = next_solid(*k + 1);
        }
        if (!k || t_[*k].kind != Kind::Word || (t_[*k].text != "ROWS" && t_[*k].text != "ROW")) return std::nullopt;
        const auto only = next_solid(*k + 1);
        if (!only || t_[*only].kind != Kind::Word || t_[*only].text != "ONLY") return std::nullopt;
        return std::pair{count, *only + 1};
    }

    std::optional<std::size_t> next_solid(std::size_t from) const {
        for (std::size_t j = from; j < t_.size(); ++j) {
            if (t_[j].kind != Kind::Space) return j;
        }
        return std::nullopt;
    }
    std::optional<std::size_t> next_word(std::size_t from) const {
        auto j = next_solid(from);
        if (j && t_[*j].kind == Kind::Word) return j;
        return std::nullopt;
    }

    // "CREATE TABLE x AS ( query ) WITH [NO] DATA" becomes "CREATE TABLE x AS
    // query", or "... AS SELECT * FROM ( query ) LIMIT 0" for NO DATA: the
    // tokens are rewritten before the statement is translated.
    std::expected<void, std::string> create_as() {
        auto first = next_word(0);
        auto second = first ? next_word(*first + 1) : std::nullopt;
        if (!second || t_[*first].text != "CREATE" || t_[*second].text != "TABLE") return {};
        // The first AS or parenthesis after the table name decides.
        std::optional<std::size_t> as;
        for (std::size_t k = *second + 1; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Punct && t_[k].text == "(") break;
            if (t_[k].kind == Kind::Word && t_[k].text == "AS") {
                as = k;
                break;
            }
        }
        auto open = as ? next_solid(*as + 1) : std::nullopt;
        if (!open || t_[*open].kind != Kind::Punct || t_[*open].text != "(") return {};
        int depth = 0;
        std::optional<std::size_t> close;
        for (std::size_t k = *open; k < t_.size() && !close; ++k) {
            if (t_[k].kind != Kind::Punct) continue;
            if (t_[k].text == "(") ++depth;
            if (t_[k].text == ")" && --depth == 0) close = k;
        }
        if (!close) return std::unexpected("unbalanced parentheses");
        std::vector<std::string> rest;
        for (std::size_t k = *close + 1; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Space || (t_[k].kind == Kind::Punct && t_[k].text == ";")) continue;
            rest.push_back(t_[k].kind == Kind::Word ? t_[k].text : std::string("?"));
        }
        bool no_data = rest == std::vector<std::string>{"WITH", "NO", "DATA"};
        if (!no_data && rest != std::vector<std::string>{"WITH", "DATA"})
            return std::unexpected("CREATE TABLE AS needs WITH DATA or WITH NO DATA");
        std::vector<Token> out(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(*open));
        auto query = [&] {
            out.insert(out.end(), t_.begin() + static_cast<std::ptrdiff_t>(*open + 1),
                       t_.begin() + static_cast<std::ptrdiff_t>(*close));
        };
        if (no_data) {
            for (auto tok : {Token{Kind::Word, "SELECT"}, Token{Kind::Space, " "}, Token{Kind::Punct, "*"},
                             Token{Kind::Space, " "}, Token{Kind::Word, "FROM"}, Token{Kind::Space, " "},
                             Token{Kind::Punct, "("}}) {
                out.push_back(std::move(tok));
            }
            query();
            for (auto tok : {Token{Kind::Punct, ")"}, Token{Kind::Space, " "}, Token{Kind::Word, "LIMIT"},
                             Token{Kind::Space, " "}, Token{Kind::Number, "0"}}) {
                out.push_back(std::move(tok));
            }
        } else {
            query();
        }
        t_ = std::move(out);
        return {};
    }

    bool word_at(std::size_t k, std::string_view w) const {
        return k < t_.size() && t_[k].kind == Kind::Word && t_[k].text == w;
    }

    // The column definitions of CREATE TABLE name (...): each column's type
    // becomes the host's type text as SQLite's declared type (a string, so
    // "VARCHAR(100) CCSID 1208", "CHAR(4) FOR BIT DATA" and "DECFLOAT(34)" are
    // kept whole for the servers to describe), with what SQLite needs to keep
    // the values as the host does:
    // - DECFLOAT, GRAPHIC, VARGRAPHIC and XML are stored as text (" STORED AS
    //   TEXT" gives SQLite's text affinity), decimal floats ordered by value
    //   (COLLATE HS_DECFLOAT); so are decimals with a fraction or of more
    //   digits than a double holds, their exact digits ordered by value
    //   (SQLite's NUMERIC would keep 12.00 as an integer that divides as one,
    //   a double 0.1 + 0.2 as 0.30000000000000004);
    // - DOUBLE, FLOAT and REAL keep their values as written (" STORED AS
    //   BLOB"), so that -0.0 keeps its sign;
    // - a primary key column is NOT NULL, and an INTEGER one is declared INT so
    //   that SQLite does not make it the row id (which takes NULL as "next");
    // - GENERATED ALWAYS | BY DEFAULT AS IDENTITY [(START WITH n INCREMENT BY
    //   m)] moves into the declared type; the data file's triggers give the
    //   values (runsql.cpp).
    std::expected<void, std::string> column_definitions() {
        auto first = next_word(0);
        auto second = first ? next_word(*first + 1) : std::nullopt;
        if (!second || t_[*first].text != "CREATE" || t_[*second].text != "TABLE") return {};
        auto k = next_solid(*second + 1);
        if (!k || (t_[*k].kind != Kind::Word && t_[*k].kind != Kind::Quoted)) return {};
        k = next_solid(*k + 1);
        if (k && punct_at(*k, ".")) {
            auto n = next_solid(*k + 1);
            k = n ? next_solid(*n + 1) : std::nullopt;
        }
        if (!k || !punct_at(*k, "(")) return {};
        const std::size_t open = *k;
        // Elements at depth 1, split at commas.
        std::vector<std::pair<std::size_t, std::size_t>> elements;
        int depth = 0;
        std::size_t begin = open + 1, close = t_.size();
        for (std::size_t j = open; j < t_.size(); ++j) {
            if (punct_at(j, "(")) ++depth;
            if (punct_at(j, ")") && --depth == 0) {
                elements.emplace_back(begin, j);
                close = j;
                break;
            }
            if (depth == 1 && punct_at(j, ",")) {
                elements.emplace_back(begin, j);
                begin = j + 1;
            }
        }
        if (close == t_.size()) return std::unexpected("unbalanced parentheses");
        static const std::set<std::string> table_constraint = {"CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK"};
        static const std::set<std::string> column_constraint = {
            "NOT",   "NULL",    "PRIMARY",   "UNIQUE", "REFERENCES", "DEFAULT",
            "CHECK", "COLLATE", "CONSTRAINT", "GENERATED", "WITH", "IMPLICITLY"};
        // Columns of a PRIMARY KEY (...) table constraint.
        std::set<std::string> key_columns;
        for (auto [b, e] : elements) {
            for (std::size_t j = b; j < e; ++j) {
                if (!word_at(j, "PRIMARY")) continue;
                auto key = next_solid(j + 1);
                auto paren = key ? next_solid(*key + 1) : std::nullopt;
                if (!key || !word_at(*key, "KEY") || !paren || !punct_at(*paren, "(")) break;
                for (std::size_t c = *paren + 1; c < e && !punct_at(c, ")"); ++c)
                    if (t_[c].kind == Kind::Word || t_[c].kind == Kind::Quoted) key_columns.insert(t_[c].text);
                break;
            }
        }
        std::vector<Token> out(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(open + 1));
        for (std::size_t x = 0; x < elements.size(); ++x) {
            auto [b, e] = elements[x];
            if (x > 0) out.push_back(Token{Kind::Punct, ","});
            auto name = next_solid(b);
            if (!name || *name >= e || (t_[*name].kind == Kind::Word && table_constraint.contains(t_[*name].text)) ||
                (t_[*name].kind != Kind::Word && t_[*name].kind != Kind::Quoted)) {
                out.insert(out.end(), t_.begin() + static_cast<std::ptrdiff_t>(b),
                           t_.begin() + static_cast<std::ptrdiff_t>(e));
                continue;
            }
            // The type: tokens up to the first constraint word outside parentheses.
            std::string type;
            std::size_t j = *name + 1;
            int type_depth = 0;
            for (; j < e; ++j) {
                const auto& tok = t_[j];
                if (tok.kind == Kind::Space) continue;
                if (type_depth == 0 && tok.kind == Kind::Word && column_constraint.contains(tok.text)) break;
                if (punct_at(j, "(")) ++type_depth;
                if (punct_at(j, ")")) --type_depth;
                bool tight = punct_at(j, "(") || punct_at(j, ")") || punct_at(j, ",") ||
                             (!type.empty() && (type.back() == '(' || type.back() == ','));
                if (!type.empty() && !tight) type.push_back(' ');
                type += tok.kind == Kind::Quoted ? "\"" + tok.text + "\"" : tok.text;
            }
            if (type.empty()) return std::unexpected("column type expected");
            // The constraints, without an identity clause.
            std::vector<Token> constraints;
            std::string identity;
            bool not_null = false, primary_key = key_columns.contains(t_[*name].text);
            for (std::size_t c = j; c < e; ++c) {
                if (word_at(c, "GENERATED")) {
                    auto a = next_solid(c + 1);
                    std::string kind;
                    std::optional<std::size_t> as;
                    if (a && word_at(*a, "ALWAYS")) {
                        kind = "ALWAYS";
                        as = next_solid(*a + 1);
                    } else if (a && word_at(*a, "BY")) {
                        auto d = next_solid(*a + 1);
                        if (d && word_at(*d, "DEFAULT")) {
                            kind = "BY DEFAULT";
                            as = next_solid(*d + 1);
                        }
                    }
                    auto id = as && word_at(*as, "AS") ? next_solid(*as + 1) : std::nullopt;
                    if (kind.empty() || !id || !word_at(*id, "IDENTITY"))
                        return std::unexpected("only GENERATED ALWAYS or BY DEFAULT AS IDENTITY is supported");
                    identity = " GENERATED " + kind + " AS IDENTITY";
                    c = *id;
                    auto options = next_solid(c + 1);
                    if (options && punct_at(*options, "(")) {
                        long start = 1, increment = 1;
                        std::size_t o = *options + 1;
                        std::vector<std::string> words;
                        for (; o < e && !punct_at(o, ")"); ++o) {
                            if (t_[o].kind == Kind::Space || punct_at(o, ",")) continue;
                            if (punct_at(o, "-")) {
                                words.push_back("-");
                                continue;
                            }
                            words.push_back(t_[o].text);
                        }
                        if (o == e) return std::unexpected("unbalanced parentheses");
                        for (std::size_t w = 0; w < words.size(); ++w) {
                            auto number_after = [&](std::size_t at, long& into) -> bool {
                                bool negative = at < words.size() && words[at] == "-";
                                if (negative) ++at;
                                if (at >= words.size() || words[at].empty() || words[at].size() > 15 ||
                                    words[at].find_first_not_of("0123456789") != std::string::npos)
                                    return false;
                                into = std::stol(words[at]) * (negative ? -1 : 1);
                                return true;
                            };
                            if (words[w] == "START" && w + 1 < words.size() && words[w + 1] == "WITH") {
                                if (!number_after(w + 2, start)) return std::unexpected("START WITH needs a number");
                            } else if (words[w] == "INCREMENT" && w + 1 < words.size() && words[w + 1] == "BY") {
                                if (!number_after(w + 2, increment) || increment == 0)
                                    return std::unexpected("INCREMENT BY needs a number other than 0");
                            }
                        }
                        identity += fmt::format(" START WITH {} INCREMENT BY {}", start, increment);
                        c = o;
                    }
                    continue;
                }
                if (word_at(c, "NOT")) {
                    auto n = next_solid(c + 1);
                    if (n && word_at(*n, "NULL")) not_null = true;
                }
                if (word_at(c, "PRIMARY")) primary_key = true;
                constraints.push_back(t_[c]);
            }
            std::string base = type.substr(0, type.find_first_of(" ("));
            if (primary_key && base == "INTEGER" && type == "INTEGER") type = "INT";
            if (!identity.empty() && type == "INTEGER") type = "INT";
            // A decimal with a fraction or of more digits than a double holds
            // exactly keeps its text, ordered by value like a decimal float.
            const auto digits = decimal_digits(type);
            const bool digits_kept = (base == "DECIMAL" || base == "NUMERIC" || base == "DEC" || base == "ZONED") &&
                                      digits && (digits->first > 15 || digits->second > 0);
            bool as_text =
                base == "DECFLOAT" || base == "GRAPHIC" || base == "VARGRAPHIC" || base == "XML" || digits_kept;
            const bool binary_float = base == "DOUBLE" || base == "FLOAT" || base == "REAL";
            std::string declared = type + identity +
                                   std::string(as_text        ? kStoredAsText
                                               : binary_float ? kStoredAsGiven
                                                              : "");
            out.push_back(Token{Kind::Space, " "});
            out.push_back(t_[*name]);
            out.push_back(Token{Kind::Space, " "});
            out.push_back(Token{Kind::String, declared});
            if (digits_kept) {
                for (auto tok : {Token{Kind::Space, " "}, Token{Kind::Word, "COLLATE"}, Token{Kind::Space, " "},
                                 Token{Kind::Word, std::string(kDecfloatCollation)}})
                    out.push_back(std::move(tok));
            }
            if (base == "DECFLOAT") {
                // Ordered by value; a value beyond the format's range is
                // refused when it is stored.
                auto digits = type.find("16") != std::string::npos ? "16" : "34";
                for (auto tok : {Token{Kind::Space, " "}, Token{Kind::Word, "COLLATE"}, Token{Kind::Space, " "},
                                 Token{Kind::Word, std::string(kDecfloatCollation)}, Token{Kind::Space, " "},
                                 Token{Kind::Word, "CHECK"}, Token{Kind::Punct, "("}, Token{Kind::Word, "HS_DECFLOAT_FITS"},
                                 Token{Kind::Punct, "("}, t_[*name], Token{Kind::Punct, ","}, Token{Kind::Number, digits},
                                 Token{Kind::Punct, ")"}, Token{Kind::Punct, ")"}})
                    out.push_back(std::move(tok));
            }
            // An identity column takes NULL from SQLite's side until its
            // trigger has given it a value.
            if (!identity.empty() && not_null) {
                std::vector<Token> kept;
                for (std::size_t c = 0; c < constraints.size(); ++c) {
                    if (constraints[c].kind == Kind::Word && constraints[c].text == "NOT") {
                        std::size_t n = c + 1;
                        while (n < constraints.size() && constraints[n].kind == Kind::Space) ++n;
                        if (n < constraints.size() && constraints[n].kind == Kind::Word && constraints[n].text == "NULL") {
                            c = n;
                            continue;
                        }
                    }
                    kept.push_back(constraints[c]);
                }
                constraints = std::move(kept);
            }
            out.insert(out.end(), constraints.begin(), constraints.end());
            if (primary_key && !not_null && identity.empty()) {
                out.push_back(Token{Kind::Space, " "});
                out.push_back(Token{Kind::Word, "NOT"});
                out.push_back(Token{Kind::Space, " "});
                out.push_back(Token{Kind::Word, "NULL"});
            }
        }
        out.insert(out.end(), t_.begin() + static_cast<std::ptrdiff_t>(close), t_.end());
        t_ = std::move(out);
        return {};
    }

    // Whether the "-" at `k` is the sign of a numeric constant SQLite would
    // not read exactly: a constant follows, and no operand precedes.
    bool unary_minus_of_inexact(std::size_t k) const {
        auto n = next_solid(k + 1);
        if (!n || t_[*n].kind != Kind::Number || exact_in_sqlite(t_[*n].text)) return false;
        std::optional<std::size_t> before;
        for (std::size_t j = k; j-- > 0;) {
            if (t_[j].kind != Kind::Space) {
                before = j;
                break;
            }
        }
        if (!before) return true;
        const auto& b = t_[*before];
        if (b.kind == Kind::Punct) return b.text != ")" && b.text != "?";
        static const std::set<std::string> keywords = {
            "SELECT", "VALUES", "WHERE", "AND",  "OR", "NOT",  "THEN",   "ELSE",     "WHEN", "CASE",    "BETWEEN",
            "IN",     "LIKE",   "IS",    "BY",   "ON", "SET",  "HAVING", "DISTINCT", "ALL",  "DEFAULT", "RETURN"};
        return b.kind == Kind::Word && keywords.contains(b.text);
    }

    bool punct_at(std::size_t k, std::string_view p) const {
        return k < t_.size() && t_[k].kind == Kind::Punct && t_[k].text == p;
    }

    // The token after the parenthesis or CASE ... END that starts at `k`
    // (matched once for the statement in `match_`).
    std::size_t after_group(std::size_t k) const { return match_[k] + 1; }

    void match_groups() {
        match_.assign(t_.size(), t_.size() - 1);
        std::vector<std::size_t> parens, cases;
        for (std::size_t k = 0; k < t_.size(); ++k) {
            if (punct_at(k, "(")) parens.push_back(k);
            else if (punct_at(k, ")") && !parens.empty()) {
                match_[parens.back()] = k;
                parens.pop_back();
            } else if (t_[k].kind == Kind::Word && t_[k].text == "CASE") {
                cases.push_back(k);
            } else if (t_[k].kind == Kind::Word && t_[k].text == "END" && !cases.empty()) {
                match_[cases.back()] = k;
                cases.pop_back();
            }
        }
    }

    // The end of the operand that starts at `k` and binds tighter than a
    // division: signs, then a constant, name, marker, call or parenthesis,
    // and any concatenations of such.
    std::size_t operand_end(std::size_t k) const {
        for (;;) {
            auto j = next_solid(k);
            while (j && (punct_at(*j, "-") || punct_at(*j, "+"))) j = next_solid(*j + 1);
            if (!j) return t_.size();
            std::size_t end;
            const auto& tok = t_[*j];
            if (punct_at(*j, "(") || (tok.kind == Kind::Word && tok.text == "CASE")) {
                end = after_group(*j);
            } else if (tok.kind == Kind::Word || tok.kind == Kind::Quoted) {
                end = *j + 1;
                for (;;) {
                    auto n = next_solid(end);
                    if (n && punct_at(*n, "(")) {
                        end = after_group(*n);
                    } else if (n && punct_at(*n, ".")) {
                        auto m = next_solid(*n + 1);
                        if (!m || (t_[*m].kind != Kind::Word && t_[*m].kind != Kind::Quoted)) break;
                        end = *m + 1;
                    } else {
                        break;
                    }
                }
            } else {
                end = *j + 1;
            }
            auto n = next_solid(end);
            if (!n || !punct_at(*n, "||")) return end;
            k = *n + 1;
        }
    }

    // Every divisor becomes HS_NZ(divisor), so that a division by zero fails
    // the statement as on the host instead of giving NULL.
    void guard_divisions() {
        if (t_.empty()) return;
        match_groups();
        std::vector<int> opens(t_.size() + 1, 0), closes(t_.size() + 1, 0);
        bool any = false;
        for (std::size_t k = 0; k < t_.size(); ++k) {
            if (!punct_at(k, "/")) continue;
            auto start = next_solid(k + 1);
            if (!start) break;
            ++opens[*start];
            ++closes[operand_end(k + 1)];
            any = true;
        }
        if (!any) return;
        std::vector<Token> out;
        out.reserve(t_.size() + 8);
        for (std::size_t k = 0; k <= t_.size(); ++k) {
            for (int c = 0; c < closes[k]; ++c) out.push_back(Token{Kind::Punct, ")"});
            for (int o = 0; o < opens[k]; ++o) {
                out.push_back(Token{Kind::Word, "HS_NZ"});
                out.push_back(Token{Kind::Punct, "("});
            }
            if (k < t_.size()) out.push_back(std::move(t_[k]));
        }
        t_ = std::move(out);
    }

    // The correlation of the view an UPDATE changes, outside subqueries.
    bool unqualified(const std::string& corr, int depth) const {
        return update_view_ && *update_view_ && depth == 0 && update_target_ && *update_target_ == corr;
    }

    // What names the correlation `corr` in the statement SQLite runs.
    std::string qualifier(const std::string& corr) const {
        if (update_view_name_ && update_target_ && *update_target_ == corr) return *update_view_name_;
        return corr;
    }

    std::vector<Token> t_;
    std::vector<std::size_t> match_;  // per "(" or CASE: its ")" or END
    const Resolver& resolve_;
    std::optional<std::string> update_view_name_;
    std::map<std::string, ResolvedTable> tables_;
    std::set<std::string> common_tables_;
    std::optional<std::string> update_target_;
    std::optional<bool> update_view_;
};

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string quote_identifier(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::expected<std::vector<Token>, std::string> tokenize(std::string_view s) {
    if (s.size() > kMaxStatementBytes) return std::unexpected("statement too long");
    if (s.find('\0') != std::string_view::npos) return std::unexpected("statement holds a NUL character");
    std::vector<Token> out;
    std::size_t i = 0;
    auto space = [&] {
        if (out.empty() || out.back().kind != Kind::Space) out.push_back({Kind::Space, " "});
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            space();
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            space();
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            auto end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return std::unexpected("unterminated comment");
            i = end + 2;
            space();
        } else if (c == '\'' || c == '"') {
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size())
                    return std::unexpected(c == '\'' ? "unterminated string" : "unterminated quoted name");
                if (s[i] == c) {
                    if (i + 1 < s.size() && s[i + 1] == c) {
                        text.push_back(c);
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text.push_back(s[i++]);
            }
            out.push_back({c == '\'' ? Kind::String : Kind::Quoted, std::move(text)});
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            auto start = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
            // The sign of an exponent belongs to the constant: 1.5E-383.
            if (i + 1 < s.size() && (s[i - 1] == 'E' || s[i - 1] == 'e') && (s[i] == '-' || s[i] == '+') &&
                std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
                ++i;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            }
            out.push_back({Kind::Number, std::string(s.substr(start, i - start))});
        } else if (word_char(c)) {
            auto start = i;
            while (i < s.size() && word_char(s[i])) ++i;
            out.push_back({Kind::Word, upper(s.substr(start, i - start))});
        } else {
            std::string p(1, c);
            if (i + 1 < s.size()) {
                std::string two{c, s[i + 1]};
                if (two == "||" || two == "<>" || two == "<=" || two == ">=" || two == "!=") p = two;
            }
            if (!dialect_punctuation(p)) return std::unexpected(fmt::format("character {:?} not valid", p));
            i += p.size();
            out.push_back({Kind::Punct, std::move(p)});
        }
    }
    return out;
}

std::expected<Translation, std::string> translate(std::string_view statement, const Resolver& resolve) {
    auto tokens = tokenize(statement);
    if (!tokens) return std::unexpected(tokens.error());
    return Rewriter(std::move(*tokens), resolve).run();
}

}  // namespace hostsim::sql
