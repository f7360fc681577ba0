// The tools' argument records and the catalogue statements built from them.

#include "mount-sql/src/tools/definitions/arguments.hpp"
#include "mount-sql/src/tools/definitions/browse.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <gtest/gtest.h>

namespace {

namespace tools = mount_sql::tools;
namespace defs = mount_sql::tools::definitions;

// The text must itself be valid JSON, even in the cases that expect a refusal: what is tested is
// how the argument parsers treat a value that has already been read.
boost::json::value args(const std::string& text) { return tools::parse_json_strict(text).value(); }

// Lower case with hyphens, the form hyphenated() gives back, so the parsed id can be compared with
// it directly.
const std::string kArgumentId = "00112233-4455-4677-8899-aabbccddeeff";

// The table settles only which browse arguments are accepted; the checks after it look at the
// decoded values, the defaults and the other tools' records.
TEST(ToolArguments, DecodingTable) {
    const std::string id = "\"" + kArgumentId + "\"";
    // Decoding checks shape and type, not sense: page 0 passes here and is refused by browse_sql
    // in the next test. Whole numbers may use the full unsigned 64-bit range, so
    // 18446744073709551615 passes and one more does not, while 2.0 and 1e3 are refused although
    // their values are whole. A null schema is accepted, a null columns is not.
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } browse_cases[] = {
        {"defaults", "{\"connectionId\":" + id + "}", true},
        {"upper case id in braces", "{\"connectionId\":\"{00112233-4455-4677-8899-AABBCCDDEEFF}\"}", true},
        {"urn id", "{\"connectionId\":\"urn:uuid:" + kArgumentId + "\"}", true},
        {"id with a digit missing", "{\"connectionId\":\"0011223-4455-4677-8899-aabbccddeeff\"}", false},
        {"no id", "{}", false},
        {"page 0 decodes", "{\"connectionId\":" + id + ",\"page\":0}", true},
        {"page -1", "{\"connectionId\":" + id + ",\"page\":-1}", false},
        {"page 2.0", "{\"connectionId\":" + id + ",\"page\":2.0}", false},
        {"page 1e3", "{\"connectionId\":" + id + ",\"page\":1e3}", false},
        {"page as text", "{\"connectionId\":" + id + ",\"page\":\"1\"}", false},
        {"largest pageSize", "{\"connectionId\":" + id + ",\"pageSize\":18446744073709551615}", true},
        {"pageSize beyond 64 bits", "{\"connectionId\":" + id + ",\"pageSize\":18446744073709551616}", false},
        {"schema null", "{\"connectionId\":" + id + ",\"schema\":null}", true},
        {"columns null", "{\"connectionId\":" + id + ",\"columns\":null}", false},
        {"columns empty", "{\"connectionId\":" + id + ",\"columns\":[]}", true},
        {"a column not text", "{\"connectionId\":" + id + ",\"columns\":[\"A\",1]}", false},
        {"order as arrays", "{\"connectionId\":" + id + ",\"orderBy\":[[\"A\"],[\"B\",\"desc\"]]}", true},
        {"order array of three", "{\"connectionId\":" + id + ",\"orderBy\":[[\"A\",\"asc\",1]]}", false},
        {"order with an extra member", "{\"connectionId\":" + id + ",\"orderBy\":[{\"column\":\"A\",\"x\":1}]}", false},
        {"direction in capitals", "{\"connectionId\":" + id + ",\"orderBy\":[{\"column\":\"A\",\"direction\":\"DESC\"}]}", false},
        {"direction as an object", "{\"connectionId\":" + id + ",\"orderBy\":[{\"column\":\"A\",\"direction\":{\"desc\":null}}]}", true},
        {"unknown member", "{\"connectionId\":" + id + ",\"sql\":\"x\"}", false},
    };
    for (const auto& c : browse_cases) {
        SCOPED_TRACE(c.name);
        auto r = tools::parse_browse_args(args(c.text));
        // EXPECT rather than ASSERT, so one wrong case does not hide those after it.
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            // Every refusal carries the same code and message, whichever member caused it.
            EXPECT_EQ(r.error().code, "invalidArguments");
            EXPECT_EQ(r.error().message, "Arguments do not match the tool schema");
        }
    }
    // Mixes both spellings of an ordering entry, the array and the object, and leaves out page,
    // pageSize and the second direction to show their defaults: 1, 50 and ascending.
    auto browse = tools::parse_browse_args(args("{\"connectionId\":\"urn:uuid:" + kArgumentId +
                                                "\",\"orderBy\":[[\"B\",\"desc\"],{\"column\":\"C\"}]}"));
    ASSERT_TRUE(browse);
    EXPECT_EQ(browse->connectionId.hyphenated(), kArgumentId);
    EXPECT_EQ(browse->page, 1u);
    EXPECT_EQ(browse->pageSize, 50u);
    // Must be an ASSERT, since the next lines index both entries.
    ASSERT_EQ(browse->orderBy.size(), 2u);
    EXPECT_EQ(browse->orderBy[0].direction, tools::Direction::Desc);
    EXPECT_EQ(browse->orderBy[1].direction, tools::Direction::Asc);

    // A missing mode means Normal, but a mode that is present has to match exactly: neither
    // another case nor null falls back to the default.
    EXPECT_EQ(tools::parse_connect_args(args(R"({"zizirUr":"0000ABCD"})"))->mode, tools::Mode::Normal);
    EXPECT_EQ(tools::parse_connect_args(args(R"({"zizirUr":"0000ABCD","mode":"manual"})"))->mode, tools::Mode::Manual);
    EXPECT_FALSE(tools::parse_connect_args(args(R"({"zizirUr":"0000ABCD","mode":"Manual"})")));
    EXPECT_FALSE(tools::parse_connect_args(args(R"({"zizirUr":"0000ABCD","mode":null})")));
    EXPECT_FALSE(tools::parse_connect_args(args(R"({"zizirUr":1})")));
    // Empty SQL text decodes; only a missing sql member is refused.
    EXPECT_EQ(tools::parse_execute_args(args("{\"connectionId\":" + id + ",\"sql\":\"\"}"))->sql, "");
    EXPECT_FALSE(tools::parse_execute_args(args("{\"connectionId\":" + id + "}")));
    EXPECT_TRUE(tools::parse_cancel_args(args("{\"connectionId\":" + id + ",\"operationId\":" + id + "}")));
    EXPECT_FALSE(tools::parse_cancel_args(args("{\"connectionId\":" + id + ",\"operationId\":7}")));
    EXPECT_TRUE(tools::parse_connection_id_args(args("{\"connectionId\":" + id + "}")));
    // The command keeps its surrounding blanks, and "X" is accepted as zizirUr, so this step does
    // not check the id's form.
    EXPECT_EQ(tools::parse_run_command_args(args(R"({"zizirUr":"X","command":" DSPLIB "})"))->command, " DSPLIB ");
    EXPECT_FALSE(tools::parse_run_command_args(args(R"({"command":"DSPLIB"})")));
}

