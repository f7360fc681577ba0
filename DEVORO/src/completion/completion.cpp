#include "DEVORO/src/completion/completion.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::completion {

using analysis::AnalysisContext;
using analysis::CompletionIssue;
using analysis::StatementAnalysis;
using catalog_lookup::CatalogLookupResult;
using catalog_lookup::LookupStatus;

namespace {

constexpr std::string_view kKindWords[] = {"schema", "table", "column", "keyword", "operator"};
constexpr std::string_view kOriginWords[] = {"catalog", "configuredScope", "query", "syntax"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::uint64_t digits(std::uint64_t v) {
    std::uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The bytes each byte takes in a JSON string: a short escape (\", \\, \b,
// \t, \n, \f, \r), a \u escape for the other control characters, itself
// otherwise.
constexpr std::array<std::uint8_t, 256> kEscapedWidth = [] {
    std::array<std::uint8_t, 256> width{};
    for (std::size_t c = 0; c < width.size(); ++c) {
        const bool short_escape = c == '"' || c == '\\' || c == 8 || c == 9 || c == 10 || c == 12 || c == 13;
        width[c] = short_escape ? 2 : c < 32 ? 6 : 1;
    }
    return width;
}();

// Whether any of the eight bytes of `word` needs an escape: a control
// character (below 0x20), a quotation mark or a backslash. Each test sets
// the high bit of a byte that is zero after the subtraction and had its high
// bit clear; a borrow only runs on from a byte that is flagged itself.
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto below = [&](std::uint64_t x, std::uint64_t bound) { return (x - bound * kOnes) & ~x & kHigh; };
    return (below(word, 0x20) | below(word ^ ('"' * kOnes), 1) | below(word ^ ('\\' * kOnes), 1)) != 0;
}

// Most texts need no escape: they are taken eight bytes at a time, and only
// a word that holds a byte to escape is counted byte by byte. Six bytes at
// most per byte of a text held in memory: the sum cannot overflow.
std::uint64_t escaped_length(std::string_view s) {
    std::uint64_t n = 0;
    std::size_t at = 0;
    for (; at + 8 <= s.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + at, 8);
        if (!needs_escape(word)) {
            n += 8;
            continue;
        }
        for (std::size_t i = at; i < at + 8; ++i) n += kEscapedWidth[static_cast<unsigned char>(s[i])];
    }
    for (; at < s.size(); ++at) n += kEscapedWidth[static_cast<unsigned char>(s[at])];
    return n;
}

std::string padded(std::size_t value, int width) {
    char digits_of[24];
    char* end = digits_of + sizeof digits_of;
    char* begin = end;
    do {
        *--begin = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (end - begin < width) *--begin = '0';
    return std::string(begin, end);
}

bool starts_with(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

void add_issue(CompletionResult& result, CompletionIssue issue) {
    if (std::find(result.issues.begin(), result.issues.end(), issue) == result.issues.end())
        result.issues.push_back(issue);
}

std::string keyword_detail(std::string_view keyword, std::string_view list_detail) {
    if (syntax::builtins::find_builtin_function(keyword)) return std::string(syntax::builtins::kScalarFunctionLabel);
    if (syntax::builtins::is_json_function(keyword)) return std::string(syntax::builtins::function_kind_label(keyword));
    return std::string(list_detail);
}

bool same_identity(const StatementAnalysis& a, const CatalogLookupResult& r) {
    return r.identity && r.identity.get() == a.identity.get() && r.document_id == a.document_id &&
           r.document_revision == a.document_revision && r.request_id == a.request_id && r.context_id == a.context_id &&
           r.context_revision == a.context_revision && r.cursor == a.cursor;
}

bool less_by_kind_label(const CompletionCandidate& a, const CompletionCandidate& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.label != b.label) return a.label < b.label;
    if (a.newText != b.newText) return a.newText < b.newText;
    return a.origin < b.origin;
}

// Sorts the candidates stably by `less` without moving them while it sorts:
// their positions are sorted (a few KiB of scratch) and each candidate is
// then moved once to its place. A large answer's list passes 128 KiB, so
// sorting the candidates themselves would move them again and again and take
// a scratch list as large, fresh from the kernel on every call.
// Puts the candidates in the order `order` gives (order[j] is the position
// of the candidate that belongs at j), following each cycle of moves once.
void apply_order(std::vector<CompletionCandidate>& list, std::vector<std::uint32_t>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        CompletionCandidate held = std::move(list[i]);
        std::size_t j = i;
        while (order[j] != i) {
            const std::size_t from = order[j];
            list[j] = std::move(list[from]);
            order[j] = static_cast<std::uint32_t>(j);
            j = from;
        }
        list[j] = std::move(held);
        order[j] = static_cast<std::uint32_t>(j);
    }
}

template <class Less>
void stable_sort_candidates(std::vector<CompletionCandidate>& list, Less less) {
    std::vector<std::uint32_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return less(list[a], list[b]); });
    apply_order(list, order);
}

