// The documentation tables: the required entries in the required order, and every
// entry complete enough to be shown.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"
#include "DEVORO/src/lsp/request_checks.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// One documentation table as it must be: its label and its entry names. The views refer to string
// literals, which live as long as the program, so the rows can be copied and kept without owning
// any text.
struct RequiredTable {
    // Printed when the names differ and compared with nothing. A row is matched to a table by its
    // position in the list, so renaming a label changes no result.
    std::string_view table;
    // Order is part of the requirement, and so is being unique within this list. The same name may
    // stand in another table: LEFT and INSERT are both keywords and string functions here.
    std::vector<std::string_view> names;
};

// The entries each table must hold, in search order.
const std::vector<RequiredTable>& required_tables() {
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid. The outer order must be the order in which documentation_tables() yields its tables.
    // Whoever adds an entry changes three places: this list, the count of its table and the total
    // in the test below.
    static const std::vector<RequiredTable> tables = {
        {"KEYWORD_DOCS",
         {
             "SELECT",
             "FROM",
             "WHERE",
             "AS",
             "JOIN",
             "INNER JOIN",
             "LEFT JOIN",
             "LEFT OUTER JOIN",
             "RIGHT JOIN",
             "RIGHT OUTER JOIN",
             "FULL JOIN",
             "FULL OUTER JOIN",
             "CROSS JOIN",
             "ON",
             "GROUP BY",
             "HAVING",
             "ORDER BY",
             "ASC",
             "DESC",
             "AND",
             "OR",
             "NOT",
             "LIKE",
             "NOT LIKE",
             "IN",
             "NOT IN",
             "IS NULL",
             "IS NOT NULL",
             "SET SCHEMA",
             "SET CURRENT SCHEMA",
             "GROUP",
             "ORDER",
             "LEFT",
             "RIGHT",
             "FULL",
             "INNER",
             "CROSS",
             "IS",
             "SET",
             "CURRENT",
             "SCHEMA",
             "BY",
             "OUTER",
             "NULL",
             "DISTINCT",
             "ALL",
             "WITH",
             "VALUES",
             "BETWEEN",
             "NOT BETWEEN",
             "EXISTS",
             "NOT EXISTS",
             "CASE",
             "WHEN",
             "THEN",
             "ELSE",
             "END",
             "BEGIN",
             "UNION",
             "UNION ALL",
             "INTERSECT",
             "EXCEPT",
             "LATERAL",
             "USING",
             "FETCH",
             "FETCH FIRST",
             "FETCH NEXT",
             "FIRST",
             "NEXT",
             "OFFSET",
             "ROW",
             "ROWS",
             "ONLY",
             "INSERT",
             "INTO",
             "UPDATE",
             "DELETE",
             "MERGE",
             "CREATE",
             "ALTER",
             "DROP",
             "COMMIT",
             "ROLLBACK",
             "SAVEPOINT",
             "RELEASE",
             "RELEASE SAVEPOINT",
             "ROLLBACK TO SAVEPOINT",
             "COUNT",
             "SUM",
             "AVG",
             "COALESCE",
             "CAST",
             "CREATE TABLE",
             "CREATE OR REPLACE TABLE",
             "CREATE VIEW",
             "CREATE OR REPLACE VIEW",
             "CREATE INDEX",
             "CREATE PROCEDURE",
             "CREATE OR REPLACE PROCEDURE",
             "CREATE FUNCTION",
             "CREATE OR REPLACE FUNCTION",
             "CREATE SCHEMA",
             "CREATE OR REPLACE",
             "DROP TABLE",
             "DROP VIEW",
             "DROP INDEX",
             "DROP PROCEDURE",
             "DROP FUNCTION",
             "DROP SCHEMA",
             "TABLE",
             "VIEW",
             "INDEX",
             "PROCEDURE",
             "FUNCTION",
             "JSON_ARRAY",
             "JSON_OBJECT",
             "JSON_ARRAYAGG",
             "JSON_OBJECTAGG",
             "JSON_QUERY",
             "JSON_VALUE",
             "JSON_TABLE",
             "JSON_EXISTS",
             "JSON_UPDATE",
             "JSON_TO_BSON",
             "BSON_TO_JSON",
             "ANY",
             "SOME",
         }},
        {"STRING_FUNCTION_DOCS",
         {
             "ASCII",
             "BASE64_DECODE",
             "BASE64_ENCODE",
             "BIT_LENGTH",
             "CHARACTER_LENGTH",
             "CHAR_LENGTH",
             "CHR",
             "CONCAT",
             "CONTAINS",
             "DECRYPT_BINARY",
             "DECRYPT_BIT",
             "DECRYPT_CHAR",
             "DECRYPT_DB",
             "DIFFERENCE",
             "ENCRYPT",
             "ENCRYPT_AES",
             "ENCRYPT_AES256",
             "ENCRYPT_RC2",
             "ENCRYPT_TDES",
             "GETHINT",
             "GET_BLOB_FROM_FILE",
             "GET_CLOB_FROM_FILE",
             "GET_DBCLOB_FROM_FILE",
             "GET_XML_FILE",
             "HASH",
             "HASHED_VALUE",
             "HASH_MD5",
             "HASH_ROW",
             "HASH_SHA1",
             "HASH_SHA256",
             "HASH_SHA512",
             "HASH_VALUES",
             "HEX",
             "HTML_ENTITY_DECODE",
             "HTML_ENTITY_ENCODE",
             "INSERT",
             "INSTR",
             "LAND",
             "LCASE",
             "LEFT",
             "LENGTH",
             "LNOT",
             "LOCATE",
             "LOCATE_IN_STRING",
             "LOR",
             "LOWER",
             "LPAD",
             "LTRIM",
             "OCTET_LENGTH",
             "OVERLAY",
             "POSITION",
             "POSSTR",
             "REGEXP_COUNT",
             "REGEXP_EXTRACT",
             "REGEXP_INSTR",
             "REGEXP_MATCH_COUNT",
             "REGEXP_REPLACE",
             "REGEXP_SUBSTR",
             "REPEAT",
             "REPLACE",
             "RIGHT",
             "RPAD",
             "RTRIM",
             "SCORE",
             "SOUNDEX",
             "SPACE",
             "STRIP",
             "STRLEFT",
             "STRPOS",
             "STRRIGHT",
             "SUBSTR",
             "SUBSTRING",
             "TRANSLATE",
             "TRIM",
             "UCASE",
             "UPPER",
             "URL_DECODE",
             "URL_ENCODE",
             "VERIFY_GROUP_FOR_USER",
             "XOR",
         }},
        {"NUMERIC_AND_CAST_FUNCTION_DOCS",
         {
             "ABS",
             "ABSVAL",
             "ACOS",
             "ANTILOG",
             "ASIN",
             "ATAN",
             "ATAN2",
             "ATANH",
             "BIGINT",
             "BINARY",
             "BITAND",
             "BITANDNOT",
             "BITNOT",
             "BITOR",
             "BITXOR",
             "BLOB",
             "BOOLEAN",
             "CEIL",
             "CEILING",
             "CHAR",
             "CLOB",
             "COMPARE_DECFLOAT",
             "COS",
             "COSH",
             "COT",
             "DATE",
             "DBCLOB",
             "DEC",
             "DECFLOAT",
             "DECFLOAT_FORMAT",
             "DECFLOAT_SORTKEY",
             "DECIMAL",
             "DEGREES",
             "DIGITS",
             "DOUBLE",
             "DOUBLE_PRECISION",
             "EVEN",
             "EXP",
             "FLOAT",
             "FLOOR",
             "FROM_SYSTEM_TIMESTAMP",
             "GRAPHIC",
             "GREATEST",
             "HEXTORAW",
             "IFNULL",
             "INT",
             "INTEGER",
             "INTERPRET",
             "ISFALSE",
             "ISNOTFALSE",
             "ISNOTTRUE",
             "ISTRUE",
             "LEAST",
             "LN",
             "LOG",
             "LOG10",
             "MAX",
             "MIN",
             "MOD",
             "MULTIPLY_ALT",
             "NORMALIZE_DECFLOAT",
             "NULLIF",
             "NVL",
             "ODD",
             "PI",
             "POW",
             "POWER",
             "QUANTIZE",
             "RADIANS",
             "RAND",
             "RANDOM",
             "REAL",
             "ROUND",
             "ROWID",
             "SIGN",
             "SIN",
             "SINH",
             "SMALLINT",
             "SQRT",
             "TAN",
             "TANH",
             "TIME",
             "TIMESTAMP",
             "TIMESTAMP_FORMAT",
             "TIMESTAMP_ISO",
             "TOTALORDER",
             "TO_CHAR",
             "TO_CLOB",
             "TO_DATE",
             "TO_NUMBER",
             "TO_SYSTEM_TIMESTAMP",
             "TO_TIMESTAMP",
             "TRUNC",
             "TRUNCATE",
             "VALUE",
             "VARBINARY",
             "VARBINARY_FORMAT",
             "VARCHAR",
             "VARCHAR_BIT_FORMAT",
             "VARCHAR_FORMAT",
             "VARCHAR_FORMAT_BINARY",
             "VARCHAR_FORMAT_BIT",
             "VARGRAPHIC",
             "ZONED",
         }},
        {"DATETIME_FUNCTION_DOCS",
         {
             "ADD_DAYS",
             "ADD_HOURS",
             "ADD_MINUTES",
             "ADD_MONTHS",
             "ADD_SECONDS",
             "ADD_YEARS",
             "CURDATE",
             "CURTIME",
             "DAY",
             "DAYNAME",
             "DAYOFMONTH",
             "DAYOFWEEK",
             "DAYOFWEEK_ISO",
             "DAYOFYEAR",
             "DAYS",
             "EXTRACT",
             "FIRST_DAY",
             "HOUR",
             "JULIAN_DAY",
             "LAST_DAY",
             "MICROSECOND",
             "MIDNIGHT_SECONDS",
             "MINUTE",
             "MONTH",
             "MONTHNAME",
             "MONTHS_BETWEEN",
             "NEXT_DAY",
             "NOW",
             "QUARTER",
             "ROUND_TIMESTAMP",
             "SECOND",
             "TIMESTAMPDIFF",
             "TIMESTAMPDIFF_BIG",
             "TRUNC_TIMESTAMP",
             "WEEK",
             "WEEK_ISO",
             "YEAR",
         }},
        {"ARRAY_DATALINK_XML_FUNCTION_DOCS",
         {
             "ARRAY_MAX_CARDINALITY",
             "ARRAY_TRIM",
             "CARDINALITY",
             "MAX_CARDINALITY",
             "TRIM_ARRAY",
             "DLCOMMENT",
             "DLLINKTYPE",
             "DLURLCOMPLETE",
             "DLURLPATH",
             "DLURLPATHONLY",
             "DLURLSCHEME",
             "DLURLSERVER",
             "DLVALUE",
             "XMLATTRIBUTES",
             "XMLCOMMENT",
             "XMLCONCAT",
             "XMLDOCUMENT",
             "XMLELEMENT",
             "XMLFOREST",
             "XMLNAMESPACES",
             "XMLPARSE",
             "XMLPI",
             "XMLROW",
             "XMLSERIALIZE",
             "XMLTEXT",
             "XMLVALIDATE",
             "XSLTRANSFORM",
         }},
        {"MISC_FUNCTION_DOCS",
         {
             "DATABASE",
             "IDENTITY_VAL_LOCAL",
             "RAISE_ERROR",
             "RID",
             "RRN",
             "TABLE_NAME",
             "TABLE_SCHEMA",
             "WRAP",
             "DATAPARTITIONNAME",
             "DATAPARTITIONNUM",
             "DBPARTITIONNAME",
             "NODENAME",
             "DBPARTITIONNUM",
             "NODENUMBER",
             "GENERATE_UNIQUE",
             "GENERATE_UUID",
             "GENERATE_UUID_BINARY",
             "MQREAD",
             "MQREADCLOB",
             "MQRECEIVE",
             "MQRECEIVECLOB",
             "MQSEND",
             "HTTP_DELETE",
             "HTTP_DELETE_BLOB",
             "HTTP_GET",
             "HTTP_GET_BLOB",
             "HTTP_PATCH",
             "HTTP_PATCH_BLOB",
             "HTTP_POST",
             "HTTP_POST_BLOB",
             "HTTP_PUT",
             "HTTP_PUT_BLOB",
         }},
        {"SPECIAL_REGISTER_DOCS",
         {
             "CURRENT CLIENT_ACCTNG",
             "CLIENT ACCTNG",
             "CURRENT CLIENT_APPLNAME",
             "CLIENT APPLNAME",
             "CURRENT CLIENT_PROGRAMID",
             "CLIENT PROGRAMID",
             "CURRENT CLIENT_USERID",
             "CLIENT USERID",
             "CURRENT CLIENT_WRKSTNNAME",
             "CLIENT WRKSTNNAME",
             "CURRENT DATE",
             "CURRENT_DATE",
             "LOCALDATE",
             "CURRENT DEBUG MODE",
             "CURRENT DECFLOAT ROUNDING MODE",
             "CURRENT DEGREE",
             "CURRENT IMPLICIT XMLPARSE OPTION",
             "CURRENT PATH",
             "CURRENT_PATH",
             "CURRENT FUNCTION PATH",
             "CURRENT SCHEMA",
             "CURRENT_SCHEMA",
             "CURRENT SQLID",
             "CURRENT SERVER",
             "CURRENT_SERVER",
             "CURRENT TEMPORAL SYSTEM_TIME",
             "CURRENT TIME",
             "CURRENT_TIME",
             "LOCALTIME",
             "CURRENT TIMESTAMP",
             "CURRENT_TIMESTAMP",
             "LOCALTIMESTAMP",
             "CURRENT TIMEZONE",
             "CURRENT_TIMEZONE",
             "CURRENT TIME ZONE",
             "CURRENT USER",
             "CURRENT_USER",
             "SESSION_USER",
             "SYSTEM_USER",
             "USER",
         }},
        {"AGGREGATE_FUNCTION_DOCS",
         {
             "ANY_VALUE",
             "ARRAY_AGG",
             "COUNT_BIG",
             "EVERY",
             "GROUPING",
             "LISTAGG",
             "MEDIAN",
             "STDDEV",
             "STDDEV_POP",
             "STDDEV_SAMP",
             "VAR",
             "VARIANCE",
             "VARIANCE_SAMP",
             "VAR_POP",
             "VAR_SAMP",
             "XMLAGG",
             "XMLGROUP",
         }},
        {"OLAP_DOCS",
         {
             "DENSE_RANK",
             "LAG",
             "LEAD",
             "OVER",
             "PARTITION BY",
             "RANGE",
             "RANK",
             "ROW_NUMBER",
         }},
    };
    return tables;
}

