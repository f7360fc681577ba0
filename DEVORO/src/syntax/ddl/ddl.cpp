/*
 * Works out which words may come next in a CREATE or DROP head at the cursor. The functions keep
 * no state between calls; what they share is the set of transitions in next_head_state. parse_ddl
 * finds the cursor among the tokens, replays the words before it through those transitions and
 * takes the typed part of the word under the cursor as a prefix. It then keeps the phrases of the
 * reached state that pass phrase_fits, so a phrase with no matching transitions is dropped
 * silently.
 */
#include "DEVORO/src/syntax/ddl/ddl.hpp"

#include <vector>

#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::ddl {

using detail::slice;

namespace {

constexpr std::string_view kStartPhrases[] = {"CREATE TABLE",
                                              "CREATE VIEW",
                                              "CREATE INDEX",
                                              "CREATE PROCEDURE",
                                              "CREATE FUNCTION",
                                              "CREATE SCHEMA",
                                              "CREATE OR REPLACE",
                                              "CREATE OR REPLACE TABLE",
                                              "CREATE OR REPLACE VIEW",
                                              "CREATE OR REPLACE PROCEDURE",
                                              "CREATE OR REPLACE FUNCTION",
                                              "DROP TABLE",
                                              "DROP VIEW",
                                              "DROP INDEX",
                                              "DROP PROCEDURE",
                                              "DROP FUNCTION",
                                              "DROP SCHEMA"};
constexpr std::string_view kAfterCreatePhrases[] = {"OR REPLACE", "TABLE",    "VIEW",  "INDEX",
                                                    "PROCEDURE",  "FUNCTION", "SCHEMA"};
constexpr std::string_view kAfterCreateOrPhrases[] = {"REPLACE"};
constexpr std::string_view kAfterCreateOrReplacePhrases[] = {"TABLE", "VIEW", "PROCEDURE", "FUNCTION"};
constexpr std::string_view kAfterDropPhrases[] = {"TABLE", "VIEW", "INDEX", "PROCEDURE", "FUNCTION", "SCHEMA"};

bool is_object_kind(std::string_view k) {
    return k == "TABLE" || k == "VIEW" || k == "INDEX" || k == "PROCEDURE" || k == "FUNCTION" || k == "SCHEMA";
}

}  // namespace

// The comparison is exact, so the keyword has to be upper case, as in HEAD_KEYWORDS and the phrase
// lists. CREATE OR REPLACE VIEW runs through Start, AfterCreate, AfterCreateOr,
// AfterCreateOrReplace and Complete.
std::optional<DdlHeadState> next_head_state(DdlHeadState state, std::string_view keyword) {
    switch (state) {
        case DdlHeadState::Start:
            if (keyword == "CREATE") return DdlHeadState::AfterCreate;
            if (keyword == "DROP") return DdlHeadState::AfterDrop;
            return std::nullopt;
        case DdlHeadState::AfterCreate:
            if (keyword == "OR") return DdlHeadState::AfterCreateOr;
            if (is_object_kind(keyword)) return DdlHeadState::Complete;
            return std::nullopt;
        case DdlHeadState::AfterCreateOr:
            if (keyword == "REPLACE") return DdlHeadState::AfterCreateOrReplace;
            return std::nullopt;
        case DdlHeadState::AfterCreateOrReplace:
            if (keyword == "TABLE" || keyword == "VIEW" || keyword == "PROCEDURE" || keyword == "FUNCTION")
                return DdlHeadState::Complete;
            return std::nullopt;
        case DdlHeadState::AfterDrop:
            if (is_object_kind(keyword)) return DdlHeadState::Complete;
            return std::nullopt;
        case DdlHeadState::Complete:
            return std::nullopt;
    }
    return std::nullopt;
}

std::span<const std::string_view> head_phrases(DdlHeadState state) {
    switch (state) {
        case DdlHeadState::Start:
            return kStartPhrases;
        case DdlHeadState::AfterCreate:
            return kAfterCreatePhrases;
        case DdlHeadState::AfterCreateOr:
            return kAfterCreateOrPhrases;
        case DdlHeadState::AfterCreateOrReplace:
            return kAfterCreateOrReplacePhrases;
        case DdlHeadState::AfterDrop:
            return kAfterDropPhrases;
        // The empty span makes parse_ddl answer None once the head is finished.
        case DdlHeadState::Complete:
            return {};
    }
    return {};
}