// The first sixteen bytes of a text, padded with zero bytes, as two numbers
// that compare as the bytes do.
std::array<std::uint64_t, 2> text_head(std::string_view text) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, text.data(), std::min<std::size_t>(text.size(), 16));
    std::array<std::uint64_t, 2> head{};
    for (std::size_t i = 0; i < 16; ++i) head[i / 8] = head[i / 8] << 8 | bytes[i];
    return head;
}

// stable_sort_candidates(list, less_by_kind_label), with each candidate's
// kind and the head of its label kept side by side: most comparisons are
// decided by those numbers, without reaching into the candidates. Where
// the heads are equal the full comparison decides (a shorter label padded
// with zero bytes never compares above a longer one it begins).
// The same label offered from several schemas or join sources is common:
// for labels of up to sixteen bytes the heads and sizes tell equal labels,
// and the head of the insert text then usually decides.
void sort_by_kind_label(std::vector<CompletionCandidate>& list) {
    struct Key {
        std::array<std::uint64_t, 2> head;
        std::array<std::uint64_t, 2> insert_head;
        std::uint32_t index;
        std::uint32_t label_size;
        CandidateKind kind;
    };
    std::vector<Key> keys(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        keys[i] = Key{text_head(c.label), text_head(c.newText), static_cast<std::uint32_t>(i),
                      static_cast<std::uint32_t>(std::min<std::size_t>(c.label.size(), UINT32_MAX)), c.kind};
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.head != b.head) return a.head < b.head;
        if (a.label_size > 16 || b.label_size > 16) return less_by_kind_label(list[a.index], list[b.index]);
        // Both labels lie within their heads: the shorter is a beginning
        // of the longer (the rest of its head is zero bytes), or they are equal.
        if (a.label_size != b.label_size) return a.label_size < b.label_size;
        if (a.insert_head != b.insert_head) return a.insert_head < b.insert_head;
        const auto& x = list[a.index];
        const auto& y = list[b.index];
        if (x.newText != y.newText) return x.newText < y.newText;
        return x.origin < y.origin;
    });
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
    apply_order(list, order);
}

struct JoinRecord {
    std::optional<std::string> display;
    std::size_t position = 0;
};

std::uint64_t list_size(const std::vector<CompletionCandidate>& list) {
    std::uint64_t size = 2;
    for (std::size_t i = 0; i < list.size(); ++i) {
        size = saturating_add(size, estimated_item_size(list[i]));
        if (i > 0) size = saturating_add(size, 1);
    }
    return size;
}

}  // namespace

std::string_view kind_word(CandidateKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }
std::string_view origin_word(CandidateOrigin origin) { return kOriginWords[static_cast<std::size_t>(origin)]; }

CompletionCandidate make_candidate(const StatementAnalysis& analysis, CandidateKind kind, CandidateOrigin origin,
                                   std::string_view label, std::optional<std::string> detail, std::string_view text) {
    CompletionCandidate c;
    c.label = std::string(label);
    if (analysis.typed_text) {
        c.filterText = *analysis.typed_text;
    } else if (analysis.quoted) {
        c.filterText = tokenizer::quote_identifier(label, true);
    } else {
        c.filterText = c.label;
    }
    c.range = analysis.replace_range;
    c.detail = std::move(detail);
    c.kind = kind;
    c.origin = origin;
    c.newText = std::string(text) + analysis.gap_text;
    return c;
}