std::string upper(std::string_view text) {
    std::string out(text);
    // std::toupper takes an int that must be EOF or fit an unsigned char. Where char is signed,
    // the byte 0xC3 would arrive as -61, which is undefined behaviour; the inner cast makes it
    // 195.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The underscore counts as part of a word because many entry names contain it. Without it, HASH
// would be found in HASH_ROW, and an example could pass without showing HASH at all.
bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The phrase occurs in the text as whole words (not inside a longer word).
bool mentions(std::string_view text, std::string_view phrase) {
    // A rejected hit does not end the search; it resumes one byte further on. Looking for HASH in
    // HASH_ROW(HASH(x)) finds offset 0 first, where an underscore follows, and then offset 9,
    // which has a parenthesis on both sides and counts.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
        const bool left = at == 0 || !is_word_byte(text[at - 1]);
        const std::size_t end = at + phrase.size();
        // find returned a full match, so end is at most the size of the text. When they are equal
        // the phrase closes the text, and that is accepted without reading the byte behind it.
        const bool right = end == text.size() || !is_word_byte(text[end]);
        if (left && right) return true;
    }
    return false;
}

TEST(KeywordDocs, TablesHoldTheRequiredNamesInOrder) {
    const auto tables = documentation_tables();
    const auto& required = required_tables();
    // Stops the test when the counts differ, as the loop uses one index for both lists and could
    // otherwise read past the end of the required one.
    ASSERT_EQ(tables.size(), required.size());
    std::size_t total = 0;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        std::vector<std::string_view> names;
        for (const KeywordDoc& doc : tables[t]) names.push_back(doc.name);
        EXPECT_EQ(names, required[t].names) << required[t].table;
        total += tables[t].size();
    }
    // The sum of the nine counts below: 127 + 80 + 104 + 37 + 27 + 32 + 40 + 17 + 8 = 472. The
    // total comes from documentation_tables() and the counts from the named tables, so both ways
    // of reaching the entries must agree.
    EXPECT_EQ(total, 472u);
    EXPECT_EQ(KEYWORD_DOCS.size(), 127u);
    EXPECT_EQ(STRING_FUNCTION_DOCS.size(), 80u);
    EXPECT_EQ(NUMERIC_AND_CAST_FUNCTION_DOCS.size(), 104u);
    EXPECT_EQ(DATETIME_FUNCTION_DOCS.size(), 37u);
    EXPECT_EQ(ARRAY_DATALINK_XML_FUNCTION_DOCS.size(), 27u);
    EXPECT_EQ(MISC_FUNCTION_DOCS.size(), 32u);
    EXPECT_EQ(SPECIAL_REGISTER_DOCS.size(), 40u);
    EXPECT_EQ(AGGREGATE_FUNCTION_DOCS.size(), 17u);
    EXPECT_EQ(OLAP_DOCS.size(), 8u);
}

