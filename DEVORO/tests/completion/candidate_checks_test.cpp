/*
 * Pins down what the completion conversion accepts as a built-in function, a JSON function or an
 * operator. Each test calls one predicate directly with literal strings, pairing an accepted call
 * with near misses that differ in a detail such as case, spacing, context or mode.
 */
#include "DEVORO/src/lsp/convert/candidate_checks.hpp"

#include <gtest/gtest.h>

namespace devoro::lsp::convert {
namespace {

// Each refusal departs from the accepted UPPER call: an opening parenthesis in the third text, no
// detail, lower case, or JSON_VALUE, which the JSON check accepts in context 1.
TEST(CandidateChecks, BuiltinFunctions) {
    EXPECT_TRUE(is_builtin_function_candidate("UPPER", "UPPER", "UPPER", "SQL scalar function"));
    EXPECT_FALSE(is_builtin_function_candidate("UPPER", "UPPER", "UPPER(", "SQL scalar function"));
    EXPECT_FALSE(is_builtin_function_candidate("UPPER", "UPPER", "UPPER", std::nullopt));
    EXPECT_FALSE(is_builtin_function_candidate("upper", "upper", "upper", "SQL scalar function"));
    EXPECT_FALSE(is_builtin_function_candidate("JSON_VALUE", "JSON_VALUE", "JSON_VALUE", "SQL scalar function"));
}

TEST(CandidateChecks, JsonFunctionsByContext) {
    struct Case {
        std::uint8_t context;
        const char* name;
        bool ok;
    };
    const Case cases[] = {{0, "JSON_TABLE", true},     {1, "JSON_TABLE", false}, {1, "JSON_VALUE", true},
                          {0, "JSON_VALUE", false},    {2, "JSON_VALUE", false}, {1, "BSON_TO_JSON", true},
                          {1, "JSON_OBJECTAGG", true}, {1, "UPPER", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_json_function_candidate(c.context, c.name, c.name, c.name), c.ok) << c.name;
    // One trailing space in the last text is enough to refuse a name that context 1 accepts.
    EXPECT_FALSE(is_json_function_candidate(1, "JSON_VALUE", "JSON_VALUE", "JSON_VALUE "));
}

TEST(CandidateChecks, Operators) {
    struct Case {
        const char* label;
        const char* text;
        std::uint8_t mode;
        bool ok;
    };
    // The text must be the label and exactly one space, and the operator must suit the mode: NOT
    // IN passes in mode 3 but not in 2.
    const Case cases[] = {{"<=", "<= ", 2, true},          {"<=", "<=", 2, false},
                          {"<=", "<=  ", 2, false},        {"NOT IN", "NOT IN ", 3, true},
                          {"NOT IN", "NOT IN ", 2, false}, {"IS NOT NULL", "IS NOT NULL ", 0, true},
                          {"!=", "!= ", 3, false},         {"like", "like ", 3, false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_operator_candidate(c.label, c.text, c.mode), c.ok) << c.label << "|" << c.text;
}

}  // namespace
}  // namespace devoro::lsp::convert
