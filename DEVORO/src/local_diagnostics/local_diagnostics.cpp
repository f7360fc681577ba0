/*
 * Finds a fixed set of SQL mistakes from the tokens alone, without parsing full statements. A
 * Collector first notes the unmatched opening parentheses, then feeds the tokens in order through
 * a statement machine and a lexical check that share one DiagnosticTracker. The statement machine
 * follows only simple shapes and falls silent as soon as it meets something it does not recognize.
 * Findings that depend on what comes next are kept as deferred and reported only once a later
 * token, a semicolon or the end of the text confirms them. Documents with too many tokens are cut
 * into pieces and checked piece by piece.
 */
#include "DEVORO/src/local_diagnostics/local_diagnostics.hpp"

#include <algorithm>

#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::analysis {

// Advances the FROM state when the token starts a join and returns true; for any other token it
// returns false and leaves the tracker untouched. from_step and condition_step both depend on
// this, since a join may follow a table or a finished ON condition.
bool is_join_keyword(local_diagnostics::DiagnosticTracker& tracker, std::string_view text, const SqlToken& token) {
    using local_diagnostics::FromState;
    auto is = [&](std::string_view k) { return tokenizer::is_keyword(token, text, k); };
    if (is("JOIN")) {
        tracker.from = FromState::ExpectTable;
    } else if (is("INNER") || is("CROSS")) {
        tracker.from = FromState::ExpectJoin;
    } else if (is("LEFT") || is("RIGHT") || is("FULL")) {
        // OUTER is optional after these words, so the next state accepts either OUTER or JOIN.
        tracker.from = FromState::ExpectOuterOrJoin;
    } else {
        return false;
    }
    // Only CROSS clears the flag. The JOIN that follows CROSS is consumed by from_step and not by
    // this function, so it does not set the flag again.
    tracker.join_needs_on = !is("CROSS");
    return true;
}

}  // namespace devoro::analysis

namespace devoro::local_diagnostics {

namespace {

// Indexed by the numeric value of LocalDiagnosticKind, so the order here, the order in kCodes and
// the order of the enum must change together.
constexpr std::array<std::string_view, 10> kMessages = {
    "Unterminated string literal.",
    "Unterminated delimited identifier.",
    "Unterminated block comment.",
    "Unexpected closing parenthesis.",
    "Unclosed opening parenthesis.",
    "Trailing comma before FROM.",
    "Missing SELECT-list item before FROM.",
    "Missing condition after WHERE.",
    "Missing expression after comparison operator.",
    "Missing condition after logical operator.",
};
constexpr std::array<std::string_view, 10> kCodes = {
    "DEVORO001", "DEVORO002", "DEVORO003", "DEVORO004", "DEVORO005",
    "DEVORO006", "DEVORO007", "DEVORO008", "DEVORO009", "DEVORO010",
};

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_delimited(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::DelimitedIdentifier); }
bool is_string(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::StringLiteral); }
bool is_number(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::Number); }

