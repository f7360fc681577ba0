// Values as an editor user meets them: a column of every type the host
// describes, filled by the host's own SQL, read back by an editor run and
// written as the SQL pipe writes its responses. Each value is compared with
// its form worked out apart from the client and host-sim: decimal texts with
// Python's decimal, binary floats with its struct, decimal floats with an
// encoder of the standard's DPD bit formulas, binary with its base64, texts
// and times by hand. Every column holds a NULL too, and every value shown
// reads back through the editor's value reader to itself.

#include "DEVORO/editor/tests/run_host/harness.hpp"

#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/types/value_json.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace devoro::editor::run_test {
namespace {

// One value: the SQL literal inserted and the JSON "value" the editor shows.
struct ShownValue {
    // Pasted as it stands into the INSERT, so it carries its own SQL quoting: 'ab' with quotes,
    // X'01' for bytes, bare digits for numbers.
    std::string literal;
    // JSON text and not the plain value, because shown() splices it in unchanged. A string brings
    // its own quotes and escapes, as "7.0", while int16, int32 and boolean values stand bare.
    std::string value;
};
struct ShownColumn {
    // Goes verbatim into CREATE TABLE. The text before the bracket also decides whether a zoned
    // twin is made below.
    std::string type;
    std::string kind;  // the JSON "type" of its values
    std::vector<ShownValue> values;
};

// The value object as the pipe writes it: sorted keys, compact.
std::string shown(const std::string& kind, const std::string& value) {
    // Binary needs its own form because it has a third key, and "encoding" sorts before "type".
    // The caller must pass a value that is already valid JSON; nothing is quoted or escaped here.
    if (kind == "binary") return R"({"encoding":"base64","type":"binary","value":)" + value + "}";
    return R"({"type":")" + kind + R"(","value":)" + value + "}";
}

// The rows of a run's response after a trip through the pipe's writer and a
// reader.
json::array piped_rows(const json::object& response) {
    // Sorting the keys makes the text independent of the order in which the response was filled,
    // so comparisons downstream can be made on text.
    auto text = base::json::write_sorted(response);
    EXPECT_TRUE(text);
    // The ASSERT macros work only in functions returning void, so a failure is recorded above and
    // an empty array returned. Callers check the row count before they index, which stops them
    // there.
    if (!text) return {};
    // The reader refuses input over 2,097,152 bytes (1 << 21) or nested deeper than 64 levels, so
    // a response has to stay within both to be checked at all.
    auto read = base::json::read(*text, {.max_bytes = 1 << 21, .max_depth = 64});
    EXPECT_TRUE(read) << *text;
    if (!read) return {};
    // Returned by value, since the parsed document is local and ends with this call.
    return read->as_object().at("rows").as_array();
}

// Each column type gets a table of its own, with the values' indexes as sort keys and a NULL after
// the last. Text is compared instead of parsed values, so padding, trailing zeros and key order
// count as well. SCOPED_TRACE puts the type and the description form into a failure's message.
TEST(RunValues, EveryTypeShowsTheHostsValueInItsJsonForm) {
    // Values chosen for limits, padding and rounding. A decimal -0 loses its sign but keeps its
    // scale, DECIMAL(15, 5) giving 0.00000, while DECFLOAT keeps sign and trailing zero. REAL
    // 16777217 is 2^24 + 1 and rounds to 16777216. CHAR(8) CCSID 1208 counts bytes: é and € take 2
    // + 3, leaving three blanks. GRAPHIC(4) counts UTF-16 units: 𝄞a takes 2 + 1, leaving one. CHAR
    // FOR BIT DATA pads X'00FF' with X'40', BINARY pads X'01' with X'00'. TIMESTAMP(9) cuts twelve
    // fraction digits to nine.
    std::vector<ShownColumn> columns = {
        {"SMALLINT", "int16", {{"-32768", "-32768"}, {"32767", "32767"}, {"0", "0"}}},
        {"INTEGER", "int32", {{"-2147483648", "-2147483648"}, {"2147483647", "2147483647"}}},
        {"BIGINT",
         "int64",
         {{"-9223372036854775808", R"("-9223372036854775808")"}, {"9223372036854775807", R"("9223372036854775807")"}}},
        {"DECIMAL(1, 0)",
         "decimal",
         {{"'9'", R"("9")"}, {"'-9'", R"("-9")"}, {"'1'", R"("1")"}, {"'-1'", R"("-1")"}, {"'-0'", R"("0")"}}},
        {"DECIMAL(1, 1)",
         "decimal",
         {{"'0.9'", R"("0.9")"},
          {"'-0.9'", R"("-0.9")"},
          {"'0.1'", R"("0.1")"},
          {"'-0.1'", R"("-0.1")"},
          {"'-0'", R"("0.0")"}}},
        {"DECIMAL(2, 1)",
         "decimal",
         {{"'9.9'", R"("9.9")"},
          {"'-9.9'", R"("-9.9")"},
          {"'0.1'", R"("0.1")"},
          {"'-0.1'", R"("-0.1")"},
          {"'-0'", R"("0.0")"}}},
        {"DECIMAL(15, 5)",
         "decimal",
         {{"'9999999999.99999'", R"("9999999999.99999")"},
          {"'-9999999999.99999'", R"("-9999999999.99999")"},
          {"'0.00001'", R"("0.00001")"},
          {"'-0.00001'", R"("-0.00001")"},
          {"'-0'", R"("0.00000")"},
          {"'-0.5'", R"("-0.50000")"},
          {"'007'", R"("7.00000")"}}},
        {"DECIMAL(16, 0)",
         "decimal",
         {{"'9999999999999999'", R"("9999999999999999")"},
          {"'-9999999999999999'", R"("-9999999999999999")"},
          {"'1'", R"("1")"},
          {"'-1'", R"("-1")"},
          {"'-0'", R"("0")"},
          {"'007'", R"("7")"}}},
        {"DECIMAL(31, 31)",
         "decimal",
         {{"'0.9999999999999999999999999999999'", R"("0.9999999999999999999999999999999")"},
          {"'-0.9999999999999999999999999999999'", R"("-0.9999999999999999999999999999999")"},
          {"'0.0000000000000000000000000000001'", R"("0.0000000000000000000000000000001")"},
          {"'-0.0000000000000000000000000000001'", R"("-0.0000000000000000000000000000001")"},
          {"'-0'", R"("0.0000000000000000000000000000000")"},
          {"'-0.5'", R"("-0.5000000000000000000000000000000")"}}},
        {"DECIMAL(32, 16)",
         "decimal",
         {{"'9999999999999999.9999999999999999'", R"("9999999999999999.9999999999999999")"},
          {"'-9999999999999999.9999999999999999'", R"("-9999999999999999.9999999999999999")"},
          {"'0.0000000000000001'", R"("0.0000000000000001")"},
          {"'-0.0000000000000001'", R"("-0.0000000000000001")"},
          {"'-0'", R"("0.0000000000000000")"},
          {"'-0.5'", R"("-0.5000000000000000")"},
          {"'007'", R"("7.0000000000000000")"}}},
        {"DECIMAL(62, 1)",
         "decimal",
         {{"'9999999999999999999999999999999999999999999999999999999999999.9'",
           R"("9999999999999999999999999999999999999999999999999999999999999.9")"},
          {"'-9999999999999999999999999999999999999999999999999999999999999.9'",
           R"("-9999999999999999999999999999999999999999999999999999999999999.9")"},
          {"'0.1'", R"("0.1")"},
          {"'-0.1'", R"("-0.1")"},
          {"'-0'", R"("0.0")"},
          {"'007'", R"("7.0")"}}},
        {"DECIMAL(63, 0)",
         "decimal",
         {{"'999999999999999999999999999999999999999999999999999999999999999'",
           R"("999999999999999999999999999999999999999999999999999999999999999")"},
          {"'-999999999999999999999999999999999999999999999999999999999999999'",
           R"("-999999999999999999999999999999999999999999999999999999999999999")"},
          {"'1'", R"("1")"},
          {"'-1'", R"("-1")"},
          {"'-0'", R"("0")"},
          {"'007'", R"("7")"}}},
        {"DECIMAL(63, 31)",
         "decimal",
         {{"'99999999999999999999999999999999.9999999999999999999999999999999'",
           R"("99999999999999999999999999999999.9999999999999999999999999999999")"},
          {"'-99999999999999999999999999999999.9999999999999999999999999999999'",
           R"("-99999999999999999999999999999999.9999999999999999999999999999999")"},
          {"'0.0000000000000000000000000000001'", R"("0.0000000000000000000000000000001")"},
          {"'-0.0000000000000000000000000000001'", R"("-0.0000000000000000000000000000001")"},
          {"'-0'", R"("0.0000000000000000000000000000000")"},
          {"'-0.5'", R"("-0.5000000000000000000000000000000")"},
          {"'007'", R"("7.0000000000000000000000000000000")"}}},
        {"DECIMAL(63, 63)",
         "decimal",
         {{"'0.999999999999999999999999999999999999999999999999999999999999999'",
           R"("0.999999999999999999999999999999999999999999999999999999999999999")"},
          {"'-0.999999999999999999999999999999999999999999999999999999999999999'",
           R"("-0.999999999999999999999999999999999999999999999999999999999999999")"},
          {"'0.000000000000000000000000000000000000000000000000000000000000001'",
           R"("0.000000000000000000000000000000000000000000000000000000000000001")"},
          {"'-0.000000000000000000000000000000000000000000000000000000000000001'",
           R"("-0.000000000000000000000000000000000000000000000000000000000000001")"},
          {"'-0'", R"("0.000000000000000000000000000000000000000000000000000000000000000")"},
          {"'-0.5'", R"("-0.500000000000000000000000000000000000000000000000000000000000000")"}}},
        {"DOUBLE",
         "float64",
         {{"0.1", R"("0x3FB999999999999A")"},
          {"-1.5", R"("0xBFF8000000000000")"},
          {"1.7976931348623157E308", R"("0x7FEFFFFFFFFFFFFF")"},
          {"-2.2250738585072014E-308", R"("0x8010000000000000")"},
          {"4.9E-324", R"("0x0000000000000001")"},
          {"2.2250738585072009E-308", R"("0x000FFFFFFFFFFFFF")"},
          {"123456789012345678", R"("0x437B69B4BA630F35")"}}},
        {"REAL",
         "float32",
         {{"0.1", R"("0x3DCCCCCD")"},
          {"-1.5", R"("0xBFC00000")"},
          {"3.4028234663852886E38", R"("0x7F7FFFFF")"},
          {"1.1754943508222875E-38", R"("0x00800000")"},
          {"1.401298464324817E-45", R"("0x00000001")"},
          {"-1.1754942106924411E-38", R"("0x807FFFFF")"},
          {"16777217", R"("0x4B800000")"}}},
        {"DECFLOAT(16)",
         "decfloat16",
         {{"'NaN'", R"("0x7C00000000000000")"},
          {"'sNaN'", R"("0x7E00000000000000")"},
          {"'-Infinity'", R"("0xF800000000000000")"},
          {"'-0'", R"("0xA238000000000000")"},
          {"'9.999999999999999E384'", R"("0x77FCFF3FCFF3FCFF")"},
          {"'1E-398'", R"("0x0000000000000001")"},
          {"'1.20'", R"("0x22300000000000A0")"},
          {"'-123.456'", R"("0xA22C000000028E56")"}}},
        {"DECFLOAT(34)",
         "decfloat34",
         {{"'-NaN'", R"("0xFC000000000000000000000000000000")"},
          {"'Infinity'", R"("0x78000000000000000000000000000000")"},
          {"'-0.00'", R"("0xA2078000000000000000000000000000")"},
          {"'9.999999999999999999999999999999999E6144'", R"("0x77FFCFF3FCFF3FCFF3FCFF3FCFF3FCFF")"},
          {"'1E-6176'", R"("0x00000000000000000000000000000001")"},
          {"'1.234567890123456789012345678901234'", R"("0x25FFD34B9C1E28E56F3C127177823534")"}}},
        {"BOOLEAN", "boolean", {{"TRUE", "true"}, {"FALSE", "false"}}},
        {"CHAR(5) CCSID 37", "text", {{"'ab'", R"("ab   ")"}, {"''", R"("     ")"}, {"'a¢¬|!'", R"("a¢¬|!")"}}},
        {"VARCHAR(10) CCSID 37", "text", {{"'ab  '", R"("ab  ")"}, {"''", R"("")"}, {"'[]^{}'", R"("[]^{}")"}}},
        {"CHAR(5) CCSID 273", "text", {{"'äöü'", R"("äöü  ")"}, {"'{[@§'", R"("{[@§ ")"}}},
        {"VARCHAR(10) CCSID 273", "text", {{R"('\~|ß')", R"("\\~|ß")"}, {"''", R"("")"}}},
        {"CHAR(8) CCSID 1208", "text", {{"'é€'", R"("é€   ")"}, {"''", R"("        ")"}}},
        {"VARCHAR(10) CCSID 1208", "text", {{"'𝄞é'", R"("𝄞é")"}, {"'日本'", R"("日本")"}}},
        {"VARCHAR(10) CCSID 1200", "text", {{"'𝄞é'", R"("𝄞é")"}, {"''", R"("")"}}},
        {"CHAR(6) CCSID 1200", "text", {{"'ab'", R"("ab ")"}, {"'Ω𝄞'", R"("Ω𝄞")"}}},
        {"CHAR(4) FOR BIT DATA", "binary", {{"X'00FF'", R"("AP9AQA==")"}, {"X'01020304'", R"("AQIDBA==")"}}},
        {"VARCHAR(4) FOR BIT DATA", "binary", {{"X'0102'", R"("AQI=")"}, {"X''", R"("")"}}},
        {"BINARY(3)", "binary", {{"X'01'", R"("AQAA")"}, {"X'FFFEFD'", R"("//79")"}}},
        {"VARBINARY(4)", "binary", {{"X'FB'", R"("+w==")"}, {"X''", R"("")"}}},
        {"GRAPHIC(4) CCSID 1200", "text", {{"'𝄞a'", R"("𝄞a ")"}, {"''", R"("    ")"}}},
        {"VARGRAPHIC(6) CCSID 1200", "text", {{"'𝄞😀x'", R"("𝄞😀x")"}, {"''", R"("")"}}},
        {"GRAPHIC(3) CCSID 13488", "text", {{"'Ωé'", R"("Ωé ")"}}},
        {"VARGRAPHIC(4) CCSID 13488", "text", {{"'Ω'", R"("Ω")"}}},
        {"DATE",
         "date",
         {{"'0001-01-01'", R"("0001-01-01")"},
          {"'9999-12-31'", R"("9999-12-31")"},
          {"'2024-02-29'", R"("2024-02-29")"}}},
        {"TIME",
         "time",
         {{"'00:00:00'", R"("00:00:00")"}, {"'24:00:00'", R"("24:00:00")"}, {"'23:59:59'", R"("23:59:59")"}}},
        {"TIMESTAMP(0)",
         "timestamp",
         {{"'0001-01-01 00:00:00'", R"("0001-01-01 00:00:00")"},
          {"'9999-12-31 23:59:59'", R"("9999-12-31 23:59:59")"},
          {"'2024-02-29 24:00:00'", R"("2024-02-29 24:00:00")"}}},
        {"TIMESTAMP(1)",
         "timestamp",
         {{"'2024-02-29 12:30:45'", R"("2024-02-29 12:30:45.0")"},
          {"'9999-12-31 23:59:59.9'", R"("9999-12-31 23:59:59.9")"}}},
        {"TIMESTAMP",
         "timestamp",
         {{"'2024-02-29 12:30:45.5'", R"("2024-02-29 12:30:45.500000")"},
          {"'0001-01-01 00:00:00.000001'", R"("0001-01-01 00:00:00.000001")"}}},
        {"TIMESTAMP(9)", "timestamp", {{"'2024-02-29 12:30:45.123456789123'", R"("2024-02-29 12:30:45.123456789")"}}},
        {"TIMESTAMP(12)",
         "timestamp",
         {{"'0001-01-01 00:00:00.000000000001'", R"("0001-01-01 00:00:00.000000000001")"},
          {"'9999-12-31 23:59:59.999999999999'", R"("9999-12-31 23:59:59.999999999999")"},
          {"'2024-02-29 12:30:45'", R"("2024-02-29 12:30:45.000000000000")"}}},

    };
    // Every packed decimal's values in a zoned one of the same precision and scale.
    for (std::size_t i = 0, count = columns.size(); i < count; ++i) {
        // The count was taken before the loop, so the columns appended here are not visited
        // themselves.
        if (!columns[i].type.starts_with("DECIMAL(")) continue;
        // A copy and not a reference: push_back may reallocate the vector and would leave a
        // reference into it dangling.
        ShownColumn zoned = columns[i];
        // Both names have seven letters before the bracket, so "DECIMAL(15, 5)" becomes
        // "NUMERIC(15, 5)". The kind stays "decimal": the editor is expected to show packed and
        // zoned values alike.
        zoned.type.replace(0, 7, "NUMERIC");
        columns.push_back(std::move(zoned));
    }
    // Columns described in the extended form, and in the structured form of
    // an editor that asked for the value profile.
    for (const bool structured : {false, true}) {
        SCOPED_TRACE(structured ? "structured descriptions" : "extended descriptions");
        // A new harness for each pass. The table numbers start again at 1, so the second pass
        // creates the same names and needs a library without the first pass's tables.
        auto h = Harness::make(0, {}, structured);
        // An ASSERT returns from the whole test, so a failed one also ends the columns still to
        // come. Mismatches of single values use EXPECT and let the rest run.
        ASSERT_TRUE(h);
        int n = 0;
        for (const auto& c : columns) {
            SCOPED_TRACE(c.type);
            const std::string table = "QGPL.V" + std::to_string(++n);
            // K cannot be NULL because it orders the rows; V must allow NULL for the last row.
            ASSERT_EQ(word(h->run("CREATE TABLE " + table + " (K INTEGER NOT NULL, V " + c.type + ")", 5), "status"),
                      "completed");
            // For SMALLINT this builds: INSERT INTO QGPL.V1 VALUES (0, -32768), (1, 32767), (2,
            // 0), (3, NULL). A single statement fills the column, so one literal the host refuses
            // fails them all.
            std::string insert = "INSERT INTO " + table + " VALUES ";
            for (std::size_t i = 0; i < c.values.size(); ++i)
                insert += "(" + std::to_string(i) + ", " + c.values[i].literal + "), ";
            // The NULL takes the highest key, which puts it last in the result, where rows.back()
            // looks for it.
            insert += "(" + std::to_string(c.values.size()) + ", NULL)";
            const json::object inserted = h->run(insert, 5);
            ASSERT_EQ(word(inserted, "status"), "completed") << json::serialize(inserted);
            // SQL promises no row order without ORDER BY. Sorting by K makes result row i the one
            // inserted from values[i].
            const json::object out = h->run("SELECT V FROM " + table + " ORDER BY K", 5);
            ASSERT_EQ(word(out, "status"), "completed") << json::serialize(out).substr(0, 2000);
            const json::array rows = piped_rows(out);
            // One row more than the values, for the NULL. This must hold before the loop indexes
            // rows by the values' positions.
            ASSERT_EQ(rows.size(), c.values.size() + 1);
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                // The SELECT names V alone, so the row's only cell is at position 0.
                const json::value& cell = rows[i].as_array().at(0);
                EXPECT_EQ(*base::json::write_sorted(cell), shown(c.kind, c.values[i].value)) << c.values[i].literal;
                // What the editor shows, it can enter again.
                auto entered = sql::types::value_from_json(cell);
                ASSERT_TRUE(entered) << c.values[i].literal << ": " << entered.error().display();
                // Reading a value and writing it again must give the same text, so nothing may be
                // normalised on the way: the payload of a NaN, the trailing zero of a DECFLOAT
                // 1.20 and the blanks that pad a CHAR all have to survive.
                EXPECT_EQ(*base::json::write_sorted(sql::types::value_to_json(*entered)),
                          *base::json::write_sorted(cell))
                    << c.values[i].literal;
            }
            // A NULL has no "value" key at all, whatever the column's type, so shown() cannot
            // build its form.
            EXPECT_EQ(*base::json::write_sorted(rows.back().as_array().at(0)), R"({"type":"null"})");
        }
    }
}

// LOB values, through locators and inline, up to the 16,384 bytes a value
// may hold: a value at the limit is shown whole, one byte more (one UTF-16
// unit more for DBCLOB) fails the statement with the limit it met.
TEST(RunValues, LobValuesAreShownUpToTheirByteLimit) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    ASSERT_EQ(word(h->run("CREATE TABLE QGPL.L (K INTEGER NOT NULL, C CLOB(1M), I CLOB(20000), "
                          "D DBCLOB(1M) CCSID 1200, B BLOB(1M))",
                          5),
                   "status"),
              "completed");
    // Values of 16,384 bytes from short literals (a statement holds at most
    // 16,384 bytes), then each one unit longer.
    const std::string a(4096, 'a'), d(2048, 'd');
    // The order matters. The literals total 4096 + 4096 + 2048 characters and fit a statement; the
    // UPDATE then makes four copies of each, 16,384 bytes in C and I, and 8,192 two-byte units in
    // D. B is cast from C only after C has grown, and row 2 is derived from the finished row 1.
    // The UPDATEs need no WHERE because row 1 is still the only row.
    for (const std::string& statement :
         {"INSERT INTO QGPL.L VALUES (1, '" + a + "', '" + a + "', '" + d + "', NULL)",
          std::string("UPDATE QGPL.L SET C = C || C || C || C, I = I || I || I || I, D = D || D || D || D"),
          std::string("UPDATE QGPL.L SET B = CAST(C AS BLOB)"),
          std::string("INSERT INTO QGPL.L SELECT 2, C || 'x', I || 'x', D || 'y', CAST(C || 'x' AS BLOB) FROM "
                      "QGPL.L WHERE K = 1")}) {
        const json::object out = h->run(statement, 5);
        ASSERT_EQ(word(out, "status"), "completed") << json::serialize(out).substr(0, 1000);
    }
    // The base64 of 16,384 bytes of 'a': 16,384 / 3 is 5,461 whole groups covering 16,383 bytes,
    // and the one byte left over gives the padded group.
    std::string base64;
    for (int i = 0; i < 16'384 / 3; ++i) base64 += "YWFh";  // "aaa"
    base64 += "YQ==";                                       // "a"
    struct Case {
        std::string column;
        std::string kind;
        // Plain characters, unlike the value in ShownValue; the JSON quotes are added at the
        // comparison.
        std::string value;       // shown at the limit
        // D has 16,386 because its extra unit takes two bytes: (8,192 + 1) * 2. The length is a
        // string since the error reports it as one, while maxBytes is a number.
        std::string over_bytes;  // the byte length one unit more has
        int native_type;
    } cases[] = {
        {"C", "text", std::string(16'384, 'a'), "16385", 965},
        {"I", "text", std::string(16'384, 'a'), "16385", 409},
        {"D", "text", std::string(8'192, 'd'), "16386", 969},
        {"B", "binary", base64, "16385", 961},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        // One column per SELECT, so each column meets the limit by itself and the ordinal in its
        // error is 1.
        const json::object at = h->run("SELECT " + c.column + " FROM QGPL.L WHERE K = 1", 5);
        ASSERT_EQ(word(at, "status"), "completed") << json::serialize(at).substr(0, 1000);
        const json::array rows = piped_rows(at);
        ASSERT_EQ(rows.size(), 1u);
        // Serializing the string adds the quotes that shown() expects to be there already.
        EXPECT_EQ(*base::json::write_sorted(rows[0].as_array().at(0)),
                  shown(c.kind, json::serialize(json::string(c.value))));
        const json::object over = h->run("SELECT " + c.column + " FROM QGPL.L WHERE K = 2", 5);
        EXPECT_EQ(word(over, "status"), "failed");
        // Has to stop the test here, as the next check reads the "error" member.
        ASSERT_TRUE(over.contains("error")) << json::serialize(over).substr(0, 1000);
        // Compares the whole object, so a missing, additional or differently typed member fails
        // too.
        EXPECT_EQ(over.at("error").at("lobLimit"), (json::object{{"kind", "valueBytes"},
                                                                 {"actualByteLength", c.over_bytes},
                                                                 {"maxBytes", 16'384},
                                                                 {"columnOrdinal", 1},
                                                                 {"nativeType", c.native_type}}));
        // Going over the limit fails the statement but must leave the database in place: the next
        // column runs on the same harness.
        EXPECT_TRUE(h->state.database);
    }
}

// A CALL whose twenty INOUT parameters take a value of every kind, entered
// by the editor as tagged JSON and shown in the CALL's output parameters
// after the host returned each one.
TEST(RunValues, CallOutputsShowTheValuesTheEditorEntered) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    struct Entered {
        std::string value;  // as the editor enters it
        // An empty string stands for no change. A form is given where the host pads or rescales,
        // as -0.5 shown as -0.50, or where a number typed as decimal text comes back as its bits.
        std::string shown;  // as it is shown; empty: as entered
    };
    // The order is that of the procedure's parameters, since each entry is bound by position.
    // Entries shown as entered must be written compactly with sorted keys, because they are
    // compared as text with the writer's output.
    const std::vector<Entered> parameters = {
        {R"({"type":"int16","value":-32768})", ""},
        {R"({"type":"int32","value":2147483647})", ""},
        {R"({"type":"int64","value":"-9223372036854775808"})", ""},
        {R"({"type":"float32","value":"0x7FC00000"})", ""},
        {R"({"type":"float64","value":"0.1"})", R"({"type":"float64","value":"0x3FB999999999999A"})"},
        {R"({"type":"decfloat16","value":"-Infinity"})", R"({"type":"decfloat16","value":"0xF800000000000000"})"},
        {R"({"type":"decfloat34","value":"1.234567890123456789012345678901234"})",
         R"({"type":"decfloat34","value":"0x25FFD34B9C1E28E56F3C127177823534"})"},
        {R"({"type":"decimal","value":"-99999999999999999999999999999999.9999999999999999999999999999999"})", ""},
        {R"({"type":"decimal","value":"-0.5"})", R"({"type":"decimal","value":"-0.50"})"},
        {R"({"type":"boolean","value":true})", ""},
        {R"({"type":"text","value":"ab"})", R"({"type":"text","value":"ab   "})"},
        {R"({"type":"text","value":"äöü{}§@"})", ""},
        {R"({"type":"text","value":"𝄞é€"})", ""},
        {R"({"type":"text","value":"𝄞"})", R"({"type":"text","value":"𝄞 "})"},
        {R"({"type":"text","value":"Ωé"})", ""},
        {R"({"encoding":"base64","type":"binary","value":"AQ=="})",
         R"({"encoding":"base64","type":"binary","value":"AQAA"})"},
        {R"({"encoding":"base64","type":"binary","value":"/wA="})", ""},
        {R"({"type":"date","value":"0001-01-01"})", ""},
        {R"({"type":"time","value":"24:00:00"})", ""},
        {R"({"type":"timestamp","value":"9999-12-31 23:59:59.999999999999"})", ""},
    };
    // The first marker is already in the text, so the loop starts at 1 and adds nineteen more for
    // twenty parameters.
    std::string call = "CALL HOSTSIM.ECHO_TYPES(?";
    for (std::size_t i = 1; i < parameters.size(); ++i) call += ", ?";
    call += ")";
    // The run waits for its parameters, so it needs a thread of its own while this one answers.
    // The async policy is essential: a deferred call would start only at get(), and the event
    // awaited below would never come. The lambda's references stay valid because h and call are
    // declared earlier and the future's destructor waits for the thread.
    auto running = std::async(std::launch::async, [&] { return h->run(call, 5); });
    std::optional<json::object> asked;
    // Polls without blocking, with a pause of 1 ms after each miss, so it gives up after roughly
    // 30 seconds or somewhat more.
    for (int i = 0; i < 30'000 && !asked; ++i) {
        // Events of other kinds are taken from the queue and dropped; only the request for
        // parameters ends the loop.
        if (auto e = h->events->try_recv(); e && word(e->as_object(), "event") == "parametersRequired")
            asked = e->as_object();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(asked);
    std::vector<Input> inputs;
    // Ordinals count from 1, so entry 0 goes in as parameter 1.
    for (std::size_t i = 0; i < parameters.size(); ++i)
        inputs.push_back({static_cast<std::uint16_t>(i + 1), parameters[i].value});
    // The challenge id comes from the event just received and ties these inputs to that request.
    // The inputs are moved away here, so the checks below go back to the parameters list.
    const json::object accepted =
        execution::accept_parameters(*h->state.slot, kRunId, 1, word(*asked, "challengeId"), 0, std::move(inputs));
    // An EXPECT, so that even after a refusal the test goes on to collect the run's result.
    EXPECT_EQ(accepted.at("ok"), true) << json::serialize(accepted);
    // Blocks until the run's thread has finished.
    const json::object out = running.get();
    ASSERT_EQ(word(out, "status"), "completed") << json::serialize(out).substr(0, 3000);
    // The same trip through writer and reader as in piped_rows, repeated here because the values
    // sit under "call" and not in "rows".
    auto written = base::json::write_sorted(out);
    ASSERT_TRUE(written);
    auto read = base::json::read(*written, {.max_bytes = 1 << 21, .max_depth = 64});
    ASSERT_TRUE(read);
    // A reference into the parsed document, which lives to the end of the test.
    const auto& outputs = read->at("call").at("outputParameters").as_array();
    ASSERT_EQ(outputs.size(), parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        EXPECT_EQ(outputs[i].at("ordinal"), i + 1);
        // For the entry "AQ==", one byte 01, the host's three-byte parameter returns 01 00 00 and
        // "AQAA" is expected; for the boolean the shown form is empty and the entered text itself
        // is.
        EXPECT_EQ(*base::json::write_sorted(outputs[i].at("value")),
                  parameters[i].shown.empty() ? parameters[i].value : parameters[i].shown)
            << parameters[i].value;
    }
}

}  // namespace
}  // namespace devoro::editor::run_test
