// A script longer than one tokenized range (8192 tokens) is served a statement
// at a time: completion, keyword hover and signature help at a cursor answer as
// they do for that statement in a short script, formatting the whole document
// formats it statement by statement, and only a statement over the bound is
// refused.

#include <gtest/gtest.h>

#include <string>

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/call_context/call_context.hpp"
#include "DEVORO/src/lsp/keyword_hover/keyword_hover.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/tests/analysis/analysis_test_util.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"

namespace devoro::analysis::testing {
namespace {

// An ordinary statement of four lines, written loosely so that formatting has work to do.
const std::string kStatement =
    "SELECT o.ORDER_ID, o.CUSTOMER_ID,\n"
    "  UPPER(c.NAME)\n"
    "FROM SALES.ORDERS o JOIN SALES.CUSTOMERS c ON c.ID = o.CUSTOMER_ID\n"
    "WHERE o.STATUS = 'OPEN' AND o.TOTAL > 100;\n";

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// 1,250 statements: 5,000 lines, about 41,000 tokens.
constexpr std::size_t kCopies = 1250;
constexpr std::size_t kMarkedCopy = 700;

// The script with `marked` (a statement holding the cursor marker) in place of one copy.
std::string script_with(std::string_view marked) {
    return repeated(kStatement, kMarkedCopy) + std::string(marked) + repeated(kStatement, kCopies - kMarkedCopy - 1);
}

TEST(LargeDocument, TheScriptIsOverOneTokenizedRange) {
    const auto script = script_with(kStatement);
    EXPECT_LE(script.size(), kMaxDocumentBytes);
    EXPECT_EQ(tokenizer::tokenize_bounded(script).error(), SqlTextError::TokenLimit);
}

TEST(LargeDocument, CompletionAnswersAsForTheStatementAlone) {
    const std::vector<std::string> marked = {
        "SELECT o.| FROM SALES.ORDERS o;\n",
        "SELECT * FROM SALES.|;\n",
        "SELECT * FROM S|;\n",
        "SELECT o.ID FROM SALES.ORDERS o JOIN SALES.CUSTOMERS c ON c.|\n;\n",
        "SELECT 'a;b' FROM SALES.ORDERS WHERE |;\n",
    };
    for (const auto& statement : marked) {
        const Options options;
        const auto alone = analyze_statement(request_for(statement, options), 2, nullptr, false);
        const auto within = analyze_statement(request_for(script_with(statement), options), 2, nullptr, false);
        ASSERT_TRUE(alone) << statement;
        EXPECT_EQ(describe(within), describe(alone)) << statement;
    }
}

TEST(LargeDocument, HoverAndSignatureHelpInTheMiddle) {
    const auto script = script_with(kStatement);
    const std::uint32_t line = kMarkedCopy * 4;
    // "JOIN" on the statement's third line; "UPPER(" on its second.
    const auto join = lsp::keyword_hover::keyword_hover(script, line + 2, 22);
    const auto alone = lsp::keyword_hover::keyword_hover(kStatement, 2, 22);
    ASSERT_TRUE(join && *join && (*join)->doc) << (join ? std::string("no hover") : std::string(to_string(join.error())));
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ((*join)->doc->name, (*alone)->doc->name);
    EXPECT_EQ((*join)->range.start.line, line + 2);
    const auto call = call_context::find_call_context(script, line + 1, 8);
    ASSERT_TRUE(call && *call) << (call ? std::string("no call") : std::string(to_string(call.error())));
    EXPECT_EQ((*call)->name, "UPPER");
}

TEST(LargeDocument, FormattingGoesStatementByStatement) {
    using formatting::test_support::format_text;
    const auto script = script_with(kStatement);
    const auto one = format_text(kStatement);
    ASSERT_TRUE(one);
    ASSERT_NE(*one, kStatement) << "the statement leaves the formatter work to do";
    const auto whole = format_text(script);
    ASSERT_TRUE(whole) << static_cast<int>(whole.error());
    EXPECT_TRUE(*whole == repeated(*one, kCopies)) << "the script formatted is not the statement formatted, repeated";

    // A range in the middle formats the statements wholly inside it, and only those.
    const std::uint32_t line = kMarkedCopy * 4;
    const auto ranged = format_text(script, {}, TextRange{{line, 0}, {line + 8, 0}});
    ASSERT_TRUE(ranged);
    EXPECT_TRUE(*ranged == repeated(kStatement, kMarkedCopy) + *one + *one +
                               repeated(kStatement, kCopies - kMarkedCopy - 2));
}

TEST(LargeDocument, OnlyAStatementOverTheBoundIsRefused) {
    // One statement of 8,200 list items in a long script.
    std::string huge = "SELECT |1";
    for (int i = 0; i < 4100; ++i) huge += ",2";
    huge += " FROM SYSIBM.SYSDUMMY1;\n";
    const auto script = repeated(kStatement, 300) + huge + repeated(kStatement, 300);
    const auto in_huge = analyze_statement(request_for(script, Options{}), 2, nullptr, false);
    EXPECT_FALSE(in_huge);
    const auto after = script.find('|');
    std::string elsewhere = script;
    elsewhere.erase(after, 1);
    elsewhere.insert(elsewhere.size() - kStatement.size() + 7, "|");  // in the last statement's select list
    EXPECT_TRUE(analyze_statement(request_for(elsewhere, Options{}), 2, nullptr, false));
    const auto unmarked = script.substr(0, after) + script.substr(after + 1);
    EXPECT_EQ(formatting::test_support::format_text(unmarked).error(), formatting::FormatFailure::Limit);
}

}  // namespace
}  // namespace devoro::analysis::testing
