/*
 * Finds which of WHEN, THEN and ELSE fit at the cursor by trying them: each keyword that matches
 * the typed prefix is put into a copy of the surrounding CASE, and the copy is parsed.
 * complete_case pairs CASE with END, picks the innermost span around the cursor, builds a probe
 * with build_probe and runs a fresh CaseParser over it. If no keyword parses, a placeholder
 * operand is tried the same way, which tells whether a condition is expected. The probes share one
 * budget, so running out of it must be told apart from a failed parse.
 */
#include "DEVORO/src/syntax/case/case.hpp"

#include "DEVORO/src/syntax/condition.hpp"
#include "DEVORO/src/syntax/keyword_prefix.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::case_ {

using detail::slice;

std::vector<Item> build_probe(TokenRefs tokens, const CaseSpan& span, std::size_t first, std::size_t end,
                              std::string_view inserted, std::size_t& probe_index) {
    // The tokens from first up to end are left out, as the inserted text stands for them; with
    // first equal to end nothing is replaced. For CASE WHEN A TH END with the cursor at TH, first
    // is 3 and end is 4, so the probe is CASE WHEN A THEN END and probe_index is 3.
    std::vector<Item> items;
    for (std::size_t i = span.case_index; i < first && i < tokens.size(); ++i) items.push_back(Item::of(tokens[i]));
    probe_index = items.size();
    items.push_back(Item::text(inserted));
    for (std::size_t i = end; i < span.end_index && i < tokens.size(); ++i) items.push_back(Item::of(tokens[i]));
    if (span.closed && span.end_index < tokens.size()) items.push_back(Item::of(tokens[span.end_index]));
    return items;
}

bool CaseParser::is(std::string_view keyword) const {
    const Item* item = current();
    return item && item_is_keyword(*item, text_, keyword);
}

bool CaseParser::is_char(char32_t c) const {
    const Item* item = current();
    return item && item_is_char(*item, c);
}

bool CaseParser::is_placeholder() const {
    const Item* item = current();
    return item && item->is_inserted() && item->inserted == kConditionPlaceholder;
}

bool CaseParser::consume() {
    // False means either that the items are used up or that the budget refused the unit. The
    // parser treats both as a failed parse, and complete_case looks at the remaining budget to
    // tell them apart.
    if (position_ >= items_.size() || !budget_.charge(1)) return false;
    ++position_;
    return true;
}

bool CaseParser::expect_keyword(std::string_view keyword) { return is(keyword) && consume(); }

bool CaseParser::at_clause_end() const { return position_ >= items_.size() || is("WHEN") || is("ELSE") || is("END"); }

// Lets a broken ELSE value pass when the parser has stopped at a clause end of the outermost CASE.
// The stretch from failed_from up to the position must not contain the inserted text, or a keyword
// could be offered at the very place where it breaks the parse.
bool CaseParser::at_clause_boundary(unsigned depth, std::size_t failed_from) const {
    if (depth != 0 || !recovery_allowed_ || !at_clause_end()) return false;
    return !(failed_from <= probe_index_ && probe_index_ < position_);
}

bool CaseParser::parse_case(unsigned depth, bool open_ended) {
    if (depth > kMaxCaseDepth) return false;
    if (!expect_keyword("CASE")) return false;
    // WHEN right after CASE makes the searched form, whose WHEN parts are conditions. Otherwise a
    // selector expression comes first and each WHEN part is a single value.
    const bool searched = is("WHEN");
    if (!searched && !parse_expression(depth + 1)) return false;

    std::size_t clauses = 0;
    while (is("WHEN")) {
        const std::size_t when_at = position_;
        const bool when_inserted = current()->is_inserted();
        if (!consume()) return false;
        ++clauses;
        // A WHEN that was just inserted may stand alone, since its condition is still to be typed.
        // A WHEN from the statement itself gets no such leave.
        if (when_inserted && at_clause_end()) continue;

        const bool seen_before = placeholder_seen_;
        // Needed for the selector form, where parse_when_part goes straight to parse_expression.
        // In the searched form parse_predicate opens and closes the flag itself for its left
        // operand.
        placeholder_open_ = true;
        bool ok = parse_when_part(searched, depth);
        placeholder_open_ = false;
        // The placeholder was met in this very WHEN part, so the clause is unfinished and may lack
        // its THEN. Comparing with seen_before keeps a placeholder from an earlier clause from
        // excusing this one.
        if (ok && placeholder_seen_ && !seen_before && at_clause_end()) continue;
        if (ok) {
            if (is("THEN")) {
                const bool then_inserted = current()->is_inserted();
                ok = consume();
                if (ok && then_inserted && at_clause_end()) continue;
                if (ok) ok = parse_expression(depth + 1);
            } else {
                ok = false;
            }
        }
        // Reaching the test below means the clause failed. In CASE WHEN A = 1 WHEN B = 2 THEN 3
        // END the first clause has no THEN and the parser stops at the second WHEN, so with
        // recovery on and the probe elsewhere the loop goes on from there.
        if (ok) continue;
        // Damage away from the probe may be skipped at the top level.
        const bool skippable = depth == 0 && recovery_allowed_ && at_clause_end() &&
                               !(when_at <= probe_index_ && probe_index_ < position_);
        if (!skippable) return false;
    }
    // Makes at least one WHEN a requirement, so ELSE directly after CASE or after the selector is
    // refused.
    if (clauses == 0) return false;

    if (is("ELSE")) {
        const bool else_inserted = current()->is_inserted();
        if (!consume()) return false;
        // An inserted ELSE may be left without a value at the end of the items or before END, but
        // not before another WHEN.
        if (!(else_inserted && (position_ >= items_.size() || at_end_keyword()))) {
            const std::size_t from = position_;
            if (!parse_expression(depth + 1) && !at_clause_boundary(depth, from)) return false;
        }
    }
    if (at_end_keyword()) return consume();
    // Without an END the parse succeeds only for a CASE still open in the statement, and only when
    // no item is left over. Nested CASEs are parsed with open_ended false and so need their END.
    return open_ended && position_ == items_.size();
}

