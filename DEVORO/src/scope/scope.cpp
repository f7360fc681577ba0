// Shared records, token operations and navigation records of the name scope.

#include "DEVORO/src/scope/scope.hpp"

#include <algorithm>

#include "DEVORO/src/scope/token_ops.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::scope {

using namespace detail;

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // A byte of the form 10xxxxxx continues a character, so "é" (C3 A9) counts once: C3 is
        // counted and A9 is not.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool is_usable_name(std::string_view name) {
    // The byte bound comes first and keeps the loop short. It agrees with the character bound,
    // since 128 characters of four UTF-8 bytes make exactly 512.
    if (name.empty() || name.size() > 512) return false;
    // One pass: no NUL, CR or LF, and at most 128 characters (catalog
    // answers put every row name through this).
    std::size_t count = 0;
    for (unsigned char c : name) {
        if (c == '\0' || c == '\n' || c == '\r') return false;
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count <= 128;
}

// A null token is allowed and means that the source ended before the name, which callers see as
// kIncompleteSource; a token that is present but yields no usable name gives
// kUnsupportedIdentifier.
std::expected<std::string, ScopeStatus> checked_name(const SqlToken* token, std::string_view text) {
    if (token == nullptr) return std::unexpected(kIncompleteSource);
    auto name = tokenizer::identifier_name(*token, text);
    if (!name || !is_usable_name(*name)) return std::unexpected(kUnsupportedIdentifier);
    return std::move(*name);
}

std::expected<std::string, ScopeStatus> checked_definition_name(const SqlToken* token, std::string_view text) {
    auto name = checked_name(token, text);
    // The name is tested after identifier_name has read it, so a name made only of white space is
    // refused here although checked_name accepts it.
    if (name && tokenizer::is_white_space_only(*name)) return std::unexpected(kUnsupportedIdentifier);
    return name;
}

// `open` should be the index of an opening parenthesis, and the answer is an index into the same
// span. In "( a ( b ) )" from 0 the depth runs 1, 2, 1, 0 and the result is 5.
std::expected<std::size_t, ScopeStatus> matching_parenthesis(TokenSpan tokens, std::size_t open) {
    std::size_t depth = 0;
    for (std::size_t i = open; i < tokens.size(); ++i) {
        if (is_open(*tokens[i])) {
            ++depth;
        } else if (is_close(*tokens[i])) {
            // Depth is unsigned, so a closing parenthesis seen before an opening one must leave
            // the loop instead of being subtracted.
            if (depth == 0) break;
            if (--depth == 0) return i;
        }
    }
    return std::unexpected(kUnsupportedScope);
}

// Keeps each outermost pair of parentheses but drops what is inside: "f ( a , b ) x" becomes "f (
// ) x". The list holds pointers, so the tokens must outlive it.
std::expected<TokenList, ScopeStatus> outer_tokens(TokenSpan tokens) {
    TokenList skeleton;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Matched closing parentheses are jumped over below, so one met here has no partner.
        if (is_close(*tokens[i])) return std::unexpected(kUnsupportedScope);
        skeleton.push_back(tokens[i]);
        if (is_open(*tokens[i])) {
            auto close = matching_parenthesis(tokens, i);
            if (!close) return std::unexpected(close.error());
            skeleton.push_back(tokens[*close]);
            i = *close;
        }
    }
    return skeleton;
}

// The first token is skipped as the SELECT keyword. The items are views into `tokens`, which must
// stay alive while they are used. "SELECT a , f ( b , c ) FROM t" gives "a" and "f ( b , c )",
// because only commas at depth 0 separate items.
std::vector<TokenSpan> split_select_items(TokenSpan tokens, std::string_view text) {
    std::vector<TokenSpan> items;
    std::size_t item_start = std::min<std::size_t>(1, tokens.size());
    long depth = 0;
    for (std::size_t i = item_start; i < tokens.size(); ++i) {
        const SqlToken& t = *tokens[i];
        if (depth == 0 && is_char(t, U',')) {
            items.push_back(tokens.subspan(item_start, i - item_start));
            item_start = i + 1;
        } else if (depth == 0 && kw(t, text, "FROM")) {
            items.push_back(tokens.subspan(item_start, i - item_start));
            return items;
        }
        if (is_open(t)) ++depth;
        if (is_close(t)) --depth;
    }
    // Without a FROM the last item runs to the end. It may be empty, after a trailing comma for
    // example, so callers must cope with empty items.
    items.push_back(tokens.subspan(item_start));
    return items;
}

