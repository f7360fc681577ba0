/*
 * Finds the documentation card for the word under the cursor, or nothing when that word is used as
 * a name rather than as SQL. keyword_hover tokenizes the statement around the position, and
 * find_phrase lays the longest documented phrase over the cursor token. find_function_entry may
 * then swap in a function card when a parenthesis follows. Last, window_context and keyword_at
 * look at the neighbouring tokens to reject aliases, tables, columns and other names. Token
 * indexes in these helpers count significant tokens of the one statement, and the cards returned
 * point into the constant tables.
 */
#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "DEVORO/src/call_context/statement_around.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

using tokenizer::is_keyword;

// Calls that window_context accepts in front of OVER. A name left out here makes its closing
// parenthesis an ordinary one, so OVER, PARTITION BY and RANGE after it get no hover.
constexpr std::array<std::string_view, 22> kAggregateOrWindowCallNames = {
    "ANY_VALUE",  "COUNT_BIG",     "EVERY",   "MEDIAN",   "STDDEV",     "STDDEV_POP", "STDDEV_SAMP", "VAR",
    "VARIANCE",   "VARIANCE_SAMP", "VAR_POP", "VAR_SAMP", "DENSE_RANK", "LAG",        "LEAD",        "RANK",
    "ROW_NUMBER", "COUNT",         "SUM",     "AVG",      "MIN",        "MAX"};

// Rows of the keyword table that find_function_entry may return as functions. Other keyword rows
// are passed over there, so a function of the same name in a later table can still be found.
constexpr std::array<std::string_view, 8> kKeywordFunctions = {
    "COALESCE", "JSON_ARRAY", "JSON_QUERY", "JSON_VALUE", "JSON_OBJECT", "JSON_UPDATE", "JSON_TO_BSON", "BSON_TO_JSON"};

// Words that still count as calls before a parenthesis although find_function_entry has no row for
// them. For other keywords, such as IN or VALUES, the parenthesis is plain syntax and the call
// rules of keyword_at must not apply.
constexpr std::array<std::string_view, 8> kFunctionLikeKeywords = {
    "SUM", "AVG", "CAST", "COUNT", "JSON_TABLE", "JSON_EXISTS", "JSON_ARRAYAGG", "JSON_OBJECTAGG"};

// Words after which an expression may start, so a call name that follows one of them is a real
// call. SELECT belongs to the same rule but is tested separately in keyword_at.
constexpr std::array<std::string_view, 18> kExpressionStartWords = {
    "VALUES", "RETURN", "DISTINCT", "ALL",  "WHERE", "ON",   "HAVING", "BY",      "AND",
    "OR",     "NOT",    "WHEN",     "THEN", "ELSE",  "CASE", "CONCAT", "BETWEEN", "LIKE"};

// Words that keep their keyword meaning before a parenthesis even when not treated as a call. Any
// other single word in that place is taken for a name by keyword_at, so a new keyword that can
// stand before a parenthesis has to be added here to get its hover.
constexpr std::array<std::string_view, 37> kWordsBeforeParenthesis = {
    "SELECT",      "FROM",          "JOIN",           "WHERE",        "ON",         "HAVING",
    "IN",          "NOT",           "LIKE",           "AND",          "OR",         "COUNT",
    "SUM",         "AVG",           "COALESCE",       "CAST",         "CASE",       "EXISTS",
    "VALUES",      "WITH",          "USING",          "LATERAL",      "BETWEEN",    "JSON_ARRAY",
    "JSON_OBJECT", "JSON_ARRAYAGG", "JSON_OBJECTAGG", "JSON_QUERY",   "JSON_VALUE", "JSON_TABLE",
    "JSON_EXISTS", "JSON_UPDATE",   "JSON_TO_BSON",   "BSON_TO_JSON", "ANY",        "ALL",
    "SOME"};

// Special registers that may be followed by a precision in parentheses, as in CURRENT
// TIMESTAMP(6). The two-word and the underscore spellings are separate entries because the
// comparison is exact.
constexpr std::array<std::string_view, 4> kRegistersWithPrecision = {"LOCALTIME", "LOCALTIMESTAMP", "CURRENT TIMESTAMP",
                                                                     "CURRENT_TIMESTAMP"};