// An empty prefix passes, which lets a cursor at the very start of the first word through.
bool is_head_prefix(std::string_view upper_prefix) {
    return std::string_view("CREATE").starts_with(upper_prefix) || std::string_view("DROP").starts_with(upper_prefix);
}

std::optional<std::string_view> find_head_keyword(const SqlToken& token, std::string_view text) {
    for (std::string_view k : HEAD_KEYWORDS)
        if (tokenizer::is_keyword(token, text, k)) return k;
    return std::nullopt;
}

bool token_continues_head(const SqlToken& token, std::string_view text, DdlHeadState state) {
    auto keyword = find_head_keyword(token, text);
    return keyword && next_head_state(state, *keyword).has_value();
}

bool is_kind_or_or(const SqlToken& token, std::string_view text) {
    auto keyword = find_head_keyword(token, text);
    return keyword && (is_object_kind(*keyword) || *keyword == "OR");
}

// Walks the phrase and then the tokens behind it with one running state. CREATE with the prefix CR
// before VIEW goes to AfterCreate and then Complete, so it fits; DROP before OR fails, as
// AfterDrop has no transition for OR.
bool phrase_fits(std::string_view phrase, std::string_view prefix, DdlHeadState state, TokenRefs tokens,
                 std::size_t next, std::string_view text) {
    if (!phrase.starts_with(prefix)) return false;
    std::size_t pos = 0;
    while (pos < phrase.size()) {
        std::size_t blank = phrase.find(' ', pos);
        if (blank == std::string_view::npos) blank = phrase.size();
        auto after = next_head_state(state, phrase.substr(pos, blank - pos));
        if (!after) return false;
        state = *after;
        pos = blank + 1;
    }
    // A phrase that has already reached Complete skips this loop, so what follows it is not
    // compared. Otherwise a token that is no head keyword, such as a name, ends the check with
    // success.
    for (std::size_t seen = 0; seen < 4 && next + seen < tokens.size() && state != DdlHeadState::Complete; ++seen) {
        auto keyword = find_head_keyword(*tokens[next + seen], text);
        if (!keyword) return true;
        auto after = next_head_state(state, *keyword);
        if (!after) return false;
        state = *after;
    }
    return true;
}

