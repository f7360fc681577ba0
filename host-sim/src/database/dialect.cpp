/*
 * Turns one SQL statement of the host's dialect into text for SQLite, with the types of its result
 * columns and markers, and turns SQLite's failure messages back into host error codes.
 * translate_statement drives the work: prepare_tokens and then labeled_durations rewrite the
 * tokens, and statements that need no SQLite text, such as SET SCHEMA, savepoints, COMMIT and
 * CALL, return early. Queries and changes go on through the analyzer for types, sqlite_casts for
 * CAST targets and sql::translate for table names, which locate resolves; DDL leaves before the
 * last two. A data file is known to SQLite as "T:LIB.NAME", a form that table_shape, the NEW TABLE
 * and REFERENCES branches and host_table_name must all agree on.
 */
#include "host-sim/src/database/dialect.hpp"

#include "host-sim/src/database/catalog.hpp"
#include "host-sim/src/sql/analyzer.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/durations.hpp"
#include "host-sim/src/sql/functions.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace hostsim::database {
namespace {

using sql::Token;
using TK = Token::Kind;
using Tokens = std::vector<Token>;
using sql::closing;
using sql::is_name;
using sql::is_punct;
using sql::is_word;
using sql::serialize;

// Marks a table reference whose file exists only under another letter case:
// SQLite, which would find that file, is given a name no file has.
constexpr std::string_view kOtherCase = "\x01";

// Whether `library` holds no file named `name` as written but one whose name
// differs from it in letter case only.
bool other_case_only(state::State& st, const std::string& library, const std::string& name) {
    // An exact match answers no at once, so a hit of the case-insensitive query below can only be
    // a name in another letter case.
    if (library.empty() || st.object(library, name, "*FILE")) return false;
    state::Statement q(st.db(),
                       "SELECT 1 FROM objects WHERE library = ? AND type = '*FILE' AND name = ? COLLATE NOCASE");
    q.bind(1, library).bind(2, name);
    return q.row();
}

// The SQLite type a CAST target becomes.
std::string sqlite_type(const SqlType& t) {
    // This mapping is not the last word for decimals: sqlite_casts overrides it for those with a
    // fraction or more than 15 digits, so NUMERIC is left for the likes of DECIMAL(9,0).
    switch (t.code) {
        case code::kSmallint:
        case code::kInteger:
        case code::kBigint:
        case code::kBoolean:
            return "INTEGER";
        case code::kFloat:
            return "REAL";
        case code::kDecfloat:
            return "TEXT";  // kept exact; written rounded into its field
        case code::kDecimal:
        case code::kNumeric:
            return "NUMERIC";
        default:
            // Character and binary types share this branch, and the CCSID alone tells them apart.
            return t.ccsid == kBinaryCcsid ? "BLOB" : "TEXT";
    }
}

struct Column {
    std::string name;
    // Empty when the host type could not be worked out; callers must cope with that rather than
    // assume a type.
    std::optional<SqlType> type;
};
using Columns = std::vector<Column>;

// Where a name is found, as the server resolves it.
struct Place {
    // Left empty for a catalog view, which is reached through `view` and not through a library.
    std::string library;  // library key
    std::string name;
    const CatalogView* view = nullptr;
};

// Resolves in a fixed order: catalog view, the schema written in the statement, the current
// schema, the library list, then a default. The result is a place to look and no proof that the
// file is there, since just the library list step checks for the object.
Place locate(const DialectContext& ctx, const sql::TableName& n) {
    if (auto* v = find_catalog_view(n.schema, n.name)) return {"", n.name, v};
    if (!n.schema.empty()) return {ctx.job.resolve_library(n.schema), n.name};
    // A current schema switches the library list off: an unqualified name is then looked for in
    // that one library, even if the file is missing there.
    if (ctx.current_schema) return {ctx.job.resolve_library(*ctx.current_schema), n.name};
    // The first library in search order that holds the file wins, so of two files with the same
    // name the earlier library hides the later one.
    for (const auto& lib : ctx.job.search_order()) {
        auto key = ctx.job.resolve_library(lib);
        if (ctx.host.state->object(key, n.name, "*FILE")) return {key, n.name};
    }
    // Nothing was found, but a library is still named so that the failure that follows can tell
    // the user where the file was expected.
    return {ctx.job.current_library.empty() ? std::string("QGPL") : ctx.job.current_library, n.name};
}

// The host type of an analysed one.
std::optional<SqlType> host_type(const std::optional<sql::ValueType>& v, const TypeContext& types) {
    if (!v) return std::nullopt;
    auto t = parse_type(v->text, types);
    if (!t) return std::nullopt;
    // parse_type sees the type text alone, so whether nulls are allowed has to be carried over
    // from the analysis.
    t->nullable = v->nullable;
    return *t;
}

// The analysed type of a declared column type, with a type text the host
// knows: SQLite's own names and what is no host type as VARCHAR(1024),
// BLOB as VARBINARY(32000).
sql::ValueType declared_value(std::string_view declared, const TypeContext& ctx) {
    auto v = sql::declared_value_type(declared);
    if (parse_type(v.text, ctx)) return v;
    // The dereference relies on value_type knowing both of these texts. Change them only to texts
    // that parse_type accepts as well, because declared_type unwraps the result without a test.
    auto known = *sql::value_type(v.text == "BLOB" ? "VARBINARY(32000)" : "VARCHAR(1024)");
    known.nullable = v.nullable;
    return known;
}

// The columns of a table a statement names, as the analysis reads them: a
// catalog view's, or a data file's declared types (a column declared NOT
// NULL or in the primary key is described as such).
sql::TableShape table_shape(const DialectContext& ctx, const sql::TableName& n) {
    auto p = locate(ctx, n);
    sql::TableShape out;
    if (p.view) {
        for (const auto& c : p.view->columns) {
            auto v = sql::value_type(c.type);
            // A catalog type that value_type cannot read keeps its text, so the column still
            // exists for the analysis.
            out.columns.push_back({c.name, v ? v : sql::ValueType{.text = c.type}});
        }
        return out;
    }
    out.data_file = "T:" + p.library + "." + p.name;
    // The column name notnull is quoted because NOTNULL is an operator word in SQLite. pk is the
    // column's place in the primary key counted from 1, and 0 outside it, hence the test for more
    // than 0.
    state::Statement s(ctx.host.state->db(),
                       "SELECT name, type, \"notnull\" OR pk > 0 FROM pragma_table_info(?) ORDER BY cid");
    s.bind(1, out.data_file);
    while (s.row()) {
        auto type = declared_value(s.text(1), ctx.types);
        if (s.integer(2) != 0) type.nullable = false;
        auto name = s.text(0);
        // Names are folded to upper case so that they compare equal to the names in the
        // statement's tokens.
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.columns.push_back({std::move(name), std::move(type)});
    }
    if (out.columns.empty()) out.data_file.clear();
    return out;
}

// The same columns as table_shape gives, with the analysed types turned into host types;
// marker_types and the NEW TABLE branch work on this form.
Columns table_columns(const DialectContext& ctx, const sql::TableName& n) {
    Columns out;
    for (auto& c : table_shape(ctx, n).columns) out.push_back({c.name, host_type(c.type, ctx.types)});
    return out;
}

sql::Analyzer analyzer(const DialectContext& ctx, Tokens t) {
    // The callback holds `ctx` by reference, so the context must outlive the analyzer that is
    // returned.
    return sql::Analyzer(std::move(t), [&ctx](const sql::TableName& n) { return table_shape(ctx, n); });
}

// Marker types, in text order, of the statement `t_` (before its forms).
std::vector<SqlType> marker_types(const DialectContext& ctx_, const Tokens& t_,
                                  const std::vector<sql::Analyzer::Source>& statement_sources) {
    // Gets one entry per "?" in text order, so the position in this vector is the marker's number.
    // A marker must not be skipped even when nothing is known about it.
    std::vector<SqlType> out;
    std::optional<std::vector<std::string>> insert_columns;
    // One past the end stands for "no VALUES clause": the tests for `i > values_at` below then
    // never hold.
    std::size_t values_at = t_.size();
    Columns insert_table;
    if (!t_.empty() && is_word(t_[0], "INSERT")) {
        std::size_t i = 1;
        if (i < t_.size() && is_word(t_[i], "INTO")) ++i;
        sql::TableName n;
        if (i < t_.size() && is_name(t_[i])) {
            n.name = t_[i++].text;
            if (i + 1 < t_.size() && is_punct(t_[i], ".")) {
                n.schema = n.name;
                n.name = t_[i + 1].text;
                i += 2;
            }
            insert_table = table_columns(ctx_, n);
        }
        std::vector<std::string> cols;
        if (i < t_.size() && is_punct(t_[i], "(")) {
            // The names in parentheses after the table are the target columns, and their order
            // decides which value belongs to which column.
            auto c = closing(t_, i);
            for (std::size_t k = i + 1; k < c; ++k)
                if (is_name(t_[k])) cols.push_back(t_[k].text);
            i = c + 1;
            insert_columns = cols;
        }
        if (i < t_.size() && is_word(t_[i], "VALUES")) values_at = i;
    }
    // Looks a column up by its bare name, first in the tables the analysis found and then in the
    // INSERT target. The first match wins, and a qualifier before the name plays no part.
    auto column_type = [&](const std::string& name) -> std::optional<SqlType> {
        for (const auto& s : statement_sources)
            for (const auto& c : s.columns)
                if (c.name == name) return host_type(c.type, ctx_.types);
        for (const auto& c : insert_table)
            if (c.name == name) return c.type;
        return std::nullopt;
    };
    std::size_t value_index = 0;
    // Counts parentheses after VALUES. At depth 1 the tokens belong to a row itself, and deeper
    // ones to an expression inside a value.
    int values_depth = 0;
    for (std::size_t i = 0; i < t_.size(); ++i) {
        if (i > values_at) {
            if (is_punct(t_[i], "(")) {
                // A new row starts counting at its first column again, so in VALUES (?, ?), (?, ?)
                // the third marker takes the type of the first column.
                if (++values_depth == 1) value_index = 0;
            }
            if (is_punct(t_[i], ")")) --values_depth;
            // Commas inside a nested call do not separate columns: in VALUES (F(1, 2), ?) the
            // marker has index 1, not 2.
            if (is_punct(t_[i], ",") && values_depth == 1) ++value_index;
        }
        if (!is_punct(t_[i], "?")) continue;
        std::optional<SqlType> type;
        // CAST(? AS type)
        if (i >= 2 && is_word(t_[i - 2], "CAST") && is_punct(t_[i - 1], "(") && i + 1 < t_.size() &&
            is_word(t_[i + 1], "AS")) {
            // The type runs from the token after AS up to the parenthesis that closes the CAST, so
            // a type with its own parentheses, such as DECIMAL(9,2), is taken whole.
            auto c = closing(t_, i - 1);
            Tokens ty(t_.begin() + static_cast<std::ptrdiff_t>(i + 2), t_.begin() + static_cast<std::ptrdiff_t>(c));
            if (auto p = parse_type(serialize(ty), ctx_.types)) type = *p;
        }
        // An explicit CAST has gone first; the rules below are tried in turn and stop at the first
        // that gives a type. A marker inside a nested expression is left out here, as it is not
        // itself the column's value.
        if (!type && i > values_at && values_depth == 1) {
            if (insert_columns && value_index < insert_columns->size())
                type = column_type((*insert_columns)[value_index]);
            else if (!insert_columns && value_index < insert_table.size()) type = insert_table[value_index].type;
        }
        static const std::set<std::string> ops = {"=", "<>", "<", ">", "<=", ">=", "!="};
        // For "T.C = ?" the token two places back is C, so a qualified column on the left is found
        // as well.
        if (!type && i >= 2 && t_[i - 1].kind == TK::Punct && ops.contains(t_[i - 1].text) && is_name(t_[i - 2]))
            type = column_type(t_[i - 2].text);
        if (!type && i >= 2 && is_word(t_[i - 1], "LIKE") && is_name(t_[i - 2])) type = column_type(t_[i - 2].text);
        // The mirrored form, "? = C", with the column on the right of the operator.
        if (!type && i + 2 < t_.size() && t_[i + 1].kind == TK::Punct && ops.contains(t_[i + 1].text) &&
            is_name(t_[i + 2]))
            type = column_type(t_[i + 2].text);
        // Markers with no typed neighbour, such as one in a select list, are described as long
        // character data.
        SqlType fallback = *parse_type("VARCHAR(4096)", ctx_.types);
        SqlType m = type.value_or(fallback);
        // A marker may be given null whatever the column allows; a NOT NULL column refuses it when
        // the statement runs.
        m.nullable = true;
        out.push_back(m);
    }
    return out;
}



// Labeled durations (TS + 1 DAY, D - ? MONTHS, X + (N) HOURS) become
// HS_DURATION(operand, n, unit), the host's date arithmetic; the operand is
// the primary before the sign (a name, a qualified name, a literal, a
// parenthesized expression or a function call, CURRENT DATE and the like).
Tokens labeled_durations(Tokens t) {
    // The sign is the anchor. The scan starts at 1 because an operand must stand before it, and
    // stops where no amount and unit could follow.
    for (std::size_t k = 1; k + 2 < t.size(); ++k) {
        if (!is_punct(t[k], "+") && !is_punct(t[k], "-")) continue;
        // The amount: a number, a marker, a name or a parenthesized expression.
        std::size_t amount_end = k + 2;
        // `amount_end` is the index just past the amount, which is where the unit word must stand:
        // k + 2 for a single token, or past the closing parenthesis for "(N + 1)".
        if (is_punct(t[k + 1], "(")) amount_end = closing(t, k + 1) + 1;
        else if (!(t[k + 1].kind == TK::Number || is_punct(t[k + 1], "?") || is_name(t[k + 1]))) continue;
        // No word after the amount means plain arithmetic, which is left as it is.
        if (amount_end >= t.size() || t[amount_end].kind != TK::Word) continue;
        auto unit = sql::duration_unit(t[amount_end].text);
        if (!unit) continue;
        // The operand before the sign.
        std::size_t begin = k - 1;
        if (is_punct(t[begin], ")")) {
            int depth = 0;
            // Walks back to the matching opening parenthesis. The odd loop form visits `begin`
            // itself first and ends after index 0 without wrapping the unsigned index.
            for (std::size_t j = begin + 1; j-- > 0;) {
                if (is_punct(t[j], ")")) ++depth;
                if (is_punct(t[j], "(") && --depth == 0) {
                    begin = j;
                    break;
                }
            }
            // A function's name (a word before the parenthesis that is no keyword).
            static const std::set<std::string> keywords = {
                "SELECT", "WHERE", "AND",  "OR",   "NOT",  "ON",      "IN",     "AS",  "WHEN", "THEN",
                "ELSE",   "BY",    "SET",  "FROM", "CASE", "EXISTS",  "VALUES", "ALL", "ANY",  "SOME",
                "LIKE",   "IS",    "HAVING", "BETWEEN", "DISTINCT", "RETURN", "UNION", "JOIN", "USING"};
            // In "F(A) + 1 DAY" the name F belongs to the operand, but in "WHERE (A) + 1 DAY" the
            // word before the parenthesis does not; the keyword set makes the difference.
            if (begin > 0 && t[begin - 1].kind == TK::Word && !keywords.contains(t[begin - 1].text)) --begin;
        } else if (!(is_name(t[begin]) || t[begin].kind == TK::String)) {
            // After another operator or a comma the sign is not between two operands, so there is
            // no labeled duration to build.
            continue;
        }
        while (begin >= 2 && is_punct(t[begin - 1], ".") && is_name(t[begin - 2])) begin -= 2;
        // Of CURRENT DATE the code above has found DATE alone; without this step CURRENT would be
        // left stranded before the call.
        if (begin >= 1 && is_word(t[begin - 1], "CURRENT")) --begin;
        // Traced for "D - 3 DAYS": the call becomes HS_DURATION(D, -3, unit), with the unit in the
        // spelling that duration_unit returned, and replaces everything from D through DAYS.
        Tokens call = {Token{TK::Word, "HS_DURATION"}, Token{TK::Punct, "("}};
        call.insert(call.end(), t.begin() + static_cast<std::ptrdiff_t>(begin), t.begin() + static_cast<std::ptrdiff_t>(k));
        call.push_back(Token{TK::Punct, ","});
        // Subtraction moves into the amount, so the function has a single form that adds. This
        // works for a marker too, which becomes "- ?".
        if (is_punct(t[k], "-")) call.push_back(Token{TK::Punct, "-"});
        call.insert(call.end(), t.begin() + static_cast<std::ptrdiff_t>(k + 1),
                    t.begin() + static_cast<std::ptrdiff_t>(amount_end));
        call.push_back(Token{TK::Punct, ","});
        call.push_back(Token{TK::String, *unit});
        call.push_back(Token{TK::Punct, ")"});
        // The call has been copied out by now, so the old tokens can go. The range ends one past
        // the unit word.
        t.erase(t.begin() + static_cast<std::ptrdiff_t>(begin), t.begin() + static_cast<std::ptrdiff_t>(amount_end + 1));
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(begin), call.begin(), call.end());
        // "D + 1 MONTH - 2 DAYS" thus nests: the first call is the operand of the second. Scanning
        // again from here also reaches durations written inside a parenthesized operand or amount.
        k = begin;  // a chain of durations goes on from the call
    }
    return t;
}