// Object types whose name follows directly in a CREATE or DROP statement.
constexpr std::array<std::string_view, 6> kObjectTypes = {"TABLE", "VIEW", "INDEX", "PROCEDURE", "FUNCTION", "SCHEMA"};

// An exact, case-sensitive comparison, which suits names from the documentation tables. Tokens
// from the user's text go through is_any_keyword instead.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The token is a Word equal (ASCII case ignored) to one of the words.
template <std::size_t N>
bool is_any_keyword(const SqlToken& token, std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return is_keyword(token, text, word); });
}

// Both separators count because a qualified name can be written SCHEMA.NAME or LIB/NAME.
bool is_dot_or_slash(const SqlToken& token) { return token.is_character(U'.') || token.is_character(U'/'); }

// The words of a name, split at single spaces.
std::size_t split_words(std::string_view name, std::array<std::string_view, kMaxPhraseWords>& words) {
    std::size_t count = 0;
    // The bound keeps the writes inside the array: a name with more words than kMaxPhraseWords is
    // cut off there.
    while (count < kMaxPhraseWords) {
        const std::size_t space = name.find(' ');
        // For the last word find gives npos, and substr(0, npos) takes all that is left. PARTITION
        // BY therefore yields PARTITION, then BY, and a count of 2.
        words[count++] = name.substr(0, space);
        if (space == std::string_view::npos) break;
        name.remove_prefix(space + 1);
    }
    return count;
}

// The leftmost placement of the entry's n words on the tokens that covers the
// cursor index, or none.
std::optional<std::size_t> place_phrase(std::span<const SqlToken* const> tokens, std::string_view text,
                                        const KeywordDoc& doc, std::size_t n, std::size_t cursor) {
    std::array<std::string_view, kMaxPhraseWords> words{};
    // The match loop below reads n words, so an entry with another word count is turned away
    // first.
    if (split_words(doc.name, words) != n) return std::nullopt;
    // The earliest start whose n tokens still reach the cursor. With n = 2 and cursor = 5 it is 4,
    // so starts 4 and 5 are tried. With n = 4 and cursor = 1 it is 0; the comparison avoids an
    // unsigned subtraction that would wrap.
    const std::size_t first = cursor + 1 >= n ? cursor + 1 - n : 0;
    for (std::size_t start = first; start <= cursor; ++start) {
        // Later starts would reach even further past the end of the statement, so the search can
        // stop here.
        if (start + n > tokens.size()) break;
        bool match = true;
        for (std::size_t k = 0; k < n && match; ++k) match = is_keyword(*tokens[start + k], text, words[k]);
        if (match) return start;
    }
    return std::nullopt;
}

// A documented phrase laid on the tokens: it covers the indexes from start up to, but not
// including, start + words. The doc pointer refers to a row of the constant tables, so it stays
// valid after the search.
struct PhraseMatch {
    const KeywordDoc* doc = nullptr;
    std::size_t start = 0;
    std::size_t words = 0;
};

// The longest documented phrase covering the cursor token; among phrases of one
// length the earliest table row wins.
std::optional<PhraseMatch> find_phrase(std::span<const SqlToken* const> tokens, std::string_view text,
                                       std::size_t cursor) {
    const auto tables = documentation_tables();
    // Going from long to short lets a two-word entry win over a one-word entry for either of its
    // words. The unsigned counter is safe because the loop ends when n reaches 0, before another
    // decrement.
    for (std::size_t n = kMaxPhraseWords; n >= 1; --n) {
        // Each phrase length starts with a full budget, so a long walk for one length does not
        // shorten the search for the next.
        WalkState state{n, kWalkBudget};
        bool spent = false;
        for (const auto table : tables) {
            for (const KeywordDoc& doc : table) {
                const WalkStep step = word_count_step(state, doc);
                // The entry is tried before the budget is checked, so the row that uses up the
                // last step is still considered.
                if (step.entry != nullptr) {
                    if (const auto start = place_phrase(tokens, text, *step.entry, n, cursor)) {
                        return PhraseMatch{step.entry, *start, n};
                    }
                }
                // A stop is also reported for each row of the wanted length, so the stop flag
                // alone must not end the walk; only an empty budget does.
                if (step.stop && state.remaining == 0) {
                    spent = true;
                    break;
                }
            }
            // Leaves the table loop as well, but the outer loop still goes on with the next
            // shorter length.
            if (spent) break;
        }
    }
    return std::nullopt;
}

}  // namespace

