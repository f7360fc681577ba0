/*
 * Turns marked statements into tokenized input for tests and turns keyword answers into one-line
 * strings they can compare. Input goes through doc, which strips the cursor marker and tokenizes
 * what is left; output goes through describe, which handles an error or passes the answer on to
 * the overload for its kind. The range and item helpers give the different kinds of candidates one
 * common form.
 */
#include "support.hpp"

#include <cstdlib>

namespace devoro::syntax::testing {

Doc doc(std::string_view marked) {
    Doc d;
    // Skips doubled bars in pairs: in "A||B|" the search passes the pair at 1 and stops at 4,
    // giving the text "A||B" and cursor 4.
    std::size_t bar = marked.find('|');
    while (bar != std::string_view::npos && bar + 1 < marked.size() && marked[bar + 1] == '|')
        bar = marked.find('|', bar + 2);
    if (bar == std::string_view::npos) {
        d.text = std::string(marked);
        d.cursor = d.text.size();
    } else {
        d.text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
        d.cursor = bar;
    }
    auto tokens = tokenizer::tokenize_bounded(d.text);
    // Input beyond the tokenizer's limits ends the test program here, because a Doc has no way to
    // report an error.
    if (!tokens) std::abort();
    d.tokens = std::move(*tokens);
    // The pointers lead into d.tokens, so this has to follow the move above. A copied Doc would
    // still point into the tokens of its source.
    d.refs = tokenizer::significant_tokens(d.tokens);
    return d;
}

static std::string position(const TextPosition& p) {
    if (p.line == 0) return std::to_string(p.character);
    return std::to_string(p.line) + ":" + std::to_string(p.character);
}

std::string describe_range(const TextRange& range) { return position(range.start) + "-" + position(range.end); }

std::string describe_items(const std::vector<KeywordItem>& items) {
    std::string out;
    for (const KeywordItem& item : items) {
        if (!out.empty()) out += ", ";
        std::string insert = item.insert_text;
        // Makes blanks visible, so a missing or extra one at the end of an insert text shows up in
        // a comparison.
        for (char& c : insert)
            if (c == ' ') c = '_';
        out += item.label + "=" + insert;
        if (item.keyword != item.label) out += "(" + std::string(item.keyword) + ")";
    }
    return out;
}

std::string describe(const KeywordCompletion& c) {
    std::string out(to_string(c.kind()));
    if (auto* v = c.get_if<KeywordCompletion::Candidates>())
        return out + " " + describe_range(v->range) + ": " + describe_items(v->items);
    if (auto* v = c.get_if<KeywordCompletion::ExtraCandidates>())
        return out + " " + describe_range(v->range) + ": " + describe_items(v->items);
    if (auto* v = c.get_if<KeywordCompletion::OperatorCandidates>())
        return out + " " + describe_range(v->range) + ": " + describe_items(v->items);
    if (auto* v = c.get_if<KeywordCompletion::Connective>()) {
        out += v->not_item ? " NOT" : " -";
        if (v->after_not) out += " after_not";
        return out;
    }
    if (auto* v = c.get_if<KeywordCompletion::BuiltinCandidates>()) {
        out += " " + describe_range(v->call.range) + ": " + describe_items(v->call.candidates);
        if (v->call.table_function) out += " table";
        if (v->in_connective) out += " connective";
        if (v->after_not) out += " after_not";
        return out;
    }
    // Kinds without a branch above show their name alone.
    return out;
}

std::string describe(const KeywordResult& result) {
    if (!result) return "Error " + std::string(to_string(result.error()));
    return describe(*result);
}

}  // namespace devoro::syntax::testing