// "LIB/FILE" after the words that name a table becomes "LIB.FILE"; CURRENT
// SCHEMA becomes its value.
Tokens prepare_tokens(const DialectContext& ctx, Tokens in) {
    // White space goes first, because the rules here and in the later steps look at neighbouring
    // tokens by index.
    Tokens out;
    for (auto& t : in)
        if (t.kind != TK::Space) out.push_back(std::move(t));
    Tokens r;
    static const std::set<std::string> table_words = {"FROM", "JOIN", "INTO", "UPDATE", "TABLE"};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // One closing semicolon is dropped. A semicolon elsewhere stays in and is left to the
        // later steps.
        if (is_punct(out[i], ";") && i + 1 == out.size()) break;
        // (tokens before i have moved into r)
        if (ctx.naming == 1 && is_punct(out[i], "/") && r.size() >= 2 && i + 1 < out.size() && is_name(r.back()) &&
            is_name(out[i + 1]) && r[r.size() - 2].kind == TK::Word && table_words.contains(r[r.size() - 2].text)) {
            r.push_back(Token{TK::Punct, "."});
            continue;
        }
        // X'0102': a binary literal
        if (is_word(out[i], "X") && i + 1 < out.size() && out[i + 1].kind == TK::String) {
            // The hexadecimal digits stay a string and are decoded when the statement runs,
            // through HS_UNHEX('0102').
            r.push_back(Token{TK::Word, "HS_UNHEX"});
            r.push_back(Token{TK::Punct, "("});
            r.push_back(std::move(out[++i]));
            r.push_back(Token{TK::Punct, ")"});
            continue;
        }
        // Right after SET the words name the thing to be set. Replacing them by the value would
        // hide SET CURRENT SCHEMA from translate_statement.
        bool set_schema = !r.empty() && is_word(r.back(), "SET");
        bool current =
            is_word(out[i], "CURRENT_SCHEMA") || (is_word(out[i], "CURRENT") && i + 1 < out.size() &&
                                                  (is_word(out[i + 1], "SCHEMA") || is_word(out[i + 1], "SQLID")));
        if (!set_schema && current) {
            // CURRENT SCHEMA and CURRENT SQLID are two tokens, CURRENT_SCHEMA is one; the second
            // word has to be skipped or it would remain after the value.
            if (!is_word(out[i], "CURRENT_SCHEMA")) ++i;
            r.push_back(Token{TK::String, current_schema_value(ctx)});
            continue;
        }
        r.push_back(std::move(out[i]));
    }
    return r;
}

