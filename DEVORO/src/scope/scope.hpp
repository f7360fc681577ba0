#pragma once
// The name scope of a query, worked out from its tokens alone: the common table
// expressions, the table references of its FROM clause with their correlation
// names, the columns each exposes, and the references of enclosing queries a
// subquery may correlate with. In navigation mode the same walk records where
// correlation names and common table expressions are defined and used.
//
// The scope models a single SELECT block (optionally after WITH) and refuses every
// other shape with a status; a refusal is an ordinary outcome.

#include <cstddef>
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
#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::scope {

// A `CompletionIssue` ordinal, or 255 for success where an operation answers a
// bare status.
using ScopeStatus = std::uint8_t;

inline constexpr ScopeStatus kScopeSuccess = 255;

constexpr ScopeStatus status_of(analysis::CompletionIssue issue) { return static_cast<ScopeStatus>(issue); }
inline constexpr ScopeStatus kUnsupportedStatement = status_of(analysis::CompletionIssue::UnsupportedStatement);
inline constexpr ScopeStatus kUnsupportedScope = status_of(analysis::CompletionIssue::UnsupportedScope);
inline constexpr ScopeStatus kUnsupportedExpression = status_of(analysis::CompletionIssue::UnsupportedExpression);
inline constexpr ScopeStatus kUnsupportedIdentifier = status_of(analysis::CompletionIssue::UnsupportedIdentifier);
inline constexpr ScopeStatus kIncompleteSource = status_of(analysis::CompletionIssue::IncompleteSource);
inline constexpr ScopeStatus kUnknownQualifier = status_of(analysis::CompletionIssue::UnknownQualifier);
inline constexpr ScopeStatus kUnverifiedDefaultSchema = status_of(analysis::CompletionIssue::UnverifiedDefaultSchema);
inline constexpr ScopeStatus kTemporaryScope = status_of(analysis::CompletionIssue::TemporaryScope);
inline constexpr ScopeStatus kCandidateLimit = status_of(analysis::CompletionIssue::CandidateLimit);

// Work of one document or request is bounded to this many units.
inline constexpr std::uint64_t kWorkLimit = 65536;
inline constexpr std::size_t kMaxDefinitions = 128;
inline constexpr std::size_t kMaxReferences = 256;
inline constexpr std::size_t kMaxColumns = 128;
inline constexpr std::size_t kMaxSources = 8;
inline constexpr std::size_t kMaxFromReferences = 8;
inline constexpr unsigned kMaxDepth = 32;

// Adds `cost` to the counter (saturating) and tells whether it stays within the limit.
constexpr bool charge(std::uint64_t& work, std::uint64_t cost) {
    work = (cost > UINT64_MAX - work) ? UINT64_MAX : work + cost;
    return work <= kWorkLimit;
}

using TokenRef = const SqlToken*;
using TokenSpan = std::span<const TokenRef>;
using TokenList = std::vector<TokenRef>;

// Where the columns of a table reference come from, when known.
struct CatalogTable {
    std::string object;
    // Present only when the name was written with a period qualifier.
    std::optional<std::string> schema;
};

struct ColumnOriginTarget {
    std::string object;
    std::string column;
    std::optional<std::string> schema;
    friend bool operator==(const ColumnOriginTarget&, const ColumnOriginTarget&) = default;
};

struct ColumnOrigin {
    std::string name;
    std::optional<ColumnOriginTarget> origin;
};

using ColumnOrigins = std::vector<ColumnOrigin>;
// Immutable once built and shared between sets and results (atomic reference count).
using ColumnSource = std::variant<CatalogTable, ColumnOrigins>;
using SharedColumnSource = std::shared_ptr<const ColumnSource>;

using SourcePair = std::pair<std::string, std::string>;  // (schema, object)

struct ColumnSet {
    std::vector<std::string> columns;
    std::vector<SourcePair> sources;
    SharedColumnSource source;
    bool irregular = false;
    bool derived = false;
};

using ColumnsOrStatus = std::expected<ColumnSet, ScopeStatus>;

struct TableReference {
    std::optional<std::uint64_t> definition;
    std::string name;
    ColumnsOrStatus columns;
};

using References = std::vector<TableReference>;
using ReferencesOrStatus = std::expected<References, ScopeStatus>;

enum class DefinitionKind : std::uint8_t { CorrelationName = 0, CommonTableExpression = 1 };

struct NameDefinition {
    std::string name;
    std::uint64_t id = 0;
    std::uint64_t name_start = 0;
    std::uint64_t name_end = 0;
    std::uint64_t extent_start = 0;
    std::uint64_t extent_end = 0;
    DefinitionKind kind = DefinitionKind::CorrelationName;
    friend bool operator==(const NameDefinition&, const NameDefinition&) = default;
};

struct NameReference {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t definition = 0;
    friend bool operator==(const NameReference&, const NameReference&) = default;
};

struct NavigationAccumulator {
    std::vector<NameDefinition> definitions;
    std::vector<NameReference> references;
};

// The caller's statement context: the text all token offsets point into, the
// default schema and whether the connection uses system naming.
struct StatementContext {
    std::string_view text;
    std::optional<std::string> default_schema;
    bool system_naming = false;
};

