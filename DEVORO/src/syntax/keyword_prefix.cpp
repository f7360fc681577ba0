/*
 * Finds the keyword text around the cursor and the token and byte range a chosen keyword would
 * replace. The word at the cursor is tried first, then an unfinished word just before it; failing
 * both, an empty prefix with a zero-width range is returned for a plain insertion. A word found
 * this way may be joined with its left or right neighbour when the two form a listed pair, and the
 * joined text is checked against the keyword list before it is returned.
 */
#include "DEVORO/src/syntax/keyword_prefix.hpp"

#include <algorithm>

#include "DEVORO/src/syntax/operators/operators.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax {

using detail::slice;
using operators::is_inline_blank;
using operators::upper_ascii_word;

namespace {

bool some_keyword_begins_with(std::span<const std::string_view> keywords, std::string_view prefix) {
    return std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return k.starts_with(prefix); });
}

bool holds(std::span<const std::string_view> keywords, std::string_view keyword) {
    return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}

}  // namespace

std::optional<KeywordPrefix> keyword_prefix_at(TokenRefs tokens, std::string_view text, std::uint64_t cursor,
                                               std::span<const std::string_view> keywords) {
    const std::size_t n = tokens.size();
    if (n == 0) return std::nullopt;

    std::optional<std::size_t> word;
    // Touching either end of a word is enough, and the first such word wins; a cursor strictly
    // inside a non-word token yields none.
    for (std::size_t i = 0; i < n; ++i) {
        const SqlToken* t = tokens[i];
        if (!t->is_word()) {
            if (t->start < cursor && cursor < t->end) return std::nullopt;
            continue;
        }
        if (!word && t->start <= cursor && cursor <= t->end) word = i;
    }

    if (!word) {
        for (std::size_t i = n; i-- > 0;) {
            const SqlToken* t = tokens[i];
            if (!t->is_word() || t->end >= cursor || cursor - t->end > 16 ||
                !is_inline_blank(slice(text, t->end, cursor)))
                continue;
            auto upper = upper_ascii_word(detail::token_text(t, text));
            // A word that is already a whole keyword is finished, so it does not become the
            // prefix. GROUP, with only GROUP BY in the list, is unfinished and does.
            if (!upper || holds(keywords, *upper)) continue;
            if (some_keyword_begins_with(keywords, *upper)) {
                word = i;
                break;
            }
        }
    }

    if (!word) {
        const std::size_t e = detail::count_ending_by(tokens, cursor);
        if (e == 0 || tokens[e - 1]->end == cursor || !detail::all_white_space(slice(text, tokens[e - 1]->end, cursor)))
            return std::nullopt;
        return KeywordPrefix{{}, {}, e, e, cursor, cursor};
    }

    const std::size_t k = *word;
    const SqlToken* w = tokens[k];
    // Only the part before the cursor counts as typed, yet the whole word is replaced: with the
    // cursor after SO in SOME, the prefix is SO and the range covers all four letters.
    auto typed = upper_ascii_word(slice(text, w->start, std::min(w->end, cursor)));
    if (!typed) return std::nullopt;
    KeywordPrefix result;
    result.prefix = std::move(*typed);
    if (w->end < cursor) result.tail = std::string(slice(text, w->end, cursor));
    result.first_token = k;
    result.end_token = k + 1;
    result.start = w->start;
    result.end = std::max(w->end, cursor);

    if (k > 0 && !keywords.empty()) {
        const SqlToken* before = tokens[k - 1];
        for (auto [first, second] : KEYWORD_PAIRS) {
            if (!detail::is_kw(before, text, first)) continue;
            const std::string pair = std::string(first) + " " + std::string(second);
            if (holds(keywords, pair) && is_inline_blank(slice(text, before->end, w->start))) {
                result.first_token = k - 1;
                result.start = before->start;
                result.prefix = detail::upper_ascii_copy(detail::token_text(before, text)) + " " + result.prefix;
            }
            // The first words in KEYWORD_PAIRS are distinct, so no later pair could match.
            break;
        }
    }

    if (result.end_token < n) {
        const SqlToken* next = tokens[result.end_token];
        if (is_inline_blank(slice(text, w->end, next->start))) {
            for (auto [first, second] : KEYWORD_PAIRS) {
                const std::string pair = std::string(first) + " " + std::string(second);
                // For GRO followed by BY, the prefix selects GROUP BY and the range grows over BY,
                // so that BY is not left behind twice. A prefix already joined on the left holds a
                // blank and begins no first word here.
                if (detail::is_kw(next, text, second) && first.starts_with(result.prefix) && holds(keywords, pair)) {
                    result.end_token += 1;
                    result.end = next->end;
                    result.tail.clear();
                    break;
                }
            }
        }
    }

    if (!some_keyword_begins_with(keywords, result.prefix) ||
        detail::has_line_break(slice(text, result.start, result.end)))
        return std::nullopt;
    return result;
}

}  // namespace devoro::syntax
