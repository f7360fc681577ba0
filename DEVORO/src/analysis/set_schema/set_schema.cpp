// SET SCHEMA and SET CURRENT SCHEMA statements: the position asks for a schema name.

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::analysis {

std::optional<std::size_t> detect_set_schema(TokenSpan tokens, std::string_view text) {
    auto is = [&](std::size_t i, std::string_view k) {
        return i < tokens.size() && tokenizer::is_keyword(*tokens[i], text, k);
    };
    if (!is(0, "SET")) return std::nullopt;
    std::size_t head = 0;
    if (is(1, "SCHEMA")) {
        head = 2;
    } else if (is(1, "CURRENT") && is(2, "SCHEMA")) {
        head = 3;
    } else {
        return std::nullopt;
    }
    // The equals sign is optional: the result is 2 for SET SCHEMA X, 3 for SET SCHEMA = X and 4
    // for SET CURRENT SCHEMA = X.
    if (head < tokens.size() && tokens[head]->is_character(U'=')) ++head;
    return head;
}

namespace set_schema {

std::expected<StatementAnalysis, SqlTextError> analyze_set_schema(StatementAnalysis result, TokenSpan tokens,
                                                                  std::size_t head_end, std::string_view text,
                                                                  std::uint64_t cursor) {
    // Moves result out, so prefix, range and quoting must be set before the call and result not
    // used after it.
    auto schema_context = [&]() {
        result.context = AnalysisContext::Tables;
        result.schema_names = true;
        result.needs.push_back(SchemaNeed{result.prefix});
        return std::move(result);
    };
    // Needs head_end between 1 and tokens.size(), which the index from detect_set_schema meets; a
    // larger value would wrap the unsigned difference.
    const std::size_t after = tokens.size() - head_end;
    if (after == 0) {
        const SqlToken& last = *tokens[head_end - 1];
        // Right after SCHEMA the cursor still touches the keyword, so a gap is needed before a
        // name is asked for. Right after an equals sign it is not.
        if (cursor > last.end || (cursor == last.end && last.is_character(U'='))) return schema_context();
        return std::move(finish_unsupported(result, CompletionIssue::UnsupportedExpression));
    }
    const SqlToken& name = *tokens[head_end];
    const bool name_token = name.is_word() || name.kind == kind_value(SqlTokenKind::DelimitedIdentifier);
    // Only a single name that touches the cursor, both ends included, is completed. A dotted name
    // or further tokens after it fall through to the issue below.
    if (after == 1 && name_token && name.start <= cursor && cursor <= name.end) {
        auto prefix = typed_prefix(name, text, cursor);
        if (!prefix) return std::move(finish_unsupported(result, prefix.error()));
        auto start = text::offset_to_position(text, name.start);
        if (!start) return std::unexpected(start.error());
        auto end = text::offset_to_position(text, name.end);
        if (!end) return std::unexpected(end.error());
        // The replaced range must lie on one line, so a name token that spans lines is an error.
        if (start->line != end->line) return std::unexpected(SqlTextError::InvalidPosition);
        result.prefix = std::move(*prefix);
        result.replace_range = TextRange{*start, *end};
        result.quoted = !name.is_word();
        return schema_context();
    }
    return std::move(finish_unsupported(result, CompletionIssue::UnsupportedExpression));
}

}  // namespace set_schema
}  // namespace devoro::analysis
