// COMMIT and ROLLBACK typed as statement text: the accepted forms, the
// refused ones, and the bounds of the text and of nested comments.

#include "DEVORO/database/src/sql/transaction/classify.hpp"

#include <gtest/gtest.h>

#include <string>

namespace devoro::sql::transaction {
namespace {

std::string nested_comments(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "/*";
    for (int i = 0; i < depth; ++i) text += "*/";
    return text;
}

// An accepted text is one COMMIT or ROLLBACK, optionally WORK, and at most one semicolon, with
// blanks and comments around them. Text without a statement is an unsupported form, while a
// comment left open or nested too deeply is invalid input.
TEST(ClassifyTransactionSql, AcceptedAndRefusedTexts) {
    struct Case {
        std::string text;
        // No value means the text must be refused; only then are `error` and `category` compared.
        std::optional<SqlTransactionKind> kind;
        std::string_view error;
        ErrorCategory category = ErrorCategory::Unsupported;
    };
    const std::string_view form = "unsupported transaction SQL form";
    const std::string_view comment = "invalid transaction SQL comment";
    // The limit lies between 32 nested comments, accepted, and 33, refused. Tab, line feed, form
    // feed and carriage return count as blanks, but a vertical tab does not. A single hyphen
    // starts no comment, so `COMMIT -` is refused for its form.
    const Case cases[] = {
        {"commit;", SqlTransactionKind::Commit, ""},
        {"Commit Work", SqlTransactionKind::Commit, ""},
        {"ROLLBACK;", SqlTransactionKind::Rollback, ""},
        {"  rollback work ;  ", SqlTransactionKind::Rollback, ""},
        {"/* a /* nested */ one */ COMMIT -- done\n", SqlTransactionKind::Commit, ""},
        {"COMMIT -- no line end", SqlTransactionKind::Commit, ""},
        {"COMMIT--\rWORK", SqlTransactionKind::Commit, ""},
        {"\t\n\f\rCOMMIT", SqlTransactionKind::Commit, ""},
        {nested_comments(32) + "COMMIT", SqlTransactionKind::Commit, ""},
        {nested_comments(33) + "COMMIT", std::nullopt, comment, ErrorCategory::InvalidInput},
        {"COMMIT /* open", std::nullopt, comment, ErrorCategory::InvalidInput},
        {"COMMIT HOLD", std::nullopt, form},
        {"ROLLBACK TO SAVEPOINT A", std::nullopt, form},
        {"WORK", std::nullopt, form},
        {"COMMIT WORK WORK", std::nullopt, form},
        {"COMMIT;;", std::nullopt, form},
        {"; COMMIT", std::nullopt, form},
        {"COMMIT; ROLLBACK", std::nullopt, form},
        {"COMMIT1", std::nullopt, form},
        {"COMMIT -", std::nullopt, form},
        {"'COMMIT'", std::nullopt, form},
        {"END", std::nullopt, form},
        {"", std::nullopt, form},
        {"  -- only a comment", std::nullopt, form},
        {"\vCOMMIT", std::nullopt, form},
    };
    for (const auto& c : cases) {
        auto kind = classify_transaction_sql(c.text);
        if (c.kind) {
            // Fatal, because the next line dereferences the result. The first text with the wrong
            // outcome therefore ends the whole table.
            ASSERT_TRUE(kind) << c.text << ": " << kind.error().display();
            EXPECT_EQ(*kind, *c.kind) << c.text;
        } else {
            ASSERT_FALSE(kind) << c.text;
            EXPECT_EQ(kind.error().display(), c.error) << c.text;
            EXPECT_EQ(kind.error().category(), c.category) << c.text;
        }
    }
}

TEST(ClassifyTransactionSql, TextBound) {
    // COMMIT has six characters, so the padding brings the text to exactly the bound, which is
    // still accepted.
    std::string text = "COMMIT" + std::string(kMaxTransactionSql - 6, ' ');
    EXPECT_TRUE(classify_transaction_sql(text));
    // One character over, and all blanks. It holds no statement either, but the error must be the
    // one about length, with the category InvalidInput rather than Unsupported.
    const std::string over(kMaxTransactionSql + 1, ' ');
    auto refused = classify_transaction_sql(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "transaction SQL exceeds bound");
    EXPECT_EQ(refused.error().category(), ErrorCategory::InvalidInput);
}

}  // namespace
}  // namespace devoro::sql::transaction