struct ScopeBuilder {
    explicit ScopeBuilder(const StatementContext& ctx) : context(ctx) {}

    std::optional<NavigationAccumulator> navigation;
    const StatementContext& context;
    std::uint64_t work = 0;
    bool lateral_allowed = false;
    bool catalog_sources = false;
    bool slash_qualifier = false;
    bool partial_shape = false;

    std::string_view text() const { return context.text; }
    bool navigating() const { return navigation.has_value(); }
};

struct QueryScope {
    TokenList visible_tokens;
    std::vector<std::string> cte_names;
    References outer_references;
    ReferencesOrStatus from_references = std::unexpected(kIncompleteSource);
    std::uint64_t work_at_end = 0;
    bool partial_shape = false;
};

using ScopeOrStatus = std::expected<QueryScope, ScopeStatus>;

// Walks every query of one statement in navigation mode, appending to `navigation`
// (kept also on failure). Answers 255 or the walk's status.
ScopeStatus collect_scope(TokenSpan tokens, const StatementContext& context, std::uint64_t& work,
                          NavigationAccumulator& navigation);

// The walk of one query (WITH list, SELECT block, descent to a position).
ScopeOrStatus scope_query(ScopeBuilder& builder, TokenSpan tokens, bool position_mode, std::uint64_t position,
                          const References& visible_ctes, const std::vector<std::string>& forbidden,
                          const References& outer, unsigned depth);

// The table references of a query's FROM clause; with `stop` the references left
// of the item starting at `stop_position`.
ReferencesOrStatus scope_from_clause(ScopeBuilder& builder, TokenSpan tokens, const References& visible_ctes,
                                     const std::vector<std::string>& forbidden, const References& outer, unsigned depth,
                                     bool stop, std::uint64_t stop_position);

ColumnsOrStatus catalog_table_reference(ScopeBuilder& builder, const std::string& schema, const std::string& object,
                                        bool period);
ColumnsOrStatus unqualified_catalog_reference(ScopeBuilder& builder, const std::string& object);

struct JoinOperator {
    std::size_t next = 0;
    bool needs_condition = false;
};
std::expected<JoinOperator, ScopeStatus> parse_join_operator(TokenSpan tokens, std::size_t index, std::string_view text,
                                                             std::uint64_t& work);
std::expected<std::size_t, ScopeStatus> join_condition_end(TokenSpan tokens, std::size_t start, std::string_view text,
                                                           std::uint64_t& work);

// The columns of a JSON_TABLE whose opening parenthesis is at `open` in `tokens`;
// also the index just past its closing parenthesis.
struct JsonTableColumns {
    ColumnSet columns;
    std::size_t next = 0;
};
std::expected<JsonTableColumns, ScopeStatus> json_table_columns(ScopeBuilder& builder, TokenSpan tokens,
                                                                std::size_t open);

// The columns a query produces.
ColumnsOrStatus derive_column_set(ScopeBuilder& builder, const QueryScope& inner,
                                  std::span<const std::string> explicit_names);
ScopeStatus merge_column_sets(ColumnSet& target, const ColumnSet& source);

// Navigation records.
std::expected<std::uint64_t, ScopeStatus> define_name(ScopeBuilder& builder, const SqlToken& token,
                                                      std::uint64_t extent_end, DefinitionKind kind);
ScopeStatus record_reference(ScopeBuilder& builder, std::uint64_t definition, std::uint64_t start, std::uint64_t end);
ScopeStatus record_select_references(ScopeBuilder& builder, const QueryScope& query);

// Token operations shared by the scope walks.
std::expected<std::string, ScopeStatus> checked_name(const SqlToken* token, std::string_view text);
std::expected<std::string, ScopeStatus> checked_definition_name(const SqlToken* token, std::string_view text);
std::expected<TokenList, ScopeStatus> outer_tokens(TokenSpan tokens);
std::expected<std::size_t, ScopeStatus> matching_parenthesis(TokenSpan tokens, std::size_t open);
std::vector<TokenSpan> split_select_items(TokenSpan tokens, std::string_view text);
std::optional<std::string> implicit_alias(TokenSpan item, std::string_view text);
bool is_clause_keyword(const SqlToken& token, std::string_view text);

// Small list helpers.
// One entry of a WITH list.
struct CteEntry {
    std::optional<std::uint64_t> definition;
    std::string name;
    std::vector<std::string> column_names;
    TokenSpan body;
    std::uint64_t open_start = 0;
    std::uint64_t close_start = 0;
};
std::vector<std::string> collect_entry_names(std::span<const CteEntry> entries);
void remove_equal_names(std::vector<std::string>& names, std::string_view name);
void remove_references_named(References& references, std::string_view name);
// An unsigned 32-bit decimal with an optional leading plus sign.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// The characters of a UTF-8 text (continuation bytes not counted).
std::size_t character_count(std::string_view text);
// A usable name: 1-512 bytes, at most 128 characters, no NUL, LF or CR.
bool is_usable_name(std::string_view name);

}  // namespace devoro::scope
