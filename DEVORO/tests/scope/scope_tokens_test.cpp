// Name checks and the small token operations of the scope.

#include <gtest/gtest.h>

#include "scope_test_util.hpp"

namespace devoro::scope {
namespace {

using testing::parse;

std::string join(const TokenList& tokens, std::string_view text) {
    std::string out;
    for (auto t : tokens) {
        if (!out.empty()) out += " ";
        out += t->text(text);
    }
    return out;
}

// Unquoted names come back in upper case; quoted ones keep their case and have doubled quotes
// reduced to one. The refused rows share one status: too long, a line break inside, empty, a
// string literal, an unquoted non-ASCII letter, a missing closing quote.
TEST(CheckedName, LimitsAndNormalisation) {
    struct Case {
        std::string sql;
        std::string expected;  // name or !status
    };
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xF0\x9F\x98\x80";  // 512 bytes, 128 characters
    std::string long_ok = "\"" + wide + "\"";
    std::string long_bad = "\"" + wide + "a\"";
    std::string many_chars;
    // At 258 bytes this is well below the 512 accepted above, so the refusal comes from the
    // character count and not from the bytes.
    for (int i = 0; i < 129; ++i) many_chars += "\xC3\xA9";  // 258 bytes, 129 characters
    const Case cases[] = {
        {"abc", "ABC"},
        {"\"Mixed\"\"Q\"", "Mixed\"Q"},
        {long_ok, wide},
        {long_bad, "!3"},
        {"\"" + many_chars + "\"", "!3"},
        {"\"a\nb\"", "!3"},
        {"\"\"", "!3"},
        {"'str'", "!3"},
        {"caf\xC3\xA9", "!3"},
        {"\"a", "!3"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.sql);
        ASSERT_FALSE(p.tokens.empty());
        auto name = checked_name(&p.tokens[0], p.text);
        EXPECT_EQ(name ? *name : "!" + std::to_string(name.error()), c.expected) << c.sql;
    }
    EXPECT_EQ(checked_name(nullptr, "").error(), kIncompleteSource);
    // A quoted name of blanks passes as a reference to a name but not as the name of a definition.
    auto blank = parse("\"  \"");
    EXPECT_TRUE(checked_name(&blank.tokens[0], blank.text));
    EXPECT_EQ(checked_definition_name(&blank.tokens[0], blank.text).error(), kUnsupportedIdentifier);
}

// The last word counts as an alias only when it stands apart from the expression before it: no AS
// or operator in front of it, no keyword such as WHERE, and not glued to a literal as in 'X'Y.
TEST(ImplicitAlias, FromTheLastToken) {
    struct Case {
        const char* item;
        const char* alias;  // empty: none
    };
    const Case cases[] = {
        {"A B", "B"},         {"A AS B", ""}, {"A WHERE", ""}, {"A X#1", ""},  {"'X'Y", ""},  {"F(X) Y", "Y"},
        {"A \"b c\"", "b c"}, {"A", ""},      {"1 X", "X"},    {"A.B C", "C"}, {"A + B", ""}, {"A /* c */ B", ""},
    };
    for (const auto& c : cases) {
        auto p = parse(c.item);
        auto alias = implicit_alias(p.tokens.size() == p.refs.size() ? TokenSpan(p.refs) : TokenSpan(p.refs), p.text);
        // refs leaves comments out, so this case passes all tokens; the comment between A and B
        // then reaches implicit_alias and no alias is found.
        if (std::string_view(c.item).find("/*") != std::string_view::npos) {
            TokenList all;
            for (const auto& t : p.tokens) all.push_back(&t);
            alias = implicit_alias(all, p.text);
        }
        EXPECT_EQ(alias.value_or(""), c.alias) << c.item;
    }
}

// Everything between an outer pair of parentheses is dropped, nested pairs included, while the
// pair itself stays. A surplus parenthesis on either side refuses the whole list.
TEST(OuterTokens, SkeletonAndBalance) {
    auto p = parse("SELECT (A, (B)) FROM T");
    auto skeleton = outer_tokens(p.refs);
    ASSERT_TRUE(skeleton);
    EXPECT_EQ(join(*skeleton, p.text), "SELECT ( ) FROM T");
    EXPECT_EQ(outer_tokens(parse("SELECT A) FROM T").refs).error(), kUnsupportedScope);
    EXPECT_EQ(outer_tokens(parse("SELECT (A FROM T").refs).error(), kUnsupportedScope);
    auto q = parse("( ( ) ) x");
    // Positions count tokens, not bytes: in ( ( ) ) x the pair opened at 0 closes at 3 and the one
    // opened at 1 closes at 2.
    EXPECT_EQ(*matching_parenthesis(q.refs, 0), 3u);
    EXPECT_EQ(*matching_parenthesis(q.refs, 1), 2u);
    EXPECT_EQ(matching_parenthesis(parse("( (").refs, 0).error(), kUnsupportedScope);
}

// An empty place between commas stays as an empty item, so A, , B gives three items and SELECT
// alone gives one empty one. A comma or FROM inside parentheses ends nothing.
TEST(SplitSelectItems, CommasAtDepthZeroUpToFrom) {
    struct Case {
        const char* sql;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"SELECT F(A, B), C FROM T", {"F ( A , B )", "C"}},
        {"SELECT", {""}},
        {"SELECT A,", {"A", ""}},
        {"SELECT A, , B FROM T", {"A", "", "B"}},
        {"SELECT (SELECT X FROM Y) Z FROM T", {"( SELECT X FROM Y ) Z"}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.sql);
        auto items = split_select_items(p.refs, p.text);
        std::vector<std::string> got;
        for (auto item : items) got.push_back(join(TokenList(item.begin(), item.end()), p.text));
        EXPECT_EQ(got, c.items) << c.sql;
    }
}

TEST(ListHelpers, NamesAndNumbers) {
    std::vector<std::string> names{"A", "B", "A", "C"};
    remove_equal_names(names, "A");
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    remove_equal_names(names, "Z");
    EXPECT_EQ(names.size(), 2u);
    References refs{
        {std::nullopt, "A", ColumnSet{}}, {std::nullopt, "B", ColumnSet{}}, {std::nullopt, "A", ColumnSet{}}};
    remove_references_named(refs, "A");
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].name, "B");
    std::vector<CteEntry> entries(2);
    entries[0].name = "X";
    entries[1].name = "Y";
    EXPECT_EQ(collect_entry_names(entries), (std::vector<std::string>{"X", "Y"}));
    EXPECT_TRUE(collect_entry_names({}).empty());

    struct NumberCase {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // A plus sign and leading zeros are accepted, a minus sign isn't. 4294967295 is the largest
    // 32-bit value; one more gives no value instead of wrapping to 0.
    const NumberCase numbers[] = {{"0", 0u},          {"+5", 5u}, {"4294967295", 4294967295u},
                                  {"4294967296", {}}, {"", {}},   {"+", {}},
                                  {"1a", {}},         {"-1", {}}, {"00012", 12u}};
    for (const auto& n : numbers) EXPECT_EQ(parse_u32_decimal(n.text), n.value) << n.text;
}

}  // namespace
}  // namespace devoro::scope

