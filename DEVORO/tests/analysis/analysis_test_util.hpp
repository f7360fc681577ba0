/*
 * Turns a statement with a marked cursor into an analysis request and flattens the resulting
 * analysis into one line that tests compare as text. analyze() builds the request and runs the
 * analysis; describe() then renders the value or the error. Empty parts are left out of the line,
 * so an exact match also proves that nothing else was reported.
 */
#pragma once

#include <string>

#include "DEVORO/src/analysis/analysis.hpp"

namespace devoro::analysis::testing {

// Tests fill this by position, so reordering or inserting fields silently changes what their
// options mean. mode and allow_slash are not part of the request; analyze() passes them as
// separate arguments.
struct Options {
    std::uint8_t mode = 2;
    std::vector<std::string> path = {"S"};
    std::optional<std::string> default_schema = "S";
    bool offer_schemas = false;
    CompletionTrigger trigger = CompletionTrigger::Manual;
    bool system_naming = false;
    bool allow_slash = false;
};

// The request for a text with a cursor marker '|'.
inline SqlAnalysisRequest request_for(std::string_view marked, const Options& o) {
    SqlAnalysisRequest r;
    r.document_id = "doc";
    r.document_revision = "1";
    r.request_id = "req";
    r.context_id = "ctx";
    r.context_revision = "1";
    // The first bar is taken as the cursor, so the text must contain one, and SQL with its own bar
    // before the cursor can't be used.
    auto bar = marked.find('|');
    r.text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
    // Nothing before the bar changes when it is removed, so its index is also the cursor's byte
    // offset in the final text.
    r.cursor = text::offset_to_position(r.text, bar).value();
    r.schema_path = o.path;
    r.default_schema = o.default_schema;
    r.offer_schemas = o.offer_schemas;
    r.trigger = o.trigger;
    r.system_naming = o.system_naming;
    return r;
}

inline std::string describe_need(const CatalogNeed& need) {
    if (auto* s = std::get_if<SchemaNeed>(&need)) return "S(" + s->prefix + ")";
    if (auto* o = std::get_if<ObjectNeed>(&need)) return "O(" + o->schema + "," + o->prefix + ")";
    // The remaining alternative is taken for granted: std::get throws if the need holds any other
    // type.
    const auto& c = std::get<ColumnNeed>(need);
    return "C(" + c.schema + "," + c.object + "," + c.prefix + ")";
}

inline std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

inline std::string describe(const std::expected<StatementAnalysis, SqlTextError>& a) {
    if (!a) return "error " + std::string(to_string(a.error()));
    // Indexed by the numeric value of the context, so the names must stay in the enumerator order.
    static constexpr const char* kContexts[] = {"Tables",    "Columns",    "Keywords",
                                                "Operators", "Suppressed", "Unsupported"};
    std::string out = kContexts[static_cast<int>(a->context)];
    if (!a->prefix.empty()) out += " p=" + a->prefix;
    if (!a->needs.empty()) {
        out += " needs=";
        for (const auto& n : a->needs) out += describe_need(n);
    }
    if (!a->issues.empty()) {
        out += " issues=";
        // Each issue ends with a semicolon, even the last, unlike the comma-separated lists made
        // by join().
        for (auto i : a->issues) out += std::string(issue_word(i)) + ";";
    }
    if (!a->searched_schemas.empty()) out += " searched=" + join(a->searched_schemas);
    if (!a->column_names.empty()) out += " cols=" + join(a->column_names);
    if (!a->cte_names.empty()) out += " ctes=" + join(a->cte_names);
    if (!a->join_sources.empty()) {
        out += " joins=";
        for (const auto& j : a->join_sources) out += j.exposed_name + ":" + j.schema + "." + j.object + ";";
    }
    if (!a->keyword_candidates.empty()) {
        std::vector<std::string> labels;
        for (const auto& k : a->keyword_candidates) labels.push_back(k.label);
        out += " kw=" + join(labels);
    }
    // Operators and the gap are reduced to a count and a byte length; their content is not
    // compared.
    if (!a->operator_candidates.empty()) out += " ops=" + std::to_string(a->operator_candidates.size());
    if (!a->gap_text.empty()) out += " gap=" + std::to_string(a->gap_text.size());
    if (a->qualified) out += " qualified";
    if (a->quoted) out += " quoted";
    if (a->schema_names) out += " schema_names";
    if (a->derived_columns) out += " derived";
    return out;
}

inline std::expected<StatementAnalysis, SqlTextError> analyze(std::string_view marked, const Options& o,
                                                              ColumnTarget* slot = nullptr) {
    return analyze_statement(request_for(marked, o), o.mode, slot, o.allow_slash);
}

}  // namespace devoro::analysis::testing