// Accepts digits only. A number written as 1.5 or 1e3 is not taken as an operand, and the
// condition around it is abandoned.
bool is_plain_digits(const SqlToken& t, std::string_view text) {
    if (!is_number(t)) return false;
    auto s = t.text(text);
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unterminated string is no literal, because its end and so the rest of the condition are
// unknown.
bool is_literal(const SqlToken& t, std::string_view text) {
    return (is_string(t) && t.closed) || is_plain_digits(t, text);
}

bool is_comparison(const SqlToken& t) { return t.is_character(U'<') || t.is_character(U'=') || t.is_character(U'>'); }

// A directive is a line comment whose first character after optional white space is #. "--  #X"
// qualifies, "-- x #" does not. White space is decoded as UTF-8, so i advances by whole
// characters.
bool is_directive_comment(std::string_view comment) {
    if (comment.substr(0, 2) != "--") return false;
    std::size_t i = 2;
    while (i < comment.size()) {
        auto c = tokenizer::decode_utf8(comment, i);
        if (!tokenizer::is_white_space(c.value)) break;
        i += c.length;
    }
    return i < comment.size() && comment[i] == '#';
}

class Collector {
public:
    explicit Collector(std::string_view text) : text_(text) {}

    std::expected<LocalDiagnostics, SqlTextError> run(const std::vector<SqlToken>& tokens) {
        // Needed before the main loop, because whether an opening parenthesis is unclosed can only
        // be known after seeing the rest of the text.
        prepass(tokens);
        for (const auto& t : tokens) {
            std::optional<PendingDiagnostic> found;
            if (t.is_comment()) {
                comment_step(t);
            } else {
                // Runs before lexical_step, which updates the depth. An opening parenthesis at top
                // level is therefore still seen at depth 0 and stops simple shapes, while the
                // matching closing one is seen at depth 1 and skipped.
                found = statement_step(t);
            }
            // At most one finding is kept per token, and the lexical one wins.
            if (auto lexical = lexical_step(t)) found = lexical;
            if (found) {
                if (auto e = emit(*found); !e) return std::unexpected(e.error());
            }
        }
        // The end of the text confirms a deferred finding as a semicolon would, so "SELECT A FROM
        // T WHERE" is reported without a terminator.
        if (!s_.boundaries_unsafe && s_.statement == StatementState::FromClause && deferred_reportable() &&
            s_.deferred) {
            if (auto e = emit(*s_.deferred); !e) return std::unexpected(e.error());
        }
        return std::move(result_);
    }

private:
    bool kw(const SqlToken& t, std::string_view k) const { return tokenizer::is_keyword(t, text_, k); }
    bool plain(const SqlToken& t) const { return is_plain_name(t, text_); }
    bool simple(const SqlToken& t) const { return is_simple_name(t, text_); }
    static PendingDiagnostic at(LocalDiagnosticKind kind, const SqlToken& t) { return {kind, t.start, t.end}; }

    // Uses the array as a stack of start offsets: "(" writes a slot, ")" frees the last one. For
    // "( ( )" the second slot is freed and offset 0 remains. The surviving offsets are in
    // ascending order, which lexical_step needs to match them with one cursor.
    void prepass(const std::vector<SqlToken>& tokens) {
        std::size_t count = 0;
        for (const auto& t : tokens) {
            if (t.is_character(U'(')) {
                // Openings beyond the capacity are counted but not stored, so later closings still
                // pair up correctly and the stored slots keep the outermost ones.
                if (count < s_.unclosed.size()) s_.unclosed[count] = t.start;
                ++count;
            } else if (t.is_character(U')') && count > 0) {
                --count;
            }
        }
        s_.unclosed_count = std::min(count, s_.unclosed.size());
    }

    void comment_step(const SqlToken& t) {
        auto body = t.text(text_);
        if (is_directive_comment(body)) {
            // Off is never left within one Collector, since statement_step returns before it
            // handles the semicolon. A directive thus silences the statement checks for the rest
            // of the text, while lexical checks continue.
            s_.statement = StatementState::Off;
            s_.from = FromState::Idle;
            s_.deferred.reset();
        } else if (body.substr(0, 2) == "/*" && !t.closed) {
            // An unterminated block comment hides whatever follows, so a clause cut off by it must
            // not be reported as incomplete.
            s_.from = FromState::Idle;
            s_.deferred.reset();
        }
    }

    // Tells whether the statement may end here with the finding still valid: either after a
    // complete table reference, or in a condition that is still waiting for an operand. In other
    // states the statement is unclear and nothing is reported.
    bool deferred_reportable() const {
        if (!s_.deferred) return false;
        if (s_.from == FromState::AfterTable || s_.from == FromState::AfterQualifiedTable ||
            s_.from == FromState::AfterAlias)
            return true;
        return s_.from == FromState::Condition &&
               (s_.condition == ConditionState::ExpectLeft || s_.condition == ConditionState::ExpectRight ||
                s_.condition == ConditionState::ExpectCondition);
    }

    std::optional<PendingDiagnostic> statement_step(const SqlToken& t) {
        const bool semicolon = t.is_character(U';');
        // Handled before the depth check below, so values_guard also sees tokens inside
        // parentheses.
        if (s_.statement == StatementState::Values) {
            values_guard(t, semicolon);
            return std::nullopt;
        }
        if (s_.statement == StatementState::SelectList || s_.statement == StatementState::FromClause ||
            s_.statement == StatementState::SelectOther) {
            // A semicolon inside an open CASE or parenthesis suggests that semicolons do not
            // separate statements here. The flag is not cleared again by the Collector and
            // suppresses deferred findings from then on.
            if (semicolon && (s_.select_case_depth != 0 || s_.depth != 0)) {
                s_.boundaries_unsafe = true;
                s_.from = FromState::Idle;
                s_.deferred.reset();
            }
            // CASE is counted before the depth check, so a CASE inside parentheses is tracked too.
            if (kw(t, "CASE")) ++s_.select_case_depth;
            if (kw(t, "END") && s_.select_case_depth > 0) --s_.select_case_depth;
        }
        if (s_.statement == StatementState::Off || s_.depth != 0) return std::nullopt;
        if (semicolon) return end_statement();
        // Runs ahead of the switch and may consume FROM itself; without the early return,
        // from_step would read that same FROM as a table name.
        if (list_shape_step(t)) return std::nullopt;
        switch (s_.statement) {
            case StatementState::Start:
                if (kw(t, "SELECT")) {
                    s_.statement = StatementState::SelectList;
                    s_.quantifier_allowed = true;
                    s_.item = ItemState::ExpectItem;
                    // Set after list_shape_step has already seen this token, so the word SELECT is
                    // not taken for a list item.
                    s_.shape = ListShape::ExpectItem;
                } else if (kw(t, "VALUES")) {
                    s_.statement = StatementState::Values;
                    s_.values_case_depth = 0;
                } else if (kw(t, "SET")) {
                    s_.statement = StatementState::AfterSet;
                } else {
                    // An unknown first keyword turns the statement checks off for the rest of the
                    // text, as its body may hold semicolons that end nothing.
                    s_.statement = StatementState::Off;
                }
                return std::nullopt;
            case StatementState::AfterSet:
                // SET SCHEMA is the only SET form followed. After "SET SCHEMA APP;" the next
                // SELECT is still checked.
                s_.statement = kw(t, "SCHEMA") ? StatementState::AfterSetSchema : StatementState::Off;
                return std::nullopt;
            case StatementState::AfterSetSchema:
                s_.statement = (t.is_word() || ((is_delimited(t) || is_string(t)) && t.closed))
                                   ? StatementState::SchemaSet
                                   : StatementState::Off;
                return std::nullopt;
            case StatementState::SchemaSet:
                // Only a semicolon, handled above, may follow the schema name.
                s_.statement = StatementState::Off;
                return std::nullopt;
            case StatementState::SelectList:
                return select_list_step(t);
            case StatementState::FromClause:
                return from_step(t);
            // The remaining states just wait for the semicolon.
            default:
                return std::nullopt;
        }
    }

    // Keeps watch over a VALUES statement for signs of procedural code, because its semicolons
    // would then be no reliable boundaries. Each such sign switches to Off; a semicolon outside
    // CASE and parentheses returns to Start.
    void values_guard(const SqlToken& t, bool semicolon) {
        if (semicolon) {
            s_.statement = (s_.values_case_depth != 0 || s_.depth != 0) ? StatementState::Off : StatementState::Start;
            s_.item = ItemState::ExpectItem;
            s_.comma_seen = false;
            return;
        }
        if (t.is_character(U':')) s_.statement = StatementState::Off;
        if (kw(t, "CASE")) {
            ++s_.values_case_depth;
        } else if (kw(t, "END")) {
            // An END without CASE, or a WHEN, THEN or ELSE outside one, belongs to some
            // surrounding block.
            if (s_.values_case_depth == 0) s_.statement = StatementState::Off;
            else --s_.values_case_depth;
        } else if (s_.values_case_depth == 0 && (kw(t, "WHEN") || kw(t, "THEN") || kw(t, "ELSE"))) {
            s_.statement = StatementState::Off;
        }
        for (std::string_view k : {"BEGIN", "DECLARE", "IF", "WHILE", "LOOP", "REPEAT", "FOR", "DO"}) {
            if (kw(t, k)) s_.statement = StatementState::Off;
        }
    }

    std::optional<PendingDiagnostic> end_statement() {
        std::optional<PendingDiagnostic> found;
        // The finding is copied out before the resets below clear it. For "SELECT A FROM T WHERE
        // ;" this returns the finding that start_where placed on WHERE.
        if (s_.statement == StatementState::FromClause && !s_.boundaries_unsafe && deferred_reportable()) {
            found = s_.deferred;
        }
        // A SET or SET SCHEMA cut short by the semicolon was not understood, so checking stops
        // instead of starting afresh.
        s_.statement = (s_.statement == StatementState::AfterSet || s_.statement == StatementState::AfterSetSchema)
                           ? StatementState::Off
                           : StatementState::Start;
        s_.item = ItemState::ExpectItem;
        s_.shape = ListShape::Unrecognized;
        s_.comma_seen = false;
        s_.from = FromState::Idle;
        s_.deferred.reset();
        s_.join_needs_on = false;
        s_.on_condition = false;
        return found;
    }

    // Returns true when the token's step ends here.
    bool list_shape_step(const SqlToken& t) {
        // Leaves the shape at ExpectItem for a leading quantifier. select_list_step then clears
        // quantifier_allowed, so a second one is not skipped.
        if (s_.shape == ListShape::ExpectItem && s_.quantifier_allowed && (kw(t, "ALL") || kw(t, "DISTINCT")))
            return false;
        // The shape machine recognizes whole lists of simple items with aliases. Only a FROM
        // behind a complete item opens the table and condition checks; after "A," the shape is
        // ExpectItem, and select_list_step handles the FROM.
        const bool complete = s_.shape == ListShape::AfterName || s_.shape == ListShape::AfterQualifiedName ||
                              s_.shape == ListShape::AfterStar || s_.shape == ListShape::AfterAlias;
        if (kw(t, "FROM") && complete) {
            s_.shape = ListShape::Unrecognized;
            // With doubtful boundaries FROM is left to select_list_step, which does not start
            // following tables either.
            if (s_.boundaries_unsafe) return false;
            s_.statement = StatementState::FromClause;
            s_.from = FromState::ExpectTable;
            s_.deferred.reset();
            s_.join_needs_on = false;
            s_.on_condition = false;
            return true;
        }
        // Unrecognized is the default and has no way out, so one unexpected token ends shape
        // tracking until the next SELECT.
        ListShape next = ListShape::Unrecognized;
        switch (s_.shape) {
            case ListShape::ExpectItem:
                if (plain(t)) next = ListShape::AfterName;
                else if (t.is_character(U'*')) next = ListShape::AfterStar;
                break;
            case ListShape::AfterName:
            case ListShape::AfterQualifiedName:
                // Only one qualifier is followed: in A.B.C the second dot meets AfterQualifiedName
                // and the shape becomes Unrecognized.
                if (s_.shape == ListShape::AfterName && t.is_character(U'.')) next = ListShape::AfterQualifier;
                else if (kw(t, "AS")) next = ListShape::AfterAs;
                else if (plain(t)) next = ListShape::AfterAlias;
                else if (t.is_character(U',')) next = ListShape::ExpectItem;
                break;
            case ListShape::AfterStar:
            case ListShape::AfterAlias:
                if (t.is_character(U',')) next = ListShape::ExpectItem;
                break;
            case ListShape::AfterQualifier:
                if (simple(t)) next = ListShape::AfterQualifiedName;
                else if (t.is_character(U'*')) next = ListShape::AfterStar;
                break;
            case ListShape::AfterAs:
                if (plain(t)) next = ListShape::AfterAlias;
                break;
            case ListShape::Unrecognized:
                break;
        }
        s_.shape = next;
        return false;
    }

    // Tracks items more coarsely than list_shape_step, just enough to see a FROM that comes where
    // an item is due. Its states allow names with one qualifier, stars and commas.
    std::optional<PendingDiagnostic> select_list_step(const SqlToken& t) {
        if (kw(t, "FROM")) {
            s_.statement = StatementState::FromClause;
            if (s_.item == ItemState::ExpectItem) {
                // After the start, ExpectItem is reached only through a comma, so comma_start is
                // the comma right before this FROM. In "SELECT A, FROM T" it is certain enough to
                // be reported at once.
                if (s_.comma_seen) {
                    return PendingDiagnostic{LocalDiagnosticKind::TrailingCommaBeforeFrom, s_.comma_start,
                                             s_.comma_start + 1};
                }
                if (!s_.boundaries_unsafe) {
                    s_.from = FromState::ExpectTable;
                    // Without a comma, FROM might be a column name. The finding waits until a
                    // table reference is read and the statement ends, as in "SELECT FROM T;".
                    s_.deferred = at(LocalDiagnosticKind::MissingSelectItem, t);
                }
            }
            return std::nullopt;
        }
        if (s_.quantifier_allowed && (kw(t, "ALL") || kw(t, "DISTINCT"))) {
            s_.quantifier_allowed = false;
            return std::nullopt;
        }
        s_.quantifier_allowed = false;
        const bool closed_delimited = is_delimited(t) && t.closed;
        switch (s_.item) {
            case ItemState::ExpectItem:
                // The excluded words begin expressions or subqueries that this machine does not
                // follow, so they lead to SelectOther.
                if (t.is_word() && !kw(t, "CASE") && !kw(t, "ROW") && !kw(t, "SELECT") && !kw(t, "WITH") &&
                    !kw(t, "VALUES") && !kw(t, "ALL") && !kw(t, "DISTINCT")) {
                    s_.item = ItemState::AfterName;
                    return std::nullopt;
                }
                if (closed_delimited) {
                    s_.item = ItemState::AfterName;
                    return std::nullopt;
                }
                if (t.is_character(U'*')) {
                    s_.item = ItemState::AfterItem;
                    return std::nullopt;
                }
                break;
            case ItemState::AfterQualifier:
                if (t.is_character(U'*') || t.is_word() || closed_delimited) {
                    s_.item = ItemState::AfterItem;
                    return std::nullopt;
                }
                break;
            case ItemState::AfterName:
                if (t.is_character(U'.')) {
                    s_.item = ItemState::AfterQualifier;
                    return std::nullopt;
                }
                // A name is also a complete item, so a comma may follow it directly.
                [[fallthrough]];
            case ItemState::AfterItem:
                if (t.is_character(U',')) {
                    s_.item = ItemState::ExpectItem;
                    s_.comma_seen = true;
                    s_.comma_start = t.start;
                    return std::nullopt;
                }
                break;
        }
        // An alias or an expression ends up here. The shape machine can still bring the statement
        // back: in "SELECT A B FROM T" the word B leads to SelectOther, yet the shape is
        // AfterAlias and FROM opens the FROM clause.
        s_.statement = StatementState::SelectOther;
        return std::nullopt;
    }

    std::optional<PendingDiagnostic> from_step(const SqlToken& t) {
        switch (s_.from) {
            case FromState::Condition:
                // A deferred finding means that the condition still lacks an operand. GROUP or
                // ORDER alone could be a name, so the report waits for BY: "WHERE ORDER BY" is
                // reported, "WHERE ORDER" followed by another word is not.
                if (s_.deferred && (kw(t, "GROUP") || kw(t, "ORDER"))) {
                    s_.from = FromState::ExpectBy;
                    return std::nullopt;
                }
                condition_step(t);
                return std::nullopt;
            case FromState::ExpectBy: {
                std::optional<PendingDiagnostic> found;
                // Copied before the reset; any other token drops the finding.
                if (kw(t, "BY")) found = s_.deferred;
                s_.from = FromState::Idle;
                s_.deferred.reset();
                return found;
            }
            case FromState::ExpectTable:
                s_.from = plain(t) ? FromState::AfterTable : FromState::Idle;
                break;
            case FromState::AfterQualifier:
                s_.from = plain(t) ? FromState::AfterQualifiedTable : FromState::Idle;
                break;
            case FromState::ExpectAlias:
                s_.from = plain(t) ? FromState::AfterAlias : FromState::Idle;
                break;
            case FromState::ExpectJoin:
                s_.from = kw(t, "JOIN") ? FromState::ExpectTable : FromState::Idle;
                break;
            case FromState::ExpectOuterOrJoin:
                s_.from = kw(t, "JOIN")    ? FromState::ExpectTable
                          : kw(t, "OUTER") ? FromState::ExpectJoin
                                           : FromState::Idle;
                break;
            case FromState::AfterTable:
            case FromState::AfterQualifiedTable:
                // A NATURAL join takes no ON clause, so tracking stops here.
                if (!s_.deferred && kw(t, "NATURAL")) {
                    s_.from = FromState::Idle;
                } else if (s_.from == FromState::AfterTable && t.is_character(U'.')) {
                    s_.from = FromState::AfterQualifier;
                } else if (kw(t, "AS")) {
                    s_.from = FromState::ExpectAlias;
                } else if (plain(t)) {
                    s_.from = FromState::AfterAlias;
                } else {
                    end_table_reference(t);
                }
                break;
            case FromState::AfterAlias:
                end_table_reference(t);
                break;
            case FromState::Idle:
                // Idle has no way out within the statement, so a finding can no longer be
                // confirmed and is dropped.
                s_.deferred.reset();
                break;
        }
        return std::nullopt;
    }

    void start_where(const SqlToken& t) {
        s_.from = FromState::Condition;
        s_.condition = ConditionState::ExpectLeft;
        // Within WHERE, a further WHERE or a join word no longer ends the condition, unlike within
        // ON.
        s_.on_condition = false;
        s_.deferred = at(LocalDiagnosticKind::MissingWhereCondition, t);
    }

    // Decides what may follow a complete table reference. Starting from Idle, only ON, WHERE or a
    // join keyword restarts tracking; everything else, such as a comma, leaves the clause
    // unfollowed.
    void end_table_reference(const SqlToken& t) {
        s_.from = FromState::Idle;
        // The only finding that can be waiting here is the one for a missing select item. A token
        // other than an alias follows the table, so the statement is not the plain form that would
        // confirm it.
        if (s_.deferred) {
            s_.deferred.reset();
            return;
        }
        // After a join that needs ON, only ON is accepted. In "T JOIN U WHERE" the WHERE leaves
        // the state Idle, and the condition is not checked.
        if (s_.join_needs_on) {
            if (kw(t, "ON")) {
                s_.from = FromState::Condition;
                s_.condition = ConditionState::ExpectLeft;
                s_.on_condition = true;
                s_.join_needs_on = false;
            }
            return;
        }
        if (kw(t, "WHERE")) {
            start_where(t);
            return;
        }
        // The result is not needed: without a join keyword the state simply stays Idle, as set
        // above.
        analysis::is_join_keyword(s_, text_, t);
    }

    // Gives up on the condition for the rest of the statement. The FROM state remains Condition,
    // but Abandoned ignores further tokens.
    void abandon() {
        s_.condition = ConditionState::Abandoned;
        s_.deferred.reset();
    }

    // Follows chains of the form operand, comparison, operand, joined by AND or OR. Each operator
    // defers a finding on itself and the next operand clears it, so a finding survives only when
    // the condition stops right behind an operator. Parentheses, NOT, function calls and
    // arithmetic lead to abandon.
    void condition_step(const SqlToken& t) {
        // Only a finished comparison in ON can be followed by WHERE or another join. The check
        // comes first because the switch below would abandon on those words.
        if (s_.on_condition &&
            (s_.condition == ConditionState::AfterRightName || s_.condition == ConditionState::AfterRight)) {
            if (kw(t, "WHERE")) {
                start_where(t);
                return;
            }
            if (analysis::is_join_keyword(s_, text_, t)) return;
        }
        if (!t.closed) {
            abandon();
            return;
        }
        switch (s_.condition) {
            case ConditionState::ExpectLeft:
            case ConditionState::ExpectCondition:
                s_.deferred.reset();
                if (plain(t)) s_.condition = ConditionState::AfterLeftName;
                else if (is_literal(t, text_)) s_.condition = ConditionState::AfterLeft;
                else abandon();
                return;
            case ConditionState::AfterLeftName:
                if (t.is_character(U'.')) {
                    s_.condition = ConditionState::AfterLeftQualifier;
                    return;
                }
                [[fallthrough]];
            case ConditionState::AfterLeft:
                if (is_comparison(t)) {
                    s_.condition = ConditionState::ExpectRight;
                    // Remembered so that a second character directly behind it can complete a
                    // two-character operator.
                    s_.pending_operator = static_cast<char>(t.kind);
                    s_.deferred = at(LocalDiagnosticKind::MissingComparisonOperand, t);
                    return;
                }
                break;
            case ConditionState::AfterLeftQualifier:
                if (simple(t)) {
                    s_.condition = ConditionState::AfterLeft;
                    return;
                }
                break;
            case ConditionState::ExpectRight: {
                // The tokenizer delivers <= as two tokens. They are joined only if the second
                // starts where the first ended: "<" at 5 to 6 and "=" at 6 to 7 widen the finding
                // to 5 to 7, while "< =" is abandoned.
                const bool directly_after =
                    s_.deferred && s_.deferred->end == t.start && s_.pending_operator && t.is_character();
                if (directly_after &&
                    ((t.is_character(U'>') && *s_.pending_operator == '<') ||
                     (t.is_character(U'=') && (*s_.pending_operator == '<' || *s_.pending_operator == '>')))) {
                    s_.deferred->end = t.end;
                    // Cleared so that a third character cannot be joined as well; "<=>" ends in
                    // abandon.
                    s_.pending_operator.reset();
                    return;
                }
                s_.deferred.reset();
                if (plain(t)) s_.condition = ConditionState::AfterRightName;
                else if (is_literal(t, text_)) s_.condition = ConditionState::AfterRight;
                else abandon();
                return;
            }
            case ConditionState::AfterRightName:
                if (t.is_character(U'.')) {
                    s_.condition = ConditionState::AfterRightQualifier;
                    return;
                }
                [[fallthrough]];
            case ConditionState::AfterRight:
                if (kw(t, "AND") || kw(t, "OR")) {
                    s_.condition = ConditionState::ExpectCondition;
                    s_.deferred = at(LocalDiagnosticKind::MissingLogicalOperand, t);
                    return;
                }
                break;
            case ConditionState::AfterRightQualifier:
                if (simple(t)) {
                    s_.condition = ConditionState::AfterRight;
                    return;
                }
                break;
            case ConditionState::Abandoned:
                return;
        }
        abandon();
    }

    // Checks quotes, block comments and parentheses in each token, whatever the statement state,
    // and keeps the depth that statement_step relies on.
    std::optional<PendingDiagnostic> lexical_step(const SqlToken& t) {
        std::optional<PendingDiagnostic> found;
        if (is_delimited(t) && !t.closed) {
            // Marks only the opening delimiter. The token itself may run over many lines, and emit
            // accepts single-line ranges only.
            found = PendingDiagnostic{LocalDiagnosticKind::UnterminatedIdentifier, t.start, t.start + 1};
        } else if (is_string(t) && !t.closed) {
            found = PendingDiagnostic{LocalDiagnosticKind::UnterminatedString, t.start, t.start + 1};
        } else if (t.is_comment() && !t.closed && t.text(text_).substr(0, 2) == "/*") {
            found = PendingDiagnostic{LocalDiagnosticKind::UnterminatedBlockComment, t.start, t.start + 2};
        } else if (t.is_character(U'(')) {
            // Parentheses arrive in text order and the stored offsets ascend, so comparing with
            // the one at the cursor is enough.
            if (s_.unclosed_cursor < s_.unclosed_count && s_.unclosed[s_.unclosed_cursor] == t.start) {
                found = at(LocalDiagnosticKind::UnclosedOpeningParenthesis, t);
                ++s_.unclosed_cursor;
            }
            ++s_.depth;
        } else if (t.is_character(U')')) {
            // The depth stays at 0 on an extra closing parenthesis, so following statements are
            // still treated as top level.
            if (s_.depth == 0) found = at(LocalDiagnosticKind::UnexpectedClosingParenthesis, t);
            else --s_.depth;
        }
        return found;
    }

    std::expected<void, SqlTextError> emit(const PendingDiagnostic& d) {
        // Beyond the limit a finding is dropped and only the flag is set. That is no error, and
        // the remaining tokens are still walked.
        if (result_.items.size() >= kMaxDiagnostics) {
            result_.truncated = true;
            return {};
        }
        auto start = text::offset_to_position(text_, d.start);
        if (!start) return std::unexpected(start.error());
        auto end = text::offset_to_position(text_, d.end);
        if (!end) return std::unexpected(end.error());
        // A range over two lines fails the whole run with InvalidPosition, so each finding must
        // stay within one line.
        if (start->line != end->line) return std::unexpected(SqlTextError::InvalidPosition);
        result_.items.push_back(LocalDiagnostic{diagnostic_message(d.kind), TextRange{*start, *end}, d.kind});
        return {};
    }

    std::string_view text_;
    DiagnosticTracker s_;
    LocalDiagnostics result_;
};

}  // namespace