bool CaseParser::parse_when_part(bool searched, unsigned depth) {
    if (!searched) return parse_expression(depth + 1);
    if (depth + 1 > kMaxCaseDepth) return false;
    // AND and OR are read as one flat chain without precedence, because only the shape is checked
    // and no tree is built.
    for (;;) {
        if (!parse_predicate(depth + 1)) return false;
        if (!(is("AND") || is("OR"))) return true;
        if (!consume()) return false;
    }
}

bool CaseParser::parse_predicate(unsigned depth) {
    if (depth > kMaxCaseDepth) return false;
    while (is("NOT")) {
        // Every NOT uses up a level of depth, so a long run of them meets the same limit as nested
        // parentheses.
        if (++depth > kMaxCaseDepth) return false;
        if (!consume()) return false;
    }
    // A parenthesis at the start of a predicate opens a nested condition, and the predicate ends
    // at its closing parenthesis.
    if (is_char(U'(')) {
        if (!consume()) return false;
        if (!parse_predicate(depth + 1)) return false;
        while (is("AND") || is("OR")) {
            if (!consume() || !parse_predicate(depth + 1)) return false;
        }
        return is_char(U')') && consume();
    }

    const bool seen_before = placeholder_seen_;
    placeholder_open_ = true;
    const bool operand = parse_expression(depth);
    // Closed again before the operator is read, so the placeholder counts as a left operand and
    // not as the right side of a comparison, a LIKE pattern or an IN value.
    placeholder_open_ = false;
    if (!operand) return false;
    // A placeholder with nothing more of the predicate behind it is enough, because the operator
    // is still to be typed. CASE WHEN, the placeholder and THEN 1 END passes this way.
    if (placeholder_seen_ && !seen_before &&
        (position_ >= items_.size() || is("WHEN") || is("ELSE") || is("END") || is("THEN") || is_char(U')')))
        return true;

    if (is("IS")) {
        if (!consume()) return false;
        if (is("NOT") && !consume()) return false;
        return expect_keyword("NULL");
    }
    bool negated = false;
    if (is("NOT")) {
        negated = true;
        if (!consume()) return false;
    }
    if (is("LIKE")) return consume() && parse_expression(depth);
    if (is("IN")) {
        if (!consume() || !is_char(U'(') || !consume()) return false;
        for (std::size_t values = 1;; ++values) {
            if (values > kMaxInListValues || !parse_expression(depth)) return false;
            if (is_char(U',')) {
                if (!consume()) return false;
                continue;
            }
            return is_char(U')') && consume();
        }
    }
    // After an operand, NOT may introduce LIKE or IN and nothing else; NOT before a comparison
    // sign fails.
    if (negated) return false;

    const Item* item = current();
    if (!item || !item->is_token()) return false;
    const SqlToken* op = item->token;
    if (!(op->is_character(U'<') || op->is_character(U'=') || op->is_character(U'>'))) return false;
    if (!consume()) return false;
    // Two-character operators arrive as two tokens and are joined only when they touch. A < at
    // bytes 4 to 5 and an = starting at 5 make one operator, while an = starting at 6 is left to
    // parse_expression. A leading = never joins with what follows.
    if (!op->is_character(U'=') && position_ < items_.size() && items_[position_].is_token()) {
        const SqlToken* second = items_[position_].token;
        const bool pairs = second->is_character(U'=') || (op->is_character(U'<') && second->is_character(U'>'));
        if (pairs && second->start == op->end && !consume()) return false;
    }
    return parse_expression(depth);
}

