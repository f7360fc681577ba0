/*
 * Builds an index of the names an SQL document defines and the places that use them, working on
 * byte offsets until the last stage. The text is tokenized once and checked for unreadable
 * constructs, then split into statements, and the tokens of each statement go through scope
 * collection. The statements share one accumulator and one work counter, so limits apply to the
 * whole call. The collected entries are then sorted and converted from offsets to line and
 * character ranges. Failure at any stage ends the call with an error instead of a partial index.
 */
#include "DEVORO/src/local_navigation/local_navigation.hpp"

#include "DEVORO/src/local_navigation/positions.hpp"

#include <algorithm>

#include "DEVORO/src/statements/statements.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::local_navigation {

namespace {

// Casts by number, so the values of SqlTextError must line up with the NavigationError values of
// the same meaning; reordering either enum changes the reported error without a compile error.
NavigationError from_text_error(SqlTextError e) { return static_cast<NavigationError>(e); }

// Texts navigation cannot read safely: unclosed strings, identifiers or block
// comments, and client directive lines (a line comment starting with '#').
bool unsafe_document(const std::vector<SqlToken>& tokens, std::string_view text) {
    for (const auto& t : tokens) {
        const auto kind = t.token_class();
        if ((kind == SqlTokenKind::StringLiteral || kind == SqlTokenKind::DelimitedIdentifier) && !t.closed)
            return true;
        if (kind != SqlTokenKind::Comment) continue;
        std::string_view body = t.text(text);
        // A block comment matters only when unclosed. Its content is not searched for '#', since
        // only line comments can be directives.
        if (body.substr(0, 2) == "/*") {
            if (!t.closed) return true;
            continue;
        }
        // Starts after the two-character comment marker and skips white space by whole UTF-8
        // characters. For "--  #x" the index goes from 2 to 4 and finds '#', so the document is
        // refused; "-- a #x" stops at 'a' and is accepted.
        std::size_t i = 2;
        while (i < body.size()) {
            auto c = tokenizer::decode_utf8(body, i);
            if (!tokenizer::is_white_space(c.value)) break;
            i += c.length;
        }
        if (i < body.size() && body[i] == '#') return true;
    }
    return false;
}

}  // namespace