std::optional<std::string> implicit_alias(TokenSpan item, std::string_view text) {
    if (item.size() < 2) return std::nullopt;
    const SqlToken& c = *item[item.size() - 1];
    const SqlToken& p = *item[item.size() - 2];
    if (p.is_comment()) return std::nullopt;
    // After a character such as a period or an operator the last token still belongs to the
    // expression, as in "t . c"; after a closing parenthesis it can be an alias.
    if (p.is_character() && !is_close(p)) return std::nullopt;
    if (kw(p, text, "AS")) return std::nullopt;
    if (c.start <= p.end) return std::nullopt;  // the two tokens touch
    auto name = checked_name(&c, text);
    if (!name) return std::nullopt;
    // An undelimited word is taken only if quote_identifier gives its name back unchanged; a
    // delimited one skips this test.
    if (!is_delimited(c) && tokenizer::quote_identifier(*name, false) != *name) return std::nullopt;
    return std::move(*name);
}

bool is_clause_keyword(const SqlToken& token, std::string_view text) {
    for (std::string_view k : {"WHERE", "GROUP", "ORDER", "HAVING", "FETCH", "OFFSET"}) {
        if (kw(token, text, k)) return true;
    }
    return false;
}

std::vector<std::string> collect_entry_names(std::span<const CteEntry> entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// Names compare byte for byte, so "a" and "A" differ. Duplicates all go and the rest keep their
// order.
void remove_equal_names(std::vector<std::string>& names, std::string_view name) {
    std::erase_if(names, [&](const std::string& n) { return n == name; });
}

void remove_references_named(References& references, std::string_view name) {
    std::erase_if(references, [&](const TableReference& r) { return r.name == name; });
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing, however long the text:
        // "4294967296" is refused at its last digit, and leading zeros do no harm.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Navigation records

std::expected<std::uint64_t, ScopeStatus> define_name(ScopeBuilder& builder, const SqlToken& token,
                                                      std::uint64_t extent_end, DefinitionKind kind) {
    // The name is checked before the navigation state, so a bad name is reported as such in either
    // mode.
    auto name = checked_definition_name(&token, builder.text());
    if (!name) return std::unexpected(name.error());
    if (!builder.navigation) return std::unexpected(kUnsupportedScope);
    auto& defs = builder.navigation->definitions;
    std::uint64_t cost = name->size();
    // Pays for the scan for duplicates below: a five-byte name with three definitions already
    // stored costs 5 + 3 + 1 = 9 units.
    cost += defs.size() + 1;
    if (!charge(builder.work, cost)) return std::unexpected(kUnsupportedScope);
    if (defs.size() >= kMaxDefinitions) return std::unexpected(kCandidateLimit);
    for (const auto& d : defs) {
        // The start offset of the name serves as the id, so one token can be defined only once.
        if (d.id == token.start) return std::unexpected(kUnsupportedScope);
    }
    // The token's start is used three times: as id, as start of the name and as start of the
    // extent, which therefore begins at the name itself.
    defs.push_back(
        NameDefinition{std::move(*name), token.start, token.start, token.end, token.start, extent_end, kind});
    return token.start;
}

ScopeStatus record_reference(ScopeBuilder& builder, std::uint64_t definition, std::uint64_t start, std::uint64_t end) {
    if (!builder.navigation) return kUnsupportedScope;
    auto& refs = builder.navigation->references;
    if (!charge(builder.work, refs.size() + 1)) return kUnsupportedScope;
    for (const auto& r : refs) {
        // Recording the same range again is harmless if it points to the same definition; a
        // different one is a conflict. This comes before the limit test, so a repeat succeeds even
        // when the list is full.
        if (r.start == start && r.end == end) return r.definition == definition ? kScopeSuccess : kUnsupportedScope;
    }
    if (refs.size() >= kMaxReferences) return kCandidateLimit;
    refs.push_back(NameReference{start, end, definition});
    return kScopeSuccess;
}

ScopeStatus record_select_references(ScopeBuilder& builder, const QueryScope& query) {
    if (!query.from_references) return query.from_references.error();
    const References& own = *query.from_references;
    const std::string_view text = builder.text();
    if (!charge(builder.work, query.visible_tokens.size() + own.size())) return kUnsupportedScope;
    auto items = split_select_items(query.visible_tokens, text);
    for (std::size_t index = 0; index < items.size(); ++index) {
        TokenSpan item = items[index];
        std::uint64_t cost = 0;
        for (TokenRef t : item) cost += t->length() + 1;
        if (!charge(builder.work, cost)) return kUnsupportedScope;
        // DISTINCT or ALL can stand only before the first item. It is cut off so that "DISTINCT t
        // . a" is judged as the three tokens of a qualified column.
        if (index == 0 && !item.empty() && tokenizer::is_keyword_distinct_or_all(*item[0], text)) {
            item = item.subspan(1);
        }
        // More than two tokens are required so that something is left in front of AS once the
        // alias is cut off.
        if (item.size() > 2 && kw(*item[item.size() - 2], text, "AS")) {
            auto alias = checked_definition_name(item.back(), text);
            if (!alias) return alias.error();
            item = item.first(item.size() - 2);
        } else if (implicit_alias(item, text)) {
            auto alias = checked_definition_name(item.back(), text);
            if (!alias) return alias.error();
            item = item.first(item.size() - 1);
        }
        // A lone column or asterisk has no qualifier and so records nothing, but the column name
        // must still be valid.
        if (item.size() == 1) {
            if (is_char(*item[0], U'*')) continue;
            auto name = checked_definition_name(item[0], text);
            if (!name) return name.error();
            continue;
        }
        // What remains must be "q . c" or "q . *". Calls, arithmetic and names of three parts end
        // the whole walk with a refusal.
        if (item.size() != 3 || !is_char(*item[1], U'.')) return kUnsupportedExpression;
        auto qualifier = checked_definition_name(item[0], text);
        if (!qualifier) return qualifier.error();
        if (!is_char(*item[2], U'*')) {
            auto column = checked_definition_name(item[2], text);
            if (!column) return column.error();
        }
        std::uint64_t lookup_cost = qualifier->size();
        for (const auto& r : own) lookup_cost += r.name.size() + 1;
        if (!charge(builder.work, lookup_cost)) return kUnsupportedScope;
        // Only the query's own FROM clause is searched, not its outer references, so a qualifier
        // of an enclosing query ends as kUnknownQualifier. With equal names the first reference
        // wins.
        auto found =
            std::find_if(own.begin(), own.end(), [&](const TableReference& r) { return r.name == *qualifier; });
        if (found == own.end()) return kUnknownQualifier;
        // A reference without a definition id has no target to record, yet its qualifier counts as
        // known. The range recorded covers the qualifier alone, not the column.
        if (found->definition) {
            ScopeStatus s = record_reference(builder, *found->definition, item[0]->start, item[0]->end);
            if (s != kScopeSuccess) return s;
        }
    }
    return kScopeSuccess;
}

ScopeStatus collect_scope(TokenSpan tokens, const StatementContext& context, std::uint64_t& work,
                          NavigationAccumulator& navigation) {
    ScopeBuilder builder(context);
    builder.navigation = std::move(navigation);
    // Work continues from the caller's counter, so statements walked with the same counter share
    // one budget.
    builder.work = work;
    auto result = scope_query(builder, tokens, false, 0, {}, {}, {}, 0);
    // Work and records are handed back before the result is looked at; otherwise a refused walk
    // would lose the records moved into the builder.
    work = builder.work;
    navigation = std::move(*builder.navigation);
    return result ? kScopeSuccess : result.error();
}

}  // namespace devoro::scope
