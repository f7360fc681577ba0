#pragma once
// Completion candidates from one statement analysis and the catalog lookups run
// for it: keywords, operators, configured schemas, local names and catalog rows,
// sorted, de-duplicated and bounded in count and estimated serialized size.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"

namespace devoro::completion {

enum class CandidateKind : std::uint8_t { Schema = 0, Table = 1, Column = 2, Keyword = 3, Operator = 4 };
enum class CandidateOrigin : std::uint8_t { Catalog = 0, ConfiguredScope = 1, Query = 2, Syntax = 3 };

// The serialised words ("schema" ... "operator"; "catalog" ... "syntax").
std::string_view kind_word(CandidateKind kind);
std::string_view origin_word(CandidateOrigin origin);

struct CompletionCandidate {
    std::string label;
    std::string filterText;
    std::string sortText;
    std::string newText;
    TextRange range;
    std::optional<std::string> detail;
    CandidateKind kind = CandidateKind::Keyword;
    CandidateOrigin origin = CandidateOrigin::Syntax;
    friend bool operator==(const CompletionCandidate&, const CompletionCandidate&) = default;
};

struct CompletionResult {
    std::string document_id;
    std::string document_revision;
    std::string request_id;
    std::string context_id;
    std::string context_revision;
    TextPosition cursor;
    std::vector<CompletionCandidate> candidates;
    std::vector<analysis::CompletionIssue> issues;
    std::uint8_t mode = 0;
    analysis::AnalysisContext context = analysis::AnalysisContext::Unsupported;
};

enum class CompletionError : std::uint8_t {
    ForeignResult = 0,    // more results than needs, another analysis's result, or an undeclared need
    DuplicateResult = 1,  // two results answer the same need
    InvalidRows = 2,      // a result breaks the row rules
};

inline constexpr std::uint64_t kSizeBudget = 786432;
inline constexpr std::size_t kTableModeLimit = 8192;
inline constexpr std::size_t kCandidateLimit = 128;

std::expected<CompletionResult, CompletionError> complete_sql_candidates(
    const analysis::StatementAnalysis& analysis, std::span<const catalog_lookup::CatalogLookupResult> results);

CompletionCandidate make_candidate(const analysis::StatementAnalysis& analysis, CandidateKind kind,
                                   CandidateOrigin origin, std::string_view label, std::optional<std::string> detail,
                                   std::string_view text);
std::uint64_t estimated_item_size(const CompletionCandidate& candidate);
// Keeps candidates while the running size stays within the budget; true when any was removed.
bool truncate_to_budget(std::vector<CompletionCandidate>& candidates, std::uint64_t& count, std::uint64_t& size);
void dedup_candidates(std::vector<CompletionCandidate>& candidates);
void remove_labels(std::vector<CompletionCandidate>& candidates, std::span<const std::string> labels);

}  // namespace devoro::completion