std::expected<NavigationIndex, NavigationError> navigate(std::string_view document,
                                                         std::optional<TextPosition> cursor) {
    // Checked before any scanning, so the cost of an oversized text stays small. A document of
    // exactly kMaxDocumentBytes still passes.
    if (document.size() > kMaxDocumentBytes) return std::unexpected(NavigationError::DocumentLimit);
    if (cursor) {
        // The offset itself is not used later; the conversion only rejects a bad cursor before the
        // document is tokenized.
        auto offset = text::position_to_offset(document, *cursor);
        if (!offset) return std::unexpected(from_text_error(offset.error()));
    }
    auto tokens_or = tokenizer::tokenize_bounded(document);
    if (!tokens_or) return std::unexpected(from_text_error(tokens_or.error()));
    const std::vector<SqlToken>& tokens = *tokens_or;
    if (unsafe_document(tokens, document)) return std::unexpected(NavigationError::UnsupportedDocument);

    // The starting error is a placeholder, because std::expected needs a value here; both branches
    // below overwrite it.
    std::expected<StatementSelection, SqlStatementError> selection =
        std::unexpected(SqlStatementError::InvalidPosition);
    if (cursor) {
        selection = statements::split_statements(document, cursor->line, cursor->character, std::nullopt);
    } else {
        // With no cursor, the range from offset 0 to the end of the text is passed, and the end
        // position stands in for the cursor.
        auto start = text::offset_to_position(document, 0);
        auto end = text::offset_to_position(document, document.size());
        if (!start || !end) return std::unexpected(NavigationError::InvalidPosition);
        selection = statements::split_statements(document, end->line, end->character, TextRange{*start, *end});
    }
    if (!selection) {
        // Depends on the order of SqlStatementError: values 0 to 4 are reported as a limit, 5 and
        // above as an unsupported document.
        return std::unexpected(static_cast<std::uint8_t>(selection.error()) < 5 ? NavigationError::NavigationLimit
                                                                                : NavigationError::UnsupportedDocument);
    }

    // The budget starts with the tokens and statements already handled: 1000 tokens in 3
    // statements begin at 1003, before the tokens of each statement are charged again.
    std::uint64_t work = tokens.size() + selection->statements.size();
    scope::NavigationAccumulator accumulator;
    for (const auto& statement : selection->statements) {
        auto start = text::position_to_offset(document, statement.start);
        if (!start) return std::unexpected(from_text_error(start.error()));
        auto end = text::position_to_offset(document, statement.end);
        if (!end) return std::unexpected(from_text_error(end.error()));
        // Both binary searches need tokens in document order. They keep only tokens lying wholly
        // inside the statement: for bytes 10 to 20, a token at 10-12 is kept and one at 18-21 is
        // left out.
        auto first =
            std::partition_point(tokens.begin(), tokens.end(), [&](const SqlToken& t) { return t.start < *start; });
        auto last = std::partition_point(first, tokens.end(), [&](const SqlToken& t) { return t.end <= *end; });
        if (!scope::charge(work, static_cast<std::uint64_t>(last - first)))
            return std::unexpected(NavigationError::NavigationLimit);
        auto significant =
            tokenizer::significant_tokens(std::span<const SqlToken>(&*first, static_cast<std::size_t>(last - first)));
        scope::StatementContext context{document, std::nullopt, false};
        scope::ScopeStatus status = scope::collect_scope(significant, context, work, accumulator);
        if (status == scope::kScopeSuccess) continue;
        // The counter is tested as well as the status, so a scan that ran over the budget is
        // reported as a limit, not as unsupported SQL.
        if (work > scope::kWorkLimit || status == scope::kCandidateLimit)
            return std::unexpected(NavigationError::NavigationLimit);
        return std::unexpected(NavigationError::UnsupportedDocument);
    }

    // Gives the index its promised order by start offset. The sort is stable, so entries with
    // equal starts keep the order in which they were collected.
    std::stable_sort(accumulator.definitions.begin(), accumulator.definitions.end(),
                     [](const auto& a, const auto& b) { return a.name_start < b.name_start; });
    std::stable_sort(accumulator.references.begin(), accumulator.references.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<NavigationDeclaration> declarations;
    declarations.reserve(accumulator.definitions.size());
    for (const auto& d : accumulator.definitions) {
        // The id travels as key and the kind as a plain byte; both are turned back into their own
        // fields when the index is filled.
        declarations.push_back({.name = d.name,
                                .key = d.id,
                                .nameStart = d.name_start,
                                .nameEnd = d.name_end,
                                .fullStart = d.extent_start,
                                .fullEnd = d.extent_end,
                                .kind = static_cast<std::uint8_t>(d.kind)});
    }
    std::uint8_t failure = kNoFailure;
    auto positioned = position_declarations(std::move(declarations), document, failure);
    if (!positioned) return std::unexpected(static_cast<NavigationError>(positioned.error()));
    std::vector<NavigationOccurrence> occurrences;
    occurrences.reserve(accumulator.references.size());
    for (const auto& r : accumulator.references) occurrences.push_back({r.start, r.end, r.definition});
    auto placed = position_occurrences(std::move(occurrences), document, failure);
    if (!placed) return std::unexpected(static_cast<NavigationError>(placed.error()));

    NavigationIndex index;
    // This is a view, not a copy, so the caller must keep the document's buffer alive as long as
    // it reads index.text.
    index.text = document;
    for (auto& d : *positioned) {
        index.definitions.push_back(NavigationDefinition{std::move(d.name), d.key, d.nameRange, d.fullRange,
                                                         static_cast<scope::DefinitionKind>(d.kind)});
    }
    for (const auto& r : *placed) index.references.push_back(NavigationReference{r.range, r.key});
    return index;
}

std::expected<NavigationIndex, NavigationError> navigate_at(std::string_view document, std::uint32_t line,
                                                            std::uint32_t character) {
    return navigate(document, TextPosition{line, character});
}

std::expected<NavigationIndex, NavigationError> navigate_document(std::string_view document) {
    return navigate(document, std::nullopt);
}

}  // namespace devoro::local_navigation
