// Statement operations against host-sim as its own process: preparation,
// non-query execution with marker values, query execution and page fetches
// within the row, byte and lifetime budgets, and the release of the statement.

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "DEVORO/database/src/sql/query/call.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "DEVORO/database/tests/support/signed_on.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

namespace asio = boost::asio;
using hostsim::testing::HostSim;
using zezuz::testing::run;
using Kind = SqlValue::Kind;
using testing::hex;
using namespace std::chrono_literals;

// Budgets for statements whose limits are not under test. They lie well inside the range that
// prepare takes: 100'001 rows, 511 bytes, 999ms and anything past 3600s are refused.
const query::SqlQueryLimits kLimits{.rows = 1000, .bytes = 1'000'000, .lifetime = 600s};

// Starts a host-sim and opens one session on it for each test. The members are public because
// fill_rows, a free function, also works through nonquery and session.
class StatementHost : public ::testing::Test {
public:
    // The simulator must run before open, which asks it for the database port. A fatal failure
    // here keeps googletest from running the test body, so the tests use sim and session without
    // checking them.
    void SetUp() override {
        auto started = HostSim::start({.password_level = 2});
        ASSERT_TRUE(started) << started.error();
        sim = std::move(*started);
        auto opened = open(0);
        ASSERT_TRUE(opened);
        session.emplace(std::move(*opened));
    }

    // Connects one more session to the running simulator and leaves the member session as it is; a
    // test that wants to work on the new one puts it there with emplace. Tables made through an
    // earlier session stay reachable, because the simulator is the same. The tests pass commitment
    // 0 for ordinary work and 2 for a manual unit of work.
    std::optional<SqlSession> open(std::uint16_t commitment, bool structured = false) {
        auto s = run(connect_session(SqlConnectRequest{.host = "127.0.0.1",
                                                       .port = sim->port("database"),
                                                       .timeout = 20s,
                                                       .target = {.server_name = "localhost"},
                                                       .context = testing::signed_on(),
                                                       .commitment = commitment,
                                                       .structured_metadata = structured,
                                                       .clock = &clock}));
        // An ASSERT would not compile in a function that returns a value, so the failure is
        // recorded here and handed on as nullopt for the caller to assert on.
        EXPECT_TRUE(s) << s.error().display();
        if (!s) return std::nullopt;
        return std::move(*s);
    }

    // Prepares, executes and releases one non-query; the affected rows.
    std::optional<std::uint32_t> nonquery(std::string_view text, std::vector<SqlValue> values = {}) {
        auto handle =
            run(query::prepare(*session, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kLimits));
        EXPECT_TRUE(handle) << text << ": " << handle.error().display();
        if (!handle) return std::nullopt;
        auto done = run(query::execute_nonquery(*session, *handle, std::move(values)));
        EXPECT_TRUE(done) << text << ": " << done.error().display();
        // Released before the outcome is looked at, so that a failed execution does not leave its
        // statement behind: a session holds one statement at a time and would refuse the next
        // prepare. A failed prepare returns earlier, with nothing to release.
        run(query::release_statement(*session));
        EXPECT_FALSE(session->statement) << text;
        if (!done) return std::nullopt;
        return done->affected_rows;
    }

    // Moves only when a test advances it, so lifetimes and deadlines do not depend on how fast the
    // test runs. Sessions keep a pointer to it. Members are destroyed in reverse order, so the
    // session goes first, then the simulator, and the clock last.
    base::async::ManualClock clock;
    std::unique_ptr<HostSim> sim;
    std::optional<SqlSession> session;
};