bool CaseParser::parse_expression(unsigned depth) {
    if (depth > kMaxCaseDepth) return false;
    if (!parse_primary(depth)) return false;
    // Operators are taken from left to right without precedence. The depth stays the same along
    // the chain, so its length is bounded by the budget and not by the nesting limit.
    for (;;) {
        if (is("CONCAT") || is_char(U'*') || is_char(U'+') || is_char(U'-') || is_char(U'/')) {
            if (!consume()) return false;
        } else if (is_char(U'|') && position_ + 1 < items_.size() && item_is_char(items_[position_ + 1], U'|') &&
                   items_[position_ + 1].token->start == items_[position_].token->end) {
            if (!consume() || !consume()) return false;
        } else {
            return true;
        }
        if (!parse_primary(depth)) return false;
    }
}

bool CaseParser::parse_numeric() {
    auto [valid, next] = scan_numeric_literal(items_, position_, text_);
    if (!valid) return false;
    // The tokens are consumed one by one so that each is charged: 1.5 read as three tokens costs
    // three units.
    while (position_ < next)
        if (!consume()) return false;
    return true;
}

bool CaseParser::parse_primary(unsigned depth) {
    // Tested before all other forms, and only while a caller has opened the placeholder; recording
    // it here is what complete_case later relies on.
    if (placeholder_open_ && placeholder_allowed_ && is_placeholder()) {
        if (!consume()) return false;
        placeholder_seen_ = true;
        return true;
    }
    const unsigned inner = depth + 1;
    if (inner > kMaxCaseDepth) return false;
    const Item* item = current();
    if (!item) return false;
    if (is_char(U'(')) {
        if (!consume() || !parse_expression(inner)) return false;
        return is_char(U')') && consume();
    }
    // Nesting costs two levels here: a CASE directly in a THEN value of the outermost one is
    // reached through parse_expression at depth 1 and runs at depth 2.
    if (is("CASE")) return parse_case(inner, false);
    if (is("NULL")) return consume();
    if (is_char(U'+') || is_char(U'-')) return consume() && parse_numeric();
    if (item->is_token() && item->token->is(SqlTokenKind::Number)) return parse_numeric();
    if (item->is_token() && item->token->is(SqlTokenKind::StringLiteral)) return item->token->closed && consume();

    // parse_qualified_name moves a local index, and the items are then taken through consume, so
    // that names are charged like everything else.
    std::size_t end = position_;
    if (!parse_qualified_name(items_, end, text_, '.')) return false;
    while (position_ < end)
        if (!consume()) return false;
    if (!is_char(U'(')) return true;
    if (!consume()) return false;
    // An empty argument list is accepted here, whereas the loop below wants an expression after
    // the parenthesis and after each comma.
    if (is_char(U')')) return consume();
    for (std::size_t arguments = 1;; ++arguments) {
        if (arguments > kMaxInListValues || !parse_expression(inner)) return false;
        if (is_char(U',')) {
            if (!consume()) return false;
            continue;
        }
        return is_char(U')') && consume();
    }
}

namespace {

// The innermost CASE whose CASE lies before `first` and whose end is at or after `end`.
const CaseSpan* innermost_span(const std::vector<CaseSpan>& spans, std::size_t first, std::size_t end) {
    const CaseSpan* best = nullptr;
    for (const CaseSpan& span : spans)
        if (span.case_index < first && span.end_index >= end && (!best || span.case_index > best->case_index))
            best = &span;
    return best;
}

}  // namespace

