/*
 * Decides whether a list of items, the typed tokens with a candidate keyword perhaps put in, reads
 * as one plain SELECT. A list such as probe_items or token_items builds goes to is_valid_select,
 * which finds FROM and the later clauses outside parentheses, lets is_valid_from_clause walk the
 * tables and joins, and hands each clause body to a condition, name-list or row-count check. Some
 * rules are looser after an inserted word, because what follows it may not be typed yet; `mode`
 * decides part of this. Items own nothing, so the tokens and the keyword text must outlive them.
 */
#include "DEVORO/src/syntax/shape.hpp"

#include <algorithm>

#include "DEVORO/src/syntax/condition.hpp"
#include "DEVORO/src/syntax/token_text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::syntax {

using detail::is_char;
using detail::is_kw;

std::vector<Item> token_items(TokenRefs tokens) {
    std::vector<Item> items;
    items.reserve(tokens.size());
    for (const SqlToken* t : tokens) items.push_back(Item::of(t));
    return items;
}

// Replaces the tokens in [first, end) by the keyword's words. With five tokens, first 2, end 3 and
// "GROUP BY", the result is tokens 0 and 1, GROUP, BY, then tokens 3 and 4. Both bounds are
// clamped, so an `end` before `first` replaces nothing and simply inserts.
std::vector<Item> probe_items(TokenRefs tokens, std::size_t first, std::string_view keyword, std::size_t end) {
    std::vector<Item> items;
    first = std::min(first, tokens.size());
    end = std::min(std::max(end, first), tokens.size());
    items.reserve(tokens.size() - (end - first) + 3);
    for (std::size_t i = 0; i < first; ++i) items.push_back(Item::of(tokens[i]));
    std::size_t pos = 0;
    while (pos < keyword.size()) {
        std::size_t blank = keyword.find(' ', pos);
        if (blank == std::string_view::npos) blank = keyword.size();
        // Each word becomes its own item, since the validator compares one word per item; the test
        // skips the empty pieces that doubled or outer blanks would give.
        if (blank > pos) items.push_back(Item::text(keyword.substr(pos, blank - pos)));
        pos = blank + 1;
    }
    for (std::size_t i = end; i < tokens.size(); ++i) items.push_back(Item::of(tokens[i]));
    return items;
}

bool item_is_keyword(const Item& item, std::string_view text, std::string_view keyword) {
    if (item.is_token()) return is_kw(item.token, text, keyword);
    return item.inserted == keyword;
}

bool item_is_char(const Item& item, char32_t c) { return item.is_token() && is_char(item.token, c); }

bool item_is_by(const Item& item, std::string_view text) { return item_is_keyword(item, text, "BY"); }

