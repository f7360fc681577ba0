#pragma once
// The host's result types of a statement's expressions and the statement's
// exact-decimal form, shared by every way SQL reaches the host (the database
// server and RUNSQL): arithmetic, SUM and AVG of decimals become the
// functions of decimal.hpp at the result precision and scale the host gives
// them, and conditions over decimals (comparisons, BETWEEN, IN lists and
// subqueries, EXISTS and scalar subqueries, CASE) compare exact values,
// whatever SQLite keeps a decimal as (an integer, the double that spells it,
// its digits as text). Values of no decimal type (floats, decimal floats,
// texts, values of no known type) are left to SQLite as they are.
//
// The analysis reads tokens without spaces (tokenize, then drop the Space
// tokens) and learns the columns of the tables a statement names through a
// function of its caller's (each path resolves names its own way).

#include "host-sim/src/sql/translate.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostsim::sql {

// A host type as the analysis needs it: its kind, its digits, whether it
// may be null, and its type text ("DECIMAL(31,2)", "VARCHAR(10) CCSID 37")
// for the caller's own type model.
struct ValueType {
    enum class Kind { Smallint, Integer, Bigint, Decimal, Numeric, Float, Decfloat, Other };
    Kind kind = Kind::Other;
    int precision = 0, scale = 0;
    bool nullable = true;
    std::string text;

    bool decimal() const { return kind == Kind::Decimal || kind == Kind::Numeric; }
    bool integer() const { return kind == Kind::Smallint || kind == Kind::Integer || kind == Kind::Bigint; }
    // Integers and decimals: the values that compare exactly.
    bool exact() const { return decimal() || integer(); }
};

// The value type of a host type text; none for a numeric type past the
// host's limits or no type text at all.
std::optional<ValueType> value_type(std::string_view text);

// The value type of a data file column's declared type: the host's type text,
// perhaps followed by how SQLite keeps it (kStoredAsText, kStoredAsReal) and
// an identity clause (an identity column is never null); SQLite's own type
// names and anything else as VARCHAR(1024), TEXT's default.
ValueType declared_value_type(std::string_view declared);

struct NamedType {
    std::string name;
    std::optional<ValueType> type;
};

// What the analysis knows of a table a statement names: its columns in
// order (none when unknown) and, for a data file, its SQLite table
// ("T:LIB.NAME").
struct TableShape {
    std::vector<NamedType> columns;
    std::string data_file;
};
using ShapeOf = std::function<TableShape(const TableName&)>;

// Token helpers of the analysis, for the dialects built on it.
bool is_word(const Token& t, std::string_view w);
bool is_punct(const Token& t, std::string_view p);
bool is_name(const Token& t);
// Index of the parenthesis closing the one at `open`, or the end.
std::size_t closing(const std::vector<Token>& t, std::size_t open);
// The tokens as SQL text (names and strings quoted again).
std::string serialize(const std::vector<Token>& t);

class Analyzer {
public:
    using Tokens = std::vector<Token>;
    using Columns = std::vector<NamedType>;
    struct Source {
        std::string name, correlation;
        Columns columns;
        std::string data_file;
        bool correlated = false;  // named by a correlation of its own
        bool quoted = false;      // (a delimited one)
    };

    Analyzer(Tokens tokens, ShapeOf shape) : t_(std::move(tokens)), shape_(std::move(shape)) {}

    const Tokens& tokens() const { return t_; }
    // Every select of a query then asks for each row of a data file it
    // selects whether the row may be read (HS_ROW_READ, row_reads.hpp).
    void check_rows() { check_rows_ = true; }

    // Result columns of the select statement in [b, e), `ctes` the columns
    // of the common table expressions in scope; notes the forms of its
    // results and clauses.
    Columns select_columns(std::size_t b, std::size_t e, std::map<std::string, Columns> ctes);
    // What a change stores computed as the query's result columns are (the
    // result columns of an INSERT's SELECT, the values of an UPDATE's SET)
    // and the conditions of its WHERE.
    void change_forms();
    // Every table the statement names, with its columns.
    std::vector<Source> statement_sources();
    // The statement's tokens with the forms noted.
    Tokens with_decimal_forms() const;
    bool has_forms() const { return !forms_.empty(); }

private:
    struct Form {
        std::size_t begin, end;
        Tokens tokens;
    };
    struct Typed {
        std::string name;
        std::optional<ValueType> type;
    };

    void read_sources(std::size_t i, std::size_t e, const std::map<std::string, Columns>& ctes);
    std::vector<std::pair<std::size_t, std::size_t>> select_items(std::size_t b, std::size_t e,
                                                                  std::size_t& end) const;
    std::optional<ValueType> arithmetic_type(const ValueType& l, const ValueType& r, std::string_view op) const;
    std::optional<std::size_t> arithmetic_operator(std::size_t b, std::size_t e) const;
    std::optional<ValueType> case_type(std::size_t b, std::size_t e, const std::vector<Source>& sources);
    Typed expression(std::size_t b, std::size_t e, const std::vector<Source>& sources);
    std::optional<ValueType> subquery_type(std::size_t b, std::size_t e);

    Tokens slice(std::size_t b, std::size_t e) const;
    Tokens decimal_form(std::size_t b, std::size_t e, const std::vector<Source>& sources, bool& changed);
    Tokens case_form(std::size_t b, std::size_t e, const std::vector<Source>& sources, bool& changed);
    Tokens subquery_form(std::size_t b, std::size_t e, bool& changed,
                         std::optional<std::pair<std::size_t, std::size_t>> keyed_item = std::nullopt);
    Tokens condition_tokens(std::size_t b, std::size_t e, const std::vector<Source>& sources, bool& changed);
    Tokens condition_item(std::size_t b, std::size_t e, const std::vector<Source>& sources, bool& changed);
    void condition_forms(std::size_t b, std::size_t e, const std::vector<Source>& sources);
    void ordering_forms(std::size_t b, std::size_t e, const std::vector<Source>& sources);
    void clause_forms(std::size_t i, std::size_t e, const std::vector<Source>& sources);

    Tokens row_checks(const std::vector<Source>& sources) const;

    Tokens t_;
    ShapeOf shape_;
    bool check_rows_ = false;
    std::vector<Source> sources_;
    std::vector<Form> forms_;
    std::map<std::pair<std::size_t, std::size_t>, std::optional<ValueType>> subquery_types_;
};

// A statement of RUNSQL in its exact-decimal form: its text unchanged when
// no form applies (or the statement is no query and no change).
std::string with_exact_decimals(std::string_view statement, const ShapeOf& shape);

}  // namespace hostsim::sql