// Counts single spaces and adds one, so PARTITION BY gives 2. A doubled or trailing space would
// count as an extra word, which is why the table names must use single spaces. The empty name
// needs its own case, or it would count as one word.
std::size_t word_count(std::string_view name) {
    if (name.empty()) return 0;
    return static_cast<std::size_t>(std::count(name.begin(), name.end(), ' ')) + 1;
}

// Looks at one table row and takes one step from the caller's budget. It reports a stop when the
// row has the wanted word count or the budget has run out, and an entry only in the first case.
// With one step left and a matching row, both happen: the entry is returned and remaining becomes
// 0. The entry is the address of the row passed in, so callers must pass a table row and not a
// temporary copy.
WalkStep word_count_step(WalkState& state, const KeywordDoc& doc) {
    // The test keeps an already empty budget at 0; an unsigned decrement would wrap and make it
    // almost endless.
    if (state.remaining > 0) --state.remaining;
    const bool wanted = word_count(doc.name) == state.wanted_words;
    return WalkStep{wanted || state.remaining == 0, wanted ? &doc : nullptr};
}

// Compares exactly with the names of the register table, so the argument must be in upper case, as
// a name taken from a documentation row is.
bool is_special_register(std::string_view name) {
    return std::any_of(SPECIAL_REGISTER_DOCS.begin(), SPECIAL_REGISTER_DOCS.end(),
                       [&](const KeywordDoc& doc) { return doc.name == name; });
}

// Tells whether the name is one that keyword_hover documents only when a parenthesis follows. The
// aggregate table is searched first, then the OLAP table without its clause words.
bool is_aggregate_or_window_name(std::string_view name) {
    const auto named = [&](const KeywordDoc& doc) { return doc.name == name; };
    if (std::any_of(AGGREGATE_FUNCTION_DOCS.begin(), AGGREGATE_FUNCTION_DOCS.end(), named)) return true;
    // These are parts of a window specification and not calls. If they were accepted here,
    // keyword_hover would demand a parenthesis after them and PARTITION BY before a column would
    // lose its hover.
    if (name == "PARTITION BY" || name == "RANGE" || name == "OVER") return false;
    return std::any_of(OLAP_DOCS.begin(), OLAP_DOCS.end(), named);
}

// Searches the keyword table and then five function tables for an exact upper-case name; the first
// match wins. One budget covers all the tables together, unlike find_phrase, which renews it for
// each phrase length. Null means either that no row fits or that the budget ran out first.
const KeywordDoc* find_function_entry(std::string_view name) {
    std::size_t budget = kWalkBudget;
    // The keyword table first, but only its keyword functions.
    for (const KeywordDoc& doc : KEYWORD_DOCS) {
        if (budget == 0) return nullptr;
        --budget;
        // A keyword row of the same name that is not one of the keyword functions does not end the
        // search, so the function's own row can be found in a later table.
        if (doc.name == name && contains(kKeywordFunctions, doc.name)) return &doc;
    }
    // The list copies the spans, not the rows, so the address returned below points into the
    // constant table and outlives this loop.
    for (const auto table : {STRING_FUNCTION_DOCS, NUMERIC_AND_CAST_FUNCTION_DOCS, DATETIME_FUNCTION_DOCS,
                             ARRAY_DATALINK_XML_FUNCTION_DOCS, MISC_FUNCTION_DOCS}) {
        for (const KeywordDoc& doc : table) {
            if (budget == 0) return nullptr;
            --budget;
            if (doc.name == name) return &doc;
        }
    }
    return nullptr;
}