// CAST targets become SQLite type names; the operand of a CAST to an
// integer, floating or decimal type is checked to be a number first. A
// decimal of more digits than a double holds exactly stays text, ordered by
// value (as its columns are kept).
std::expected<Tokens, std::string> sqlite_casts(const DialectContext& ctx, const Tokens& t) {
    Tokens out;
    // A stack, as CASTs may nest. An inner CAST rewrites tokens behind the outer parenthesis, so
    // the outer index stays right.
    std::vector<std::size_t> cast_opens;  // indexes in `out` of CAST parentheses
    int depth = 0;
    std::vector<int> cast_depths;
    // Index in `out` of the first token of the type, set once the AS of the innermost open CAST
    // has been copied.
    std::optional<std::size_t> type_start;
    bool collate_after = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto& tok = t[i];
        if (is_punct(tok, "(")) {
            ++depth;
            if (i > 0 && is_word(t[i - 1], "CAST")) {
                cast_depths.push_back(depth);
                // The parenthesis itself is pushed further down, so the present size is the index
                // it will get.
                cast_opens.push_back(out.size());
            }
        }
        if (is_punct(tok, ")")) {
            // Just the parenthesis that closes the CAST counts. The one that ends DECIMAL(9,2) is
            // at a greater depth and passes by.
            if (!cast_depths.empty() && cast_depths.back() == depth) {
                cast_depths.pop_back();
                const std::size_t open = cast_opens.back();
                cast_opens.pop_back();
                if (type_start) {
                    // The closing parenthesis is not in `out` yet, so the type is everything from
                    // its start to the end.
                    Tokens ty(out.begin() + static_cast<std::ptrdiff_t>(*type_start), out.end());
                    auto p = parse_type(serialize(ty), ctx.types);
                    if (!p) return std::unexpected(p.error());
                    out.resize(*type_start);
                    // Up to 15 decimal digits survive a trip through a double; beyond that the
                    // value has to remain text.
                    const bool long_decimal =
                        (p->code == code::kDecimal || p->code == code::kNumeric) && p->precision > 15;
                    // A decimal with a fraction of at most 15 digits is the
                    // double that spells it (SQLite's NUMERIC would make 7.00
                    // an integer that divides as one).
                    const bool fraction = (p->code == code::kDecimal || p->code == code::kNumeric) && p->scale > 0;
                    // Three outcomes for decimals: DECIMAL(20,2) becomes TEXT, DECIMAL(9,2) REAL
                    // and DECIMAL(9,0) NUMERIC. The length test comes first, since a long decimal
                    // with a fraction must not turn into a double.
                    out.push_back(Token{TK::Word, long_decimal ? "TEXT" : fraction ? "REAL" : sqlite_type(*p)});
                    // The collation belongs behind the CAST's closing parenthesis, which is pushed
                    // later in this pass, so a flag carries it over.
                    collate_after = long_decimal;
                    const bool numeric = p->code == code::kSmallint || p->code == code::kInteger ||
                                         p->code == code::kBigint || p->code == code::kFloat ||
                                         p->code == code::kDecimal || p->code == code::kNumeric;
                    if (numeric) {
                        // CAST(HS_NUMBER(operand) AS type); a decimal's value
                        // computed as one, cut to its scale and refused past
                        // its precision: CAST(HS_DEC_CAST(HS_NUMBER(operand),
                        // p, s) AS type).
                        const bool decimal = p->code == code::kDecimal || p->code == code::kNumeric;
                        // `type_start` was taken right after AS was pushed, so AS is the token
                        // before it.
                        const std::size_t as = *type_start - 1;
                        Tokens close = {Token{TK::Punct, ")"}};
                        if (decimal)
                            close = {Token{TK::Punct, ")"}, Token{TK::Punct, ","},
                                     Token{TK::Number, std::to_string(p->precision)}, Token{TK::Punct, ","},
                                     Token{TK::Number, std::to_string(p->scale)}, Token{TK::Punct, ")"}};
                        // The closing part goes in before the opening part. The other way round,
                        // the first insertion would shift `as` and the parenthesis would land in
                        // the wrong place.
                        out.insert(out.begin() + static_cast<std::ptrdiff_t>(as), close.begin(), close.end());
                        Tokens call = {Token{TK::Word, "HS_NUMBER"}, Token{TK::Punct, "("}};
                        // For CAST(A AS DECIMAL(9,2)) the result is CAST(HS_DEC_CAST(HS_NUMBER(A),
                        // 9, 2) AS REAL); for an integer target it is CAST(HS_NUMBER(A) AS
                        // INTEGER).
                        if (decimal) call.insert(call.begin(), {Token{TK::Word, "HS_DEC_CAST"}, Token{TK::Punct, "("}});
                        out.insert(out.begin() + static_cast<std::ptrdiff_t>(open + 1), call.begin(), call.end());
                    }
                    type_start.reset();
                }
            }
            --depth;
        }
        out.push_back(tok);
        // Without the collation SQLite would compare the text byte by byte, and "10" would sort
        // before "9".
        if (collate_after) {
            out.push_back(Token{TK::Space, " "});
            out.push_back(Token{TK::Word, "COLLATE"});
            out.push_back(Token{TK::Space, " "});
            out.push_back(Token{TK::Word, std::string(hostsim::sql::kDecfloatCollation)});
            collate_after = false;
        }
        // The depth test keeps an alias inside a subquery, as in CAST((SELECT A AS B FROM T) AS
        // INTEGER), from being taken for the start of the type.
        if (is_word(tok, "AS") && !cast_depths.empty() && cast_depths.back() == depth) type_start = out.size();
    }
    return out;
}

}  // namespace