TEST(KeywordDocs, NoNameRepeatsWithinATable) {
    for (const auto table : documentation_tables()) {
        // A fresh set for each table, since repeats across tables are allowed: LEFT stands among
        // the keywords and again among the string functions.
        std::set<std::string_view> seen;
        for (const KeywordDoc& doc : table) EXPECT_TRUE(seen.insert(doc.name).second) << doc.name;
    }
}

TEST(KeywordDocs, EveryEntryIsComplete) {
    // Eight bytes of scheme, 1,014 letters and the closing slash make a base of 1,023 bytes. It is
    // built once and used near the end of the loop to see how large a card grows when its link is
    // long.
    const auto longest = DocumentationSite::from_base("https://" + std::string(1014, 'a') + "/");
    ASSERT_TRUE(longest.has_value());
    const DocumentationSite& longest_site = *longest;
    for (const auto table : documentation_tables()) {
        for (const KeywordDoc& doc : table) {
            // EXPECT failures let the loop run on, so the trace is what ties each message to its
            // entry. A failed ASSERT below ends the whole test and leaves the entries after it
            // unchecked.
            SCOPED_TRACE(std::string(doc.name));
            // Name: upper case, one to four words between single blanks.
            ASSERT_FALSE(doc.name.empty());
            // Upper-casing must change nothing. Digits, blanks and underscores map to themselves,
            // so LOG10 and CURRENT CLIENT_USERID pass. Function names are looked up byte for byte,
            // so a lower-case letter would hide an entry from an upper-case word.
            EXPECT_EQ(upper(doc.name), doc.name);
            EXPECT_EQ(doc.name.find("  "), std::string_view::npos);
            EXPECT_NE(doc.name.front(), ' ');
            EXPECT_NE(doc.name.back(), ' ');
            // One more than the number of blanks equals the number of words only because the
            // checks above rule out double, leading and trailing blanks. CURRENT DECFLOAT ROUNDING
            // MODE has three blanks and so four words, the most allowed.
            const auto words = static_cast<std::size_t>(std::count(doc.name.begin(), doc.name.end(), ' ')) + 1;
            EXPECT_LE(words, 4u);

            // Description: one paragraph, a sentence at least.
            EXPECT_GE(doc.description.size(), 20u);
            // Line breaks are refused in the description but allowed in the example, where the
            // SELECT entry uses one between its two lines.
            EXPECT_EQ(doc.description.find('\n'), std::string_view::npos);
            EXPECT_EQ(doc.description.back(), '.');

            // Syntax: names the entry.
            EXPECT_TRUE(mentions(doc.syntax, doc.name)) << doc.syntax;

            // Example: SQL that scans into closed tokens with balanced parentheses,
            // ends its statement, and shows the entry (letter case aside).
            ASSERT_FALSE(doc.example.empty());
            EXPECT_EQ(doc.example.back(), ';');
            // The example is upper-cased because mentions() compares exact letters, while examples
            // may be written in any case. The syntax check above has no such step, so a syntax
            // text must spell the name in upper case. Words of a phrase must be joined by a single
            // blank, so a line break inside GROUP BY would not match.
            EXPECT_TRUE(mentions(upper(doc.example), doc.name)) << doc.example;
            const auto tokens = tokenizer::tokenize_bounded(doc.example);
            ASSERT_TRUE(tokens.has_value()) << doc.example;
            // The running depth catches what a final count misses: for )( the sum is 0, but the
            // depth is -1 after the first token. Working on tokens also means that a parenthesis
            // inside a string literal belongs to that literal and is not counted.
            int depth = 0;
            for (const SqlToken& token : *tokens) {
                // An unclosed literal would swallow the rest of the example, parentheses included,
                // so each token must be closed for the depth to mean anything.
                EXPECT_TRUE(token.closed) << token.text(doc.example);
                if (token.is_character(U'(')) ++depth;
                if (token.is_character(U')')) --depth;
                EXPECT_GE(depth, 0) << doc.example;
            }
            EXPECT_EQ(depth, 0) << doc.example;

            // Topic: a relative path below the documentation base.
            ASSERT_FALSE(doc.topic.empty());
            // The allowed characters need no escaping in a URL path. A dot is not among them,
            // which rules out file extensions and steps to a parent folder; a blank, an underscore
            // or a capital letter fails as well.
            for (const char c : doc.topic) {
                EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/') << doc.topic;
            }
            // The base is joined to the topic with a slash, so a leading one here would give two
            // in a row.
            EXPECT_NE(doc.topic.front(), '/');

            // The card fits the hover limit, also below the longest base address accepted.
            EXPECT_LE(documentation_hover_text(doc).size(), 4096u);
            // The limit counts bytes and is checked a second time because the base address goes
            // into the card. An entry can fit with the default base and still fail here, so the
            // room for text is smaller than 4,096 bytes suggests.
            EXPECT_LE(documentation_hover_text(doc, longest_site).size(), 4096u);
        }
    }
}