std::uint64_t estimated_item_size(const CompletionCandidate& c) {
    std::uint64_t size = 154;
    for (std::uint32_t v : {c.range.start.line, c.range.start.character, c.range.end.line, c.range.end.character})
        size = saturating_add(size, digits(v));
    for (std::string_view s :
         {kind_word(c.kind), origin_word(c.origin), std::string_view(c.label), std::string_view(c.filterText),
          std::string_view(c.sortText), std::string_view(c.newText)}) {
        size = saturating_add(size, saturating_add(2, escaped_length(s)));
    }
    size = saturating_add(size, c.detail ? saturating_add(2, escaped_length(*c.detail)) : 4);
    return size;
}

bool truncate_to_budget(std::vector<CompletionCandidate>& candidates, std::uint64_t& count, std::uint64_t& size) {
    // Kept candidates move up in place (no second list of the same size).
    bool removed = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::uint64_t cost = saturating_add(estimated_item_size(candidates[i]), count > 0 ? 1 : 0);
        if (saturating_add(size, cost) <= kSizeBudget) {
            size += cost;
            ++count;
            if (kept != i) candidates[kept] = std::move(candidates[i]);
            ++kept;
        } else {
            removed = true;
        }
    }
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
    return removed;
}

void dedup_candidates(std::vector<CompletionCandidate>& candidates) {
    auto last = std::unique(candidates.begin(), candidates.end(),
                            [](const auto& a, const auto& b) { return a.kind == b.kind && a.newText == b.newText; });
    candidates.erase(last, candidates.end());
}

void remove_labels(std::vector<CompletionCandidate>& candidates, std::span<const std::string> labels) {
    std::erase_if(candidates, [&](const CompletionCandidate& c) {
        return std::find(labels.begin(), labels.end(), c.label) != labels.end();
    });
}