std::string_view diagnostic_message(LocalDiagnosticKind kind) { return kMessages[static_cast<std::size_t>(kind)]; }
std::string_view diagnostic_code(LocalDiagnosticKind kind) { return kCodes[static_cast<std::size_t>(kind)]; }

// A name that can stand alone: a closed delimited identifier, or an ASCII word of at most 128
// bytes that is not reserved. Where a reserved word appears instead, the machines treat it as a
// keyword or give up.
bool is_plain_name(const SqlToken& token, std::string_view text) {
    if (is_delimited(token)) return token.closed;
    if (!token.is_word()) return false;
    auto s = token.text(text);
    if (s.size() > 128 || !is_ascii(s)) return false;
    // Matches the length limit checked above; raising that limit requires a larger buffer. The
    // word is upper-cased for the reserved-word lookup.
    char upper[128];
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return !tokenizer::is_reserved_word(std::string_view(upper, s.size()));
}

// Looser than is_plain_name in that reserved words pass, because behind a qualifier, as in
// T.ORDER, a word can only be a name.
bool is_simple_name(const SqlToken& token, std::string_view text) {
    if (!token.closed) return false;
    if (is_delimited(token)) return true;
    if (!token.is_word()) return false;
    auto s = token.text(text);
    return s.size() <= 128 && is_ascii(s);
}

