/*
 * Works out what can complete at a cursor in SQL text, and records the catalog objects, columns
 * and schemas still to be looked up as needs. analyze_statement drives it: it validates the
 * request, tokenizes around the cursor, cuts out one statement, and then runs the keyword passes
 * before the nearest clause keyword leads to a table or a column answer. One StatementAnalysis is
 * filled along the way, and the finish helpers stamp a final context on it for an early return.
 * Function names found by a keyword pass travel beside it as a fallback, either joined to the
 * names of a context or returned alone when the column path gives up. Token lists hold pointers
 * into the tokenized vector, which therefore has to outlive them.
 */
#include "DEVORO/src/analysis/analysis.hpp"

#include <algorithm>

#include "DEVORO/src/analysis/qualifier.hpp"
#include "DEVORO/src/sql/metadata/metadata.hpp"
#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/syntax/ddl/ddl.hpp"
#include "DEVORO/src/syntax/scalars/scalars.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::analysis {

namespace {

bool kw(const SqlToken& t, std::string_view text, std::string_view k) { return tokenizer::is_keyword(t, text, k); }
bool is_delimited(const SqlToken& t) { return t.kind == kind_value(SqlTokenKind::DelimitedIdentifier); }
bool is_name_token(const SqlToken& t) { return t.is_word() || is_delimited(t); }

// The length is counted in bytes: 256 pass, 257 fail, and so do an empty string and an embedded
// NUL.
bool valid_identity(const std::string& s) { return !s.empty() && s.size() <= 256 && s.find('\0') == std::string::npos; }

// A linear search instead of a set keeps the needs in the order they were first declared, and an
// equal need is dropped.
void add_need(StatementAnalysis& result, CatalogNeed need) {
    if (std::find(result.needs.begin(), result.needs.end(), need) == result.needs.end())
        result.needs.push_back(std::move(need));
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool all_whitespace(std::string_view text) { return tokenizer::is_white_space_only(text); }

syntax::SyntaxRequest syntax_request(const SqlAnalysisRequest& request) {
    return syntax::SyntaxRequest{request.text, request.system_naming, request.trigger};
}

// The fallback list: keyword candidates kept from a built-in or scalar function pass.
using Fallback = std::optional<syntax::BuiltinCallCompletion>;

// Function names join the names of a context when they replace the same text and
// are of the context's kind: table functions after FROM or JOIN, others elsewhere.
void append_fallback_if_same_range(StatementAnalysis& result, const Fallback& fallback, bool table_context) {
    // Compares with replace_range as it stands, so callers run this after the name at the cursor
    // has been measured. A result has one range for its whole list, so candidates made for other
    // text are left out.
    if (fallback && fallback->range == result.replace_range && fallback->table_function == table_context) {
        result.keyword_candidates.insert(result.keyword_candidates.end(), fallback->candidates.begin(),
                                         fallback->candidates.end());
    }
}

// Turns an expression that the column path cannot describe into a list of function names if a pass
// found one, and into an unsupported answer if not. The result comes in by value, so callers move
// theirs in and must not use it afterwards.
StatementAnalysis finish_fallback(StatementAnalysis result, const Fallback& fallback) {
    if (fallback) {
        finish_with_keywords(result, fallback->candidates, fallback->range);
    } else {
        finish_unsupported(result, CompletionIssue::UnsupportedExpression);
    }
    return result;
}

}  // namespace

// The lambda spells out its reference return type because a deduced one would copy the string and
// return a dangling reference. The result lives as long as the need, and each kind of need must
// have a prefix member for this to compile.
const std::string& need_prefix(const CatalogNeed& need) {
    return std::visit([](const auto& n) -> const std::string& { return n.prefix; }, need);
}

// The first failed check decides the error, so an oversized text with a bad identity reports
// DocumentLimit. Limits are inclusive, and an empty schema path or an absent default schema
// passes.
std::expected<void, SqlTextError> validate_request(const SqlAnalysisRequest& request) {
    if (request.text.size() > kMaxDocumentBytes) return std::unexpected(SqlTextError::DocumentLimit);
    for (const auto* id : {&request.document_id, &request.document_revision, &request.request_id, &request.context_id,
                           &request.context_revision}) {
        if (!valid_identity(*id)) return std::unexpected(SqlTextError::InvalidIdentity);
    }
    if (request.schema_path.size() > kMaxSchemaPath) return std::unexpected(SqlTextError::InvalidContext);
    for (const auto& s : request.schema_path) {
        if (!scope::is_usable_name(s)) return std::unexpected(SqlTextError::InvalidContext);
    }
    if (request.default_schema && !scope::is_usable_name(*request.default_schema))
        return std::unexpected(SqlTextError::InvalidContext);
    return {};
}

// Adds to the issues collected so far and leaves the replacement range and the needs as they are,
// unlike finish_with_keywords.
StatementAnalysis& finish_unsupported(StatementAnalysis& result, CompletionIssue issue) {
    result.context = AnalysisContext::Unsupported;
    result.issues.push_back(issue);
    return result;
}

// Clearing the needs makes this a complete answer that asks nothing of the catalog. The range
// comes from the pass that made the candidates and replaces the one measured for a name.
StatementAnalysis& finish_with_keywords(StatementAnalysis& result, std::vector<KeywordItem> candidates,
                                        TextRange range) {
    result.context = AnalysisContext::Keywords;
    result.replace_range = range;
    result.keyword_candidates = std::move(candidates);
    result.needs.clear();
    return result;
}

// Finds the first token that ends after the offset, by binary search, so the tokens must be in
// text order. A token ending exactly at the offset counts as before it: with tokens at 0-6 and
// 7-8, offset 6 gives index 1 and offset 8 gives 2, the size of the list.
std::size_t token_index_at(TokenSpan tokens, std::uint64_t offset) {
    auto it = std::partition_point(tokens.begin(), tokens.end(), [&](const SqlToken* t) { return t->end <= offset; });
    return static_cast<std::size_t>(it - tokens.begin());
}

// This is a net count and not a nesting check: "((a)" gives 1, ")" gives -1, and ")(" gives 0.
long paren_balance(TokenSpan tokens) {
    long balance = 0;
    for (const auto* t : tokens) {
        if (t->is_character(U'(')) ++balance;
        else if (t->is_character(U')')) --balance;
    }
    return balance;
}

// The first number counts parentheses, the second CASE against END. "CASE WHEN A = 1 THEN" gives
// {0, 1}, and the matching END brings it back to {0, 0}.
std::pair<long, long> case_end_balance(TokenSpan tokens, std::string_view text) {
    long cases = 0;
    for (const auto* t : tokens) {
        if (kw(*t, text, "CASE")) ++cases;
        else if (kw(*t, text, "END")) --cases;
    }
    return {paren_balance(tokens), cases};
}

// Tells whether a new operand may begin right after this token. AND, OR and the comma are not
// listed because analyze_statement has already moved the start of the item past them.
bool continues_expression(const SqlToken& t, std::string_view text) {
    for (char32_t c : {U'(', U'*', U'+', U'-', U'/', U'<', U'=', U'>'}) {
        if (t.is_character(c)) return true;
    }
    for (std::string_view k : {"WHEN", "THEN", "ELSE", "NOT", "CONCAT"}) {
        if (kw(t, text, k)) return true;
    }
    return false;
}

// The start is compared before the subtraction because the offsets are unsigned: an AS left of the
// offset would otherwise wrap to a huge length.
bool is_as_keyword_after(std::string_view text, std::uint64_t offset, const SqlToken& token) {
    return kw(token, text, "AS") && token.start > offset && all_whitespace(text.substr(offset, token.start - offset));
}

// Searches leftwards from the token before index, so a word being typed at index is not taken for
// the clause keyword. The limit to the list size lets callers pass an index one past the end.
std::optional<std::size_t> find_clause_keyword_before(TokenSpan tokens, std::size_t index, std::string_view text) {
    for (std::size_t i = std::min(index, tokens.size()); i-- > 0;) {
        if (tokenizer::is_condition_end_keyword(*tokens[i], text)) return i;
    }
    return std::nullopt;
}

// Parentheses and BETWEEN are not tracked: in "A BETWEEN 1 AND" the AND is returned as a
// separator, and so is the comma between two function arguments. The caller makes up for this with
// its CASE and BETWEEN test and its balance counts.
std::optional<std::size_t> find_condition_separator_before(TokenSpan tokens, std::size_t index, std::string_view text) {
    for (std::size_t i = std::min(index, tokens.size()); i-- > 0;) {
        const SqlToken& t = *tokens[i];
        if (t.is_character(U',') || kw(t, text, "AND") || kw(t, text, "OR")) return i;
    }
    return std::nullopt;
}

// Tokens that straddle either bound are dropped. The list points into the given span, whose
// storage must stay in place while the list is used.
scope::TokenList tokens_in_range(std::span<const SqlToken> tokens, std::uint64_t start, std::uint64_t end) {
    scope::TokenList out;
    for (const auto& t : tokens) {
        if (t.start >= start && t.end <= end) out.push_back(&t);
    }
    return out;
}

bool find_qualified_name(std::span<const JoinSource> sources, std::string_view schema, std::string_view object,
                         std::string_view name) {
    return std::any_of(sources.begin(), sources.end(), [&](const JoinSource& s) {
        return s.exposed_name == name && s.schema == schema && s.object == object;
    });
}

// Gives the part of the name left of the cursor in the form in which names are compared: a plain
// word in upper case, a delimited one without its quotes. Typing cust yields CUST. A character the
// catalog form cannot be derived from, or a cut that leaves the name ambiguous, is an error and
// not a shorter prefix.
std::expected<std::string, CompletionIssue> typed_prefix(const SqlToken& token, std::string_view text,
                                                         std::uint64_t cursor) {
    std::string_view whole = token.text(text);
    if (text::contains_line_break(whole) || !is_name_token(token))
        return std::unexpected(CompletionIssue::UnsupportedIdentifier);
    // The cursor may lie beyond the token, after typed blanks, or at its very start, where the
    // part is empty.
    std::uint64_t stop = std::min(token.end, cursor);
    std::string_view part = text.substr(token.start, stop > token.start ? stop - token.start : 0);
    std::string name;
    if (token.is_word()) {
        for (char c : part) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(CompletionIssue::UnsupportedIdentifier);
            name.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
        }
    } else {
        if (!part.empty()) part.remove_prefix(1);
        // The closing quote goes only when the cursor is past it. With the cursor inside the name,
        // the last character belongs to the name.
        if (cursor >= token.end && token.closed && !part.empty()) part.remove_suffix(1);
        std::size_t trailing = 0;
        while (trailing < part.size() && part[part.size() - 1 - trailing] == '"') ++trailing;
        // An odd run of quotes means the cursor splits a doubled quote: in "A""B" cut between the
        // two middle quotes the part is A", which could be an end or half an escape.
        if (trailing % 2 == 1) return std::unexpected(CompletionIssue::UnsupportedIdentifier);
        // A doubled quote stands for one, so A""B becomes A"B; the inner step skips the second of
        // the pair.
        for (std::size_t i = 0; i < part.size(); ++i) {
            name.push_back(part[i]);
            if (part[i] == '"' && i + 1 < part.size() && part[i + 1] == '"') ++i;
        }
    }
    // Both limits are inclusive. The byte size comes first, so a very long name is refused without
    // counting its characters.
    if (name.size() > 512 || scope::character_count(name) > 128)
        return std::unexpected(CompletionIssue::UnsupportedIdentifier);
    return name;
}

