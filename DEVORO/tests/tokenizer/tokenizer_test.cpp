/*
 * Checks the SQL tokenizer from single tokens up to whole documents. The first tests drive
 * next_token through scan and expect_tokens, which follow the position it advances; later ones use
 * tokenize_bounded, which adds limits on tokens and nesting. Keyword, identifier and quoting
 * helpers are checked on the tokens or names they work with. The last tests find the semicolons
 * that end statements and tokenize just the statement around a cursor when a document is too long
 * to take whole.
 */
#include "DEVORO/src/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devoro::tokenizer {
namespace {

// Symbols have no class of their own: their kind is the code point, so '.' can stand next to these
// constants in the tables.
constexpr std::uint32_t W = kind_value(SqlTokenKind::Word);
constexpr std::uint32_t D = kind_value(SqlTokenKind::DelimitedIdentifier);
constexpr std::uint32_t S = kind_value(SqlTokenKind::StringLiteral);
constexpr std::uint32_t C = kind_value(SqlTokenKind::Comment);
constexpr std::uint32_t N = kind_value(SqlTokenKind::Number);

struct Expected {
    std::string text;
    std::uint32_t kind;
    // False for strings, delimited identifiers and block comments that run into the end of the
    // text, and also for a line comment, even when a line break follows it.
    bool closed = true;
};

// Scans the whole text with next_token (no nesting check) and the given stop.
std::vector<Expected> scan(std::string_view text, char32_t stop = kNoStop) {
    std::vector<Expected> out;
    std::uint64_t position = 0;
    for (;;) {
        // The token's offsets refer to text, and position is moved to its end, which is where the
        // next call starts.
        auto token = next_token(text, position, false, stop);
        EXPECT_TRUE(token.has_value());
        // Leaves on an error as well as at the end, so the lines below can read the token.
        if (!token || !*token) break;
        EXPECT_EQ(position, (*token)->end);
        out.push_back({std::string((*token)->text(text)), (*token)->kind, (*token)->closed});
    }
    // White space after the last token is consumed too; " \t\r\n" gives no tokens but still ends
    // at 4.
    EXPECT_EQ(position, text.size());
    return out;
}

void expect_tokens(std::string_view text, const std::vector<Expected>& want, char32_t stop = kNoStop) {
    const auto got = scan(text, stop);
    // Has to stop here on a mismatch, since the loop indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << text << " #" << i;
        EXPECT_EQ(got[i].kind, want[i].kind) << text << " #" << i;
        EXPECT_EQ(got[i].closed, want[i].closed) << text << " #" << i;
    }
}

TEST(Tokenizer, UnicodeVersionIsPinned) { EXPECT_EQ(unicode_version(), "15.0"); }

TEST(Tokenizer, ScansTokenClasses) {
    struct Case {
        std::string text;
        std::vector<Expected> tokens;
        char32_t stop = kNoStop;
    };
    // The literal with the wide blanks is written in pieces because b and c are hex digits and
    // would otherwise be read as part of the escape before them.
    const std::vector<Case> cases = {
        {"SELECT a.b FROM t", {{"SELECT", W}, {"a", W}, {".", '.'}, {"b", W}, {"FROM", W}, {"t", W}}},
        {"'it''s'", {{"'it''s'", S}}},
        {"'abc", {{"'abc", S, false}}},
        {"'a\nb'", {{"'a\nb'", S}}},
        {"\"a\"\"b\"", {{"\"a\"\"b\"", D}}},
        {"\"ab", {{"\"ab", D, false}}},
        {"a--b\nc", {{"a", W}, {"--b", C, false}, {"c", W}}},
        {"a--b\r\nc", {{"a", W}, {"--b", C, false}, {"c", W}}},
        {"/* x /* y */ z */", {{"/* x /* y */ z */", C}}},
        {"/* x /* y */", {{"/* x /* y */", C, false}}},
        {"/*/ x */", {{"/*/ x */", C}}},
        {"END@", {{"END", W}, {"@", '@'}}, U'@'},
        {"END@", {{"END@", W}}},
        {"SELECT X@SELECT Y@", {{"SELECT", W}, {"X", W}, {"@", '@'}, {"SELECT", W}, {"Y", W}, {"@", '@'}}, U'@'},
        {"1.5", {{"1", N}, {".", '.'}, {"5", N}}},
        {"1E5 12ab", {{"1E5", N}, {"12ab", N}}},
        {"$x #tmp caf\xC3\xA9 x\xC2\xB2", {{"$x", W}, {"#tmp", W}, {"caf\xC3\xA9", W}, {"x\xC2\xB2", W}}},
        {"x'41'", {{"x", W}, {"'41'", S}}},
        {"\xE2\x82\xAC", {{"\xE2\x82\xAC", 0x20AC}}},
        {"\xC2\xB2", {{"\xC2\xB2", 0xB2}}},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c",
         {{"a", W}, {"b", W}, {"c", W}}},
        {"\xF0\x9F\x98\x80", {{"\xF0\x9F\x98\x80", 0x1F600}}},
        {"a<>b", {{"a", W}, {"<", '<'}, {">", '>'}, {"b", W}}},
        {"-", {{"-", '-'}}},
        {"/", {{"/", '/'}}},
        {"", {}},
        {" \t\r\n", {}},
    };
    for (const auto& c : cases) expect_tokens(c.text, c.tokens, c.stop);
}