KeywordResult parse_ddl(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    if (request.trigger == CompletionTrigger::Dot) return KeywordCompletion::None{};

    std::size_t head = 0;
    std::optional<std::size_t> in_word;
    if (n > 0) {
        const SqlToken* first = tokens[0];
        if (!first->is_word()) return KeywordCompletion::None{};
        if (!tokenizer::is_keyword(*first, text, "CREATE") && !tokenizer::is_keyword(*first, text, "DROP")) {
            const std::string_view typed = slice(text, first->start, cursor);
            // Another first word is accepted only while it is being typed, up to the six bytes of
            // CREATE. The test against the word's start comes before the subtraction, which is
            // unsigned and would wrap.
            if (cursor < first->start || cursor > first->end || cursor - first->start > 6 || !detail::is_ascii(typed) ||
                !is_head_prefix(detail::upper_ascii_copy(typed)))
                return KeywordCompletion::None{};
        }
        // Tested after the first word, so a long statement of another kind gives None and not the
        // limit.
        if (n > kMaxDdlTokens) return KeywordCompletion::AnalysisLimit{};
        for (std::size_t i = 0; i < n; ++i) {
            // Both ends count, so a cursor right behind a word is still in it, and of two touching
            // tokens the first is taken. In CREATE TAB with the cursor at 10, TAB spans 7 to 10,
            // which gives in_word 1 and head 1.
            if (tokens[i]->start <= cursor && cursor <= tokens[i]->end) {
                in_word = i;
                break;
            }
        }
        if (in_word) {
            head = *in_word;
        } else {
            head = detail::count_ending_by(tokens, cursor);
            if (head != n) return KeywordCompletion::None{};
        }
        if (head > 4) return KeywordCompletion::None{};
    } else if (request.trigger != CompletionTrigger::Manual) {
        return KeywordCompletion::None{};
    }

    DdlHeadState state = DdlHeadState::Start;
    for (std::size_t i = 0; i < head; ++i) {
        const SqlToken* t = tokens[i];
        if (!t->is_word() || !t->closed) return KeywordCompletion::None{};
        // The tokens leave out comments, so a comment between two head words shows up here as text
        // that is not blank and gives None.
        if (i > 0 && !detail::all_white_space(slice(text, tokens[i - 1]->end, t->start)))
            return KeywordCompletion::None{};
        auto keyword = find_head_keyword(*t, text);
        auto after = keyword ? next_head_state(state, *keyword) : std::nullopt;
        if (!after) return KeywordCompletion::None{};
        state = *after;
    }

    std::string prefix;
    std::uint64_t start = cursor;
    std::uint64_t end = cursor;
    if (in_word) {
        const SqlToken* w = tokens[*in_word];
        const std::string_view typed = slice(text, w->start, cursor);
        // Nine bytes is the length of PROCEDURE, the longest head keyword.
        if (!w->is_word() || !w->closed || cursor - w->start > 9 || !detail::is_ascii(typed))
            return KeywordCompletion::None{};
        if (*in_word + 1 < n && (tokens[*in_word + 1]->is_character(U'.') || tokens[*in_word + 1]->is_character(U'/')))
            return KeywordCompletion::None{};
        prefix = detail::upper_ascii_copy(typed);
        start = w->start;
        end = w->end;
        // With the cursor at a word's start, a candidate would replace the whole word. In DROP
        // ORDERS with the cursor at 5, this keeps ORDERS from being overwritten by an object kind.
        if (prefix.empty() && !token_continues_head(*w, text, state)) return KeywordCompletion::None{};
    }
    if (head > 0) {
        const SqlToken* last = tokens[head - 1];
        if (start <= last->end || !detail::all_white_space(slice(text, last->end, start)))
            return KeywordCompletion::None{};
    }

    std::span<const std::string_view> phrases = head_phrases(state);
    if (phrases.empty()) return KeywordCompletion::None{};

    // Declared outside the branches because phrases may view it until the loop below ends.
    std::string_view single[1];
    if (in_word) {
        const SqlToken* w = tokens[*in_word];
        const SqlToken* next = *in_word + 1 < n ? tokens[*in_word + 1] : nullptr;
        auto word_keyword = find_head_keyword(*w, text);
        // The next head word is already there, so only the single word before it is offered.
        // Without this, CR before VIEW would also get CREATE TABLE, since phrase_fits ignores what
        // follows a complete head.
        if (state == DdlHeadState::Start && next && is_kind_or_or(*next, text)) {
            if (word_keyword == "DROP") single[0] = "DROP";
            else if (word_keyword == "CREATE") single[0] = "CREATE";
            else if (prefix.size() <= 4 && std::string_view("DROP").starts_with(prefix)) single[0] = "DROP";
            else single[0] = "CREATE";
            phrases = single;
        } else if (state == DdlHeadState::AfterCreate && next && tokenizer::is_keyword(*next, text, "REPLACE")) {
            single[0] = "OR";
            phrases = single;
        } else if (prefix.empty() && word_keyword) {
            single[0] = *word_keyword;
            phrases = single;
        }
    }

    const std::string_view suffix = detail::blank_suffix(text, end);
    // The word under the cursor is replaced, so the words that must still fit begin one token
    // after it.
    const std::size_t next_index = in_word ? head + 1 : head;
    std::vector<KeywordItem> items;
    for (std::string_view phrase : phrases) {
        if (!phrase_fits(phrase, prefix, state, tokens, next_index, text)) continue;
        // The phrase views static text even when it came through single, so the item may outlive
        // this call.
        items.push_back(KeywordItem{std::string(phrase) + std::string(suffix), std::string(phrase), phrase});
    }
    if (items.empty()) return KeywordCompletion::None{};
    auto range = text::position_at(text, start, end);
    if (!range) return std::unexpected(range.error());
    return KeywordCompletion::Candidates{std::move(items), *range};
}

}  // namespace devoro::syntax::ddl