// Returns the first name token that contains the cursor or has it at either edge. A name that
// starts right at the cursor counts too and gives an empty prefix. Clause keywords are passed
// over, since the caller searches for them separately, and no match is a normal result.
std::optional<std::size_t> find_identifier_at_cursor(TokenSpan tokens, std::string_view text, std::uint64_t cursor,
                                                     CompletionTrigger trigger, bool fallback_present,
                                                     bool connective_seen) {
    static constexpr std::string_view kGuarded[] = {"AND",  "OR",  "AS",       "IS",   "NULL", "NOT",
                                                    "LIKE", "IN",  "BETWEEN",  "CASE", "WHEN", "THEN",
                                                    "ELSE", "END", "DISTINCT", "ALL",  "ASC",  "DESC"};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const SqlToken& t = *tokens[i];
        if (!is_name_token(t) || t.start > cursor) continue;
        bool touches = t.end >= cursor;
        // Typing a space leaves the name behind the cursor, so up to 16 blanks may lie between
        // them. Tabs and line breaks do not count. The subtraction cannot wrap, because a token
        // that does not touch ends before the cursor.
        if (!touches && trigger == CompletionTrigger::Space && cursor - t.end <= 16) {
            std::string_view gap = text.substr(t.end, cursor - t.end);
            touches = std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' '; });
        }
        if (!touches) continue;
        if (tokenizer::is_condition_end_keyword(t, text)) continue;
        bool guarded =
            std::any_of(std::begin(kGuarded), std::end(kGuarded), [&](std::string_view k) { return kw(t, text, k); });
        // These words are normally syntax, not names. They pass when function names are on offer
        // and the cursor is in or right after the word, so that IN can still be the start of a
        // function name, and NOT passes when a connective was recognised.
        if (guarded) {
            bool inside = fallback_present && t.start < cursor && cursor <= t.end;
            bool not_after_connective = kw(t, text, "NOT") && connective_seen;
            if (!inside && !not_after_connective) continue;
        }
        return i;
    }
    return std::nullopt;
}