// A bad byte does not end the scan. It becomes a token one byte long with the replacement
// character as its kind, while its text keeps the original byte. The lone lead byte at the end is
// handled the same way and does not read past the text.
TEST(Tokenizer, MalformedUtf8BecomesSingleByteCharacters) {
    const std::string text = "a\xFF\xC3";
    const auto got = scan(text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].kind, 0xFFFDu);
    EXPECT_EQ(got[2].text, "\xC3");
}

std::string nested_comment(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "/* ";
    for (int i = 0; i < levels; ++i) text += "*/ ";
    return text;
}

TEST(Tokenizer, BlockCommentNesting) {
    std::uint64_t position = 0;
    // The third argument turns the nesting check on; 32 levels pass and the 33rd is an error.
    EXPECT_TRUE(next_token(nested_comment(32), position, true).has_value());
    position = 0;
    auto deep = next_token(nested_comment(33), position, true);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), SqlTextError::NestingLimit);
    position = 0;
    // Keeps just the 33 openings, 99 bytes. Without the check they form one unclosed comment that
    // reaches the end of the text.
    const std::string open33 = nested_comment(33).substr(0, 33 * 3);
    auto unchecked = next_token(open33, position, false);
    ASSERT_TRUE(unchecked && *unchecked);
    EXPECT_FALSE((*unchecked)->closed);
    EXPECT_EQ((*unchecked)->end, open33.size());
}

// Covers both sides of each limit: 8192 tokens and 32 open parentheses. Depth counts what is open
// at one time, so a hundred "()" in a row pass. Closing parentheses without a partner are no
// error, and 32 openings still fit after them.
TEST(Tokenizer, BoundedLimits) {
    struct Case {
        std::string text;
        // Empty when the text has to be accepted.
        std::optional<SqlTextError> error;
    };
    auto repeat = [](std::string_view piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    const std::vector<Case> cases = {
        {repeat("a ", 8192), std::nullopt},      {repeat("a ", 8193), SqlTextError::TokenLimit},
        {repeat("(", 32), std::nullopt},         {repeat("(", 33), SqlTextError::NestingLimit},
        {repeat("()", 100), std::nullopt},       {")))", std::nullopt},
        {")))" + repeat("(", 32), std::nullopt}, {nested_comment(33), SqlTextError::NestingLimit},
    };
    for (const auto& c : cases) {
        auto result = tokenize_bounded(c.text);
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.text.size();
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << c.text.size();
        }
    }
}

TEST(Tokenizer, KeywordsAndSignificantTokens) {
    const std::string text = "select \"SELECT\" /*c*/ From , Selects";
    auto tokens = tokenize_bounded(text);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 6u);
    // Keywords match in any letter case but only as a whole word, and a delimited identifier with
    // the same letters does not count.
    EXPECT_TRUE(is_keyword((*tokens)[0], text, "SELECT"));
    EXPECT_FALSE(is_keyword((*tokens)[1], text, "SELECT"));
    EXPECT_FALSE(is_keyword((*tokens)[5], text, "SELECT"));
    EXPECT_TRUE(is_from_or_comma((*tokens)[3], text));
    EXPECT_TRUE(is_from_or_comma((*tokens)[4], text));
    EXPECT_TRUE(is_condition_end_keyword((*tokens)[0], text));
    EXPECT_TRUE(is_condition_end_keyword((*tokens)[3], text));
    const auto significant = significant_tokens(*tokens);
    // Of the six tokens only the comment is dropped.
    EXPECT_EQ(significant.size(), 5u);
    EXPECT_TRUE(significant_tokens(std::span<const SqlToken>{}).empty());

    const std::string cond = "a between 1 and 2 or case";
    auto ct = tokenize_bounded(cond);
    ASSERT_TRUE(ct);
    // The cursor is both input and output. The first call finds BETWEEN at index 1 and leaves 2,
    // the second finds CASE at index 6 and leaves 7, the token count, and the third has nothing
    // left to search.
    std::size_t cursor = 0;
    EXPECT_TRUE(is_keyword_between_or_case(std::span<const SqlToken>(*ct), cursor, cond));
    EXPECT_EQ(cursor, 2u);
    EXPECT_TRUE(is_keyword_between_or_case(std::span<const SqlToken>(*ct), cursor, cond));
    EXPECT_EQ(cursor, ct->size());
    EXPECT_FALSE(is_keyword_between_or_case(std::span<const SqlToken>(*ct), cursor, cond));
}