namespace devoro::scope {
namespace {

TEST(JoinSyntax, Operators) {
    struct Case {
        const char* sql;
        std::optional<bool> needs_condition;  // none: refused
    };
    const Case cases[] = {{"JOIN", true},
                          {"INNER JOIN", true},
                          {"LEFT OUTER JOIN", true},
                          {"FULL JOIN", true},
                          {"CROSS JOIN", false},
                          {"INNER OUTER JOIN", std::nullopt},
                          {"OUTER JOIN", std::nullopt},
                          {"LEFT", std::nullopt},
                          {"CROSS OUTER JOIN", std::nullopt}};
    for (const auto& c : cases) {
        auto p = testing::parse(c.sql);
        std::uint64_t work = 0;
        auto op = parse_join_operator(p.refs, 0, p.text, work);
        EXPECT_EQ(op ? std::optional<bool>(op->needs_condition) : std::nullopt, c.needs_condition) << c.sql;
        if (op) {
            EXPECT_EQ(op->next, p.refs.size()) << c.sql;
        }
        // The charge is a flat 32 and is paid on refusal too.
        EXPECT_EQ(work, 32u);
    }
    auto p = testing::parse("JOIN");
    // 65505 + 32 = 65537, which is over the limit, so the call fails although JOIN alone is valid.
    std::uint64_t work = 65505;
    EXPECT_EQ(parse_join_operator(p.refs, 0, p.text, work).error(), kCandidateLimit);
}

TEST(JoinSyntax, ConditionEnd) {
    struct Case {
        const char* sql;
        std::optional<std::size_t> end;
    };
    // The condition ends at the first comma or join word outside parentheses, or at the end of the
    // tokens. In A = (B, C) JOIN D the comma at index 4 is skipped and JOIN at 7 ends it. An
    // unbalanced parenthesis on either side gives no end.
    const Case cases[] = {{"A = B, C", 3u},           {"A = (B, C) JOIN D", 7u}, {"A = B", 3u},
                          {"A = B) X", std::nullopt}, {"(A = B", std::nullopt},  {"A = B LEFT JOIN C", 3u}};
    for (const auto& c : cases) {
        auto p = testing::parse(c.sql);
        std::uint64_t work = 0;
        auto end = join_condition_end(p.refs, 0, p.text, work);
        EXPECT_EQ(end ? std::optional<std::size_t>(*end) : std::nullopt, c.end) << c.sql;
        // Eight for each token in the list, not just those of the condition: A = B, C costs 40
        // though its condition has three tokens.
        EXPECT_EQ(work, 8 * p.refs.size()) << c.sql;
    }
}

}  // namespace
}  // namespace devoro::scope