// A slash is accepted as a qualifier in one place, two tokens after FROM or JOIN, as in "FROM LIB
// / T". The i < 2 test keeps the index i - 2 from wrapping. Operators are not told apart, so the
// slash in "SELECT A / 2" counts as well.
bool has_unsupported_slash(TokenSpan tokens, std::string_view text, bool system_naming, bool allow_slash) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i]->is_character(U'/')) continue;
        if (!system_naming && !allow_slash) return true;
        if (i < 2) return true;
        if (!kw(*tokens[i - 2], text, "FROM") && !kw(*tokens[i - 2], text, "JOIN")) return true;
    }
    return false;
}

// Lists the tables of a join so that an unqualified name can be looked up in each of them. It
// succeeds for two or more references that are all plain catalog tables; one that is derived,
// irregular or already has columns refuses the whole list, because its names would be missing from
// the answer.
std::expected<std::vector<JoinSource>, scope::ScopeStatus> collect_join_sources(const scope::ScopeOrStatus& query,
                                                                                TokenSpan tokens,
                                                                                std::string_view text) {
    if (!query) return std::unexpected(query.error());
    if (!query->from_references) return std::unexpected(query->from_references.error());
    const auto& own = *query->from_references;
    if (own.size() < 2) return std::unexpected(scope::kUnsupportedScope);
    // USING and NATURAL merge the join columns into one, so the columns of the result are no
    // longer those of the tables side by side.
    for (const auto* t : tokens) {
        if (kw(*t, text, "USING") || kw(*t, text, "NATURAL")) return std::unexpected(scope::kUnsupportedScope);
    }
    std::vector<JoinSource> sources;
    for (const auto& r : own) {
        if (!r.columns || r.columns->irregular || r.columns->derived || !r.columns->columns.empty() ||
            r.columns->sources.size() != 1) {
            return std::unexpected(scope::kUnsupportedScope);
        }
        sources.push_back(JoinSource{r.name, r.columns->sources[0].first, r.columns->sources[0].second});
    }
    return sources;
}