std::expected<CompletionResult, CompletionError> complete_sql_candidates(const StatementAnalysis& analysis,
                                                                         std::span<const CatalogLookupResult> results) {
    // Only answers to this analysis's own catalog needs are taken, each once,
    // with rows that pass the provider's checks.
    if (results.size() > analysis.needs.size()) return std::unexpected(CompletionError::ForeignResult);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (!same_identity(analysis, r) ||
            std::find(analysis.needs.begin(), analysis.needs.end(), r.need) == analysis.needs.end()) {
            return std::unexpected(CompletionError::ForeignResult);
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (results[j].need == r.need) return std::unexpected(CompletionError::DuplicateResult);
        }
        const bool big = std::holds_alternative<analysis::SchemaNeed>(r.need) && analysis.mode == 3;
        if (!catalog_lookup::validate_lookup_rows(r, big ? 4096 : catalog_lookup::kLookupRowLimit))
            return std::unexpected(CompletionError::InvalidRows);
    }

    // The result carries the analysis's identity, issues and context.
    CompletionResult result;
    result.document_id = analysis.document_id;
    result.document_revision = analysis.document_revision;
    result.request_id = analysis.request_id;
    result.context_id = analysis.context_id;
    result.context_revision = analysis.context_revision;
    result.cursor = analysis.cursor;
    result.issues = analysis.issues;
    result.mode = analysis.mode;
    result.context = analysis.context;
    for (const auto& r : results) {
        if (r.status == LookupStatus::ContextStale) {
            add_issue(result, CompletionIssue::ProviderContextStale);
            return result;
        }
    }

    const bool names_context =
        analysis.context == AnalysisContext::Tables || analysis.context == AnalysisContext::Columns;
    const bool force = analysis.quoted;
    const std::string& prefix = analysis.prefix;
    std::vector<CompletionCandidate> main;
    std::vector<CompletionCandidate> functions;
    // Room for every candidate at once (a column row can give one more per
    // join source, rarely): the list of a large answer passes 128 KiB, and
    // growing it by doubling maps, faults in and unmaps a larger block each
    // time.
    {
        std::size_t expected = analysis.keyword_candidates.size() + analysis.operator_candidates.size() +
                               analysis.searched_schemas.size() + analysis.cte_names.size() +
                               analysis.column_names.size();
        for (const auto& r : results) expected += r.rows.size();
        main.reserve(expected);
    }
    std::unordered_map<std::string, JoinRecord> join_records;

    // Keywords (outside a names context, where they come last) and operators.
    auto add_syntax = [&](const std::vector<analysis::KeywordItem>& items, CandidateKind kind,
                          std::string_view list_detail) {
        for (const auto& item : items) {
            auto c = make_candidate(analysis, kind, CandidateOrigin::Syntax, item.keyword,
                                    keyword_detail(item.keyword, list_detail), item.insert_text);
            c.filterText = item.label;
            main.push_back(std::move(c));
        }
    };
    if (!names_context) add_syntax(analysis.keyword_candidates, CandidateKind::Keyword, "SQL clause");
    add_syntax(analysis.operator_candidates, CandidateKind::Operator, "SQL operator");

    // Names known without the catalog: the configured schemas, the common
    // table expressions and the columns the query itself defines.
    for (const auto& s : analysis.searched_schemas) {
        if (starts_with(s, prefix))
            main.push_back(make_candidate(analysis, CandidateKind::Schema, CandidateOrigin::ConfiguredScope, s,
                                          std::nullopt, tokenizer::quote_identifier(s, force) + "."));
    }
    for (const auto& n : analysis.cte_names) {
        if (starts_with(n, prefix))
            main.push_back(make_candidate(analysis, CandidateKind::Table, CandidateOrigin::Query, n,
                                          "Common table expression", tokenizer::quote_identifier(n, force)));
    }
    for (const auto& n : analysis.column_names) {
        if (starts_with(n, prefix))
            main.push_back(make_candidate(analysis, CandidateKind::Column, CandidateOrigin::Query, n, std::nullopt,
                                          tokenizer::quote_identifier(n, force)));
    }

    // Rows the catalog returned: schemas, tables (qualified unless the default
    // schema names them and no common table expression shadows them) and
    // columns, one per join source when the query joins tables. Missing or
    // partial answers become issues.
    const CandidateOrigin row_origin = analysis.derived_columns ? CandidateOrigin::Query : CandidateOrigin::Catalog;
    for (const auto& need : analysis.needs) {
        auto answer = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.need == need; });
        if (answer == results.end()) {
            add_issue(result, CompletionIssue::CatalogMissing);
            continue;
        }
        switch (answer->status) {
            case LookupStatus::Complete:
                break;
            case LookupStatus::Incomplete:
                add_issue(result, CompletionIssue::CatalogIncomplete);
                break;
            default:
                add_issue(result, static_cast<CompletionIssue>(static_cast<std::uint8_t>(answer->status) + 12));
                continue;
        }
        for (const auto& row : answer->rows) {
            if (std::holds_alternative<analysis::SchemaNeed>(need)) {
                std::string text = tokenizer::quote_identifier(row.name, force);
                if (!analysis.schema_names) text += ".";
                main.push_back(make_candidate(analysis, CandidateKind::Schema, row_origin, row.name, row.detail, text));
            } else if (const auto* object = std::get_if<analysis::ObjectNeed>(&need)) {
                const bool same_default =
                    analysis.default_schema && *analysis.default_schema == object->schema && object->schema != "*LIBL";
                const bool shadowed = std::find(analysis.cte_names.begin(), analysis.cte_names.end(), row.name) !=
                                      analysis.cte_names.end();
                std::string text = tokenizer::quote_identifier(row.name, force);
                if (!analysis.qualified && (!same_default || shadowed))
                    text = tokenizer::quote_identifier(object->schema, false) + "." + text;
                main.push_back(make_candidate(analysis, CandidateKind::Table, row_origin, row.name, row.detail, text));
            } else {
                const auto& column = std::get<analysis::ColumnNeed>(need);
                if (analysis.join_sources.empty()) {
                    main.push_back(make_candidate(analysis, CandidateKind::Column, row_origin, row.name, row.detail,
                                                  tokenizer::quote_identifier(row.name, force)));
                    continue;
                }
                for (std::size_t j = 0; j < analysis.join_sources.size(); ++j) {
                    const auto& source = analysis.join_sources[j];
                    if (source.schema != column.schema || source.object != column.object) continue;
                    const bool whole_source = !analysis.quoted && !prefix.empty() && prefix == source.exposed_name;
                    if (!whole_source && !starts_with(row.name, prefix)) continue;
                    std::string exposed = tokenizer::quote_identifier(source.exposed_name, false);
                    std::string display = exposed + "." + tokenizer::quote_identifier(row.name, false);
                    auto c = make_candidate(analysis, CandidateKind::Column, CandidateOrigin::Catalog, row.name,
                                            "Source " + source.exposed_name,
                                            exposed + "." + tokenizer::quote_identifier(row.name, force));
                    if (!analysis.quoted && (prefix.empty() || prefix == source.exposed_name))
                        c.filterText = analysis.typed_text ? *analysis.typed_text : display;
                    JoinRecord record;
                    if (scope::is_usable_name(display)) record.display = display;
                    record.position = j;
                    join_records[c.newText] = record;
                    main.push_back(std::move(c));
                }
            }
        }
    }

    // A derived column name offered twice is ambiguous: drop every copy.
    if (analysis.derived_columns) {
        std::map<std::string, std::size_t> counts;
        for (const auto& c : main) ++counts[c.label];
        std::vector<std::string> repeated;
        for (const auto& [label, count] : counts) {
            if (count > 1) repeated.push_back(label);
        }
        if (!repeated.empty()) {
            remove_labels(main, repeated);
            add_issue(result, CompletionIssue::UnsupportedScope);
        }
    }

    // In a names context, keywords come after the names; in column mode 3 the
    // scalar functions are kept apart and appended last.
    if (names_context) {
        for (const auto& item : analysis.keyword_candidates) {
            std::string detail;
            if (syntax::builtins::find_builtin_function(item.keyword)) detail = syntax::builtins::kScalarFunctionLabel;
            else if (syntax::builtins::is_json_function(item.keyword))
                detail = syntax::builtins::function_kind_label(item.keyword);
            else if (item.keyword == "LATERAL") detail = "SQL source keyword";
            else detail = "SQL predicate";
            auto c =
                make_candidate(analysis, CandidateKind::Keyword, CandidateOrigin::Syntax, item.keyword, detail, "");
            c.filterText = item.label;
            c.newText = item.insert_text;
            if (analysis.context == AnalysisContext::Columns && analysis.mode == 3 &&
                syntax::builtins::find_builtin_function(item.keyword)) {
                functions.push_back(std::move(c));
            } else {
                main.push_back(std::move(c));
            }
        }
    }

    // Sorted by kind and label, duplicates removed.
    sort_by_kind_label(main);
    dedup_candidates(main);

    // Keep within the candidate limit; table mode sets its keywords aside and
    // adds them back after the size budget.
    const bool table_mode = analysis.mode == 3 && analysis.context == AnalysisContext::Tables;
    const std::size_t limit = table_mode ? kTableModeLimit : kCandidateLimit;
    const std::size_t keyword_count =
        static_cast<std::size_t>(std::count_if(main.begin(), main.end(), [](const auto& c) {
            return c.origin == CandidateOrigin::Syntax && c.kind == CandidateKind::Keyword;
        }));
    std::vector<CompletionCandidate> keywords;
    if (table_mode && keyword_count > 0) {
        keywords.assign(std::make_move_iterator(main.end() - static_cast<std::ptrdiff_t>(keyword_count)),
                        std::make_move_iterator(main.end()));
        main.resize(main.size() - keyword_count);
    }
    if (main.size() > limit) {
        if (!table_mode && names_context && !analysis.keyword_candidates.empty() && keyword_count <= limit) {
            main.erase(main.begin() + static_cast<std::ptrdiff_t>(limit - keyword_count),
                       main.end() - static_cast<std::ptrdiff_t>(keyword_count));
        }
        const bool empty_schema_need = std::any_of(analysis.needs.begin(), analysis.needs.end(), [](const auto& n) {
            const auto* s = std::get_if<analysis::SchemaNeed>(&n);
            return s && s->prefix.empty();
        });
        if (analysis.mode == 2 && empty_schema_need) {
            std::size_t schemas = 0;
            while (schemas < main.size() && main[schemas].kind == CandidateKind::Schema) ++schemas;
            const std::size_t rest = main.size() - schemas;
            const std::size_t allowed = kCandidateLimit - std::min<std::size_t>(rest, 64);
            if (schemas > allowed) {
                main.erase(main.begin() + static_cast<std::ptrdiff_t>(allowed),
                           main.begin() + static_cast<std::ptrdiff_t>(schemas));
            }
        }
        if (main.size() > limit) main.resize(limit);
        add_issue(result, CompletionIssue::CandidateLimit);
    }

    // Table mode also keeps the reply within the size budget.
    if (table_mode) {
        for (std::size_t i = 0; i < main.size(); ++i) main[i].sortText = padded(i, 4);
        std::uint64_t count = 0;
        std::uint64_t size = 2;
        if (truncate_to_budget(main, count, size)) add_issue(result, CompletionIssue::CandidateLimit);
        std::uint64_t keyword_size = 0;
        for (std::size_t i = 0; i < keywords.size(); ++i) {
            keywords[i].sortText = "0000";
            keyword_size = saturating_add(keyword_size, estimated_item_size(keywords[i]));
            if (i > 0) keyword_size = saturating_add(keyword_size, 1);
        }
        auto total = [&] {
            std::uint64_t commas = (!keywords.empty() && !main.empty()) ? 1 : 0;
            return saturating_add(saturating_add(size, keyword_size), commas);
        };
        while (!main.empty() && (main.size() + keywords.size() > kTableModeLimit || total() > kSizeBudget)) {
            std::uint64_t cost = saturating_add(estimated_item_size(main.back()), main.size() > 1 ? 1 : 0);
            size = size > cost ? size - cost : 2;
            main.pop_back();
            add_issue(result, CompletionIssue::CandidateLimit);
        }
        for (auto& k : keywords) main.push_back(std::move(k));
    }

    // Columns of joined sources keep the order of the join.
    if (!join_records.empty()) {
        auto position = [&](const CompletionCandidate& c) -> std::size_t {
            auto it = join_records.find(c.newText);
            return it == join_records.end() ? 0 : it->second.position;
        };
        stable_sort_candidates(main, [&](const auto& a, const auto& b) {
            if (a.kind != b.kind) return a.kind < b.kind;
            std::size_t pa = position(a), pb = position(b);
            if (pa != pb) return pa < pb;
            return less_by_kind_label(a, b);
        });
    }

    // Sort texts follow the final order; joined columns show their qualified label.
    for (std::size_t i = 0; i < main.size(); ++i) {
        main[i].sortText = padded(i, table_mode ? 4 : 3);
        auto it = join_records.find(main[i].newText);
        if (it != join_records.end() && it->second.display) main[i].label = *it->second.display;
    }

    // Scalar functions of a column context, while the size budget allows.
    if (!functions.empty()) {
        std::uint64_t size = list_size(main);
        for (auto& f : functions) {
            f.sortText = padded(main.size(), 3);
            std::uint64_t cost = saturating_add(estimated_item_size(f), main.empty() ? 0 : 1);
            if (saturating_add(size, cost) <= kSizeBudget) {
                size += cost;
                main.push_back(std::move(f));
            } else {
                add_issue(result, CompletionIssue::CandidateLimit);
            }
        }
    }

    result.candidates = std::move(main);
    return result;
}

}  // namespace devoro::completion
