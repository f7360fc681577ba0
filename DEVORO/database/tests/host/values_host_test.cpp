// Parameter values against host-sim as its own process, as the editor enters
// them: each tagged JSON value read by the editor's value reader, bound to a
// marker of its column's type, stored by the host, fetched back and written
// as the editor shows it. A canonical value comes back as it was entered;
// the others as worked out apart from the client and host-sim (binary float
// patterns with Python's struct, decimal floats with an encoder of the
// standard's DPD bit formulas, texts, padding and Base64 by hand). A
// negative floating zero is left out: host-sim keeps its values in SQLite,
// which keeps no sign of a zero.

#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/types/value_json.hpp"
#include "DEVORO/database/tests/support/host_session.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using zezuz::testing::run;
using namespace std::chrono_literals;

// Both helpers pass these limits to every prepare, and rows() repeats the same 100 rows and
// 1'000'000 bytes when it fetches. A column with more than 100 values would need all three raised
// together.
const query::SqlQueryLimits kValueLimits{.rows = 100, .bytes = 1'000'000, .lifetime = 600s};

// One round trip: the text that goes in and the text that must come out. The final comparison is
// on exact text, so spacing, key order and letter case of hex digits count in both members.
struct Bound {
    std::string entered;  // the tagged value the editor sends
    // Leaving this empty works only when `entered` is already in the form the writer produces,
    // with keys in sorted order and no spaces. That is why the binary entries start with
    // "encoding", then "type", then "value".
    std::string shown;    // the tagged value it shows; empty: as entered
};
// A column definition with the values tried in it. Each entry gets a table of its own, and the
// values go in by list position, which later pairs them with the fetched rows.
struct BoundColumn {
    // Pasted unchanged into CREATE TABLE after the column name, so it may carry anything SQL
    // allows there, such as a length, a CCSID or FOR BIT DATA.
    std::string type;
    std::vector<Bound> values;
};

// Adds two helpers that each take a statement through its whole life on the fixture's session:
// prepare, execute, fetch if it is a query, then release. The session is shared by all statements
// of the test, so neither helper leaves its statement behind for the next prepare.
class ValuesHost : public host_test::HostSessionTest {
protected:
    // Runs a statement without a result set and returns whether it was executed. Without `values`
    // it runs a statement that has no markers, as CREATE TABLE does here; otherwise the values
    // fill the markers in order.
    bool nonquery(const std::string& text, std::vector<SqlValue> values = {}) {
        auto handle = run(
            query::prepare(*session, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kValueLimits));
        // EXPECT is used because ASSERT returns without a value and would not compile in a
        // function returning bool. The streamed text is evaluated only when the check fails, so
        // error() is not reached on a good result.
        EXPECT_TRUE(handle) << text << ": " << handle.error().display();
        // A failed prepare leaves no handle to execute, so the method stops here, before the
        // release.
        if (!handle) return false;
        auto done = run(query::execute_nonquery(*session, *handle, std::move(values)));
        EXPECT_TRUE(done) << text << ": " << done.error().display();
        // Reached whether the execution succeeded or failed; an early return on `done` above would
        // skip it.
        run(query::release_statement(*session));
        return done.has_value();
    }
    // Runs a query without markers and returns its rows, outer vector by row and inner by column.
    // Any failure is recorded as a test failure and yields an empty result, which the caller then
    // notices through the row count.
    std::vector<std::vector<SqlValue>> rows(const std::string& text) {
        auto handle =
            run(query::prepare(*session, text, SqlStatementClass::Query, query::SqlPrepareRoute::Auto, kValueLimits));
        EXPECT_TRUE(handle) << text << ": " << handle.error().display();
        if (!handle) return {};
        auto open = run(query::execute_query(*session, handle->identity, {}));
        EXPECT_TRUE(open) << text << ": " << open.error().display();
        std::vector<std::vector<SqlValue>> all;
        if (open) {
            // One page is fetched and no loop follows, so the whole result has to fit in 100 rows
            // and 1'000'000 bytes. The longest list below, DOUBLE, has nine values.
            auto page = run(query::fetch_page(*session, open->cursor_identity, 100, 1'000'000));
            EXPECT_TRUE(page) << text << ": " << page.error().display();
            if (page) all = std::move(page->rows);
        }
        // Placed outside the `if` so that the statement is released after a failed open or fetch
        // as well.
        run(query::release_statement(*session));
        return all;
    }
};