TEST(KeywordDocs, GivenRowsReadAsWritten) {
    // Entry 0 is SELECT because the required list starts with it; moving it would make these
    // checks read another entry. The wording is pinned exactly, including the line break in the
    // example.
    const KeywordDoc& select = KEYWORD_DOCS[0];
    EXPECT_EQ(select.description, "Chooses the expressions returned by a query.");
    EXPECT_EQ(select.syntax, "SELECT expression, ... FROM source");
    EXPECT_EQ(select.example, "SELECT EMP_ID, NAME\nFROM S.EMPLOYEES;");
    const KeywordDoc& ascii = STRING_FUNCTION_DOCS[0];
    EXPECT_EQ(ascii.description,
              "Returns the ASCII code of the first character, not the numeric value of its stored EBCDIC byte.");
    EXPECT_EQ(ascii.syntax, "ASCII(string)");
    EXPECT_EQ(ascii.example, "VALUES ASCII('A');");
    // Found by name because it is not the first entry. Its position may change without touching
    // the lines below, unlike the two index lookups above.
    const auto date = std::find_if(SPECIAL_REGISTER_DOCS.begin(), SPECIAL_REGISTER_DOCS.end(),
                                   [](const KeywordDoc& d) { return d.name == "CURRENT DATE"; });
    ASSERT_NE(date, SPECIAL_REGISTER_DOCS.end());
    EXPECT_EQ(date->description,
              "Returns the current server date. Clock-derived date/time values within one statement share a "
              "clock reading.");
    EXPECT_EQ(date->syntax, "CURRENT DATE");
    EXPECT_EQ(date->example, "VALUES CURRENT DATE;");
}