namespace {

// Both scope queries come through here. The builder is local, so its work count is copied out for
// resolve_column_target to go on charging against the same total. The slash setting has an effect
// only together with targets.
AnalysisScope run_scope(const SqlAnalysisRequest& request, TokenSpan tokens, std::uint64_t cursor, std::uint8_t mode,
                        bool targets, bool allow_slash) {
    scope::StatementContext context{request.text, request.default_schema, request.system_naming};
    scope::ScopeBuilder builder(context);
    builder.lateral_allowed = mode == 3;
    if (targets) {
        builder.catalog_sources = true;
        builder.slash_qualifier = allow_slash;
    }
    AnalysisScope result{scope::scope_query(builder, tokens, true, cursor, {}, {}, {}, 0), 0};
    result.work = builder.work;
    return result;
}

}  // namespace

AnalysisScope query_scope(const SqlAnalysisRequest& request, TokenSpan tokens, std::uint64_t cursor,
                          std::uint8_t mode) {
    return run_scope(request, tokens, cursor, mode, false, false);
}

AnalysisScope query_scope_with_targets(const SqlAnalysisRequest& request, TokenSpan tokens, std::uint64_t cursor,
                                       std::uint8_t mode, bool allow_slash) {
    return run_scope(request, tokens, cursor, mode, true, allow_slash);
}

// Fills the slot step by step: the reference and qualifier are stored before the columns are
// checked, so after an error the slot can be partly filled and must not be used. Success does not
// mean that a catalog column was found; the kind tells that.
scope::ScopeStatus resolve_column_target(AnalysisScope& scope, std::optional<std::string_view> qualifier,
                                         std::string_view column, ColumnTarget& slot) {
    if (!scope.query) return scope.query.error();
    const auto& query = *scope.query;
    std::uint64_t count = query.outer_references.size();
    if (query.from_references) count += query.from_references->size();
    // The work is charged before the search, one unit for each reference it may visit, so an
    // exhausted allowance stops it beforehand.
    if (!scope::charge(scope.work, count)) return scope::kUnsupportedScope;
    auto ref = find_qualified_reference(query, qualifier);
    if (!ref) return ref.error();
    const scope::TableReference& reference = **ref;
    slot.reference = reference;
    slot.qualifier = qualifier ? std::optional<std::string>(*qualifier) : std::nullopt;
    slot.kind = ColumnTargetKind::NoCatalog;
    if (!reference.columns) return reference.columns.error();
    const scope::ColumnSet& set = *reference.columns;
    // A derived column has no catalog entry of its own. If its origin is found the kind becomes
    // Lineage; with no source or no origin it stays NoCatalog, which is still a success.
    if (set.derived) {
        if (!set.source) return scope::kScopeSuccess;
        auto origin = find_cached_column(set.source, column, scope.work);
        if (!origin) return origin.error();
        if (*origin) {
            if (!scope::charge(scope.work, 1)) return scope::kUnsupportedScope;
            slot.kind = ColumnTargetKind::Lineage;
            slot.origin = **origin;
        }
        return scope::kScopeSuccess;
    }
    // With a partly understood query, an unqualified name could belong to a table that was not
    // recognised. A qualifier that leads to one plain catalog table settles the question, so that
    // case still counts as Catalog.
    if (!query.partial_shape) {
        slot.kind = ColumnTargetKind::Catalog;
    } else if (qualifier && !set.irregular && set.columns.empty() && set.source &&
               std::holds_alternative<scope::CatalogTable>(*set.source)) {
        slot.kind = ColumnTargetKind::Catalog;
    }
    return scope::kScopeSuccess;
}

namespace {

// Declares the object needs of a table context.
void declare_object_needs(StatementAnalysis& result, TokenSpan after_keyword, std::size_t parts,
                          const SqlAnalysisRequest& request, bool allow_slash, std::uint8_t mode) {
    const std::string_view text = request.text;
    std::vector<std::string> candidates;
    // No tokens after the keyword means an unqualified name, looked up along the schema path. Two
    // mean a schema and its separator, as in "FROM LIB." before the name. Other counts, such as 1
    // for "FROM A B", are refused.
    if (parts == 0) {
        candidates = request.schema_path;
    } else if (parts == 2 && (after_keyword[1]->is_character(U'.') ||
                              (after_keyword[1]->is_character(U'/') && (allow_slash || request.system_naming)))) {
        auto name = tokenizer::identifier_name(*after_keyword[0], text);
        if (!name || !scope::is_usable_name(*name)) {
            finish_unsupported(result, CompletionIssue::UnsupportedIdentifier);
            return;
        }
        candidates.push_back(std::move(*name));
        result.qualified = true;
    } else {
        finish_unsupported(result, CompletionIssue::UnsupportedScope);
        return;
    }
    result.context = AnalysisContext::Tables;
    bool temporary_added = false;
    for (const auto& schema : candidates) {
        // Session schemas get no object need, since they are reported as an issue instead. The
        // flag keeps that issue single when several of them are on the path.
        if (sql::metadata::is_session_schema(schema)) {
            if (!temporary_added) result.issues.push_back(CompletionIssue::TemporaryScope);
            temporary_added = true;
            continue;
        }
        add_need(result, ObjectNeed{schema, result.prefix});
        if (!result.qualified) add_unique(result.searched_schemas, schema);
    }
    // Tested before the schema need is added, so that need cannot hide the fact that no schema
    // could be searched for objects.
    if (result.needs.empty() && result.issues.empty()) result.issues.push_back(CompletionIssue::NoDiscoveryScopes);
    if (!result.qualified && request.offer_schemas && (!result.prefix.empty() || mode > 1)) {
        result.needs.push_back(SchemaNeed{result.prefix});
    }
}

}  // namespace