// For each column the test creates a table, inserts the values one by one, reads them back in one
// query and compares the text. Setup steps use ASSERT and end the whole test, while the comparison
// uses EXPECT so that one wrong value does not hide the others.
TEST_F(ValuesHost, EveryTypeBoundFromTheEditorsJsonReadsBackAsTheEditorShowsIt) {
    // Expected forms follow the column. DECIMAL(5, 2) fills the scale, 0123.4 giving 123.40, and
    // drops the sign of zero. DECFLOAT keeps sign and trailing zeros: 1.20 is coefficient 120 with
    // exponent -2. CHAR(6) CCSID 1200 holds six bytes, so three UTF-16 units: "ab" gains one
    // blank, while "Ω𝄞" is already full because 𝄞 takes two units. BINARY and FOR BIT DATA are
    // padded with zero bytes, not blanks: AP8= is 00 FF and returns as 00 FF 00 00, AP8AAA==.
    const std::vector<BoundColumn> columns = {
        {"SMALLINT",
         {{R"({"type":"int16","value":-32768})", ""},
          {R"({"type":"int16","value":32767})", ""},
          {R"({"type":"null"})", ""}}},
        {"INTEGER", {{R"({"type":"int32","value":-2147483648})", ""}, {R"({"type":"int32","value":2147483647})", ""}}},
        {"BIGINT",
         {{R"({"type":"int64","value":"-9223372036854775808"})", ""},
          {R"({"type":"int64","value":"9223372036854775807"})", ""},
          {R"({"type":"null"})", ""}}},
        {"DECIMAL(63, 0)",
         {{R"({"type":"decimal","value":"999999999999999999999999999999999999999999999999999999999999999"})", ""},
          {R"({"type":"decimal","value":"-999999999999999999999999999999999999999999999999999999999999999"})", ""},
          {R"({"type":"decimal","value":"-0"})", R"({"type":"decimal","value":"0"})"}}},
        {"DECIMAL(63, 63)",
         {{R"({"type":"decimal","value":"-0.000000000000000000000000000000000000000000000000000000000000001"})", ""},
          {R"({"type":"decimal","value":"0.999999999999999999999999999999999999999999999999999999999999999"})", ""},
          {R"({"type":"decimal","value":"0.5"})",
           R"({"type":"decimal","value":"0.500000000000000000000000000000000000000000000000000000000000000"})"}}},
        {"DECIMAL(5, 2)",
         {{R"({"type":"decimal","value":"-0.00"})", R"({"type":"decimal","value":"0.00"})"},
          {R"({"type":"decimal","value":"0123.4"})", R"({"type":"decimal","value":"123.40"})"},
          {R"({"type":"decimal","value":"-999.99"})", ""},
          {R"({"type":"null"})", ""}}},
        {"NUMERIC(63, 30)",
         {{R"({"type":"decimal","value":"-999999999999999999999999999999999.999999999999999999999999999999"})", ""},
          {R"({"type":"decimal","value":"0.000000000000000000000000000001"})", ""}}},
        {"NUMERIC(1, 0)",
         {{R"({"type":"decimal","value":"-9"})", ""},
          {R"({"type":"decimal","value":"-0"})", R"({"type":"decimal","value":"0"})"}}},
        {"DOUBLE",
         {{R"({"type":"float64","value":"0x7FF8000000000000"})", ""},
          {R"({"type":"float64","value":"0xFFF0000000000000"})", ""},
          {R"({"type":"float64","value":"0x7FF0000000000000"})", ""},
          {R"({"type":"float64","value":"0x0000000000000001"})", ""},
          {R"({"type":"float64","value":"0x000FFFFFFFFFFFFF"})", ""},
          {R"({"type":"float64","value":"0x7FEFFFFFFFFFFFFF"})", ""},
          {R"({"type":"float64","value":"0.1"})", R"({"type":"float64","value":"0x3FB999999999999A"})"},
          {R"({"type":"float64","value":"-Infinity"})", R"({"type":"float64","value":"0xFFF0000000000000"})"},
          {R"({"type":"null"})", ""}}},
        {"REAL",
         {{R"({"type":"float32","value":"0x7FC00000"})", ""},
          {R"({"type":"float32","value":"0xFF800000"})", ""},
          {R"({"type":"float32","value":"0x00000001"})", ""},
          {R"({"type":"float32","value":"0x807FFFFF"})", ""},
          {R"({"type":"float32","value":"0x7F7FFFFF"})", ""},
          {R"({"type":"float32","value":"0.1"})", R"({"type":"float32","value":"0x3DCCCCCD"})"},
          {R"({"type":"float32","value":"1e-45"})", R"({"type":"float32","value":"0x00000001"})"}}},
        {"DECFLOAT(16)",
         {{R"({"type":"decfloat16","value":"NaN"})", R"({"type":"decfloat16","value":"0x7C00000000000000"})"},
          {R"({"type":"decfloat16","value":"-Infinity"})", R"({"type":"decfloat16","value":"0xF800000000000000"})"},
          {R"({"type":"decfloat16","value":"-0"})", R"({"type":"decfloat16","value":"0xA238000000000000"})"},
          {R"({"type":"decfloat16","value":"1.20"})", R"({"type":"decfloat16","value":"0x22300000000000A0"})"},
          {R"({"type":"decfloat16","value":"9.999999999999999E384"})",
           R"({"type":"decfloat16","value":"0x77FCFF3FCFF3FCFF"})"},
          {R"({"type":"decfloat16","value":"1E-398"})", R"({"type":"decfloat16","value":"0x0000000000000001"})"},
          {R"({"type":"null"})", ""}}},
        {"DECFLOAT(34)",
         {{R"({"type":"decfloat34","value":"-sNaN"})",
           R"({"type":"decfloat34","value":"0xFE000000000000000000000000000000"})"},
          {R"({"type":"decfloat34","value":"1.234567890123456789012345678901234"})",
           R"({"type":"decfloat34","value":"0x25FFD34B9C1E28E56F3C127177823534"})"},
          {R"({"type":"decfloat34","value":"-0.00"})",
           R"({"type":"decfloat34","value":"0xA2078000000000000000000000000000"})"},
          {R"({"type":"decfloat34","value":"1E-6176"})",
           R"({"type":"decfloat34","value":"0x00000000000000000000000000000001"})"}}},
        {"BOOLEAN",
         {{R"({"type":"boolean","value":true})", ""},
          {R"({"type":"boolean","value":false})", ""},
          {R"({"type":"null"})", ""}}},
        {"CHAR(5) CCSID 37",
         {{R"({"type":"text","value":"ab"})", R"({"type":"text","value":"ab   "})"},
          {R"({"type":"text","value":"a¢¬|!"})", ""},
          {R"({"type":"text","value":""})", R"({"type":"text","value":"     "})"}}},
        {"VARCHAR(10) CCSID 273",
         {{R"({"type":"text","value":"äöü{}§@"})", ""},
          {R"({"type":"text","value":"ab  "})", ""},
          {R"({"type":"null"})", ""}}},
        {"VARCHAR(10) CCSID 1208", {{R"({"type":"text","value":"𝄞é"})", ""}, {R"({"type":"text","value":""})", ""}}},
        {"VARCHAR(10) CCSID 1200", {{R"({"type":"text","value":"𝄞é"})", ""}, {R"({"type":"text","value":"Ω"})", ""}}},
        {"CHAR(6) CCSID 1200",
         {{R"({"type":"text","value":"ab"})", R"({"type":"text","value":"ab "})"},
          {R"({"type":"text","value":"Ω𝄞"})", ""}}},
        {"GRAPHIC(4) CCSID 1200",
         {{R"({"type":"text","value":"𝄞a"})", R"({"type":"text","value":"𝄞a "})"},
          {R"({"type":"text","value":""})", R"({"type":"text","value":"    "})"}}},
        {"VARGRAPHIC(6) CCSID 1200", {{R"({"type":"text","value":"𝄞😀x"})", ""}, {R"({"type":"null"})", ""}}},
        {"VARGRAPHIC(4) CCSID 13488", {{R"({"type":"text","value":"Ωé"})", ""}}},
        {"VARBINARY(4)",
         {{R"({"encoding":"base64","type":"binary","value":"AQI="})", ""},
          {R"({"encoding":"base64","type":"binary","value":""})", ""},
          {R"({"type":"null"})", ""}}},
        {"BINARY(3)",
         {{R"({"encoding":"base64","type":"binary","value":"AQ=="})",
           R"({"encoding":"base64","type":"binary","value":"AQAA"})"},
          {R"({"encoding":"base64","type":"binary","value":"//79"})", ""}}},
        {"CHAR(4) FOR BIT DATA",
         {{R"({"encoding":"base64","type":"binary","value":"AP8="})",
           R"({"encoding":"base64","type":"binary","value":"AP8AAA=="})"},
          {R"({"encoding":"base64","type":"binary","value":"QEBAQA=="})", ""}}},
        {"DATE",
         {{R"({"type":"date","value":"0001-01-01"})", ""},
          {R"({"type":"date","value":"9999-12-31"})", ""},
          {R"({"type":"null"})", ""}}},
        {"TIME", {{R"({"type":"time","value":"24:00:00"})", ""}, {R"({"type":"time","value":"00:00:00"})", ""}}},
        {"TIMESTAMP(0)",
         {{R"({"type":"timestamp","value":"0001-01-01 00:00:00"})", ""},
          {R"({"type":"timestamp","value":"9999-12-31 24:00:00"})", ""}}},
        {"TIMESTAMP(12)",
         {{R"({"type":"timestamp","value":"9999-12-31 23:59:59.999999999999"})", ""},
          {R"({"type":"timestamp","value":"0001-01-01 00:00:00.000000000001"})", ""}}},
        {"TIMESTAMP(3)",
         {{R"({"type":"timestamp","value":"2024-02-29 12:30:45.120"})", ""}, {R"({"type":"null"})", ""}}},

    };
    int n = 0;
    for (const auto& c : columns) {
        // Failures reported inside the helpers also carry this column type, which their own
        // messages would not show for an INSERT.
        SCOPED_TRACE(c.type);
        // The counter rises before use, giving APP.B1, APP.B2 and so on. Tables are not dropped
        // between columns, so each needs a new name.
        const std::string table = "APP.B" + std::to_string(++n);
        // V has no NOT NULL because several lists contain a null; K is the sort key and is always
        // filled.
        ASSERT_TRUE(nonquery("CREATE TABLE " + table + " (K INTEGER NOT NULL, V " + c.type + ")"));
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            auto json = base::json::read(c.values[i].entered, {.max_bytes = 1 << 20, .max_depth = 8});
            ASSERT_TRUE(json) << c.values[i].entered;
            // A tagged null names no SQL type, so the same entry serves SMALLINT, DATE and
            // VARBINARY columns alike.
            auto value = types::value_from_json(*json);
            ASSERT_TRUE(value) << c.values[i].entered << ": " << value.error().display();
            // K takes the zero-based list index, bound as Int32 to match its INTEGER column. V
            // goes in through a marker rather than as a literal in the SQL text, since binding is
            // what is being tested.
            ASSERT_TRUE(nonquery("INSERT INTO " + table + " VALUES (?, ?)",
                                 {SqlValue::of_integer(SqlValue::Kind::Int32, static_cast<std::int32_t>(i)), *value}))
                << c.values[i].entered;
        }
        // SQL promises no row order without ORDER BY; sorting by K makes fetched[i] the row stored
        // from values[i].
        const auto fetched = rows("SELECT V FROM " + table + " ORDER BY K");
        // Has to stop the test on a mismatch, because the loop below indexes `fetched` by the
        // length of the value list.
        ASSERT_EQ(fetched.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // For BINARY(3), AQ== has its own shown form AQAA, while //79 already fills three
            // bytes and is compared with itself.
            const auto& expected = c.values[i].shown.empty() ? c.values[i].entered : c.values[i].shown;
            // The way back mirrors the way in: SqlValue to JSON, then to text with sorted keys, so
            // the result does not depend on the order in which the members were added. at(0) is V,
            // the single column selected.
            EXPECT_EQ(*base::json::write_sorted(types::value_to_json(fetched[i].at(0))), expected)
                << c.values[i].entered;
        }
    }
}

}  // namespace
}  // namespace devoro::sql
