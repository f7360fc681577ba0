/*
 * Decides whether a candidate's text is an accepted spelling of its keyword label, by looking the
 * label up in fixed lists and then comparing the text with it. The context kind chooses the lists,
 * and the list chooses how loose the comparison is: exact for function names, one optional blank
 * for DDL phrases and quantifiers, up to 16 bytes of white space for clause keywords. The checks
 * keep no state and fold no case, so a lower-case label is refused.
 */
#include "DEVORO/src/syntax/candidate_text.hpp"

#include <algorithm>

#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/syntax/ddl/ddl.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax {

namespace {

constexpr std::string_view kContextTwoLabels[] = {"OR",       "ON",       "AND",       "ASC",       "DESC",
                                                  "JOIN",     "WHEN",     "THEN",      "ELSE",      "WHERE",
                                                  "GROUP BY", "ORDER BY", "LEFT JOIN", "RIGHT JOIN"};
constexpr std::string_view kDefaultLabels[] = {"OR", "AND", "WHERE", "GROUP BY", "ORDER BY"};
// Holds whole phrases and also their later parts, such as OR REPLACE or TABLE, so a label may
// begin in the middle of a CREATE or DROP phrase. OR is in kContextTwoLabels as well, which
// matters for the order of tests in is_keyword_candidate_text.
constexpr std::string_view kDdlVocabulary[] = {"CREATE TABLE",
                                               "CREATE VIEW",
                                               "CREATE INDEX",
                                               "CREATE PROCEDURE",
                                               "CREATE FUNCTION",
                                               "CREATE SCHEMA",
                                               "CREATE OR REPLACE",
                                               "CREATE OR REPLACE TABLE",
                                               "CREATE OR REPLACE VIEW",
                                               "CREATE OR REPLACE PROCEDURE",
                                               "CREATE OR REPLACE FUNCTION",
                                               "DROP TABLE",
                                               "DROP VIEW",
                                               "DROP INDEX",
                                               "DROP PROCEDURE",
                                               "DROP FUNCTION",
                                               "DROP SCHEMA",
                                               "OR REPLACE",
                                               "CREATE",
                                               "DROP",
                                               "OR",
                                               "REPLACE",
                                               "TABLE",
                                               "VIEW",
                                               "INDEX",
                                               "PROCEDURE",
                                               "FUNCTION",
                                               "SCHEMA"};

template <std::size_t N>
bool listed(const std::string_view (&labels)[N], std::string_view label) {
    return std::find(std::begin(labels), std::end(labels), label) != std::end(labels);
}

bool phrase_spelling(std::string_view label, std::string_view text) {
    // For DROP the text may have 4 bytes, or 5 with a final blank; two blanks make 6 bytes and
    // fail.
    return text == label || (text.size() == label.size() + 1 && text.starts_with(label) && text.back() == ' ');
}

// The label followed by at most 16 bytes of same-line white space.
bool padded_spelling(std::string_view label, std::string_view text) {
    // Must come first: substr throws when its offset lies beyond the text, as it would for a text
    // shorter than the label.
    if (!text.starts_with(label)) return false;
    const std::string_view rest = text.substr(label.size());
    return rest.size() <= 16 && !detail::has_line_break(rest) && detail::all_white_space(rest);
}

}  // namespace

bool quantifiers::is_quantifier_phrase(std::string_view word, std::string_view text) {
    if (word != "SOME" && word != "ANY" && word != "ALL") return false;
    return phrase_spelling(word, text);
}

bool is_keyword_candidate_text(std::string_view label, std::string_view text, std::uint8_t context_kind) {
    if (context_kind == 2) return listed(kContextTwoLabels, label) && padded_spelling(label, text);
    if (context_kind == 3) {
        // A failed test falls through instead of returning false, because a label can be in
        // several lists. OR with two blanks fails here but passes the last test of this block.
        if (listed(kDdlVocabulary, label) && phrase_spelling(label, text)) return true;
        if (builtins::is_json_function(label) && text == label) return true;
        // ABS followed by a blank fails here, and no later test lists ABS, so the candidate is
        // refused.
        if (builtins::find_builtin_function(label) && text == label) return true;
        if (quantifiers::is_quantifier_phrase(label, text)) return true;
        return (listed(kContextTwoLabels, label) || label == "AS") && padded_spelling(label, text);
    }
    return listed(kDefaultLabels, label) && padded_spelling(label, text);
}

}  // namespace devoro::syntax