namespace {

// The words a statement of a script begins with.
constexpr std::string_view kStatementStarts[] = {"SELECT", "WITH",   "INSERT",  "UPDATE", "DELETE",   "MERGE",
                                                 "CREATE", "ALTER",  "DROP",    "CALL",   "SET",      "VALUES",
                                                 "DECLARE", "GRANT", "REVOKE",  "COMMENT", "LABEL",   "RENAME",
                                                 "TRUNCATE", "COMMIT", "ROLLBACK", "LOCK",  "REFRESH"};

// Where the statement at the cursor ends for its analysis. A statement typed
// above others before its ";" runs into the next one: it ends at a blank line
// after the cursor, or at a later line that begins with a statement's first
// word no further right than the cursor's line begins. Otherwise at `end`.
std::uint64_t statement_end_at_cursor(std::string_view text, const std::vector<SqlToken>& tokens,
                                      std::uint64_t cursor, std::uint64_t end) {
    // The guards for cursor 0 keep cursor - 1 from wrapping. On a line of blanks the indent is the
    // width of those blanks.
    const auto line_break = text.find_last_of("\r\n", cursor == 0 ? 0 : cursor - 1);
    const std::uint64_t line_start = cursor == 0 || line_break == std::string_view::npos ? 0 : line_break + 1;
    const auto first = text.find_first_not_of(" \t", line_start);
    const std::uint64_t indent = (first == std::string_view::npos ? text.size() : first) - line_start;
    std::uint64_t previous_end = cursor;
    for (const auto& t : tokens) {
        if (t.start < cursor) {
            previous_end = std::max<std::uint64_t>(previous_end, t.end);
            continue;
        }
        if (t.start >= end) break;
        // Comments are tokens too, so a comment line between two statements starts a new gap. A
        // carriage return followed by a line feed counts once, at the line feed.
        const auto gap = text.substr(previous_end, t.start - previous_end);
        std::size_t breaks = 0;
        std::uint64_t after_break = previous_end;
        for (std::size_t i = 0; i < gap.size(); ++i) {
            if (gap[i] == '\r' && i + 1 < gap.size() && gap[i + 1] == '\n') continue;
            if (gap[i] == '\r' || gap[i] == '\n') {
                ++breaks;
                after_break = previous_end + i + 1;
            }
        }
        if (breaks >= 2) return previous_end;
        // With the cursor's line indented by 2, a SELECT at column 2 on the next line ends the
        // statement, while one at column 4 is read as a subquery and the statement goes on.
        if (breaks == 1 && t.start - after_break <= indent) {
            for (const auto word : kStatementStarts) {
                if (tokenizer::is_keyword(t, text, word)) return after_break;
            }
        }
        previous_end = t.end;
    }
    return end;
}

}  // namespace