// Checks one text with a fresh Collector, so no state carries over between calls. Offsets and
// lines in the result are relative to the text passed in.
std::expected<LocalDiagnostics, SqlTextError> collect_diagnostics(std::string_view text) {
    if (text.size() > kMaxDocumentBytes) return std::unexpected(SqlTextError::DocumentLimit);
    auto tokens = tokenizer::tokenize_bounded(text);
    if (!tokens) return std::unexpected(tokens.error());
    return Collector(text).run(*tokens);
}

// Checks a whole document. Up to the token limit it runs as one text, so Off or doubtful
// boundaries in one statement affect the later ones. Above the limit each piece starts with fresh
// state, and the results are merged under one common cap.
std::expected<LocalDiagnostics, SqlTextError> collect_document_diagnostics(
    std::string_view text, const tokenizer::DocumentStatements* statements) {
    if (text.size() > kMaxDocumentBytes) return std::unexpected(SqlTextError::DocumentLimit);
    std::optional<std::expected<tokenizer::StatementBoundaries, SqlTextError>> scanned;
    // The boundary scan runs only if the caller has not supplied one. Its result lives in scanned,
    // declared outside the condition so that it is available when found is bound.
    if (statements == nullptr) scanned = tokenizer::find_statement_boundaries(text);
    const auto& found = statements != nullptr ? statements->of(text) : *scanned;
    if (!found) return std::unexpected(found.error());
    if (found->tokens <= tokenizer::kMaxTokens) return collect_diagnostics(text);
    const auto starts = tokenizer::statement_cuts(text, *found, true);
    LocalDiagnostics all;
    // Each piece runs from one cut to the next, so the last entry serves only as an end mark.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const auto& from = starts[i];
        const auto& to = starts[i + 1];
        if (to.offset <= from.offset) continue;
        // A single piece above the token limit cannot be split further, so the whole call fails
        // and findings from earlier pieces are discarded.
        if (to.tokens - from.tokens > tokenizer::kMaxTokens) return std::unexpected(SqlTextError::TokenLimit);
        auto found_here = collect_diagnostics(text.substr(from.offset, to.offset - from.offset));
        if (!found_here) return std::unexpected(found_here.error());
        for (auto& d : found_here->items) {
            if (all.items.size() >= kMaxDiagnostics) {
                all.truncated = true;
                return all;
            }
            d.range.start.line += from.line;
            d.range.end.line += from.line;
            all.items.push_back(d);
        }
        // The piece alone ran into the limit, so later pieces are not examined.
        if (found_here->truncated) {
            all.truncated = true;
            return all;
        }
    }
    return all;
}

}  // namespace devoro::local_diagnostics