// Returns true when the phrase on tokens s up to, but not including, e is used as a name, and
// false when it keeps its documented meaning; callers drop the hover on true. The rules run in
// order and the first that applies decides, so moving one changes the result for the cases below
// it. The name must be the upper-case table name, and function_like says whether the phrase is to
// be judged as a call.
bool keyword_at(std::span<const SqlToken* const> t, std::string_view text, std::size_t s, std::size_t e,
                std::string_view name, bool function_like) {
    // Null at the start of the statement; testing s > 0 first keeps s - 1 from wrapping. The token
    // after the phrase is null in the same way at the end.
    const SqlToken* before = s > 0 && s - 1 < t.size() ? t[s - 1] : nullptr;
    const SqlToken* after = e < t.size() ? t[e] : nullptr;

    // A part of a qualified name: SCHEMA.NAME, LIB/NAME.
    if ((before != nullptr && is_dot_or_slash(*before)) || (after != nullptr && is_dot_or_slash(*after))) return true;
    // An alias.
    if (before != nullptr && is_keyword(*before, text, "AS")) return true;
    // A table name.
    if (name != "JSON_TABLE" && name != "LATERAL" && before != nullptr &&
        (is_keyword(*before, text, "FROM") || is_keyword(*before, text, "JOIN"))) {
        // In FROM RANK the word names a table. JSON_TABLE and LATERAL are let through because they
        // can themselves begin a table reference.
        return true;
    }
    // A call: only where an expression (or, for JSON_TABLE, a table reference) may start.
    if (function_like && before != nullptr) {
        // After an operator, a comma or an opening parenthesis an operand may start, so the word
        // is a call, as in A + COUNT(B). After a closing parenthesis no operand can start without
        // something in between, so it is taken for a name.
        if (before->is_character()) return before->is_character(U')');
        if (is_keyword(*before, text, "SELECT") || is_any_keyword(*before, text, kExpressionStartWords)) return false;
        // JSON_TABLE yields a table, so unlike the other calls it may stand directly after FROM,
        // JOIN or LATERAL.
        if (name == "JSON_TABLE" && (is_keyword(*before, text, "FROM") || is_keyword(*before, text, "JOIN") ||
                                     is_keyword(*before, text, "LATERAL"))) {
            return false;
        }
        // After other words the parenthesis opens something else: in INSERT INTO LEFT (A, B) it
        // holds the column list of a table called LEFT. Calls that have a token before them are
        // settled by this point and do not reach the rules below.
        return true;
    }
    // Reached by phrases that are not judged as calls, and by a call with nothing before it in the
    // statement.
    const bool paren_after = after != nullptr && after->is_character(U'(');
    // A special register cannot be called, except with a precision.
    if (paren_after && is_special_register(name) && !contains(kRegistersWithPrecision, name)) return true;
    // The name of the object a CREATE or DROP statement defines or removes.
    if (!t.empty() && (is_keyword(*t[0], text, "CREATE") || is_keyword(*t[0], text, "DROP"))) {
        // Index of the object type word. It is 1 for CREATE TABLE X, 3 for CREATE OR REPLACE VIEW
        // X and 2 for DROP SPECIFIC FUNCTION X.
        std::size_t type_index = 1;
        if (t.size() > 2 && is_keyword(*t[0], text, "CREATE") && is_keyword(*t[1], text, "OR") &&
            is_keyword(*t[2], text, "REPLACE")) {
            type_index = 3;
        } else if (t.size() > 1 && is_keyword(*t[0], text, "DROP") && is_keyword(*t[1], text, "SPECIFIC")) {
            type_index = 2;
        }
        // Only the token right after the type is the object's name. In CREATE OR REPLACE VIEW X
        // the type is at 3, so the rule applies to a phrase that starts at 4; words further on
        // keep their meaning.
        if (type_index < t.size() && is_any_keyword(*t[type_index], text, kObjectTypes) && s == type_index + 1) {
            return true;
        }
    }
    // One word before "(" that is not written as a call is a name (a column list,
    // a user function), unless it is a word that may precede a parenthesis.
    if (!function_like && e == s + 1 && paren_after && name != "LOCALTIME" && name != "LOCALTIMESTAMP" &&
        name != "CURRENT_TIMESTAMP") {
        // This settles the case both ways: IN before a parenthesis stays a keyword, while a word
        // missing from the list is a name. The registers left out in the condition go on to the
        // SET rule, and CURRENT TIMESTAMP needs no exception because it covers two tokens.
        return !contains(kWordsBeforeParenthesis, name);
    }
    // The schema named by SET SCHEMA or SET CURRENT SCHEMA.
    if (t.size() > 1 && is_keyword(*t[0], text, "SET")) {
        // Index of the schema name in a SET statement, empty when it sets something else. It is 2
        // for SET SCHEMA X and 3 for SET CURRENT SCHEMA X.
        std::optional<std::size_t> place;
        if (is_keyword(*t[1], text, "SCHEMA")) {
            place = 2;
        } else if (t.size() > 2 && is_keyword(*t[1], text, "CURRENT") && is_keyword(*t[2], text, "SCHEMA")) {
            place = 3;
        }
        // Steps over an optional equals sign: in SET SCHEMA = X the place moves from 2 to 3. The
        // bound is checked first because the statement may end right after SCHEMA while the user
        // is typing.
        if (place && *place < t.size() && t[*place]->is_character(U'=')) ++*place;
        if (place && s == *place) return true;
    }
    return false;
}