// The digit test also turns down number tokens such as 1.5 or 1e3, which cannot be row counts. The
// size of the value is not limited here.
bool is_unsigned_integer(const Item& item, std::string_view text) {
    if (!item.is_token() || !item.token->is(SqlTokenKind::Number)) return false;
    std::string_view digits = detail::token_text(item.token, text);
    if (digits.empty()) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A typed AS does not count. An inserted one tells is_valid_select that the candidate is an alias
// keyword, which excuses an empty select list.
bool contains_text_as(Items items) {
    return std::any_of(items.begin(), items.end(), [](const Item& i) { return i.is_inserted() && i.inserted == "AS"; });
}

bool contains_text_join(Items items) {
    return std::any_of(items.begin(), items.end(),
                       [](const Item& i) { return i.is_inserted() && i.inserted == "JOIN"; });
}

bool is_usable_name(std::string_view name) {
    if (name.empty() || name.size() > 512) return false;
    std::size_t characters = 0;
    for (unsigned char c : name) {
        if (c == 0 || c == '\n' || c == '\r') return false;
        // Counts every byte that is not a UTF-8 continuation byte, so a two-byte letter is one
        // character: 128 of them take 256 bytes and still pass, while 129 ASCII letters fail.
        if ((c & 0xC0) != 0x80) ++characters;
    }
    return characters <= 128;
}

static bool is_syntax_keyword(const SqlToken* t, std::string_view text) {
    if (!t->is_word()) return false;
    for (std::string_view k : SYNTAX_KEYWORDS)
        if (is_kw(t, text, k)) return true;
    return false;
}

// Callers rely on an inserted word or a syntax keyword giving no name: this is what keeps LEFT or
// ON after a table from being taken as its alias.
std::optional<std::string> item_identifier(const Item& item, std::string_view text) {
    if (!item.is_token()) return std::nullopt;
    if (is_syntax_keyword(item.token, text)) return std::nullopt;
    auto name = tokenizer::identifier_name(*item.token, text);
    if (!name || !is_usable_name(*name)) return std::nullopt;
    return name;
}

// On success `position` is just past the name: for a.b it moves by three. A third part is not
// read, so a.b.c stops at the second dot, where the callers find nothing they accept. On failure
// `position` may already have moved, so the caller must give up and not retry from it.
bool parse_qualified_name(Items items, std::size_t& position, std::string_view text, char separator) {
    if (position >= items.size() || !item_identifier(items[position], text)) return false;
    ++position;
    if (position < items.size() &&
        (item_is_char(items[position], U'.') || (separator == '/' && item_is_char(items[position], U'/')))) {
        ++position;
        if (position >= items.size() || !item_identifier(items[position], text)) return false;
        ++position;
    }
    return true;
}

// Reads name, optional direction, then a comma or the end. After a comma another name is due, so a
// trailing comma fails in parse_qualified_name. ASC and DESC are taken only with `order_by`.
bool is_valid_name_list(Items items, std::string_view text, bool order_by, bool empty_allowed) {
    if (items.empty()) return empty_allowed;
    std::size_t pos = 0;
    for (;;) {
        if (!parse_qualified_name(items, pos, text, '.')) return false;
        if (order_by && pos < items.size() &&
            (item_is_keyword(items[pos], text, "ASC") || item_is_keyword(items[pos], text, "DESC")))
            ++pos;
        if (pos == items.size()) return true;
        if (!item_is_char(items[pos], U',')) return false;
        ++pos;
    }
}

static bool is_any_item_keyword(const Item& item, std::string_view text, std::span<const std::string_view> words) {
    for (std::string_view w : words)
        if (item_is_keyword(item, text, w)) return true;
    return false;
}

// Each turn of the loop reads one table reference with its alias, then its ON condition if a join
// before it asked for one, then the comma or join words that lead to the next. `needs_on` carries
// that demand from one turn to the next.
bool is_valid_from_clause(Items items, std::string_view text, bool system_naming, std::uint8_t mode) {
    const std::size_t n = items.size();
    const char separator = system_naming ? '/' : '.';
    const bool relaxed = mode == 2 || mode == 3;
    std::vector<std::string> correlation_names;
    std::size_t pos = 0;
    bool needs_on = false;
    for (std::size_t reference = 0;; ++reference) {
        // References count from 0, so the eighth is read and a ninth is refused.
        if (reference == kMaxTableReferences) return false;
        if (!parse_qualified_name(items, pos, text, separator)) return false;
        // Without an alias the last part of the name serves as correlation name: APP.ITEMS goes by
        // ITEMS. The dereference holds because parse_qualified_name has just accepted this item as
        // a name.
        std::string correlation = *item_identifier(items[pos - 1], text);
        // Only a typed AS must be followed by an alias; the inserted one has its own branch below,
        // where no alias can be there yet.
        if (pos < n && items[pos].is_token() && is_kw(items[pos].token, text, "AS")) {
            ++pos;
            auto alias = pos < n ? item_identifier(items[pos], text) : std::nullopt;
            if (!alias) return false;
            correlation = std::move(*alias);
            ++pos;
        } else if (pos < n && items[pos].is_inserted() && items[pos].inserted == "AS") {
            // The user is about to type an alias of the first table.
            return pos == n - 1 && relaxed && reference == 0 && !needs_on;
        } else if (pos < n) {
            if (auto alias = item_identifier(items[pos], text)) {
                correlation = std::move(*alias);
                ++pos;
            }
        }
        // Two references may not share a correlation name: S.T, U.T is refused because both go by
        // T, but S.T A, U.T B passes.
        if (std::find(correlation_names.begin(), correlation_names.end(), correlation) != correlation_names.end())
            return false;
        correlation_names.push_back(std::move(correlation));

        if (needs_on) {
            if (pos >= n || !item_is_keyword(items[pos], text, "ON")) return false;
            const bool on_inserted = items[pos].is_inserted();
            ++pos;
            // The condition runs to the first comma or join word outside parentheses, so the comma
            // in ON A = F(B, C) stays part of it.
            std::size_t end = pos;
            int depth = 0;
            for (; end < n; ++end) {
                const Item& item = items[end];
                if (item_is_char(item, U'(')) {
                    ++depth;
                } else if (item_is_char(item, U')')) {
                    --depth;
                } else if (depth == 0 &&
                           (item_is_char(item, U',') || is_any_item_keyword(item, text, ON_CONDITION_END_KEYWORDS))) {
                    break;
                }
            }
            Items condition = items.subspan(pos, end - pos);
            if (condition.empty()) {
                // A missing condition is accepted only right after a candidate ON in modes 2 and
                // 3; a typed ON needs its condition.
                if (!(on_inserted && relaxed)) return false;
            } else {
                ConditionParser parser(condition, text, mode);
                // The parser may stop early on a valid beginning, so its position must also have
                // reached the end of the slice.
                if (!parser.parse_condition(0) || parser.position() != condition.size()) return false;
            }
            pos = end;
        }

        if (pos == n) return true;
        if (item_is_char(items[pos], U',')) {
            ++pos;
            // A comma starts an independent reference, so the ON demand of an earlier join must
            // not reach it.
            needs_on = false;
            continue;
        }
        std::string_view prefix;
        for (std::string_view p : JOIN_PREFIX_KEYWORDS) {
            if (item_is_keyword(items[pos], text, p)) {
                prefix = p;
                break;
            }
        }
        if (!prefix.empty()) {
            ++pos;
            if (pos < n && item_is_keyword(items[pos], text, "OUTER")) {
                // OUTER goes with LEFT, RIGHT and FULL only.
                if (prefix == "INNER" || prefix == "CROSS") return false;
                ++pos;
            }
        }
        if (pos >= n || !item_is_keyword(items[pos], text, "JOIN")) return false;
        const bool join_inserted = items[pos].is_inserted();
        ++pos;
        // A plain JOIN leaves `prefix` empty and so needs ON like the others; CROSS JOIN alone
        // does without.
        needs_on = prefix != "CROSS";
        // With a candidate JOIN at the very end the next table is still to be typed. In other
        // modes the loop goes on and fails for want of a name.
        if (join_inserted && pos == n && relaxed) return true;
    }
}

namespace {

// Where a clause keyword stands in the item list, and its place in the required clause order.
struct Clause {
    std::size_t index;
    int rank;
};

// Ranks rise in the order the clauses must follow; 0 marks an item that starts no clause.
int clause_rank(const Item& item, std::string_view text) {
    static constexpr std::pair<std::string_view, int> kRanks[] = {{"WHERE", 2}, {"GROUP", 3},  {"HAVING", 4},
                                                                  {"ORDER", 5}, {"OFFSET", 6}, {"FETCH", 7}};
    for (auto [word, rank] : kRanks)
        if (item_is_keyword(item, text, word)) return rank;
    return 0;
}

}  // namespace

// Works in two passes: the first records where FROM and the clause keywords stand, the second
// checks the select list, the FROM clause and each clause body between those marks.
bool is_valid_select(Items items, std::string_view text, bool system_naming, std::uint8_t mode, bool as_typed) {
    if (items.empty() || !item_is_keyword(items[0], text, "SELECT")) return false;
    const std::size_t n = items.size();

    std::vector<Clause> clauses;
    std::optional<std::size_t> from;
    int depth = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Item& item = items[i];
        if (item_is_char(item, U'(')) {
            ++depth;
            continue;
        }
        if (item_is_char(item, U')')) {
            if (--depth < 0) return false;
            continue;
        }
        // Words inside parentheses are passed over, so the FROM and WHERE of a nested query
        // neither count as a second FROM nor split the outer statement.
        if (depth != 0) continue;
        if (item_is_keyword(item, text, "FROM")) {
            if (from) return false;
            from = i;
        } else if (int rank = clause_rank(item, text)) {
            clauses.push_back({i, rank});
        }
    }
    if (depth != 0 || !from) return false;

    const std::size_t f = *from;
    // The FROM clause ends at the first clause keyword, or at the end of the items when there is
    // none.
    const std::size_t c = clauses.empty() ? n : clauses.front().index;
    for (const Clause& clause : clauses)
        if (clause.index < f) return false;

    // Select list.
    if (f == 1) {
        // FROM directly after SELECT means an empty list. It passes with a candidate AS after
        // FROM, or in mode 3 with a candidate JOIN inside the FROM clause, or in mode 3 for a
        // statement checked as typed with nothing inserted.
        bool passes = n > 2 && contains_text_as(items.subspan(2));
        if (!passes && mode == 3 && contains_text_join(items.subspan(1, c - 1))) passes = true;
        if (!passes && mode == 3 && as_typed &&
            std::none_of(items.begin(), items.end(), [](const Item& i) { return i.is_inserted(); }))
            passes = true;
        if (!passes) return false;
    } else {
        // No candidate may stand in the select list. This loop also ensures that the token pointer
        // read next is not null.
        for (std::size_t i = 1; i < f; ++i)
            if (items[i].is_inserted()) return false;
        const SqlToken* last = items[f - 1].token;
        // The list is not parsed; only its last token is tested, for signs that something must
        // follow. SELECT A, FROM T fails, while SELECT * FROM T passes.
        if (is_char(last, U'(') || is_char(last, U'+') || is_char(last, U',') || is_char(last, U'-') ||
            is_char(last, U'=') || is_kw(last, text, "AS"))
            return false;
    }

    if (!is_valid_from_clause(items.subspan(f + 1, c - (f + 1)), text, system_naming, mode)) return false;

    int last_rank = 1;
    for (std::size_t k = 0; k < clauses.size(); ++k) {
        const Clause& clause = clauses[k];
        const std::size_t body_end = k + 1 < clauses.size() ? clauses[k + 1].index : n;
        // Ranks must rise strictly, which refuses both a repeated clause (2 after 2) and a wrong
        // order such as WHERE after ORDER BY (2 after 5). The start value 1 lies below WHERE.
        if (clause.rank <= last_rank) return false;
        last_rank = clause.rank;
        const Item& keyword = items[clause.index];
        // A clause whose keyword is the candidate may have an empty name list, since the names
        // come after it.
        const bool inserted = keyword.is_inserted();
        std::size_t body_start = clause.index + 1;
        if (clause.rank == 3 || clause.rank == 5) {
            if (body_start >= body_end || !item_is_by(items[body_start], text)) return false;
            ++body_start;
        }
        Items body = items.subspan(body_start, body_end - body_start);
        switch (clause.rank) {
            case 2:
            case 4:
                if (!is_valid_condition(body, text, inserted, mode)) return false;
                break;
            case 3:
                if (!is_valid_name_list(body, text, false, inserted)) return false;
                break;
            case 5:
                if (!is_valid_name_list(body, text, true, inserted)) return false;
                break;
            case 6:
                // The size test comes first so that the indexes are in range. Unlike the name
                // lists, row counts get no allowance for an inserted keyword: OFFSET fits only
                // before a complete "10 ROWS".
                if (body.size() != 2 || !is_unsigned_integer(body[0], text) ||
                    !(item_is_keyword(body[1], text, "ROW") || item_is_keyword(body[1], text, "ROWS")))
                    return false;
                break;
            case 7:
                if (body.size() != 4 ||
                    !(item_is_keyword(body[0], text, "FIRST") || item_is_keyword(body[0], text, "NEXT")) ||
                    !is_unsigned_integer(body[1], text) ||
                    !(item_is_keyword(body[2], text, "ROW") || item_is_keyword(body[2], text, "ROWS")) ||
                    !item_is_keyword(body[3], text, "ONLY"))
                    return false;
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace devoro::syntax