// An ordinary word is folded to upper case, while a delimited one keeps its case and loses its
// outer and doubled quotes. The empty name of a pair of quotes differs from no name at all, which
// is the result for an unclosed quote, a non-ASCII word or a token of another class.
TEST(Tokenizer, IdentifierNames) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"abc", "ABC"},         {"caf\xC3\xA9", std::nullopt}, {"'abc'", std::nullopt}, {"\"a\"\"b\"", "a\"b"},
        {"\"\"", ""},           {"\"ab", std::nullopt},        {"12", std::nullopt},    {"--x", std::nullopt},
        {"\"MixEd\"", "MixEd"},
    };
    for (const auto& c : cases) {
        auto tokens = tokenize_bounded(c.text);
        ASSERT_TRUE(tokens && tokens->size() == 1) << c.text;
        EXPECT_EQ(identifier_name(tokens->front(), c.text), c.name) << c.text;
    }
}

// A name stays bare only if it would read back as the same name: upper case, no leading digit, no
// special character, not reserved. The second argument forces the quotes.
TEST(Tokenizer, QuotingAndReservedWords) {
    EXPECT_EQ(quote_identifier("ABC"), "ABC");
    EXPECT_EQ(quote_identifier("A_1"), "A_1");
    EXPECT_EQ(quote_identifier("abc"), "\"abc\"");
    EXPECT_EQ(quote_identifier("SELECT"), "\"SELECT\"");
    EXPECT_EQ(quote_identifier("A#B"), "\"A#B\"");
    EXPECT_EQ(quote_identifier("1A"), "\"1A\"");
    EXPECT_EQ(quote_identifier(""), "\"\"");
    EXPECT_EQ(quote_identifier("A\"B"), "\"A\"\"B\"");
    EXPECT_EQ(quote_identifier("ABC", true), "\"ABC\"");
    EXPECT_EQ(qualified_name("MYLIB", "order"), "MYLIB.\"order\"");
    EXPECT_EQ(qualified_name(std::nullopt, "T"), "T");

    // The lookup does not fold case, so callers have to pass the word in upper case.
    EXPECT_FALSE(is_reserved_word("select"));
    for (auto word : {"SELECT", "END-EXEC", "LEVEL2", "ABSENT", "ZONE"}) EXPECT_TRUE(is_reserved_word(word)) << word;
    EXPECT_FALSE(is_reserved_word("ZONES"));
    // Adding or removing a reserved word means changing this count too.
    EXPECT_EQ(RESERVED_WORDS.size(), 506u);
}

}  // namespace
}  // namespace devoro::tokenizer