// Tells whether the cursor token lies directly inside a window specification, or is an OVER right
// after an aggregate or window call. It reads the tokens from the start of the statement and keeps
// one mark for each open parenthesis, so the top mark describes the innermost one. For SUM(A) OVER
// (PARTITION BY B) the call closes at index 3 and the parenthesis at 5 follows OVER, so PARTITION
// at 6 is in a window.
WindowContext window_context(std::span<const SqlToken* const> t, std::string_view text, std::size_t cursor) {
    enum class Mark : std::uint8_t { Window, Call, Other };
    std::vector<Mark> stack;
    // Index of the last ")" that closed a call mark.
    std::optional<std::size_t> call_close;
    // The cursor token itself is not read, so a parenthesis at or after it has no effect. The
    // minimum also covers a cursor past the last token.
    const std::size_t end = std::min(cursor, t.size());
    for (std::size_t j = 0; j < end; ++j) {
        const SqlToken& token = *t[j];
        if (token.is_character(U'(')) {
            Mark mark = Mark::Other;
            // OVER must sit between the call's closing parenthesis and this one, hence j - 2. The
            // test j >= 2 comes first so the subtraction cannot wrap, and an empty call_close
            // compares unequal to any index.
            if (j >= 2 && is_keyword(*t[j - 1], text, "OVER") && call_close == j - 2) {
                mark = Mark::Window;
            } else if (j >= 1) {
                for (const std::string_view name : kAggregateOrWindowCallNames) {
                    // keyword_at filters out words that only look like calls, such as the
                    // qualified LIB.SUM( or a table name before its column list. Their closing
                    // parenthesis must not make a following OVER look like a window clause.
                    if (is_keyword(*t[j - 1], text, name) && !keyword_at(t, text, j - 1, j, name, true)) {
                        mark = Mark::Call;
                        break;
                    }
                }
            }
            // Ordinary parentheses are pushed too; otherwise a closing one would remove the mark
            // of the wrong opening one.
            stack.push_back(mark);
        } else if (token.is_character(U')')) {
            // A closing parenthesis without a partner is ignored, so unbalanced text in a
            // half-written statement does not pop an empty stack.
            if (!stack.empty()) {
                // Only the latest closed call is remembered. In SUM(ABS(MIN(A))) OVER the close of
                // MIN is replaced by that of SUM, the one directly before OVER.
                if (stack.back() == Mark::Call) call_close = j;
                stack.pop_back();
            }
        }
    }
    WindowContext out;
    // True when the cursor is on OVER and the token just before it closed a call. The test cursor
    // >= 1 protects the subtraction.
    out.over_after_call =
        cursor < t.size() && cursor >= 1 && is_keyword(*t[cursor], text, "OVER") && call_close == cursor - 1;
    // Only the innermost parenthesis counts: inside a nested pair within the window specification
    // this is false.
    out.in_window = !stack.empty() && stack.back() == Mark::Window;
    return out;
}