TEST_F(StatementHost, InsertWithMarkersThenFetchPagesToTheEnd) {
    // This checks that the optional holds a count, not what the count is, so a CREATE that affects
    // 0 rows still passes.
    ASSERT_TRUE(nonquery("CREATE TABLE QGPL.ITEMS (ID INTEGER NOT NULL, PRICE DECIMAL(7, 2), LABEL VARCHAR(20))"));
    for (int id = 1; id <= 5; ++id) {
        // The price has three decimals for a column of scale 2 and is read back below as 1.23. Row
        // 3 gets a NULL label, so that the later pages carry both a text and a NULL in the same
        // column.
        auto rows = nonquery("INSERT INTO QGPL.ITEMS VALUES (?, ?, ?)",
                             {SqlValue::of_integer(Kind::Int32, id), SqlValue::of_text(Kind::Decimal, "1.230"),
                              id == 3 ? SqlValue::null() : SqlValue::of_text(Kind::Text, "item")});
        ASSERT_EQ(rows, 1u) << id;
    }
    // A delete that matches no row is a success with the count 0. A failed statement would give
    // nullopt, which does not equal 0u.
    EXPECT_EQ(nonquery("DELETE FROM QGPL.ITEMS WHERE ID > 99"), 0u);

    auto handle = run(query::prepare(*session, "SELECT ID, PRICE, LABEL FROM QGPL.ITEMS WHERE ID >= ? ORDER BY ID",
                                     SqlStatementClass::Query, query::SqlPrepareRoute::Auto, kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    ASSERT_TRUE(handle->marker_descriptors);
    // ID was created NOT NULL, and that has to reach the client's descriptor of the result column.
    EXPECT_FALSE(handle->result_descriptors->columns[0].nullable);
    // The marker value 2 leaves out the first row, so the result is IDs 2 to 5, four rows.
    auto open = run(query::execute_query(*session, handle->identity, {SqlValue::of_integer(Kind::Int32, 2)}));
    ASSERT_TRUE(open) << open.error().display();
    // A cursor identity starts with the first 32 characters of its statement's identity, followed
    // by a 'C', so a cursor can be tied to the statement it came from.
    EXPECT_EQ(open->cursor_identity.substr(0, 32), handle->identity.substr(0, 32));
    EXPECT_EQ(open->cursor_identity[32], 'C');

    std::vector<std::vector<SqlValue>> all;
    bool end = false;
    // Pages alternate between a new page object and one whose rows are
    // decoded into the storage of what it held before.
    SqlResultPage reused{.rows = {{SqlValue::of_text(Kind::Text, "a row left over from an earlier page")}}};
    // Four rows at two a page need two fetches, and one more if the end is reported on an empty
    // page. The bound of 4 stops the loop when the end does not come, and the assertion after it
    // then fails.
    for (int fetches = 0; fetches < 4 && !end; ++fetches) {
        SqlResultPage page;
        if (fetches % 2 == 0) {
            auto fetched = run(query::fetch_page(*session, open->cursor_identity, 2, 4096));
            ASSERT_TRUE(fetched) << fetched.error().display();
            page = std::move(*fetched);
        } else {
            auto fetched = run(query::fetch_page_into(*session, open->cursor_identity, 2, 4096, reused));
            ASSERT_TRUE(fetched) << fetched.error().display();
            // Copied, not moved: reused must still hold its rows when it is decoded into again,
            // and when the refused fetch at the end has to clear them.
            page = reused;
        }
        EXPECT_LE(page.rows.size(), 2u);
        all.insert(all.end(), page.rows.begin(), page.rows.end());
        end = page.endOfData;
    }
    ASSERT_TRUE(end);
    ASSERT_EQ(all.size(), 4u);
    // The first row read is ID 2 and the second is ID 3, which was stored with the NULL label;
    // hence all[1][2] below.
    EXPECT_EQ(all[0][0], SqlValue::of_integer(Kind::Int32, 2));
    EXPECT_EQ(all[0][1], SqlValue::of_text(Kind::Decimal, "1.23"));
    EXPECT_EQ(all[1][2], SqlValue::null());
    // Reaching the end does not release anything. The cursor is still known, but it takes no
    // further fetch until the statement is released.
    auto after = run(query::fetch_page(*session, open->cursor_identity, 2, 4096));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "SQL result is failed, exhausted or capped; close it first");
    // A refused fetch into a page leaves no rows of an earlier page in it.
    auto refused = run(query::fetch_page_into(*session, open->cursor_identity, 2, 4096, reused));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(reused.rows.empty());
    auto states = run(query::release_statement(*session));
    EXPECT_EQ(states.statement_release, SqlCleanupState::Acknowledged);
    EXPECT_FALSE(session->statement);
}

// Lets the table below give bytes as a braced list.
SqlValue binary(std::vector<std::uint8_t> bytes) { return SqlValue::of_bytes(std::move(bytes)); }

// Every native type through a marker to host-sim and back through a fetch.
// The marker bytes are checked against vectors written out by hand: IEEE-754
// bit patterns, the DPD encodings of decimal64 and decimal128 one, packed and
// zoned digits with their sign nibbles, EBCDIC (CCSID 37) and UTF-16 texts.
TEST_F(StatementHost, EveryNativeTypeBothWays) {
    // One column type with a value. `column` is the text put into CREATE TABLE, `type` is what
    // both the marker and the result column must be described as, `value` is sent and expected
    // back, and `marker_bytes` is the encoded parameter in hex, without any null indicator.
    struct TypeCase {
        std::string column;
        SqlType type;
        SqlValue value;
        std::string marker_bytes;
    };
    // Varying types carry a two-byte length and are filled with zeros to the column's full size:
    // "AB" in VARCHAR(5) is 0002, C1C2 and three zero bytes. The length counts bytes for VARCHAR
    // and characters for VARGRAPHIC, so the same two UTF-16 letters give 0004 in one and 0002 in
    // the other. Packed -12.30 in DECIMAL(7, 2) is the seven digits 0001230 and the sign D; zoned
    // -1.50 has its sign in the high half of the last byte, D0.
    const std::vector<TypeCase> cases = {
        {"SMALLINT", SqlType::int16, SqlValue::of_integer(Kind::Int16, -2), "FFFE"},
        {"INTEGER", SqlType::int32, SqlValue::of_integer(Kind::Int32, 305419896), "12345678"},
        {"BIGINT", SqlType::int64, SqlValue::of_integer(Kind::Int64, -1), "FFFFFFFFFFFFFFFF"},
        {"REAL", SqlType::float32, SqlValue::of_bits(Kind::Float32, 0x3FC00000), "3FC00000"},
        {"DOUBLE", SqlType::float64, SqlValue::of_bits(Kind::Float64, 0xC004000000000000), "C004000000000000"},
        {"DECFLOAT(16)", SqlType::decfloat16, SqlValue::of_bits(Kind::Decfloat16, 0x2238000000000001),
         "2238000000000001"},
        {"DECFLOAT(34)", SqlType::decfloat34,
         SqlValue::of_bits(Kind::Decfloat34, (static_cast<unsigned __int128>(0x2208000000000000) << 64) | 1),
         "22080000000000000000000000000001"},
        {"DECIMAL(7, 2)", SqlType::decimal, SqlValue::of_text(Kind::Decimal, "-12.30"), "0001230D"},
        {"DECIMAL(5, 0)", SqlType::decimal, SqlValue::of_text(Kind::Decimal, "12345"), "12345F"},
        {"NUMERIC(5, 2)", SqlType::decimal, SqlValue::of_text(Kind::Decimal, "12.34"), "F0F1F2F3F4"},
        {"NUMERIC(5, 2)", SqlType::decimal, SqlValue::of_text(Kind::Decimal, "-1.50"), "F0F0F1F5D0"},
        {"BOOLEAN", SqlType::boolean, SqlValue::of_boolean(true), "F1"},
        {"CHAR(3) CCSID 37", SqlType::char_, SqlValue::of_text(Kind::Text, "ab "), "818240"},
        {"VARCHAR(5) CCSID 37", SqlType::varchar, SqlValue::of_text(Kind::Text, "AB"), "0002C1C2000000"},
        {"GRAPHIC(2) CCSID 1200", SqlType::graphic, SqlValue::of_text(Kind::Text, "Ab"), "00410062"},
        {"VARGRAPHIC(3) CCSID 1200", SqlType::vargraphic, SqlValue::of_text(Kind::Text, "\u00e9"), "000100E900000000"},
        {"BINARY(2)", SqlType::binary, binary({0x00, 0xFF}), "00FF"},
        {"VARBINARY(4)", SqlType::varbinary, binary({0xCA, 0xFE}), "0002CAFE0000"},
        {"DATE", SqlType::date, SqlValue::of_text(Kind::Date, "2024-05-01"), "F2F0F2F460F0F560F0F1"},
        {"TIME", SqlType::time, SqlValue::of_text(Kind::Time, "12:30:45"), "F1F24BF3F04BF4F5"},
        {"TIMESTAMP", SqlType::timestamp, SqlValue::of_text(Kind::Timestamp, "2024-05-01 12:30:45.123456"),
         "F2F0F2F460F0F560F0F160F1F24BF3F04BF4F54BF1F2F3F4F5F6"},
        // Texts EBCDIC cannot hold, in columns of other CCSIDs: the marker
        // takes the column's CCSID and the text comes back whole.
        {"VARCHAR(24) CCSID 1208", SqlType::varchar,
         SqlValue::of_text(Kind::Text, "\u65e5\u672c\u8a9e \u20ac \U0001D11E \u2603"),
         "0016E697A5E69CACE8AA9E20E282AC20F09D849E20E298830000"},
        {"VARCHAR(6) CCSID 1200", SqlType::varchar, SqlValue::of_text(Kind::Text, "\u03a9\u00e9"), "000403A900E90000"},
        {"VARGRAPHIC(3) CCSID 13488", SqlType::vargraphic, SqlValue::of_text(Kind::Text, "\u03a9\u00e9"),
         "000203A900E90000"},
        // Empty is a value, not NULL.
        {"VARBINARY(4)", SqlType::varbinary, binary({}), "000000000000"},
        {"VARCHAR(4) CCSID 37", SqlType::varchar, SqlValue::of_text(Kind::Text, ""), "000000000000"},
        // A decimal float of 34 digits, exact.
        {"DECFLOAT(34)", SqlType::decfloat34,
         SqlValue::of_bits(Kind::Decfloat34,
                           (static_cast<unsigned __int128>(0x25FFD34B9C1E28E5) << 64) | 0x6F3C127177823534),
         "25FFD34B9C1E28E56F3C127177823534"},
    };
    // Numbers the tables. Column types repeat in the list, NUMERIC(5, 2) for example, so a table
    // name built from the type would clash.
    int n = 0;
    for (const auto& c : cases) {
        const std::string table = "QGPL.T" + std::to_string(++n);
        SCOPED_TRACE(c.column);
        ASSERT_TRUE(nonquery("CREATE TABLE " + table + " (K INTEGER NOT NULL, C " + c.column + ")"));

        // Prepared once and executed twice below, which also shows that a non-query statement can
        // be run again with new values before it is released.
        auto insert = run(query::prepare(*session, "INSERT INTO " + table + " VALUES (?, ?)",
                                         SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kLimits));
        ASSERT_TRUE(insert) << insert.error().display();
        ASSERT_TRUE(insert->marker_descriptors);
        // Index 1 is the marker for column C; index 0 belongs to the key K.
        const SqlColumnDescriptor& marker = insert->marker_descriptors->columns.at(1);
        EXPECT_EQ(marker.dataType, c.type);
        // Encoded here on its own, against the server's description of the marker, to compare the
        // bytes. The round trip alone would not notice an encoder and a decoder that share the
        // same mistake.
        auto encoded = codec::encode_parameter_value(c.value, marker);
        ASSERT_TRUE(encoded) << encoded.error().display();
        EXPECT_EQ(hex(*encoded), c.marker_bytes);
        // Row 1 holds the value and row 2 holds NULL. The SELECT orders by K, so the rows come
        // back in that order and can be checked by index.
        for (int k = 1; k <= 2; ++k) {
            auto done = run(query::execute_nonquery(
                *session, *insert, {SqlValue::of_integer(Kind::Int32, k), k == 1 ? c.value : SqlValue::null()}));
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(done->affected_rows, 1u);
        }
        // The insert has to be released before the SELECT is prepared, because the session takes
        // no second statement.
        run(query::release_statement(*session));

        auto select = run(query::prepare(*session, "SELECT C FROM " + table + " ORDER BY K", SqlStatementClass::Query,
                                         query::SqlPrepareRoute::Auto, kLimits));
        ASSERT_TRUE(select) << select.error().display();
        EXPECT_EQ(select->result_descriptors->columns.at(0).dataType, c.type);
        auto open = run(query::execute_query(*session, select->identity, {}));
        ASSERT_TRUE(open) << open.error().display();
        // Asks for more rows than the two that exist, so that one fetch brings both and an extra
        // row would show up in the count.
        auto page = run(query::fetch_page(*session, open->cursor_identity, 10, 65'536));
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_EQ(page->rows.size(), 2u);
        EXPECT_EQ(page->rows[0][0], c.value);
        EXPECT_EQ(page->rows[1][0], SqlValue::null());
        run(query::release_statement(*session));
    }
}

// Fills QGPL.ROWS with `n` rows (ID 1 to n, a label) through one prepared insert.
void fill_rows(StatementHost& t, int n);

// The refused cases run on one session, so each refusal must leave it without a statement and fit
// for the next prepare. The accepted prepare after the loop depends on that.
TEST_F(StatementHost, PreparationRefusesBeforeSending) {
    // A prepare call and the exact text of the error it must give.
    struct Case {
        std::string text;
        SqlStatementClass statement_class;
        query::SqlPrepareRoute route;
        query::SqlQueryLimits limits;
        std::string refusal;
    };
    const std::string limit = "invalid SQL query row, byte or lifetime limit";
    const std::string text = "SQL text must contain 1–16384 UTF-8 bytes without nulls";
    const auto q = SqlStatementClass::Query;
    const auto g = SqlStatementClass::General;
    const auto auto_route = query::SqlPrepareRoute::Auto;
    // Each limit case breaks one limit by the smallest step, with the other two values within
    // range. Text of blanks alone counts as empty. The long text is 16'386 bytes and ends in a
    // visible character, so its length is what gets it refused. The string with a null is built
    // with an explicit size of 9, since otherwise it would end before the null. The last five
    // cases pair a text with a route that does not take it.
    const std::vector<Case> cases = {
        {"SELECT 1 FROM SYSIBM.SYSDUMMY1", q, auto_route, {100'001, 512, 1s}, limit},
        {"SELECT 1 FROM SYSIBM.SYSDUMMY1", q, auto_route, {1, 511, 1s}, limit},
        {"SELECT 1 FROM SYSIBM.SYSDUMMY1", q, auto_route, {1, 512, 999ms}, limit},
        {"SELECT 1 FROM SYSIBM.SYSDUMMY1", q, auto_route, {1, 512, 3600s + 1ns}, limit},
        {"   \n\t", q, auto_route, kLimits, text},
        {std::string(16'385, ' ') + "x", q, auto_route, kLimits, text},
        {std::string("SELECT 1\0", 9), q, auto_route, kLimits, text},
        {"SELECT 1 FROM SYSIBM.SYSDUMMY1", g, query::SqlPrepareRoute::Call, kLimits,
         "prepare_call requires CALL SQL text"},
        {"COMMIT", g, query::SqlPrepareRoute::Call, kLimits, "prepare_call requires CALL SQL text"},
        {"COMMIT", g, query::SqlPrepareRoute::General, kLimits,
         "general SQL requires the distinct transaction execution route"},
        {"CALL HOSTSIM.ECHO(?, ?, ?)", g, auto_route, kLimits,
         "SQL auto preparation supports SELECT, VALUES, WITH, INSERT, UPDATE, DELETE and MERGE"},
    };
    for (const auto& c : cases) {
        auto refused = run(query::prepare(*session, c.text, c.statement_class, c.route, c.limits));
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().display(), c.refusal) << c.text.substr(0, 40);
        EXPECT_FALSE(session->statement);
    }
    // The limits at their bounds are taken.
    auto widest = run(query::prepare(*session, "SELECT 1 FROM SYSIBM.SYSDUMMY1", q, auto_route, {100'000, 512, 3600s}));
    ASSERT_TRUE(widest) << widest.error().display();
    auto second = run(query::prepare(*session, "SELECT 2 FROM SYSIBM.SYSDUMMY1", q, auto_route, kLimits));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "close the existing SQL statement before preparing another");
    // The refused second prepare must leave the first statement in place, not replace or drop it.
    EXPECT_EQ(session->statement->identity, widest->identity);
    run(query::release_statement(*session));
    // The caller still has the old identity after the release, but the session no longer knows it.
    // An identity is therefore good only until its statement is released.
    auto stale = run(query::execute_query(*session, widest->identity, {}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(), "stale or foreign SQL statement identity");
}

TEST_F(StatementHost, FetchKeepsRowByteAndLifetimeBudgets) {
    fill_rows(*this, 5);
    // Opens the same SELECT under other limits and returns its cursor identity, or an empty string
    // when a step fails. It releases first, because the session may still hold the statement of
    // the previous round; on the first call there is none, and the release has to cope with that.
    const auto open_with = [&](query::SqlQueryLimits limits) -> std::string {
        run(query::release_statement(*session));
        auto handle = run(query::prepare(*session, "SELECT ID, LABEL FROM QGPL.ROWS ORDER BY ID",
                                         SqlStatementClass::Query, query::SqlPrepareRoute::Auto, limits));
        EXPECT_TRUE(handle) << handle.error().display();
        if (!handle) return {};
        auto open = run(query::execute_query(*session, handle->identity, {}));
        EXPECT_TRUE(open) << open.error().display();
        return open ? open->cursor_identity : std::string();
    };
    const std::string capped = "SQL result is failed, exhausted or capped; close it first";

    // The total row limit ends the result with a page that says so.
    std::string cursor = open_with({3, 1'000'000, 60s});
    // Five rows exist and the batch allows ten, but the total limit of 3 cuts the page. endOfData
    // stays false because two rows remain unread: a caller has to look at limitReached to tell a
    // capped result from a complete one.
    auto page = run(query::fetch_page(*session, cursor, 10, 65'536));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->rows.size(), 3u);
    EXPECT_FALSE(page->endOfData);
    EXPECT_EQ(page->limitReached, PageLimit::Rows);
    auto after = run(query::fetch_page(*session, cursor, 10, 65'536));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), capped);
    // A statement that already has a result cannot be executed again, even when that result is
    // used up. It has to be released and prepared anew.
    auto again = run(query::execute_query(*session, session->statement->identity, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "SQL statement is failed or already has a result; close it first");

    // A total byte limit below one worst-case row answers a limit page without a request.
    cursor = open_with({1000, 512, 60s});
    // Computed from the descriptors of the open result, so it needs a query that has been
    // executed. The value stays right for the next cursor as well, because open_with repeats the
    // same SELECT.
    const std::uint64_t worst = query::worst_case_row(session->statement->result->descriptors);
    ASSERT_GT(worst, 0u);
    page = run(query::fetch_page(*session, cursor, 10, 65'536));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_TRUE(page->rows.empty());
    EXPECT_EQ(page->limitReached, PageLimit::Bytes);
    after = run(query::fetch_page(*session, cursor, 10, 65'536));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), capped);

    // The batch budget must hold one worst-case row; the batch limits have bounds.
    cursor = open_with({1000, 1'000'000, 60s});
    // A batch needs 512 bytes beside its rows: one byte less than 512 + worst is refused here, and
    // exactly that sum yields one row further down. The refusal leaves the result healthy, since
    // the same cursor is fetched from again.
    auto small = run(query::fetch_page(*session, cursor, 10, 512 + worst - 1));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().display(), "SQL batch byte budget cannot contain one worst-case encoded row");
    // Each pair has one value just outside the range of 1 to 256 rows or 512 to 1'048'576 bytes.
    // The cursor is invalid too, and the error still names the limit, so the limits are checked
    // before the cursor.
    for (auto [rows, bytes] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4096}, {257, 4096}, {10, 511}, {10, 1'048'577}}) {
        auto bad = run(query::fetch_page(*session, "not a cursor", rows, bytes));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().display(), "invalid SQL fetch row or byte limit") << rows << " " << bytes;
    }
    // With limits in range, the same text now gets as far as the cursor check.
    auto foreign = run(query::fetch_page(*session, "not a cursor", 10, 4096));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().display(), "stale or foreign SQL cursor identity");
    // One row per page when the budget holds exactly one worst-case row.
    page = run(query::fetch_page(*session, cursor, 10, 512 + worst));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->rows.size(), 1u);

    // Past its lifetime the result takes no fetch; its release still works.
    clock.advance(61s);
    auto expired = run(query::fetch_page(*session, cursor, 10, 65'536));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().display(), "SQL result lifetime expired; explicit close is still available");
    auto states = run(query::release_statement(*session));
    EXPECT_EQ(states.statement_release, SqlCleanupState::Acknowledged);
    EXPECT_FALSE(session->statement);
}

// Keeps the insert prepared over the whole loop and releases it at the end, so the caller starts
// with a free session. An ASSERT that fails in here leaves only this function, and the calling
// test goes on.
void fill_rows(StatementHost& t, int n) {
    ASSERT_TRUE(t.nonquery("CREATE TABLE QGPL.ROWS (ID INTEGER NOT NULL, LABEL VARCHAR(30))"));
    auto insert = run(query::prepare(*t.session, "INSERT INTO QGPL.ROWS VALUES (?, ?)", SqlStatementClass::NonQuery,
                                     query::SqlPrepareRoute::Auto, kLimits));
    ASSERT_TRUE(insert) << insert.error().display();
    for (int id = 1; id <= n; ++id) {
        auto done = run(query::execute_nonquery(
            *t.session, *insert, {SqlValue::of_integer(Kind::Int32, id), SqlValue::of_text(Kind::Text, "row")}));
        ASSERT_TRUE(done) << done.error().display();
    }
    run(query::release_statement(*t.session));
}

// Faults in the replies of statement operations: each gives its error, and
// an uncertain reply retires the session (nothing is sent again).
TEST_F(StatementHost, FaultyRepliesGiveTheirErrorsAndRetireTheSession) {
    fill_rows(*this, 5);
    // `fault` and `value` go to the simulator, and `point` names the request whose reply is
    // spoiled. `retired` is listed apart from the category because one does not follow from the
    // other: sql-indicator and sql-frame-size both give Data, but only the second retires the
    // session.
    struct FaultCase {
        std::string fault;
        std::optional<std::int64_t> value;
        std::string point;
        ErrorCategory category;
        bool retired;
    };
    const std::vector<FaultCase> cases = {
        {"sql-row-count", 1, "fetch", ErrorCategory::Protocol, true},
        {"sql-row-size", 1, "fetch", ErrorCategory::Protocol, true},
        {"sql-indicator", 1, "fetch", ErrorCategory::Data, false},
        {"sql-extra-row", std::nullopt, "fetch", ErrorCategory::Protocol, true},
        {"sql-correlation", 1, "fetch", ErrorCategory::Protocol, true},
        {"sql-template", 18, "fetch", ErrorCategory::Protocol, true},
        {"sql-short-sqlca", 135, "fetch", ErrorCategory::Protocol, true},
        {"sql-sqlstate", 1, "open", ErrorCategory::Protocol, true},
        {"sql-descriptor", 4, "open", ErrorCategory::Protocol, true},
        {"sql-descriptor", 1, "prepare", ErrorCategory::Protocol, true},
        {"sql-frame-size", std::nullopt, "fetch", ErrorCategory::Data, true},
        {"truncate", std::nullopt, "fetch", ErrorCategory::Connection, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " at " + c.point);
        // The case before may have retired its session, so none is reused. The table filled at the
        // start remains in the simulator and serves the new session too.
        auto fresh = open(0);
        ASSERT_TRUE(fresh);
        session.emplace(std::move(*fresh));
        // Set after the connection is made, so that the fault meets the statement requests and not
        // the sign-on.
        ASSERT_TRUE(sim->set_fault(
            {.name = c.fault, .server = "database", .request = c.point, .once = true, .value = c.value}));
        // The explicit route checks that SQLCODE and SQLSTATE agree.
        auto handle = run(query::prepare(*session, "SELECT ID, LABEL FROM QGPL.ROWS ORDER BY ID",
                                         SqlStatementClass::General, query::SqlPrepareRoute::General, kLimits));
        // Keeps the error of the first step that fails; the steps after it are skipped. Faults at
        // prepare, open and fetch can so share one sequence.
        std::optional<ZezuzError> failure;
        if (!handle) failure = handle.error();
        std::optional<query::SqlQueryOpen> cursor;
        if (!failure) {
            auto open = run(query::execute_query(*session, handle->identity, {}));
            if (!open) failure = open.error();
            else cursor = *open;
        }
        if (!failure) {
            auto page = run(query::fetch_page(*session, cursor->cursor_identity, 2, 65'536));
            if (!page) failure = page.error();
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->category(), c.category) << failure->display();
        EXPECT_EQ(session->retired, c.retired) << failure->display();
        // A damaged value in an otherwise readable reply spoils the result but not the session.
        // The cursor must exist here, since the failure can only have come from the fetch.
        if (!c.retired) {
            // The result stays failed: no further fetch, only its release.
            ASSERT_TRUE(cursor);
            auto next = run(query::fetch_page(*session, cursor->cursor_identity, 2, 65'536));
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().display(), "SQL result is failed, exhausted or capped; close it first");
        } else {
            // The release on a retired session must not claim an acknowledgement, because the
            // server was not asked.
            auto refused = run(query::release_statement(*session));
            EXPECT_NE(refused.statement_release, SqlCleanupState::Acknowledged);
            auto next = run(query::prepare(*session, "SELECT 1 FROM SYSIBM.SYSDUMMY1", SqlStatementClass::Query,
                                           query::SqlPrepareRoute::Auto, kLimits));
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().display(), kRetiredSession);
        }
        ASSERT_TRUE(sim->clear_faults());
    }
}

// A reply the server holds back ends at the client's operation deadline on
// the session's clock, and replies that together exceed the operation's
// byte budget are refused once the budget is crossed. Either way the request
// may have had effects, so the session is retired and nothing is sent again.
TEST_F(StatementHost, SlowAndOversizedRepliesEndAtTheClientBounds) {
    ASSERT_TRUE(nonquery("CREATE TABLE QGPL.NOTES (A CLOB(1M), B CLOB(1M), C CLOB(1M))"));
    ASSERT_TRUE(nonquery("INSERT INTO QGPL.NOTES VALUES ('one', 'two', 'three')"));
    // `value` is handed to the simulator along with the fault. `advance_clock` tells whether the
    // test has to move time forward for the operation to end.
    struct Bound {
        std::string fault;
        std::string point;
        std::int64_t value;
        bool advance_clock;
        std::string_view message;
        ErrorCategory category;
    };
    // The delay outlasts any real test; only the injected clock ends it.
    // Each padded reply stays under the 1 MiB frame bound, but the fetch
    // reads two for each of its three locators.
    const Bound bounds[] = {
        {"sql-delay", "fetch", 600'000, true, kDeadlineExpired, ErrorCategory::Connection},
        {"sql-reply-padding", "retrieve-lob", 1'000'000, false, "SQL operation exceeded its byte budget",
         ErrorCategory::Protocol},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.fault);
        auto fresh = open(0);
        ASSERT_TRUE(fresh);
        session.emplace(std::move(*fresh));
        auto handle = run(query::prepare_query(*session, "SELECT A, B, C FROM QGPL.NOTES", kLimits));
        ASSERT_TRUE(handle) << handle.error().display();
        auto cursor = run(query::execute_query(*session, handle->identity, {}));
        ASSERT_TRUE(cursor) << cursor.error().display();
        // Set after the cursor is open, so prepare and open run undisturbed. Unlike in the other
        // tests it is not marked once, as the byte budget is crossed by several padded replies
        // together.
        ASSERT_TRUE(sim->set_fault({.name = b.fault, .server = "database", .request = b.point, .value = b.value}));

        // The fetch runs as a coroutine of its own beside this one, so that this one can move the
        // clock while the fetch waits. Awaiting the fetch directly would leave nobody to advance
        // the time. The closure is a temporary that lives until run returns, which keeps its
        // captured references valid for the whole coroutine.
        auto fetched = run([&]() -> asio::awaitable<Result<SqlResultPage>> {
            std::optional<Result<SqlResultPage>> page;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> {
                    // Filling the optional is the sign for the loops below that the fetch has
                    // ended, with a page or with an error.
                    page = co_await query::fetch_page(*session, cursor->cursor_identity, 10, 65'536);
                },
                asio::detached);
            if (b.advance_clock) {
                // Bounded wait until the fetch sleeps on its deadline.
                for (int i = 0; i < 1'000'000 && !page && clock.sleepers() == 0; ++i) co_await base::async::yield_now();
                EXPECT_GT(clock.sleepers(), 0u);
                // The deadline is one session timeout after the start of the operation, so this
                // step just reaches it.
                clock.advance(session->timeout);
            }
            // Each yield lets the fetch make progress. The bound turns a fetch that hangs into a
            // test failure with its own message.
            for (int i = 0; i < 10'000'000 && !page; ++i) co_await base::async::yield_now();
            if (!page) co_return std::unexpected(new_zezuz_error(ErrorCategory::Unknown, "fetch did not end"));
            co_return std::move(*page);
        }());
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().display(), b.message);
        EXPECT_EQ(fetched.error().category(), b.category);
        EXPECT_TRUE(session->retired);
        // The refusal comes from the retired state kept in the session, whichever of the two
        // limits ended the fetch.
        auto next = run(query::prepare_query(*session, "SELECT 1 FROM SYSIBM.SYSDUMMY1", kLimits));
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().display(), kRetiredSession);
        ASSERT_TRUE(sim->clear_faults());
    }
}

// In a manual unit of work a rejected statement leaves the transaction
// needing a rollback; a reply that ends the unit of work by itself or
// contradicts itself retires the session.
TEST_F(StatementHost, ManualUnitOfWorkAfterRejectedAndUncertainReplies) {
    // Runs on the session from SetUp with commitment 0, before the manual session replaces it, so
    // the table is not part of the unit of work under test.
    fill_rows(*this, 1);
    auto manual = open(2);
    ASSERT_TRUE(manual);
    session.emplace(std::move(*manual));
    // Leaves the statement unreleased, since the checks that follow look at the session as the
    // failed execution left it. The first return names its Result type in full, because both
    // returns of a lambda must deduce the same type.
    const auto insert = [&](std::string_view text) {
        auto handle =
            run(query::prepare(*session, text, SqlStatementClass::NonQuery, query::SqlPrepareRoute::Auto, kLimits));
        EXPECT_TRUE(handle) << handle.error().display();
        if (!handle) return Result<query::SqlNonQueryOutcome>(std::unexpected(handle.error()));
        return run(query::execute_nonquery(*session, *handle, {}));
    };
    // ID is NOT NULL, so the server rejects the row. The answer is clear, so the session stays
    // usable, but the unit of work must be rolled back.
    auto rejected = insert("INSERT INTO QGPL.ROWS VALUES (NULL, 'x')");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().category(), ErrorCategory::Data);
    EXPECT_EQ(session->transaction_state, SqlTransactionState::NeedsRollback);
    EXPECT_FALSE(session->retired);
    // The rejected insert is still held at this point. The error names the rollback and not the
    // existing statement, so the transaction state is checked first.
    auto refused = run(query::prepare(*session, "SELECT 1 FROM SYSIBM.SYSDUMMY1", SqlStatementClass::Query,
                                      query::SqlPrepareRoute::Auto, kLimits));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "SQL transaction needs rollback; close its statement first");

    // A fault in the reply to an execute and the error text it must lead to.
    struct Uncertain {
        std::string fault;
        std::optional<std::int64_t> value;
        std::string message;
    };
    const std::vector<Uncertain> cases = {
        {"sql-ended-transaction", std::nullopt, "server ended the transaction outside the explicit boundary API"},
        {"sql-sqlstate", 1, "contradictory general SQL status receipt"},
    };
    for (const auto& c : cases) {
        // Each case needs a new manual session, because the one before is left with a pending
        // rollback or retired.
        auto fresh = open(2);
        ASSERT_TRUE(fresh);
        session.emplace(std::move(*fresh));
        ASSERT_TRUE(sim->set_fault(
            {.name = c.fault, .server = "database", .request = "execute", .once = true, .value = c.value}));
        auto uncertain = insert("INSERT INTO QGPL.ROWS VALUES (2, 'y')");
        ASSERT_FALSE(uncertain) << c.fault;
        EXPECT_EQ(uncertain.error().display(), c.message) << c.fault;
        EXPECT_TRUE(session->retired) << c.fault;
        // The insert may or may not have taken effect, and the client cannot tell. The state is
        // therefore Unknown and not NeedsRollback, which would promise that a transaction is still
        // open.
        EXPECT_EQ(session->transaction_state, SqlTransactionState::Unknown) << c.fault;
        ASSERT_TRUE(sim->clear_faults());
    }
}

TEST_F(StatementHost, CallWithInOutAndInOutParameters) {
    auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.ECHO(?, ?, ?)", kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    ASSERT_TRUE(handle->marker_descriptors);
    // Works on the descriptors that came with the prepare, so the directions are known before the
    // call is run.
    const auto parameters = query::call::describe_call_parameters(*handle->marker_descriptors);
    ASSERT_EQ(parameters.size(), 3u);
    // Ordinals count from 1, as the markers do in SQL text, so index 1 holds ordinal 2.
    EXPECT_EQ(parameters[1].ordinal, 2);
    EXPECT_EQ(parameters[1].direction, query_wire::SqlParameterDirection::output);
    EXPECT_EQ(parameters[2].direction, query_wire::SqlParameterDirection::inputOutput);

    // Inputs are pairs of ordinal and value. Parameter 2 is output-only and takes none. The
    // refusal comes before execution: the same handle still runs in the next step.
    auto wrong = run(query::call::run_prepared_call(
        *session, handle->identity,
        {{1, SqlValue::of_integer(Kind::Int32, 21)}, {2, SqlValue::of_integer(Kind::Int32, 0)}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "CALL input ordinal is duplicated or output-only");

    // Parameters 1 and 3 are supplied and 2 is left out. ECHO doubles the number, 21 to 42, and
    // appends a '!' to the text.
    auto report = run(query::call::run_prepared_call(
        *session, handle->identity,
        {{1, SqlValue::of_integer(Kind::Int32, 21)}, {3, SqlValue::of_text(Kind::Text, "hi")}}));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->failureStage, query::call::SqlCallFailureStage::none);
    EXPECT_EQ(report->outcome, SqlRequestOutcome::ServerAcknowledged);
    EXPECT_EQ(report->resultCount, 0u);
    // Outputs put the value first and the ordinal second, the reverse of the inputs. Parameter 3
    // appears among both, as it is in-out, and parameter 1 is missing here, as it is input only.
    const std::vector<query_wire::SqlCallOutput> expected = {{SqlValue::of_integer(Kind::Int32, 42), 2},
                                                             {SqlValue::of_text(Kind::Text, "hi!"), 3}};
    EXPECT_EQ(report->outputParameters, expected);
    // A prepared call runs once. Running it again needs a release and a new prepare.
    auto again = run(query::call::run_prepared_call(*session, handle->identity, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "CALL operation stage is not available");
    // Two layers are checked: the operation succeeds, and the optional inside is empty because the
    // procedure returned no result set. Having no further set is not an error.
    auto none = run(query::call::next_call_result(*session, handle->identity));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none);
    run(query::release_statement(*session));
    EXPECT_FALSE(session->statement);
}

// Set k of this procedure has k rows, so the row count shows that the sets arrive in order and
// that none is skipped or read twice.
TEST_F(StatementHost, CallWalksSixteenResultSetsAndRefusesSeventeen) {
    auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.RESULT_SETS(?)", kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    auto report =
        run(query::call::run_prepared_call(*session, handle->identity, {{1, SqlValue::of_integer(Kind::Int32, 16)}}));
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->failureStage, query::call::SqlCallFailureStage::none);
    EXPECT_EQ(report->resultCount, 16u);
    EXPECT_TRUE(report->outputParameters.empty());
    for (std::uint32_t k = 1; k <= 16; ++k) {
        // Each set is read to its end before the next one is asked for. The Result holds an
        // optional, so both are checked before the cursor is used.
        auto open = run(query::call::next_call_result(*session, handle->identity));
        ASSERT_TRUE(open) << k << ": " << open.error().display();
        ASSERT_TRUE(*open) << k;
        std::size_t rows = 0;
        for (bool end = false; !end;) {
            // 256 rows and 1'048'576 bytes are the largest batch a fetch accepts.
            auto page = run(query::fetch_page(*session, (*open)->cursor_identity, 256, 1'048'576));
            ASSERT_TRUE(page) << k << ": " << page.error().display();
            rows += page->rows.size();
            end = page->endOfData;
        }
        EXPECT_EQ(rows, k);
    }
    // Asking once more after the last set gives an empty optional, the same answer as for a call
    // without any sets.
    auto end = run(query::call::next_call_result(*session, handle->identity));
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(*end);
    run(query::release_statement(*session));

    auto seventeen = run(query::prepare_call(*session, "CALL HOSTSIM.RESULT_SETS(?)", kLimits));
    ASSERT_TRUE(seventeen) << seventeen.error().display();
    // Going over the limit is reported inside a successful Result: the call was executed on the
    // server, so the report has to say at which stage it failed. A caller that checks only the
    // Result would miss it.
    auto refused = run(
        query::call::run_prepared_call(*session, seventeen->identity, {{1, SqlValue::of_integer(Kind::Int32, 17)}}));
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(refused->failureStage, query::call::SqlCallFailureStage::resultCountLimit);
    EXPECT_EQ(refused->failureCategory, ErrorCategory::Unsupported);
    // The count from the server is kept in full, not cut to 16. The sets cannot be walked all the
    // same, as the next step shows.
    EXPECT_EQ(session->statement->call_state->resultSetsRemaining, 17u);
    auto next = run(query::call::next_call_result(*session, seventeen->identity));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().display(), "CALL has no healthy executed result sequence");
}

// Result sets the caller never read are closed with the statement, whether
// none or one of them was opened; the session stays usable.
TEST_F(StatementHost, ReleaseClosesUnreadCallResultSets) {
    // The two rounds share one session, so the second also shows that the release of the first
    // left it in order.
    for (const bool open_first : {false, true}) {
        auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.RESULT_SETS(?)", kLimits));
        ASSERT_TRUE(handle) << handle.error().display();
        auto report = run(
            query::call::run_prepared_call(*session, handle->identity, {{1, SqlValue::of_integer(Kind::Int32, 3)}}));
        ASSERT_TRUE(report) << report.error().display();
        ASSERT_EQ(report->resultCount, 3u);
        // Opens the first of three sets and reads none of its rows, which leaves one cursor open
        // and two sets not yet taken.
        if (open_first) {
            auto open = run(query::call::next_call_result(*session, handle->identity));
            ASSERT_TRUE(open && *open) << open_first;
        }
        auto states = run(query::release_statement(*session));
        // The close counts as transmitted and the release as acknowledged, with the same pair of
        // states whether or not a set was opened.
        EXPECT_EQ(states.cursor_close, SqlCleanupState::Transmitted) << open_first;
        EXPECT_EQ(states.statement_release, SqlCleanupState::Acknowledged) << open_first;
        EXPECT_FALSE(session->statement) << open_first;
        EXPECT_FALSE(session->retired) << open_first;

        // A query with one known row proves that the session still works after the cleanup. The
        // variable has the name of the namespace, but a name before `::` is looked up among
        // namespaces and types only, so `query::` still means the namespace.
        auto query = run(query::prepare(*session, "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", SqlStatementClass::Query,
                                        query::SqlPrepareRoute::Auto, kLimits));
        ASSERT_TRUE(query) << open_first << ": " << query.error().display();
        auto opened = run(query::execute_query(*session, query->identity, {}));
        ASSERT_TRUE(opened) << open_first << ": " << opened.error().display();
        auto page = run(query::fetch_page(*session, opened->cursor_identity, 10, 4096));
        ASSERT_TRUE(page) << open_first << ": " << page.error().display();
        EXPECT_EQ(page->rows.size(), 1u) << open_first;
        run(query::release_statement(*session));
    }
}

TEST_F(StatementHost, CallBindsAndReturnsArrays) {
    // Array markers are described only in the SuperExtended form.
    auto structured = open(0, true);
    ASSERT_TRUE(structured);
    session.emplace(std::move(*structured));
    auto handle = run(query::prepare_call(*session, "CALL HOSTSIM.ARRAY_SUM(?, ?, ?)", kLimits));
    ASSERT_TRUE(handle) << handle.error().display();
    // The NULL in the middle is an element, not a gap: it must keep its place in both directions.
    // The sum skips it, 1 + 3 = 4, and the doubled array is 2, NULL, 6.
    SqlValue values = SqlValue::of_elements(
        {SqlValue::of_integer(Kind::Int32, 1), SqlValue::null(), SqlValue::of_integer(Kind::Int32, 3)});
    auto report = run(query::call::run_prepared_call(*session, handle->identity, {{1, values}}));
    ASSERT_TRUE(report) << report.error().display();
    // The report can carry a failure even though the Result holds a value. The category is printed
    // as a number to help find the cause, with -1 when there is none.
    ASSERT_EQ(report->failureStage, query::call::SqlCallFailureStage::none)
        << (report->failureCategory ? int(*report->failureCategory) : -1);
    ASSERT_EQ(report->outputParameters.size(), 2u);
    // The procedure's outputs are parameters 2 and 3. The scalar sum comes first, and the array
    // follows as one value with its elements inside.
    EXPECT_EQ(report->outputParameters[0], (query_wire::SqlCallOutput{SqlValue::of_integer(Kind::Int32, 4), 2}));
    SqlValue doubled = SqlValue::of_elements(
        {SqlValue::of_integer(Kind::Int32, 2), SqlValue::null(), SqlValue::of_integer(Kind::Int32, 6)});
    EXPECT_EQ(report->outputParameters[1], (query_wire::SqlCallOutput{doubled, 3}));
}

}  // namespace
}  // namespace devoro::sql
