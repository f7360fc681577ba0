#pragma once
// The token model every SQL reader works on, and the error values of the token,
// text and statement layers.

#include <cstdint>
#include <string_view>

namespace devoro {

// The class of a token. A single-character token stores the character itself in
// `SqlToken::kind`; every other class stores `kSqlTokenKindBase` plus its ordinal.
enum class SqlTokenKind : std::uint8_t {
    Word = 0,                 // identifier or keyword
    DelimitedIdentifier = 1,  // text in double quotes, quotes included
    StringLiteral = 2,        // text in single quotes, quotes included
    Comment = 3,              // -- line comment or /* block comment */
    Character = 4,            // any other single character (kind holds the character)
    Number = 5,               // run of word characters starting with an ASCII digit
};

inline constexpr std::uint32_t kSqlTokenKindBase = 0x110000;

// The 32-bit `kind` value of a class. Not meaningful for `Character`, whose tokens
// carry the character itself.
constexpr std::uint32_t kind_value(SqlTokenKind kind) { return kSqlTokenKindBase + static_cast<std::uint32_t>(kind); }

// One token of SQL text; byte offsets into the UTF-8 text, end exclusive.
struct SqlToken {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t kind = kind_value(SqlTokenKind::Word);
    // The closing delimiter was found (string, delimited identifier, block comment);
    // always true for words, numbers and characters, always false for line comments.
    bool closed = true;

    constexpr SqlTokenKind token_class() const {
        return kind >= kSqlTokenKindBase ? static_cast<SqlTokenKind>(kind - kSqlTokenKindBase)
                                         : SqlTokenKind::Character;
    }
    constexpr bool is(SqlTokenKind k) const { return token_class() == k; }
    constexpr bool is_word() const { return kind == kind_value(SqlTokenKind::Word); }
    constexpr bool is_comment() const { return kind == kind_value(SqlTokenKind::Comment); }
    // Any single character.
    constexpr bool is_character() const { return kind < kSqlTokenKindBase; }
    // This one character.
    constexpr bool is_character(char32_t c) const { return kind == static_cast<std::uint32_t>(c); }
    constexpr std::uint64_t length() const { return end - start; }

    // The token's text within the text it was scanned from.
    std::string_view text(std::string_view source) const {
        return source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }

    friend constexpr bool operator==(const SqlToken&, const SqlToken&) = default;
};

// Errors of the token and text layer.
enum class SqlTextError : std::uint8_t {
    DocumentLimit,
    StatementLimit,
    TokenLimit,
    NestingLimit,
    InvalidPosition,
    InvalidIdentity,
    InvalidContext,
};

// Errors of statement splitting and selections.
enum class SqlStatementError : std::uint8_t {
    DocumentLimit,
    StatementLimit,
    StatementCount,
    TokenLimit,
    NestingLimit,
    InvalidPosition,
    InvalidSelection,
    UnclosedString,
    UnclosedIdentifier,
    UnclosedComment,
    UnclosedParenthesis,
    UnmatchedParenthesis,
    UnclosedCase,
    UnsupportedCompound,
    UnsupportedDelimiter,
    UnsupportedTerminator,
};

// The statement error of the same name; identity and context errors become
// `InvalidPosition`.
constexpr SqlStatementError to_statement_error(SqlTextError error) {
    switch (error) {
        case SqlTextError::DocumentLimit:
            return SqlStatementError::DocumentLimit;
        case SqlTextError::StatementLimit:
            return SqlStatementError::StatementLimit;
        case SqlTextError::TokenLimit:
            return SqlStatementError::TokenLimit;
        case SqlTextError::NestingLimit:
            return SqlStatementError::NestingLimit;
        case SqlTextError::InvalidPosition:
        case SqlTextError::InvalidIdentity:
        case SqlTextError::InvalidContext:
            return SqlStatementError::InvalidPosition;
    }
    return SqlStatementError::InvalidPosition;
}

// Names of the values, as written above (for logs and test output).
std::string_view to_string(SqlTokenKind kind);
std::string_view to_string(SqlTextError error);
std::string_view to_string(SqlStatementError error);

}  // namespace devoro