KeywordResult complete_case(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                            AnalysisBudget& budget) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    bool any_case = false;
    for (const SqlToken* t : tokens) any_case = any_case || detail::is_kw(t, text, "CASE");
    // Returns before any charge, so a statement without CASE costs no budget here.
    if (!any_case) return KeywordCompletion::None{};
    if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};

    std::vector<CaseSpan> spans;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < n; ++i) {
        if (detail::is_kw(tokens[i], text, "CASE")) {
            // Checked before the push: 32 CASEs may be open at once, and the 33rd ends the
            // analysis.
            if (open.size() == kMaxOpenCases) return KeywordCompletion::AnalysisLimit{};
            open.push_back(i);
        } else if (detail::is_kw(tokens[i], text, "END")) {
            // An END that closes no CASE makes the pairing unreliable, so no candidates are
            // offered for the statement.
            if (open.empty()) return KeywordCompletion::None{};
            spans.push_back(CaseSpan{open.back(), i, true});
            open.pop_back();
        }
    }
    // CASEs left open reach to the end of the tokens, and closed set to false later lets their
    // probe end without END.
    for (std::size_t index : open) spans.push_back(CaseSpan{index, n, false});

    std::vector<KeywordPrefix> alternatives;
    if (auto kp = keyword_prefix_at(tokens, text, cursor, CASE_KEYWORDS)) {
        // A word followed by a blank can be a finished operand as well as the start of a keyword.
        // After THEN E and a blank, E may be a value, so an empty prefix at the cursor is tried
        // first and the word as a prefix second.
        if (!kp->prefix.empty() && kp->end == cursor && tokens[kp->end_token - 1]->end < cursor) {
            const std::size_t e = detail::count_ending_by(tokens, cursor);
            alternatives.push_back(KeywordPrefix{{}, {}, e, e, cursor, cursor});
        }
        alternatives.push_back(std::move(*kp));
    }

    for (const KeywordPrefix& alt : alternatives) {
        const CaseSpan* span = innermost_span(spans, alt.first_token, alt.end_token);
        if (!span) continue;
        const std::string_view typed = slice(text, alt.start, cursor);
        const bool typed_has_blank = detail::has_white_space(typed);
        std::vector<KeywordItem> items;
        for (std::string_view keyword : CASE_KEYWORDS) {
            if (keyword.substr(0, alt.prefix.size()) != alt.prefix) continue;
            if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
            std::size_t probe_index = 0;
            const std::vector<Item> probe =
                build_probe(tokens, *span, alt.first_token, alt.end_token, keyword, probe_index);
            // Recovery is on for THEN alone, so damage in other clauses hides WHEN and ELSE but
            // need not hide THEN.
            CaseParser parser(probe, text, budget, probe_index, false, keyword == "THEN");
            // The position test refuses a probe whose CASE ends early and leaves items behind.
            const bool parsed = parser.parse_case(0, !span->closed) && parser.position() == probe.size();
            // Must come before the result is used, since an exhausted budget also makes parse_case
            // return false and would look like a keyword that does not fit.
            if (budget.remaining == 0) return KeywordCompletion::AnalysisLimit{};
            if (!parsed) continue;
            const std::string suffix = !alt.tail.empty() ? alt.tail : std::string(detail::blank_suffix(text, alt.end));
            std::string base = typed_has_blank ? std::string(typed) + std::string(keyword.substr(alt.prefix.size()))
                                               : std::string(keyword);
            items.push_back(KeywordItem{std::string(keyword) + suffix, std::move(base), keyword});
        }
        // The first reading that gives candidates wins, and the second is then not tried.
        if (!items.empty()) {
            auto range = text::position_at(text, alt.start, alt.end);
            if (!range) return std::unexpected(range.error());
            return KeywordCompletion::Candidates{std::move(items), *range};
        }
    }

    // No keyword fits: is a condition operand expected at the cursor?
    std::size_t first = n;
    std::size_t end = n;
    bool replaced = false;
    for (std::size_t i = 0; i < n; ++i) {
        const SqlToken* t = tokens[i];
        // Both ends count, so an identifier the cursor merely touches is replaced by the
        // placeholder.
        if (t->start <= cursor && cursor <= t->end && item_identifier(Item::of(t), text)) {
            first = i;
            end = i + 1;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        const std::size_t k = detail::count_ending_by(tokens, cursor);
        // Without such an identifier there must be white space between the previous token and the
        // cursor. This turns away a cursor right after an operator or inside a string literal.
        if (k == 0 || tokens[k - 1]->end >= cursor || !detail::all_white_space(slice(text, tokens[k - 1]->end, cursor)))
            return KeywordCompletion::None{};
        first = end = k;
    }
    const CaseSpan* span = innermost_span(spans, first, end);
    if (!span) return KeywordCompletion::None{};
    if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
    std::size_t probe_index = 0;
    const std::vector<Item> probe = build_probe(tokens, *span, first, end, kConditionPlaceholder, probe_index);
    CaseParser parser(probe, text, budget, probe_index, true, true);
    const bool parsed = parser.parse_case(0, !span->closed) && parser.position() == probe.size();
    if (budget.remaining == 0) return KeywordCompletion::AnalysisLimit{};
    // A good parse is not enough: the placeholder must also have been taken as an operand in a
    // condition.
    if (parsed && parser.placeholder_seen()) return KeywordCompletion::ConditionOperand{};
    return KeywordCompletion::None{};
}

}  // namespace devoro::syntax::case_