TEST(DocumentationSite, LinksComeFromOneConfigurableBase) {
    const DocumentationSite standard;
    // The expected link is plain concatenation with nothing put in between, so the default base
    // has to bring its own closing slash.
    EXPECT_EQ(standard.link("scalar/abs"), std::string(kDefaultDocumentationBase) + "scalar/abs");

    const auto custom = DocumentationSite::from_base("https://mirror.example.org/sqlref");
    ASSERT_TRUE(custom.has_value());
    // This base was given without a closing slash, and one stands before scalar in the result.
    // Plain concatenation would have given sqlrefscalar/abs.
    EXPECT_EQ(custom->link("scalar/abs"), "https://mirror.example.org/sqlref/scalar/abs");

    // One way of being wrong per text: empty, another scheme, nothing after the scheme, a blank
    // inside, a line break at the end, and no scheme at all.
    for (const std::string_view bad : {"", "ftp://x/", "https://", "https://a b/", "https://x/\n", "docs/"}) {
        EXPECT_FALSE(DocumentationSite::from_base(bad).has_value()) << bad;
    }
    // 8 + 1,014 bytes make 1,022, and the slash to be added brings that to 1,023. The next text
    // has 1,024 bytes before any slash and is refused.
    EXPECT_TRUE(DocumentationSite::from_base("https://" + std::string(1014, 'a')).has_value());
    EXPECT_FALSE(DocumentationSite::from_base("https://" + std::string(1016, 'a')).has_value());
}

}  // namespace
}  // namespace devoro::lsp::keyword_hover
