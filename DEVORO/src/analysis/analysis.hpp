#pragma once
// Offline analysis of the statement under an editor cursor: what the position asks
// for (object names, column names, keywords, operators, nothing), the name typed so
// far, the range a completion replaces, and the catalog lookups that may answer it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DEVORO/src/analysis/completion_issue.hpp"
#include "DEVORO/src/analysis/join_source.hpp"
#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/syntax/keyword_completion.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::analysis {

using syntax::CompletionTrigger;
using syntax::KeywordItem;

inline constexpr std::size_t kMaxSchemaPath = 8;
inline constexpr std::uint64_t kMaxStatementBytes = 65536;
inline constexpr std::uint64_t kMaxDocumentBytes = 262144;

struct SqlAnalysisRequest {
    std::string document_id;
    std::string document_revision;
    std::string request_id;
    std::string context_id;
    std::string context_revision;
    TextPosition cursor;
    std::string text;
    std::vector<std::string> schema_path;
    std::optional<std::string> default_schema;
    bool system_naming = false;
    bool offer_schemas = false;
    CompletionTrigger trigger = CompletionTrigger::Manual;
    // The statement boundaries kept with this version of the text, shared by
    // every reader of it; none: each reader scans for its own.
    tokenizer::SharedDocumentStatements statements;
};

enum class AnalysisContext : std::uint8_t {
    Tables = 0,
    Columns = 1,
    Keywords = 2,
    Operators = 3,
    Suppressed = 4,
    Unsupported = 5,
};

struct SchemaNeed {
    std::string prefix;
    friend bool operator==(const SchemaNeed&, const SchemaNeed&) = default;
};
struct ObjectNeed {
    std::string schema;
    std::string prefix;
    friend bool operator==(const ObjectNeed&, const ObjectNeed&) = default;
};
struct ColumnNeed {
    std::string schema;
    std::string object;
    std::string prefix;
    friend bool operator==(const ColumnNeed&, const ColumnNeed&) = default;
};
// One catalog lookup an analysis allows. Equal when variant and texts are byte-equal.
using CatalogNeed = std::variant<SchemaNeed, ObjectNeed, ColumnNeed>;

// The prefix a need filters by.
const std::string& need_prefix(const CatalogNeed& need);

// A token without content that identifies one analysis; compared by address.
struct AnalysisIdentity {};
using IdentityToken = std::shared_ptr<const AnalysisIdentity>;

struct StatementAnalysis {
    std::string document_id;
    std::string document_revision;
    std::string request_id;
    std::string context_id;
    std::string context_revision;
    TextPosition cursor;
    std::string prefix;
    std::vector<CatalogNeed> needs;
    std::vector<CompletionIssue> issues;
    std::vector<std::string> searched_schemas;
    std::vector<std::string> schema_path;
    std::optional<std::string> default_schema;
    bool system_naming = false;
    bool offer_schemas = false;
    std::string gap_text;
    std::vector<std::string> column_names;
    std::vector<std::string> cte_names;
    std::vector<JoinSource> join_sources;
    std::vector<KeywordItem> keyword_candidates;
    std::vector<KeywordItem> operator_candidates;
    std::optional<std::string> typed_text;
    IdentityToken identity;
    TextRange replace_range;
    bool qualified = false;
    bool quoted = false;
    bool schema_names = false;
    bool derived_columns = false;
    std::uint8_t mode = 0;
    AnalysisContext context = AnalysisContext::Unsupported;
};

// Where hover should look for the column under the cursor.
enum class ColumnTargetKind : std::uint8_t {
    Empty,      // not resolved
    NoCatalog,  // no catalog lookup describes the column
    Catalog,    // look the column up in the catalog under the reference's sources
    Lineage,    // the column's origin is known from the query itself
};

struct ColumnTarget {
    ColumnTargetKind kind = ColumnTargetKind::Empty;
    std::optional<scope::ColumnOriginTarget> origin;
    std::optional<scope::TableReference> reference;
    std::optional<std::string> qualifier;
};

std::expected<StatementAnalysis, SqlTextError> analyze_statement(const SqlAnalysisRequest& request, std::uint8_t mode,
                                                                 ColumnTarget* column_target, bool allow_slash);

std::expected<void, SqlTextError> validate_request(const SqlAnalysisRequest& request);

StatementAnalysis& finish_unsupported(StatementAnalysis& result, CompletionIssue issue);
StatementAnalysis& finish_with_keywords(StatementAnalysis& result, std::vector<KeywordItem> candidates,
                                        TextRange range);

// Token helpers over token references.
using TokenSpan = scope::TokenSpan;
std::size_t token_index_at(TokenSpan tokens, std::uint64_t offset);
long paren_balance(TokenSpan tokens);
std::pair<long, long> case_end_balance(TokenSpan tokens, std::string_view text);
bool continues_expression(const SqlToken& token, std::string_view text);
bool is_as_keyword_after(std::string_view text, std::uint64_t offset, const SqlToken& token);
std::optional<std::size_t> find_clause_keyword_before(TokenSpan tokens, std::size_t index, std::string_view text);
std::optional<std::size_t> find_condition_separator_before(TokenSpan tokens, std::size_t index, std::string_view text);
scope::TokenList tokens_in_range(std::span<const SqlToken> tokens, std::uint64_t start, std::uint64_t end);
bool find_qualified_name(std::span<const JoinSource> sources, std::string_view schema, std::string_view object,
                         std::string_view name);

std::expected<std::string, CompletionIssue> typed_prefix(const SqlToken& token, std::string_view text,
                                                         std::uint64_t cursor);
std::optional<std::size_t> find_identifier_at_cursor(TokenSpan tokens, std::string_view text, std::uint64_t cursor,
                                                     CompletionTrigger trigger, bool fallback_present,
                                                     bool connective_seen);
bool has_unsupported_slash(TokenSpan tokens, std::string_view text, bool system_naming, bool allow_slash);
std::expected<std::vector<JoinSource>, scope::ScopeStatus> collect_join_sources(const scope::ScopeOrStatus& query,
                                                                                TokenSpan tokens,
                                                                                std::string_view text);

// The scope of the query around the cursor, with the builder's work counter.
struct AnalysisScope {
    scope::ScopeOrStatus query;
    std::uint64_t work = 0;
};
AnalysisScope query_scope(const SqlAnalysisRequest& request, TokenSpan tokens, std::uint64_t cursor, std::uint8_t mode);
AnalysisScope query_scope_with_targets(const SqlAnalysisRequest& request, TokenSpan tokens, std::uint64_t cursor,
                                       std::uint8_t mode, bool allow_slash);

scope::ScopeStatus resolve_column_target(AnalysisScope& scope, std::optional<std::string_view> qualifier,
                                         std::string_view column, ColumnTarget& slot);

// SET SCHEMA heads: the index of the first token after the head.
std::optional<std::size_t> detect_set_schema(TokenSpan tokens, std::string_view text);

namespace set_schema {
std::expected<StatementAnalysis, SqlTextError> analyze_set_schema(StatementAnalysis result, TokenSpan tokens,
                                                                  std::size_t head_end, std::string_view text,
                                                                  std::uint64_t cursor);
}

}  // namespace devoro::analysis
