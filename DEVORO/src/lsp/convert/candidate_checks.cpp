/*
 * Compares completion candidates with the fixed vocabulary and text shape expected of them. Each
 * check is a pure yes or no on the given strings, with exact, case-sensitive comparison against
 * its own word lists. The context and mode arrive as plain numbers, so callers must keep their
 * enum values in step with the cases here.
 */
#include "DEVORO/src/lsp/convert/candidate_checks.hpp"

#include <algorithm>
#include <string>

#include "DEVORO/src/syntax/builtins/builtins.hpp"

namespace devoro::lsp::convert {

bool is_builtin_function_candidate(std::string_view name, std::string_view label, std::string_view insert_text,
                                   std::optional<std::string_view> detail) {
    // A missing detail fails, and the test for it must stand before the dereference.
    return syntax::builtins::find_builtin_function(name) && label == name && insert_text == name && detail &&
           *detail == syntax::builtins::kScalarFunctionLabel;
}

bool is_json_function_candidate(std::uint8_t context, std::string_view name, std::string_view label,
                                std::string_view insert_text) {
    if (label != name || insert_text != name) return false;
    static constexpr std::string_view kColumnFunctions[] = {
        "JSON_ARRAY",  "JSON_QUERY",   "JSON_VALUE",   "JSON_OBJECT",   "JSON_UPDATE",
        "JSON_EXISTS", "JSON_TO_BSON", "BSON_TO_JSON", "JSON_ARRAYAGG", "JSON_OBJECTAGG"};
    // The lists do not overlap: JSON_TABLE passes in context 0 only, JSON_VALUE in context 1 only,
    // and other contexts accept no name.
    switch (context) {
        case 0:
            return name == "JSON_TABLE";
        case 1:
            return std::find(std::begin(kColumnFunctions), std::end(kColumnFunctions), name) !=
                   std::end(kColumnFunctions);
        default:
            return false;
    }
}

bool is_operator_candidate(std::string_view label, std::string_view insert_text, std::uint8_t mode) {
    static constexpr std::string_view kOperators[] = {"=",  "<>",   "<",  "<=",      ">",
                                                      ">=", "LIKE", "IN", "IS NULL", "IS NOT NULL"};
    static constexpr std::string_view kModeThree[] = {"NOT LIKE", "NOT IN"};
    // The negated forms join the list in mode 3 alone, so NOT IN is refused in mode 2.
    bool known = std::find(std::begin(kOperators), std::end(kOperators), label) != std::end(kOperators) ||
                 (mode == 3 && std::find(std::begin(kModeThree), std::end(kModeThree), label) != std::end(kModeThree));
    // The inserted text must be the label plus one space: label IN goes with "IN " and not with
    // "IN". The length test also keeps the calls to substr and back within a non-empty text.
    if (!known || insert_text.size() != label.size() + 1) return false;
    return insert_text.substr(0, label.size()) == label && insert_text.back() == ' ';
}

}  // namespace devoro::lsp::convert