// Sets the paging only; the other members keep their defaults, and each case fills in what it
// needs.
tools::Browse browse(std::uint64_t page, std::uint64_t size) {
    tools::Browse b;
    b.page = page;
    b.pageSize = size;
    return b;
}

// Besides the statement texts, the cases fix which refusal wins when several apply: a bad page or
// column is reported before an unsupported naming.
TEST(BrowseStatements, TextsAndRefusals) {
    // Page 3 of 20 rows skips (3 - 1) * 20 = 40, the OFFSET in the expected text.
    auto read = browse(3, 20);
    read.schema = "QSYS2";
    read.table = "SYSTABLES";
    read.columns = {"TABLE_NAME", "TABLE_TYPE"};
    read.orderBy = {{"TABLE_NAME", tools::Direction::Desc}};
    // Each name holds one kind of quote, and the two tools that use them double different ones:
    // describe_table puts the names in string literals, where ' is doubled and " stays, while
    // read_table puts them in delimited identifiers, where " is doubled and ' stays.
    auto hostile = browse(1, 50);
    hostile.schema = "MY'LIB";
    hostile.table = "TA\"BLE";
    hostile.orderBy = {{"K"}};
    // The offset has to fit a signed 64-bit integer, at most 9223372036854775807. This page gives
    // 92233720368547758 * 100 = 9223372036854775800, which fits; the next page would give
    // 9223372036854775900 and is refused.
    auto last_page = browse(92233720368547759ull, 100);
    auto past_last = browse(92233720368547760ull, 100);
    auto many = browse(1, 50);
    // One over the limit on the column count. The case passes it to list_schemas, whose statement
    // names no requested columns, so the count is checked for that tool too.
    many.columns.assign(129, "C");
    auto bad_column = read;
    bad_column.columns = {"A\tB"};
    auto c1 = read;
    // A control character outside ASCII, two bytes in UTF-8, so a check for bytes below 0x20 alone
    // would let it through.
    c1.columns = {"A\xC2\x85"};  // U+0085
    auto long_column = read;
    // 128 characters is the longest column name accepted; too_long below is one more.
    long_column.columns = {std::string(128, 'x')};
    auto too_long = read;
    too_long.columns = {std::string(129, 'x')};
    auto no_order = read;
    // read_table insists on an ordering, because without one SQL does not promise that successive
    // OFFSET pages fit together.
    no_order.orderBy.clear();
    auto no_schema = browse(1, 50);
    auto all_columns = read;
    // With no columns listed, the statement selects *.
    all_columns.columns.clear();
    const struct {
        const char* name;
        const char* tool;
        tools::Browse b;
        const char* naming;
        // A case with ok set and a null text checks only that a statement is built, not its
        // wording.
        const char* text;  // or the error code
        bool ok;
    } cases[] = {
        {"read_table, sql naming", "read_table", read, "sql",
         "SELECT \"TABLE_NAME\", \"TABLE_TYPE\" FROM \"QSYS2\".\"SYSTABLES\" ORDER BY \"TABLE_NAME\" DESC OFFSET 40 ROWS "
         "FETCH NEXT 20 ROWS ONLY",
         true},
        {"list_schemas, system naming", "list_schemas", browse(1, 50), "system",
         "SELECT SCHEMA_NAME FROM \"QSYS2\"/\"SYSSCHEMAS\" ORDER BY SCHEMA_NAME OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY",
         true},
        {"quotes doubled", "describe_table", hostile, "sql",
         "SELECT COLUMN_NAME, DATA_TYPE, LENGTH, NUMERIC_SCALE, IS_NULLABLE, ORDINAL_POSITION FROM "
         "\"QSYS2\".\"SYSCOLUMNS\" WHERE TABLE_SCHEMA = 'MY''LIB' AND TABLE_NAME = 'TA\"BLE' ORDER BY ORDINAL_POSITION "
         "OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY",
         true},
        {"delimited object quotes doubled", "read_table", hostile, "sql",
         "SELECT * FROM \"MY'LIB\".\"TA\"\"BLE\" ORDER BY \"K\" ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY", true},
        {"all columns", "read_table", all_columns, "system",
         "SELECT * FROM \"QSYS2\"/\"SYSTABLES\" ORDER BY \"TABLE_NAME\" DESC OFFSET 40 ROWS FETCH NEXT 20 ROWS ONLY", true},
        {"last page", "list_schemas", last_page, "sql",
         "SELECT SCHEMA_NAME FROM \"QSYS2\".\"SYSSCHEMAS\" ORDER BY SCHEMA_NAME OFFSET 9223372036854775800 ROWS FETCH "
         "NEXT 100 ROWS ONLY",
         true},
        {"past the last page", "list_schemas", past_last, "sql", "invalidArguments", false},
        {"page 0 before the naming", "list_schemas", browse(0, 50), "SQL", "invalidArguments", false},
        {"pageSize 101", "list_schemas", browse(1, 101), "sql", "invalidArguments", false},
        {"129 columns", "list_schemas", many, "sql", "invalidArguments", false},
        {"naming in capitals", "list_schemas", browse(1, 50), "SQL", "unsupportedNaming", false},
        {"no naming", "list_schemas", browse(1, 50), "", "unsupportedNaming", false},
        {"column with a tab before the naming", "read_table", bad_column, "", "invalidIdentifier", false},
        {"column with U+0085", "read_table", c1, "sql", "invalidIdentifier", false},
        {"column of 128", "read_table", long_column, "sql", nullptr, true},
        {"column of 129", "read_table", too_long, "sql", "invalidIdentifier", false},
        {"no ordering", "read_table", no_order, "sql", "orderingRequired", false},
        {"no schema", "list_tables", no_schema, "sql", "invalidArguments", false},
        {"another tool", "execute", read, "sql", "unknownTool", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = defs::browse_sql(c.tool, c.b, c.naming);
        // An ASSERT, because the lines below read the text or the error according to c.ok, and the
        // wrong one may not be there. The streamed part shows what came back instead.
        ASSERT_EQ(text.has_value(), c.ok) << (text ? *text : text.error().message);
        if (c.ok && c.text != nullptr) {
            EXPECT_EQ(*text, c.text);
        }
        if (!c.ok) {
            EXPECT_EQ(text.error().code, c.text);
        }
    }
    // In list_tables an unsupported naming comes before an invalid schema.
    auto empty_schema = browse(1, 50);
    // Present but empty, unlike no_schema, where it was never set.
    empty_schema.schema = "";
    EXPECT_EQ(defs::browse_sql("list_tables", empty_schema, "x").error().code, "unsupportedNaming");
}

}  // namespace
