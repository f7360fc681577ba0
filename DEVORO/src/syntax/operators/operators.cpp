/*
 * Offers the operators that can follow a column-like operand, each one tested by inserting it and
 * validating the resulting statement. The first half works out which tokens the operator would
 * replace, as the half-open span from s to e, together with phrase, the part typed before the
 * cursor, and tail, the operator words already present after it. The second half checks the
 * operand before s and then filters the operator table by phrase, tail and validity. A cursor
 * touching a word and a cursor in white space take separate branches that fill the same variables.
 */
#include "DEVORO/src/syntax/operators/operators.hpp"

#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::operators {

using detail::is_char;
using detail::is_kw;
using detail::slice;

bool is_inline_blank(std::string_view text) { return !detail::has_line_break(text) && detail::all_white_space(text); }

std::optional<std::string> upper_ascii_word(std::string_view text) {
    if (text.size() > 16 || !detail::is_ascii(text)) return std::nullopt;
    return detail::upper_ascii_copy(text);
}

std::vector<Item> operator_probe(TokenRefs tokens, std::size_t s, std::string_view op, std::size_t e) {
    return probe_items(tokens, s, op, e);
}

namespace {

bool ascii_word(const SqlToken* t, std::string_view text) {
    return t->is_word() && detail::is_ascii(detail::token_text(t, text));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

KeywordResult complete_operator(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor, std::uint8_t mode,
                                AnalysisBudget& budget) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    // The first ten entries form the smaller set, so the order of OPERATOR_KEYWORDS matters: both
    // NOT forms must stay last.
    const std::size_t count = mode == 3 ? 12 : 10;
    auto matches_any = [&](std::string_view phrase) {
        for (std::size_t i = 0; i < count; ++i)
            if (starts_with(OPERATOR_KEYWORDS[i], phrase)) return true;
        return false;
    };

    for (const SqlToken* t : tokens)
        if (!t->is_word() && t->start < cursor && cursor < t->end) return KeywordCompletion::None{};

    std::size_t s = 0;
    std::size_t e = 0;
    std::uint64_t range_start = cursor;
    std::uint64_t range_end = cursor;
    std::string phrase;
    std::string tail;

    std::optional<std::size_t> word;
    for (std::size_t i = 0; i < n; ++i) {
        if (tokens[i]->is_word() && tokens[i]->start <= cursor && cursor <= tokens[i]->end) {
            word = i;
            break;
        }
    }

    auto take_word = [&](std::size_t index) {
        range_end = tokens[index]->end;
        if (!tail.empty()) tail += ' ';
        tail += detail::upper_ascii_copy(detail::token_text(tokens[index], text));
        e = index + 1;
    };

    if (word) {
        const std::size_t u = *word;
        bool found = false;
        // Starts up to two words back, so the longest phrase wins. For x IS NO, the phrase X IS NO
        // begins no operator, but IS NO begins IS NOT NULL, so s lands on IS and x is left as the
        // operand.
        for (std::size_t first = u >= 2 ? u - 2 : 0; first <= u; ++first) {
            bool usable = true;
            for (std::size_t i = first; i <= u && usable; ++i) {
                usable = ascii_word(tokens[i], text) &&
                         (i == first || is_inline_blank(slice(text, tokens[i - 1]->end, tokens[i]->start)));
            }
            if (!usable) continue;
            std::string candidate;
            for (std::size_t i = first; i < u; ++i) {
                candidate += detail::upper_ascii_copy(detail::token_text(tokens[i], text));
                candidate += ' ';
            }
            auto typed = upper_ascii_word(slice(text, tokens[u]->start, cursor));
            if (!typed) return KeywordCompletion::None{};
            candidate += *typed;
            if (!matches_any(candidate)) continue;
            phrase = std::move(candidate);
            s = first;
            e = u + 1;
            range_start = tokens[s]->start;
            range_end = tokens[u]->end;
            found = true;
            break;
        }
        if (!found) return KeywordCompletion::None{};
        if (is_kw(tokens[s], text, "IS")) {
            // Takes in the rest of an IS phrase up to three words in all, so that choosing an
            // operator replaces those words instead of repeating them.
            while (e < n && e - s <= 2 && (is_kw(tokens[e], text, "NOT") || is_kw(tokens[e], text, "NULL")) &&
                   is_inline_blank(slice(text, tokens[e - 1]->end, tokens[e]->start)))
                take_word(e);
        }
        if (mode == 3 && is_kw(tokens[s], text, "NOT") && e - s < 2 && e < n &&
            (is_kw(tokens[e], text, "LIKE") || is_kw(tokens[e], text, "IN")) &&
            is_inline_blank(slice(text, tokens[e - 1]->end, tokens[e]->start)))
            take_word(e);
        // The replaced range has to stay on one line.
        if (detail::has_line_break(slice(text, range_start, range_end))) return KeywordCompletion::None{};
    } else {
        e = detail::count_ending_by(tokens, cursor);
        if (e == 0 || tokens[e - 1]->end == cursor || !detail::all_white_space(slice(text, tokens[e - 1]->end, cursor)))
            return KeywordCompletion::None{};
        const SqlToken* before = tokens[e - 1];
        // After NOT and blanks the operator is half typed, so the range reaches back to NOT. A
        // LIKE or IN on the same line after the cursor joins it as the tail.
        if (mode == 3 && is_kw(before, text, "NOT") && cursor - before->end <= 16 &&
            is_inline_blank(slice(text, before->end, cursor))) {
            phrase = "NOT ";
            s = e - 1;
            range_start = before->start;
            range_end = cursor;
            if (e < n && (is_kw(tokens[e], text, "LIKE") || is_kw(tokens[e], text, "IN")) &&
                is_inline_blank(slice(text, cursor, tokens[e]->start)))
                take_word(e);
        } else {
            s = e;
        }
    }

    // An operand must stand before the operator: a name of at most two parts.
    if (s == 0) return KeywordCompletion::None{};
    const SqlToken* operand = tokens[s - 1];
    // The gap to the operand must be 1 to 16 bytes of white space, line breaks included. Testing
    // the order first keeps the unsigned subtraction from wrapping.
    if (!item_identifier(Item::of(operand), text) || range_start <= operand->end || range_start - operand->end > 16 ||
        !detail::all_white_space(slice(text, operand->end, range_start)))
        return KeywordCompletion::None{};
    // Reading backwards, t.a passes, while s.t.a is refused at the second dot.
    if (s >= 2 && is_char(tokens[s - 2], U'.')) {
        if (s < 3 || !item_identifier(Item::of(tokens[s - 3]), text)) return KeywordCompletion::None{};
        if (s >= 4 && is_char(tokens[s - 4], U'.')) return KeywordCompletion::None{};
    }

    const std::string_view typed = slice(text, range_start, cursor);
    const bool typed_has_blank = detail::has_white_space(typed);
    std::vector<KeywordItem> items;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view op = OPERATOR_KEYWORDS[i];
        if (!starts_with(op, phrase)) continue;
        if (!tail.empty() && !ends_with(op, " " + tail)) continue;
        // One pass is charged for each operator probed. Running out drops the items gathered so
        // far, so a partial list is never returned.
        if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
        const std::vector<Item> probe = operator_probe(tokens, s, op, e);
        if (!is_valid_select(probe, text, request.system_naming, mode, false)) continue;
        // Keeps typed text that holds a blank exactly as written and adds only what is missing:
        // is, two blanks, no becomes the same text followed by T NULL. The first field of the item
        // has the regular spelling instead.
        std::string base =
            typed_has_blank ? std::string(typed) + std::string(op.substr(phrase.size())) : std::string(op);
        items.push_back(KeywordItem{std::string(op) + " ", std::move(base), op});
    }
    if (items.empty()) return KeywordCompletion::None{};
    auto range = text::position_at(text, range_start, range_end);
    if (!range) return std::unexpected(range.error());
    return KeywordCompletion::OperatorCandidates{std::move(items), *range};
}

}  // namespace devoro::syntax::operators