// The checks go from cheap to costly, and each step relies on the one before. Errors from the
// position, the tokenizer and the size limits are returned as unexpected values; an empty optional
// means there is nothing to document at the position.
std::expected<std::optional<KeywordHover>, SqlTextError> keyword_hover(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements) {
    // Checked before anything reads the text, so an oversized document costs no scan here.
    if (text.size() > kMaxDocumentBytes) return std::unexpected(SqlTextError::DocumentLimit);
    const auto offset = text::position_to_offset(text, line, character);
    if (!offset) return std::unexpected(offset.error());
    const auto tokens = tokenizer::tokenize_statement_around(text, *offset, statements);
    if (!tokens) return std::unexpected(tokens.error());

    const auto statement = call_context::statement_around(*tokens, *offset, text.size());
    // A second limit for the single statement, because the phrase and window searches below work
    // on all of its tokens.
    if (statement.byte_length() > kMaxStatementBytes) return std::unexpected(SqlTextError::StatementLimit);
    // An empty statement has no word to look up, and returning here keeps the unsigned length
    // below from wrapping.
    if (statement.first >= statement.last) return std::nullopt;
    // A view into the token vector, which must stay alive while the range and the pointers taken
    // from it are in use.
    const std::span<const SqlToken> range(tokens->data() + statement.first, statement.last - statement.first);

    // The end is exclusive: for a word on bytes 7 up to 10, offsets 7, 8 and 9 hit it, while a
    // cursor just after its last letter does not.
    const auto word = std::find_if(range.begin(), range.end(), [&](const SqlToken& token) {
        return token.start <= *offset && token.end > *offset;
    });
    if (word == range.end() || !word->is_word()) return std::nullopt;

    const std::vector<const SqlToken*> significant = tokenizer::significant_tokens(range);
    // Looks the token up by address, not by value, so that a repeated word resolves to the
    // occurrence under the cursor. This relies on the significant tokens being pointers into the
    // same range.
    const auto found = std::find(significant.begin(), significant.end(), &*word);
    if (found == significant.end()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(found - significant.begin());
    const WindowContext window = window_context(significant, text, i);

    const auto phrase = find_phrase(significant, text, i);
    if (!phrase) return std::nullopt;
    const KeywordDoc* doc = phrase->doc;
    const std::size_t s = phrase->start;
    // One past the phrase's last token, and so the index of the token that follows it.
    const std::size_t e = s + phrase->words;

    const bool paren_after = e < significant.size() && significant[e]->is_character(U'(');
    bool function_like = paren_after;
    bool function_entry = false;
    if (function_like && phrase->words == 1) {
        // A single word before a parenthesis prefers its function row to the row find_phrase met
        // first, so a word documented both as keyword and as function shows the function here.
        // When there is no such row, the first card is kept.
        if (const KeywordDoc* function = find_function_entry(doc->name)) {
            doc = function;
            function_entry = true;
        }
    }
    if (is_aggregate_or_window_name(doc->name)) {
        // Without a parenthesis a word such as COUNT or RANK is most likely a column or another
        // name, so it gets no card.
        if (!paren_after) return std::nullopt;
        function_like = true;
    } else if (function_like && !function_entry) {
        // For the remaining keywords the parenthesis makes a call only if the word is on the list.
        // IN (1, 2) thus goes to keyword_at as a plain keyword, CAST(A AS INTEGER) as a call.
        function_like = contains(kFunctionLikeKeywords, doc->name);
    }

    if (doc->name == "PARTITION BY" || doc->name == "RANGE") {
        // Outside a window specification these words are too ambiguous to document; inside one
        // they can still be names, which keyword_at checks.
        if (!window.in_window || keyword_at(significant, text, s, e, doc->name, function_like)) return std::nullopt;
    } else if (doc->name == "OVER") {
        // OVER does not go through keyword_at, which would take it for a name: it is one word
        // before a parenthesis and is not in kWordsBeforeParenthesis. Its place right after a
        // call's closing parenthesis is the proof instead.
        if (!window.over_after_call) return std::nullopt;
        // A dot or slash after the word makes it a qualifier, the one name check from keyword_at
        // that still matters here.
        if (e < significant.size() && is_dot_or_slash(*significant[e])) return std::nullopt;
    } else if (keyword_at(significant, text, s, e, doc->name, function_like)) {
        return std::nullopt;
    }

    // The range covers just the word under the cursor, even when the card belongs to a longer
    // phrase: on BY in PARTITION BY it spans BY alone.
    const auto word_range = text::position_at(text, word->start, word->end);
    if (!word_range) return std::unexpected(word_range.error());
    return KeywordHover{doc, *word_range};
}

}  // namespace devoro::lsp::keyword_hover