namespace devoro::tokenizer {
namespace {

TEST(Tokenizer, WhiteSpaceSet) {
    const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                         0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Near misses: U+200B follows directly after U+200A, which is white space, but is not white
    // space itself.
    for (char32_t c :
         {char32_t{0x08}, char32_t{0x1F}, char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, char32_t{'a'}}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Empty text counts as white space only.
    EXPECT_TRUE(is_white_space_only(""));
    EXPECT_TRUE(is_white_space_only(" \t\xE3\x80\x80\n"));
    EXPECT_FALSE(is_white_space_only(" x "));
}

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The ";" that end statements are never those inside strings, delimited
// identifiers or comments; each records the parentheses open around it and
// the tokens before it.
TEST(StatementBoundaries, OnlyTerminatorsOutsideQuotesAndComments) {
    const std::string text = "SELECT 'a;b', \"c;d\" -- e;f\n/* g; /* h; */ ; */ FROM t; (;) x;";
    // Expected ends hold the offset of the semicolon, the open parentheses and the tokens before
    // it. Comments count as tokens: SELECT, the string, the comma, the delimited name, two
    // comments, FROM and t make 8 before the first end. The semicolon inside the parentheses is
    // reported as well, with depth 1.
    const auto found = find_statement_boundaries(text);
    ASSERT_TRUE(found);
    const auto first = text.find("t;") + 1;
    const auto inner = text.find("(;") + 1;
    const auto last = text.size() - 1;
    EXPECT_EQ(found->ends, (std::vector<StatementEnd>{{first, 0, 8}, {inner, 1, 10}, {last, 0, 13}}));
    EXPECT_EQ(found->tokens, 14u);
    // One opening plus 32 more is level 33.
    EXPECT_EQ(find_statement_boundaries("/*" + repeated("/*", 32)).error(), SqlTextError::NestingLimit);
}

// In a document over one tokenized range, the tokens around a cursor are those
// of its statement, from the ";" before it to the one after it, whether the
// boundaries are the document's kept ones (asked again and again) or scanned
// for the one call.
TEST(StatementBoundaries, TheStatementAroundACursorInALongDocument) {
    // More than the 8192 tokens that tokenize_bounded accepts, and it stands on one or both sides
    // of the statement.
    const std::string filler = repeated("x y;\n", 3000);  // 9,000 tokens
    struct Case {
        std::string name;
        std::string document;  // "|" marks the cursor
        // Includes the semicolon that ends the statement before, if there is one. A cursor
        // directly after a semicolon belongs to the next statement, one directly before it to the
        // statement it ends.
        std::string window;    // the text from the first token to the last
    };
    const std::vector<Case> cases = {
        {"in a string holding a ;", filler + "SELECT 'a;b|' FROM t;\n" + filler, ";\nSELECT 'a;b' FROM t;"},
        {"in a delimited identifier", filler + "SELECT \"c;|d\" FROM t;\n" + filler, ";\nSELECT \"c;d\" FROM t;"},
        {"after a line comment holding a ;", filler + "SELECT 1 -- e;f\nFROM |t;\n" + filler,
         ";\nSELECT 1 -- e;f\nFROM t;"},
        {"after nested block comments holding ;", filler + "SELECT /* g; /* h; */ ; */ 1|;\n" + filler,
         ";\nSELECT /* g; /* h; */ ; */ 1;"},
        {"just before a ;", filler + "SELECT 1|;SELECT 2;\n" + filler, ";\nSELECT 1;"},
        {"just after a ;", filler + "SELECT 1;|SELECT 2;\n" + filler, ";SELECT 2;"},
        {"at the document's start", "|" + filler, "x y;"},
        {"at the document's end without a ;", filler + "SELECT 3|", ";\nSELECT 3"},
        {"at the document's end after a ;", filler + "|", ";"},
    };
    for (const auto& c : cases) {
        const auto cursor = c.document.find('|');
        // The marker is removed before tokenizing, so its position is the cursor offset in the
        // remaining text.
        const std::string text = c.document.substr(0, cursor) + c.document.substr(cursor + 1);
        // Made anew for each document, because what it keeps is valid for one text only. The
        // second round asks it again and has to get the same window.
        const DocumentStatements kept;
        for (int round = 0; round < 2; ++round) {
            // The cast gives both list elements one type, which the loop needs to deduce the list.
            for (const DocumentStatements* statements : {&kept, static_cast<const DocumentStatements*>(nullptr)}) {
                const auto tokens = tokenize_statement_around(text, cursor, statements);
                ASSERT_TRUE(tokens && !tokens->empty()) << c.name;
                EXPECT_EQ(text.substr(tokens->front().start, tokens->back().end - tokens->front().start), c.window)
                    << c.name;
            }
        }
    }
}

// A document of at most one tokenized range is tokenized whole.
TEST(StatementBoundaries, AShortDocumentIsTokenizedWhole) {
    const std::string text = "SELECT 1; SELECT 2";
    const DocumentStatements kept;
    // Offset 15 lies in the second SELECT. The statement alone with the semicolon before it would
    // be 3 tokens; the 5 show that the first one was included.
    const auto tokens = tokenize_statement_around(text, 15, &kept);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->size(), 5u);
}

}  // namespace
}  // namespace devoro::tokenizer