SqlError sql_error(int sqlcode, std::string sqlstate, std::string text) {
    SqlError e;
    e.sqlcode = sqlcode;
    e.sqlstate = std::move(sqlstate);
    // The message id is the code without its sign, padded to four digits: -84 gives SQL0084 and
    // -204 gives SQL0204.
    e.message_id = fmt::format("SQL{:04}", sqlcode < 0 ? -sqlcode : sqlcode);
    e.text = std::move(text);
    return e;
}

std::string current_schema_value(const DialectContext& ctx) {
    // An explicitly set schema comes first. Without one, naming 1 stands for the library list, and
    // other naming takes the job's user name as the schema.
    if (ctx.current_schema) return *ctx.current_schema;
    if (ctx.naming == 1) return "*LIBL";
    return ctx.job.user;
}

SqlType declared_type(std::string_view declared, const TypeContext& ctx) {
    const auto v = declared_value(declared, ctx);
    // value() throws on an unknown type text, so this relies on declared_value replacing such
    // texts before they get here.
    auto t = parse_type(v.text, ctx).value();
    if (!v.nullable) t.nullable = false;
    return t;
}

namespace {

// "T:LIB.NAME" (a data file's SQLite table) as the host names it.
std::pair<std::string, std::string> host_table_name(std::string name) {
    // Traced for "T:QTEMP#5.ORDERS": the prefix goes, the first dot splits library from name, and
    // the pair is QTEMP and ORDERS.
    if (name.rfind("T:", 0) == 0) name = name.substr(2);
    // The marker was added by the table resolver to make SQLite miss the file; it must not show up
    // in the message the user reads.
    if (name.ends_with(kOtherCase)) name.resize(name.size() - kOtherCase.size());
    auto dot = name.find('.');
    // A name without a library is reported against the library list.
    if (dot == std::string::npos) return {"*LIBL", name};
    auto library = name.substr(0, dot);
    // Job-specific keys of the temporary library are shown under the one name users know.
    if (library.rfind("QTEMP#", 0) == 0) library = "QTEMP";
    return {library, name.substr(dot + 1)};
}

// Cuts at the first colon, so "no such table: T:LIB.FILE" yields "T:LIB.FILE" with its own colon
// kept. A message without a colon gives an empty text.
std::string after_colon(std::string_view message) {
    auto at = message.find(':');
    std::string rest(at == std::string_view::npos ? std::string_view{} : message.substr(at + 1));
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    return rest;
}

std::string upper_text(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

SqlError sqlite_error(std::string_view message, std::string_view statement) {
    // SQLite's wording is matched by substring and the first test that fits decides, so the order
    // of the tests matters.
    auto has = [&](std::string_view s) { return message.find(s) != std::string_view::npos; };
    // An error that already carries a host code comes before the wording tests, since its free
    // text might contain one of their phrases by chance.
    if (auto host = sql::host_error_of(message)) {
        SqlError e;
        e.message_id = host->message_id;
        e.sqlstate = host->sqlstate;
        e.text = host->text;
        // Skips the three letters of the id and negates the number, so "SQL0204" becomes -204.
        e.sqlcode = -std::atoi(host->message_id.c_str() + 3);
        return e;
    }
    if (has("interrupted"))
        return sql_error(-952, "57014", "Processing of the SQL statement ended by a cancel request.");
    if (has("out of memory") || has("string or blob too big"))
        return sql_error(-904, "57011", "Resource limit exceeded.");
    if (has("database is locked")) return sql_error(-913, "57033", "Row or object in use.");
    if (has("not authorized") || has("prohibited")) return sql_error(-551, "42501", "Not authorized to object.");
    if (has("no such table")) {
        auto [library, name] = host_table_name(after_colon(message));
        return sql_error(-204, "42704", fmt::format("{} in {} type *FILE not found.", name, library));
    }
    if (has("no such column"))
        return sql_error(-206, "42703",
                         fmt::format("Column or global variable {} not found.", upper_text(after_colon(message))));
    if (has("ambiguous column name"))
        return sql_error(-203, "42702", fmt::format("Column or global variable {} is ambiguous.",
                                                    upper_text(after_colon(message))));
    if (has("syntax error") || has("incomplete input") || has("unrecognized token")) {
        // Stands when SQLite names no token with near "...", as it does when the input simply
        // ends.
        std::string word = "<END-OF-STATEMENT>";
        auto near = message.find("near \"");
        if (near != std::string_view::npos) {
            auto end = message.find('"', near + 6);
            // The 6 is the length of near plus a space and the quote. If no closing quote is
            // found, substr cuts the huge length down to the rest of the message.
            word = upper_text(message.substr(near + 6, end - near - 6));
        }
        auto e = sql_error(-104, "42601", fmt::format("Token {} was not valid.", word));
        e.position = 1;
        if (near != std::string_view::npos) {
            // SQLite reports the word but no offset, so the position is that of the word's first
            // occurrence, counted from 1. Both sides are in upper case to match whatever the user
            // typed; position 1 remains if it is not found.
            auto at = upper_text(statement).find(word);
            if (at != std::string::npos) e.position = static_cast<int>(at) + 1;
        }
        return e;
    }
    if (has("UNIQUE") || has("PRIMARY KEY")) return sql_error(-803, "23505", "Duplicate key value specified.");
    if (has("FOREIGN KEY")) return sql_error(-530, "23503", "Operation not allowed by referential constraint.");
    if (has("NOT NULL")) {
        // "NOT NULL constraint failed: T:LIB.FILE.COL" is reduced to COL, the part after the last
        // dot.
        auto column = after_colon(message);
        auto dot = column.rfind('.');
        if (dot != std::string::npos) column = column.substr(dot + 1);
        return sql_error(-407, "23502", fmt::format("Null values not allowed in column or variable {}.", column));
    }
    if (has("CHECK constraint")) return sql_error(-545, "23513", "INSERT or UPDATE not allowed by CHECK constraint.");
    if (has("no such function"))
        return sql_error(-204, "42704", fmt::format("{} in *LIBL type *N not found.", upper_text(after_colon(message))));
    if (has("wrong number of arguments"))
        return sql_error(-440, "42884", "Routine *N in *LIBL not found with specified parameters.");
    if (has("misuse of aggregate") || has("misuse of window"))
        return sql_error(-120, "42903", "Use of column function not valid.");
    if (has("already exists")) return sql_error(-601, "42710", "Object already exists.");
    if (has("string or blob too big") || has("too big"))
        return sql_error(-904, "57011", "Resource limit exceeded.");
    if (has("datatype mismatch")) return sql_error(-408, "42821", "Value not compatible with the data type of its target.");
    // The original wording is lost in the general code returned next, so the log is where it can
    // still be read.
    spdlog::info("database: SQLite failure without a host equivalent: {}", message);
    return sql_error(-901, "58004", "SQL system error.");
}

std::expected<Translated, SqlError> translate_statement(const DialectContext& ctx, std::string_view text) {
    auto tokens = sql::tokenize(text);
    if (!tokens) {
        auto e = sql_error(-104, "42601", fmt::format("Token not valid: {}", tokens.error()));
        e.position = 1;
        return std::unexpected(e);
    }
    // The order matters: labeled_durations looks at neighbours by index and needs the spaces gone
    // and a LIB/FILE slash already turned into a dot.
    auto t = labeled_durations(prepare_tokens(ctx, std::move(*tokens)));
    Translated out;
    if (t.empty()) return std::unexpected(sql_error(-104, "42601", "Empty statement."));
    for (const auto& tok : t) {
        // The host's limits of constants: 32,740 bytes of a character
        // constant, 63 digits of a decimal one.
        if (tok.kind == TK::String && tok.text.size() > 32740)
            return std::unexpected(sql_error(
                -102, "42622", fmt::format("String constant beginning with '{}' too long.", tok.text.substr(0, 20))));
        if (tok.kind == TK::Number && tok.text.find_first_of("eE") == std::string::npos &&
            std::count_if(tok.text.begin(), tok.text.end(), [](char c) { return c >= '0' && c <= '9'; }) > 63)
            return std::unexpected(
                sql_error(-103, "42604", fmt::format("Numeric constant {} not valid.", tok.text.substr(0, 20))));
    }
    // Tests for a word at an index and answers no past the end, so the lookahead below needs no
    // bounds checks of its own.
    auto w = [&](std::size_t i, std::string_view s) { return i < t.size() && is_word(t[i], s); };
    // SET [CURRENT] SCHEMA [=] name
    if (w(0, "SET") && (w(1, "SCHEMA") || (w(1, "CURRENT") && w(2, "SCHEMA")))) {
        // The index of the token after SCHEMA, 2 or 3. After an optional equals sign exactly one
        // token must remain, which the next test checks.
        std::size_t i = w(1, "SCHEMA") ? 2 : 3;
        if (i < t.size() && is_punct(t[i], "=")) ++i;
        if (i + 1 != t.size() || !(is_name(t[i]) || t[i].kind == TK::String))
            return std::unexpected(sql_error(-104, "42601", "Token not valid in SET SCHEMA."));
        out.kind = StatementKind::SetSchema;
        out.schema = t[i].text;
        return out;
    }
    // Savepoints of the unit of work.
    {
        // A ROLLBACK without TO SAVEPOINT, or a RELEASE without SAVEPOINT, leaves `action` unset
        // and falls through to the branches further down.
        std::size_t i = 0;
        std::optional<SavepointAction> action;
        if (w(0, "SAVEPOINT")) {
            action = SavepointAction::Set;
            i = 1;
        } else if (w(0, "RELEASE")) {
            i = w(1, "TO") ? 2 : 1;
            if (w(i, "SAVEPOINT")) action = SavepointAction::Release, ++i;
        } else if (w(0, "ROLLBACK")) {
            i = w(1, "WORK") ? 2 : 1;
            if (w(i, "TO") && w(i + 1, "SAVEPOINT")) action = SavepointAction::RollbackTo, i += 2;
        }
        if (action) {
            out.kind = StatementKind::Savepoint;
            out.savepoint = *action;
            // The name may be left out for release and rollback. For SAVEPOINT the word ON opens
            // the required clause, so it is not taken as the name and the missing name is reported
            // below.
            if (i < t.size() && is_name(t[i]) && !(*action == SavepointAction::Set && w(i, "ON")))
                out.savepoint_name = t[i++].text;
            if (*action == SavepointAction::Set) {
                if (out.savepoint_name.empty())
                    return std::unexpected(sql_error(-104, "42601", "Token <END-OF-STATEMENT> was not valid."));
                if (w(i, "UNIQUE")) out.savepoint_unique = true, ++i;
                // ON ROLLBACK RETAIN CURSORS is required, RETAIN LOCKS may follow.
                if (!(w(i, "ON") && w(i + 1, "ROLLBACK") && w(i + 2, "RETAIN") && w(i + 3, "CURSORS")))
                    return std::unexpected(sql_error(
                        -104, "42601",
                        fmt::format("Token {} was not valid. Valid tokens: ON.", i < t.size() ? t[i].text
                                                                                              : "<END-OF-STATEMENT>")));
                i += 4;
                if (w(i, "ON") && w(i + 1, "ROLLBACK") && w(i + 2, "RETAIN") && w(i + 3, "LOCKS")) i += 4;
            }
            // Whatever has not been consumed by now is an error, so a misspelled option is not
            // silently ignored.
            if (i != t.size())
                return std::unexpected(sql_error(-104, "42601", fmt::format("Token {} was not valid.", t[i].text)));
            return out;
        }
    }
    // Must come after the savepoint branch, or ROLLBACK TO SAVEPOINT would undo the whole unit of
    // work.
    if (w(0, "COMMIT") || w(0, "ROLLBACK")) {
        out.kind = w(0, "COMMIT") ? StatementKind::Commit : StatementKind::Rollback;
        return out;
    }
    if (w(0, "CALL")) {
        std::size_t i = 1;
        if (i >= t.size() || !is_name(t[i]))
            return std::unexpected(sql_error(-104, "42601", "Procedure name expected."));
        out.procedure_name = t[i++].text;
        // Both separators are accepted here whatever the naming, since prepare_tokens turns a
        // slash into a dot after table words and CALL is not one of them.
        if (i + 1 < t.size() && (is_punct(t[i], ".") || is_punct(t[i], "/")) && is_name(t[i + 1])) {
            out.procedure_schema = out.procedure_name;
            out.procedure_name = t[i + 1].text;
            i += 2;
        }
        if (i < t.size() && is_punct(t[i], "(")) {
            auto c = closing(t, i);
            // The argument list has to end the statement; this also catches a list that is never
            // closed.
            if (c != t.size() - 1) return std::unexpected(sql_error(-104, "42601", "Token not valid after CALL."));
            for (std::size_t k = i + 1; k < c; ++k) {
                const auto& a = t[k];
                // A NULL argument passes through the empty branch below and leaves this as
                // constructed, with no marker flag and no value set.
                CallArgument arg;
                bool minus = false;
                // The tokenizer gives the sign separately; it is joined to a number and to nothing
                // else, so "-?" is refused.
                if (is_punct(a, "-") && k + 1 < c && t[k + 1].kind == TK::Number) {
                    minus = true;
                    ++k;
                }
                const auto& v = t[k];
                if (is_punct(v, "?")) arg.marker = true;
                else if (v.kind == TK::String) arg.literal.value = v.text;
                else if (v.kind == TK::Number) {
                    // The spelling picks the value's form: 12 becomes an integer, 1E3 the double
                    // 1000, and 12.50 stays the text "12.50" so that no digit is lost.
                    auto s = (minus ? "-" : "") + v.text;
                    std::int64_t n = 0;
                    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
                    // A constant beyond BIGINT stays a decimal text: its parameter's type decides.
                    if (s.find_first_of(".eE") == std::string::npos && ec == std::errc() && end == s.data() + s.size())
                        arg.literal.value = n;
                    else if (s.find_first_of("eE") != std::string::npos)
                        arg.literal.value = std::strtod(s.c_str(), nullptr);
                    else arg.literal.value = s;
                } else if (is_word(v, "NULL")) {
                } else {
                    return std::unexpected(sql_error(-104, "42601", "CALL arguments must be markers or constants."));
                }
                out.arguments.push_back(std::move(arg));
                // Steps onto the comma, which is checked here and then passed by the loop's own
                // increment.
                ++k;
                if (k < c && !is_punct(t[k], ","))
                    return std::unexpected(sql_error(-104, "42601", "Token not valid in CALL."));
            }
        } else if (i != t.size()) {
            return std::unexpected(sql_error(-104, "42601", "Token not valid after CALL."));
        }
        out.kind = StatementKind::Call;
        return out;
    }
    // SELECT list FROM NEW|FINAL TABLE (INSERT ...) [correlation]: the rows
    // the INSERT wrote; *SQLGENCOLUMNS names the columns the host generates
    // (identity columns).
    if (w(0, "SELECT")) {
        // Finds the FROM of the outer SELECT. Parentheses are jumped over, so a FROM in a subquery
        // or in a function's arguments does not count.
        std::size_t from = 1;
        while (from < t.size() && !w(from, "FROM")) {
            if (is_punct(t[from], "(")) from = closing(t, from);
            ++from;
        }
        if ((w(from + 1, "NEW") || w(from + 1, "FINAL")) && w(from + 2, "TABLE") && from + 3 < t.size() &&
            is_punct(t[from + 3], "(") && w(from + 4, "INSERT")) {
            const std::size_t open = from + 3, close = closing(t, open);
            // After the parenthesis there may be nothing or a single correlation name.
            if (close == t.size() || close + 2 < t.size() || (close + 2 == t.size() && !is_name(t[close + 1])))
                return std::unexpected(sql_error(-104, "42601", "Token not valid after NEW TABLE."));
            Tokens insert(t.begin() + static_cast<std::ptrdiff_t>(open + 1), t.begin() + static_cast<std::ptrdiff_t>(close));
            // The INSERT is translated by this same function as a statement of its own, which
            // gives its SQLite text and its marker types.
            auto inner = translate_statement(ctx, serialize(insert));
            if (!inner) return std::unexpected(inner.error());
            if (inner->kind != StatementKind::Change || !w(open + 2, "INTO") || open + 3 >= close || !is_name(t[open + 3]))
                return std::unexpected(sql_error(-104, "42601", "INSERT expected in NEW TABLE."));
            sql::TableName target{{}, t[open + 3].text};
            if (open + 5 < close && is_punct(t[open + 4], ".") && is_name(t[open + 5]))
                target = {t[open + 3].text, t[open + 5].text};
            const auto place = locate(ctx, target);
            if (place.view) return std::unexpected(sql_error(-150, "42807", "The target of NEW TABLE cannot be a view."));
            const auto columns = table_columns(ctx, target);
            std::string list;
            std::vector<std::optional<SqlType>> types;
            // Matches SELECT * SQLGENCOLUMNS FROM: the star and the word arrive as two tokens, so
            // FROM is at index 3.
            if (from == 3 && is_punct(t[1], "*") && w(2, "SQLGENCOLUMNS")) {
                // Identity columns are recognised by the declared type, whose text SQLite keeps as
                // it was written when the table was created.
                state::Statement s(ctx.host.state->db(), "SELECT name FROM pragma_table_info(?) WHERE type LIKE "
                                                         "'% AS IDENTITY%' ORDER BY cid");
                s.bind(1, "T:" + place.library + "." + place.name);
                while (s.row()) {
                    std::string name = s.text(0);
                    list += (list.empty() ? "" : ", ") + sql::quote_identifier(name);
                    std::optional<SqlType> type;
                    for (const auto& c : columns)
                        if (c.name == name) type = c.type;
                    types.push_back(type);
                }
                // A table with no identity column still needs a select list, or the SQL would not
                // parse.
                if (list.empty()) list = "NULL AS \"*SQLGENCOLUMNS\"";
            } else {
                // The column names of the list, each a column of the table.
                for (std::size_t i = 1; i < from; ++i) {
                    if (is_punct(t[i], ",")) continue;
                    const Column* found = nullptr;
                    for (const auto& c : columns)
                        if (is_name(t[i]) && c.name == t[i].text) found = &c;
                    // A star is expanded to the table's columns when it is the whole list, which
                    // puts FROM at index 2.
                    if (!found && is_punct(t[i], "*") && from == 2) {
                        for (const auto& c : columns) {
                            list += (list.empty() ? "" : ", ") + sql::quote_identifier(c.name);
                            types.push_back(c.type);
                        }
                        continue;
                    }
                    if (!found)
                        return std::unexpected(sql_error(
                            -206, "42703", fmt::format("Column or global variable {} not found.", t[i].text)));
                    list += (list.empty() ? "" : ", ") + sql::quote_identifier(found->name);
                    types.push_back(found->type);
                }
            }
            out.kind = StatementKind::Query;
            // Two statements come out of this branch: the INSERT here and the SELECT below that
            // reads its rows back. The markers all belong to the INSERT.
            out.inserting = inner->sqlite;
            out.markers = inner->markers;
            out.columns = std::move(types);
            // The text ends inside an open parenthesis on purpose: the row ids exist only after
            // the INSERT has run, so the list and the closing parenthesis must be added then.
            out.sqlite = fmt::format("SELECT {} FROM {} WHERE rowid IN (", list,
                                     sql::table_identifier(place.library, place.name));
            return out;
        }
    }
    bool query = w(0, "SELECT") || w(0, "WITH") || w(0, "VALUES") || (t.size() > 1 && is_punct(t[0], "("));
    // The cursor's intent (FOR UPDATE [OF columns], FOR READ ONLY, FOR FETCH
    // ONLY) at the end of a query: the server locks the row a FOR UPDATE
    // cursor is on; its rows are read as any query's.
    if (query) {
        // Searches backwards from the end, because the clause comes last. The loop form ends after
        // index 1, so the first word of the query is never examined.
        for (std::size_t i = t.size(); i-- > 1;) {
            // A parenthesis met before any FOR means the statement ends in an expression or
            // subquery, whose own FOR must not be cut off.
            if (is_punct(t[i], ")")) break;
            if (!w(i, "FOR")) continue;
            const bool update = w(i + 1, "UPDATE") && (i + 2 == t.size() || w(i + 2, "OF"));
            bool intent = update || ((w(i + 1, "READ") || w(i + 1, "FETCH")) && w(i + 2, "ONLY") && i + 3 == t.size());
            // SQLite has no such clause. "SELECT A FROM T FOR UPDATE OF A" is cut back to "SELECT
            // A FROM T", and the wish to lock survives in `for_update`.
            if (intent) t.resize(i);
            out.for_update = update;
            break;
        }
    }
    bool ddl = w(0, "CREATE") || w(0, "DROP");
    if (!query && !ddl && !w(0, "INSERT") && !w(0, "UPDATE") && !w(0, "DELETE")) {
        // Statements of the host this server does not run; anything else is no statement at all.
        static const std::set<std::string> known = {"ALTER", "GRANT",  "REVOKE",  "LABEL",   "COMMENT",   "MERGE",
                                                    "LOCK",  "RENAME", "DECLARE", "RELEASE", "SAVEPOINT", "TRUNCATE"};
        // Separates a real host statement that is refused, -84, from a first word that starts no
        // statement at all, -104.
        if (t[0].kind == TK::Word && known.contains(t[0].text))
            return std::unexpected(sql_error(-84, "42612", "SQL statement not allowed."));
        auto e = sql_error(-104, "42601", fmt::format("Token {} was not valid.", t[0].text));
        e.position = 1;
        return std::unexpected(e);
    }
    // The analyzer works on its own copy of the tokens; `t` keeps its old content until it is
    // assigned from the analyzer below.
    auto a = analyzer(ctx, t);
    if (query) {
        out.kind = StatementKind::Query;
        a.check_rows();
        auto cols = a.select_columns(0, t.size(), {});
        // A column whose type is not known still gets an entry, so the positions match those of
        // the result.
        for (auto& c : cols) out.columns.push_back(host_type(c.type, ctx.types));
        t = a.with_decimal_forms();
    } else {
        out.kind = ddl ? StatementKind::Ddl : StatementKind::Change;
        if (!ddl) {
            a.change_forms();
            t = a.with_decimal_forms();
        }
    }
    // Reads the analyzer's tokens and not `t`, which for queries and changes now holds the decimal
    // forms: the types are found from a marker's direct neighbours, and wrapped operands would
    // hide them.
    out.markers = marker_types(ctx, a.tokens(), a.statement_sources());
    if (ddl) {
        // LOB lengths with a K, M or G suffix become plain numbers for SQLite.
        Tokens plain = t;
        for (auto& tok : plain) {
            // The shortest length with a suffix has two characters, a digit and the letter.
            if (tok.kind != TK::Number || tok.text.size() < 2) continue;
            char unit = tok.text.back();
            auto digits = tok.text.substr(0, tok.text.size() - 1);
            if ((unit != 'K' && unit != 'M' && unit != 'G') ||
                digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6)
                continue;
            // 2M becomes 2097152. The limit of six digits above keeps the product well inside 64
            // bits even with the G factor.
            std::uint64_t n = std::stoull(digits) * (unit == 'K' ? 1024ull : unit == 'M' ? 1048576ull : 1073741824ull);
            tok.text = std::to_string(n);
        }
        // REFERENCES names the parent's SQLite table.
        Tokens resolved;
        // The parent table is resolved here because DDL returns without passing through
        // sql::translate, which names tables for the other statements.
        for (std::size_t i = 0; i < plain.size(); ++i) {
            resolved.push_back(plain[i]);
            if (!is_word(plain[i], "REFERENCES") || i + 1 >= plain.size() || !is_name(plain[i + 1])) continue;
            sql::TableName n{{}, plain[i + 1].text};
            std::size_t used = 1;
            if (i + 3 < plain.size() && (is_punct(plain[i + 2], ".") || is_punct(plain[i + 2], "/")) &&
                is_name(plain[i + 3])) {
                n = {plain[i + 1].text, plain[i + 3].text};
                used = 3;
            }
            auto p = locate(ctx, n);
            // "REFERENCES LIB/PARENT" gets the quoted name "T:LIB.PARENT" as one token. A list of
            // columns after it is copied unchanged by later rounds.
            resolved.push_back(Token{TK::Quoted, "T:" + p.library + "." + p.name});
            // Skips the tokens of the old name, one or three, so they are not copied behind the
            // new one.
            i += used;
        }
        out.sqlite = serialize(resolved);
        return out;
    }
    // Names of common table expressions stay as they are.
    std::set<std::string> ctes;
    // Looks for a name followed by AS and an opening parenthesis, with an optional column list
    // between. The scan covers the whole statement, so the WITH of a subquery is found too.
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
        if (!is_name(t[i]) ||
            !(i == 0 || is_word(t[i - 1], "WITH") || is_word(t[i - 1], "RECURSIVE") || is_punct(t[i - 1], ",")))
            continue;
        std::size_t k = i + 1;
        // In "WITH A (X, Y) AS (...)" this jumps over (X, Y) to reach AS.
        if (is_punct(t[k], "(")) k = closing(t, k) + 1;
        if (k + 1 < t.size() && is_word(t[k], "AS") && is_punct(t[k + 1], "(")) ctes.insert(t[i].text);
    }
    // Runs before the text goes to sql::translate, so the rewritten CASTs are part of what that
    // step sees.
    auto casts = sqlite_casts(ctx, t);
    if (!casts) return std::unexpected(sql_error(-104, "42601", casts.error()));
    auto resolver = [&](const sql::TableName& n) -> sql::ResolvedTable {
        // A qualified name cannot mean a common table expression, so just the bare name is
        // compared. Without this test it would be resolved to a data file in some library.
        if (n.schema.empty() && ctes.contains(n.name)) return {sql::quote_identifier(n.name)};
        auto p = locate(ctx, n);
        if (p.view) {
            // Such a view shows data that depends on the job, so its table is filled while the
            // name is resolved, before the query can read it.
            if (p.view->per_job) fill_library_list(*ctx.host.state, ctx.job);
            return {sql::quote_identifier(p.view->sqlite_name)};
        }
        // SQLite finds tables whatever the letter case of ASCII names; the
        // host finds a delimited name only as written.
        if (other_case_only(*ctx.host.state, p.library, p.name))
            return {sql::table_identifier(p.library, p.name + std::string(kOtherCase))};
        return {sql::table_identifier(p.library, p.name)};
    };
    auto translated = sql::translate(serialize(*casts), resolver);
    if (!translated) {
        // The error arrives as plain text, and its wording decides between a refused statement and
        // a bad token. Changing the phrase in sql::translate would change the code the client
        // gets.
        if (translated.error().find("not allowed") != std::string::npos)
            return std::unexpected(sql_error(-84, "42612", "SQL statement not allowed."));
        auto e = sql_error(-104, "42601", fmt::format("Token not valid: {}", translated.error()));
        e.position = 1;
        return std::unexpected(e);
    }
    out.sqlite = translated->sql;
    return out;
}

}  // namespace hostsim::database
