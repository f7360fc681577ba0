/*
 * Turns marked SQL into tokens and flattens the result of a scope walk into one string, so a test
 * can compare a whole scope with a literal. The describe functions nest: a scope prints its
 * references, and a reference prints its column set. An error at any level prints as ! and its
 * status number.
 */
#pragma once
// Helpers for scope tests: SQL with an optional cursor marker '|' and compact
// descriptions of walk results.

#include <string>
#include <vector>

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::scope::testing {

struct Parsed {
    std::string text;
    std::optional<std::uint64_t> cursor;
    std::vector<SqlToken> tokens;
    // Points into tokens, so a copied Parsed would still refer to the tokens of the one it was
    // copied from; moving keeps the addresses valid.
    TokenList refs;  // significant tokens
};

inline Parsed parse(std::string_view marked) {
    Parsed p;
    auto bar = marked.find('|');
    if (bar != std::string_view::npos) {
        p.text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
        // Offset of the character that followed the marker: SELECT *| FROM U gives 8. A later |
        // stays in the text.
        p.cursor = bar;
    } else {
        p.text = std::string(marked);
    }
    p.tokens = tokenizer::tokenize_bounded(p.text).value();
    p.refs = tokenizer::significant_tokens(p.tokens);
    return p;
}

inline std::string describe_set(const ColumnsOrStatus& columns) {
    if (!columns) return "!" + std::to_string(columns.error());
    std::string out = "{";
    for (std::size_t i = 0; i < columns->columns.size(); ++i) out += (i ? "," : "") + columns->columns[i];
    for (const auto& [schema, object] : columns->sources) out += " @" + schema + "." + object;
    if (columns->irregular) out += " irregular";
    if (columns->derived) out += " derived";
    return out + "}";
}

inline std::string describe_refs(const References& refs) {
    std::string out;
    for (const auto& r : refs) out += (out.empty() ? "" : " ") + r.name + describe_set(r.columns);
    return out;
}

inline std::string describe(const ScopeOrStatus& scope) {
    if (!scope) return "!" + std::to_string(scope.error());
    std::string out = "from=";
    // A failed FROM list prints as from=!4, say, and the rest of the scope still follows.
    out += scope->from_references ? describe_refs(*scope->from_references)
                                  : "!" + std::to_string(scope->from_references.error());
    if (!scope->cte_names.empty()) {
        out += " ctes=";
        for (std::size_t i = 0; i < scope->cte_names.size(); ++i) out += (i ? "," : "") + scope->cte_names[i];
    }
    if (!scope->outer_references.empty()) out += " outer=" + describe_refs(scope->outer_references);
    if (scope->partial_shape) out += " partial";
    return out;
}

}  // namespace devoro::scope::testing