// An error is returned for a bad request or text that cannot be processed; an unsupported place in
// the SQL is a normal result with an issue. Mode 0 skips the statement syntax pass, and mode 3
// adds the SET SCHEMA, DDL and scalar function passes, lateral scope and join sources. When
// column_target is given it is filled for the name at the cursor in a column context.
std::expected<StatementAnalysis, SqlTextError> analyze_statement(const SqlAnalysisRequest& request, std::uint8_t mode,
                                                                 ColumnTarget* column_target, bool allow_slash) {
    if (auto valid = validate_request(request); !valid) return std::unexpected(valid.error());
    const std::string_view text = request.text;
    auto cursor_or = text::position_to_offset(text, request.cursor);
    if (!cursor_or) return std::unexpected(cursor_or.error());
    const std::uint64_t cursor = *cursor_or;
    auto all_or = tokenizer::tokenize_statement_around(text, cursor, request.statements.get());
    if (!all_or) return std::unexpected(all_or.error());
    const std::vector<SqlToken>& all = *all_or;

    // Statement bounds by literal semicolons.
    std::uint64_t start = 0;
    // A semicolon that ends at the cursor belongs to the statement before it. In "A;B;" with the
    // cursor at 2, the first one sets start to 2 and the second sets end to 3. Semicolons inside
    // literals are part of the literal's token and do not split.
    std::uint64_t end = text.size();
    for (const auto& t : all) {
        if (!t.is_character(U';')) continue;
        if (t.end <= cursor) {
            start = t.end;
        } else if (t.start >= cursor) {
            end = t.start;
            break;
        }
    }
    end = statement_end_at_cursor(text, all, cursor, end);
    // Measured after the cut, so a long script is accepted as long as the statement at the cursor
    // fits.
    if (end - start > kMaxStatementBytes) return std::unexpected(SqlTextError::StatementLimit);

    StatementAnalysis result;
    result.document_id = request.document_id;
    result.document_revision = request.document_revision;
    result.request_id = request.request_id;
    result.context_id = request.context_id;
    result.context_revision = request.context_revision;
    result.cursor = request.cursor;
    result.identity = std::make_shared<const AnalysisIdentity>();
    auto cursor_position = text::offset_to_position(text, cursor);
    if (!cursor_position) return std::unexpected(cursor_position.error());
    // An empty range at the cursor means plain insertion. It stands until a name or a keyword pass
    // supplies a wider one.
    result.replace_range = TextRange{*cursor_position, *cursor_position};
    result.schema_path = request.schema_path;
    result.default_schema = request.default_schema;
    result.system_naming = request.system_naming;
    result.offer_schemas = request.offer_schemas;
    result.mode = mode;
    result.context = AnalysisContext::Unsupported;

    scope::TokenList statement = tokens_in_range(all, start, end);
    for (const auto* t : statement) {
        const bool literal_or_comment = t->kind == kind_value(SqlTokenKind::StringLiteral) || t->is_comment();
        // The cursor right after a closed literal is outside it, but after an unclosed one it is
        // still inside. For a closed 'ab' at 5-9, cursors 5 to 8 are suppressed and 9 is not.
        // Comments are removed below, so this has to look at the full list.
        if (literal_or_comment && t->start <= cursor && (t->end > cursor || (t->end == cursor && !t->closed))) {
            result.context = AnalysisContext::Suppressed;
            return result;
        }
    }
    scope::TokenList significant;
    for (const auto* t : statement) {
        if (!t->is_comment()) significant.push_back(t);
    }
    const syntax::SyntaxRequest syntax_req = syntax_request(request);

    Fallback fallback;
    if (mode == 3) {
        if (auto head = detect_set_schema(significant, text)) {
            return set_schema::analyze_set_schema(std::move(result), significant, *head, text, cursor);
        }
        auto ddl = syntax::ddl::parse_ddl(significant, syntax_req, cursor);
        if (!ddl) return std::unexpected(ddl.error());
        if (auto* c = ddl->get_if<syntax::KeywordCompletion::Candidates>()) {
            result.context = AnalysisContext::Keywords;
            result.replace_range = c->range;
            result.keyword_candidates = c->items;
            return result;
        }
        if (ddl->is<syntax::KeywordCompletion::AnalysisLimit>())
            return finish_unsupported(result, CompletionIssue::UnsupportedScope);
        syntax::AnalysisBudget budget;
        auto scalars = syntax::scalars::complete_function_names(significant, syntax_req, cursor, budget);
        if (!scalars) return std::unexpected(scalars.error());
        fallback = std::move(*scalars);
        // Checked even when a list was found: with the budget used up, the list may be incomplete.
        if (budget.remaining == 0) return finish_unsupported(result, CompletionIssue::UnsupportedScope);
        // VALUES gets its functions here, before any scope is built. If neither pass has an
        // answer, the statement goes on along the general path.
        if (!significant.empty() && tokenizer::is_keyword_values(*significant[0], text)) {
            if (fallback) return finish_with_keywords(result, fallback->candidates, fallback->range);
            auto builtin = syntax::builtins::parse_builtin_call(significant, syntax_req, cursor, budget);
            if (!builtin) return std::unexpected(builtin.error());
            if (*builtin) return finish_with_keywords(result, (*builtin)->candidates, (*builtin)->range);
            if (budget.remaining == 0) return finish_unsupported(result, CompletionIssue::UnsupportedScope);
        }
    }

    AnalysisScope scope = column_target ? query_scope_with_targets(request, significant, cursor, mode, allow_slash)
                                        : query_scope(request, significant, cursor, mode);
    // The cast keeps the number, so scope statuses and completion issues must agree in value.
    if (!scope.query) return finish_unsupported(result, static_cast<CompletionIssue>(scope.query.error()));
    // From here on indexes refer to this list and not to significant, which may hold tokens
    // outside the query at the cursor.
    const scope::TokenList& tokens = scope.query->visible_tokens;

    bool item_empty = false;
    bool connective_seen = false;
    bool after_not = false;
    std::optional<KeywordItem> not_item;
    std::optional<syntax::KeywordCompletion::ExtraCandidates> extra;
    // A function list from the scalar pass makes this pass unnecessary, and the flags above then
    // keep their defaults. Complete answers return at once; the others just set flags that the
    // column path reads.
    if (mode != 0 && !fallback) {
        auto pass = syntax::parse_statement(tokens, syntax_req, cursor, mode);
        if (!pass) return std::unexpected(pass.error());
        auto& answer = *pass;
        if (answer.is<syntax::KeywordCompletion::ConditionOperand>()) {
            item_empty = true;
        } else if (auto* c = answer.get_if<syntax::KeywordCompletion::Connective>()) {
            not_item = c->not_item;
            after_not = c->after_not;
            connective_seen = true;
        } else if (auto* c = answer.get_if<syntax::KeywordCompletion::Candidates>()) {
            result.context = AnalysisContext::Keywords;
            result.replace_range = c->range;
            result.keyword_candidates = std::move(c->items);
            return result;
        } else if (auto* c = answer.get_if<syntax::KeywordCompletion::ExtraCandidates>()) {
            extra = std::move(*c);
        } else if (auto* c = answer.get_if<syntax::KeywordCompletion::OperatorCandidates>()) {
            result.context = AnalysisContext::Operators;
            result.replace_range = c->range;
            result.operator_candidates = std::move(c->items);
            return result;
        } else if (auto* c = answer.get_if<syntax::KeywordCompletion::BuiltinCandidates>()) {
            fallback = std::move(c->call);
            after_not = c->after_not;
            if (c->in_connective) connective_seen = true;
        } else if (answer.is<syntax::KeywordCompletion::AnalysisLimit>()) {
            return finish_unsupported(result, CompletionIssue::UnsupportedScope);
        }
    }

    // Comes after the syntax pass, so keyword and operator answers are still given in statements
    // with a slash.
    if (has_unsupported_slash(tokens, text, request.system_naming, allow_slash))
        return finish_unsupported(result, CompletionIssue::UnsupportedScope);

    const bool slash_separates = request.system_naming || allow_slash;
    auto is_separator = [&](const SqlToken& t) {
        return t.is_character(U'.') || (t.is_character(U'/') && slash_separates);
    };
    std::size_t name_position = 0;
    bool something_follows = false;
    auto found =
        find_identifier_at_cursor(tokens, text, cursor, request.trigger, fallback.has_value(), connective_seen);
    if (found) {
        const SqlToken& name = *tokens[*found];
        // The cursor is on the qualifier, as in "S|.T", and not on the name it qualifies.
        if (*found + 1 < tokens.size() && is_separator(*tokens[*found + 1]))
            return finish_unsupported(result, CompletionIssue::UnsupportedScope);
        if (name.end < cursor) {
            result.gap_text = std::string(text.substr(name.end, cursor - name.end));
            result.typed_text = std::string(text.substr(name.start, cursor - name.start));
        }
        result.quoted = is_delimited(name);
        auto prefix = typed_prefix(name, text, cursor);
        if (!prefix) return finish_unsupported(result, prefix.error());
        result.prefix = std::move(*prefix);
        // The whole name is replaced, including what lies right of the cursor, and blanks typed
        // after it are covered too.
        auto range = text::position_at(text, name.start, std::max(name.end, cursor));
        if (!range) return std::unexpected(range.error());
        result.replace_range = *range;
        name_position = *found;
    } else {
        // Text directly before the cursor that was not accepted as a name, such as the number in
        // "A = 12", would be glued to whatever is inserted.
        for (const auto* t : tokens) {
            if (t->end == cursor && (is_name_token(*t) || t->kind == kind_value(SqlTokenKind::Number)))
                return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
        }
        name_position = token_index_at(tokens, cursor);
        if (name_position < tokens.size()) {
            const SqlToken& next = *tokens[name_position];
            // A clause keyword or a comma ends the item, so "SELECT | FROM T" counts as an open
            // slot.
            something_follows = !tokenizer::is_condition_end_keyword(next, text) && !next.is_character(U',');
        }
    }

    auto keyword_index = find_clause_keyword_before(tokens, name_position, text);
    if (!keyword_index) return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
    const SqlToken& keyword = *tokens[*keyword_index];

    if (kw(keyword, text, "FROM") || kw(keyword, text, "JOIN")) {
        const std::size_t parts = name_position - *keyword_index - 1;
        TokenSpan after_keyword = TokenSpan(tokens).subspan(*keyword_index + 1, parts);
        // Text after the slot is refused, except for a table left out before its alias: "FROM | AS
        // X" or "FROM S.| AS X". Even then the parentheses before the keyword must balance.
        if (something_follows) {
            bool excepted = false;
            if (mode == 3 && !found && is_as_keyword_after(text, cursor, *tokens[name_position])) {
                bool shape = (parts == 2 && is_separator(*after_keyword[1])) ||
                             (parts == 0 && request.trigger != CompletionTrigger::Dot);
                excepted = shape;
            }
            if (!excepted) return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
            if (paren_balance(TokenSpan(tokens).first(*keyword_index)) != 0)
                return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
        }
        declare_object_needs(result, after_keyword, parts, request, allow_slash, mode);
        // A common table expression has no schema, so its names join unqualified lists alone. The
        // context test skips a result that declare_object_needs has just refused.
        if (result.context == AnalysisContext::Tables && !result.qualified) {
            result.cte_names = scope.query->cte_names;
            append_fallback_if_same_range(result, fallback, true);
            if (extra && extra->range == result.replace_range) {
                result.keyword_candidates.insert(result.keyword_candidates.end(), extra->items.begin(),
                                                 extra->items.end());
            }
        }
        return result;
    }

    // Column context.
    if (!result.gap_text.empty()) return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
    const bool after_select = kw(keyword, text, "SELECT");
    const bool after_where = kw(keyword, text, "WHERE");
    if (!after_select && !after_where && !kw(keyword, text, "BY") && !kw(keyword, text, "ON") &&
        !kw(keyword, text, "HAVING")) {
        return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
    }
    std::size_t item_start = *keyword_index + 1;
    if (item_empty) item_start = name_position;
    if (after_select && item_start < name_position && tokenizer::is_keyword_distinct_or_all(*tokens[item_start], text))
        ++item_start;
    TokenSpan item_tokens = TokenSpan(tokens).subspan(item_start, name_position - item_start);
    std::size_t cursor_scan = 0;
    const bool between_or_case = tokenizer::is_keyword_between_or_case(item_tokens, cursor_scan, text);
    std::size_t current_start = item_start;
    if (auto sep = find_condition_separator_before(item_tokens, item_tokens.size(), text))
        current_start = item_start + *sep + 1;
    // Counts the tokens between the last separator and the name: 0 for a bare name, 2 for a
    // qualifier and its dot. In "A = 1 AND T." the count starts after AND and gives 2.
    std::size_t n = name_position - current_start;
    // A leading NOT is not part of the operand, so "NOT" alone counts as an empty slot.
    if (after_not) {
        if (n == 1 && kw(*tokens[current_start], text, "NOT")) {
            n = 0;
        } else if (n != 0) {
            return finish_unsupported(result, CompletionIssue::UnsupportedExpression);
        }
    }
    std::optional<std::string> qualifier;
    // For "A = T." n is 4 and the token three back is the equals sign, so T qualifies a new
    // operand. Without such a token the dot belongs to something else and the function names are
    // the answer.
    if (n >= 2 && tokens[name_position - 1]->is_character(U'.') &&
        (n == 2 || continues_expression(*tokens[name_position - 3], text))) {
        auto q = tokenizer::identifier_name(*tokens[name_position - 2], text);
        if (!q) return finish_unsupported(result, CompletionIssue::UnsupportedIdentifier);
        qualifier = std::move(*q);
    } else if (n != 0) {
        return finish_fallback(std::move(result), fallback);
    }
    // True for a bare slot directly in the select list. After "SELECT COALESCE(A," the slot is
    // empty too, but the open parenthesis gives {1, 0} and rules it out.
    const bool top_level_select_start =
        n == 0 && !qualifier && after_select &&
        case_end_balance(TokenSpan(tokens).subspan(*keyword_index + 1, name_position - *keyword_index - 1), text) ==
            std::pair<long, long>{0, 0};
    // Inside BETWEEN or CASE the separator found may belong to the construct, as the AND of
    // BETWEEN does, so a bare name is not trusted there.
    if (!qualifier && between_or_case && !top_level_select_start) return finish_fallback(std::move(result), fallback);

    if (something_follows && !item_empty) {
        const SqlToken& next = *tokens[name_position];
        std::string_view between = text.substr(cursor, next.start > cursor ? next.start - cursor : 0);
        bool keep = false;
        // Covers a qualified name at the end of parentheses, such as "COUNT(T.|)".
        if (next.is_character(U')') && qualifier) keep = true;
        // Covers a column left out before its alias, as in "SELECT T.| AS X FROM". What follows
        // the alias must be the end, FROM or a comma.
        if (!keep && after_select && qualifier && n == 2 && all_whitespace(between) &&
            paren_balance(TokenSpan(tokens).first(name_position)) == 0 && name_position + 1 < tokens.size() &&
            kw(next, text, "AS")) {
            const SqlToken& alias = *tokens[name_position + 1];
            bool alias_ok =
                is_name_token(alias) && !tokenizer::is_condition_end_keyword(alias, text) && !kw(alias, text, "AS");
            bool tail_ok = name_position + 2 == tokens.size() || kw(*tokens[name_position + 2], text, "FROM") ||
                           tokens[name_position + 2]->is_character(U',');
            keep = alias_ok && tail_ok;
        }
        // A name on a later line is taken as the next item of the list, above which a new one is
        // being typed.
        if (!keep && ((after_select && qualifier) || top_level_select_start) && is_name_token(next) &&
            all_whitespace(between) && text::contains_line_break(between)) {
            keep = true;
        }
        if (!keep) return finish_fallback(std::move(result), fallback);
    }

    std::optional<std::string_view> qualifier_view;
    if (qualifier) qualifier_view = *qualifier;
    auto resolved = resolve_qualifier(*scope.query, qualifier_view);
    scope::ColumnSet set;
    if (resolved) {
        set = std::move(*resolved);
    } else {
        bool joined = false;
        // An unqualified name over a join has no single source. In mode 3 the tables are then
        // offered side by side, at the start of a select item or right after a connective in
        // WHERE.
        if (mode == 3 && resolved.error() == scope::kUnsupportedScope &&
            (top_level_select_start || (connective_seen && !qualifier && after_where && n == 0))) {
            auto sources = collect_join_sources(scope.query, tokens, text);
            if (sources) {
                result.join_sources = std::move(*sources);
                for (const auto& s : result.join_sources) set.sources.emplace_back(s.schema, s.object);
                joined = true;
            }
        }
        if (!joined) {
            if (fallback) return finish_fallback(std::move(result), fallback);
            return finish_unsupported(result, static_cast<CompletionIssue>(resolved.error()));
        }
    }
    if (column_target) {
        scope::ScopeStatus s = resolve_column_target(scope, qualifier_view, result.prefix, *column_target);
        if (s != scope::kScopeSuccess) return finish_unsupported(result, static_cast<CompletionIssue>(s));
    }
    result.context = AnalysisContext::Columns;
    result.qualified = qualifier.has_value();
    result.column_names = set.columns;
    // The columns that are known are still offered; the issue marks the list as incomplete.
    if (set.irregular) result.issues.push_back(CompletionIssue::UnsupportedExpression);
    result.derived_columns = set.derived;
    for (const auto& [schema, object] : set.sources) {
        std::string column_prefix = result.prefix;
        // If the typed text is itself a table's exposed name, as C in "FROM CUSTOMER C", all
        // columns of that table are asked for, while the other tables keep the prefix C. A
        // delimited name keeps its prefix.
        if (!result.quoted && !result.prefix.empty() &&
            find_qualified_name(result.join_sources, schema, object, result.prefix)) {
            column_prefix.clear();
        }
        // A table joined to itself comes up twice here with the same prefix and is asked for once.
        add_need(result, ColumnNeed{schema, object, column_prefix});
    }
    if (not_item) result.keyword_candidates.push_back(*not_item);
    append_fallback_if_same_range(result, fallback, false);
    return result;
}

}  // namespace devoro::analysis
