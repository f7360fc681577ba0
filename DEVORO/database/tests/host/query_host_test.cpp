// Statements against host-sim as its own process: a table created and filled
// through prepare and execute, then read back through open and fetch, its
// descriptors and native values (INTEGER, DECIMAL, VARCHAR in CCSID 37,
// TIMESTAMP, nulls) decoded by the client's codec up to the end of data.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "DEVORO/database/tests/support/signed_on.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using hostsim::testing::HostSim;
using Kind = SqlValue::Kind;

// One request with a clean reply; the test stops at the first failure.
std::optional<wire::SqlReply> run_ok(SqlSession& session, Result<wire::SqlRequest> request, std::string_view what) {
    // EXPECT records the failure but does not leave the function, and ASSERT cannot be used where
    // a value is returned. That is why each check is followed by its own early return.
    EXPECT_TRUE(request) << what;
    if (!request) return std::nullopt;
    auto reply = zezuz::testing::run(exchange_request(session, std::move(*request), session.operation_deadline()));
    // The streamed text is evaluated only when the check fails, so `error()` is not called on a
    // good result.
    EXPECT_TRUE(reply) << what << ": " << reply.error().display();
    if (!reply) return std::nullopt;
    if (auto diagnostic = wire::reply_diagnostic(*reply)) {
        // End of data arrives as a diagnostic too, but it is the normal finish of a fetch, so that
        // reply is passed on with whatever rows it holds. Any other diagnostic fails the test.
        if (!sql::reply_marks_end_of_data(wire::diagnostic_of(*reply))) {
            ADD_FAILURE() << what << ": " << diagnostic->display();
            return std::nullopt;
        }
    }
    return std::move(*reply);
}

// A session of its own against host-sim, statement names set.
std::optional<SqlSession> open_session(HostSim& sim) {
    auto session = zezuz::testing::run(connect_session(SqlConnectRequest{.host = "127.0.0.1",
                                                                         .port = sim.port("database"),
                                                                         .timeout = std::chrono::seconds(20),
                                                                         .target = {.server_name = "localhost"},
                                                                         .context = testing::signed_on()}));
    EXPECT_TRUE(session) << session.error().display();
    if (!session) return std::nullopt;
    if (!run_ok(*session, wire::statement_names_request(), "statement names")) return std::nullopt;
    return std::move(*session);
}

// A statement without a result, prepared and executed.
bool run_change(SqlSession& session, std::string_view text) {
    // Prepare and execute must name the same statement type. If the prepare fails, the execute is
    // skipped, so nothing older can be run in its place.
    if (!run_ok(session, query_wire::prepare_request(text, query_wire::kOtherStatement), text)) return false;
    return run_ok(session, query_wire::execute_request(nullptr, std::nullopt, query_wire::kOtherStatement), text)
        .has_value();
}

// Opens `text`, checks its column classes and returns its rows up to the end
// of data, `per_fetch` rows a fetch, at most `fetches` fetches.
std::vector<SqlRow> run_query(SqlSession& session, std::string_view text, const std::vector<SqlType>& classes,
                          std::uint32_t per_fetch = 10, int fetches = 3,
                          std::vector<SqlColumnDescriptor>* columns = nullptr) {
    // An empty result stands for failure here, and the failure is already recorded; callers
    // therefore check the row count before they index into the rows.
    if (!run_ok(session, query_wire::prepare_request(text, query_wire::kQueryStatement), text)) return {};
    auto open = run_ok(
        session, query_wire::push_statement_type_and_markers(nullptr, std::nullopt, query_wire::kQueryStatement), text);
    if (!open) return {};
    auto set = query_wire::decode_result_descriptors(*open, session.attributes.ccsid);
    // Two things can go wrong: the decoding fails, or it succeeds but the reply holds no
    // descriptors. Both must be ruled out before `**set` is used.
    EXPECT_TRUE(set && *set) << text << ": " << (set ? "no descriptors" : set.error().display());
    if (!set || !*set) return {};
    std::vector<SqlType> decoded;
    for (const auto& c : (*set)->columns) decoded.push_back(c.dataType);
    EXPECT_EQ(decoded, classes) << text;
    if (columns) *columns = (*set)->columns;
    std::vector<SqlRow> all;
    // The limit keeps a missing end-of-data mark from looping forever. With the defaults it allows
    // 3 fetches of 10, so 30 rows; running into it is not reported here and shows up in the
    // caller's row count.
    for (int fetch = 0; fetch < fetches; ++fetch) {
        auto fetched = run_ok(session, query_wire::fetch_request(per_fetch), text);
        if (!fetched) return {};
        // Rows are decoded with the descriptors from the open, and before the end-of-data check,
        // because the reply that carries the mark may also carry the last rows.
        auto rows = query_wire::decode_rows_without_locators(**set, *fetched, per_fetch);
        EXPECT_TRUE(rows) << text << ": " << rows.error().display();
        if (!rows) return {};
        all.insert(all.end(), rows->begin(), rows->end());
        if (sql::reply_marks_end_of_data(wire::diagnostic_of(*fetched))) break;
    }
    // The open was sent by hand through `run_ok`, so the pending flag is set by hand as well
    // before the close is sent. Closing here lets the next query on this session open its own
    // cursor.
    session.cursor_close_pending = true;
    EXPECT_TRUE(zezuz::testing::run(send_cursor_close(session, session.operation_deadline(), std::nullopt)));
    return all;
}

SqlValue value(const std::vector<SqlRow>& rows, std::size_t r, std::size_t c) {
    // `at` and `std::get` throw on a missing row or column or on another kind of cell, so a wrong
    // shape fails the test instead of reading out of bounds.
    return std::get<SqlValue>(rows.at(r).at(c));
}

TEST(QueryHost, CreateInsertSelectFetch) {
    auto sim = HostSim::start({.password_level = 2});
    ASSERT_TRUE(sim) << sim.error();
    auto opened = open_session(**sim);
    ASSERT_TRUE(opened);
    auto* session = &*opened;
    const auto statement = [&](std::string_view text) { return run_change(*session, text); };
    ASSERT_TRUE(
        statement("CREATE TABLE QGPL.PRICES (ID INTEGER NOT NULL, PRICE DECIMAL(7, 2), "
                  "LABEL VARCHAR(20) CCSID 37, SOLD TIMESTAMP)"));
    ASSERT_TRUE(statement("INSERT INTO QGPL.PRICES VALUES (1, 12.30, 'ab', '2024-05-01 12:30:45.123456')"));
    // The second row covers the nulls and a negative amount below one, whose sign and leading zero
    // must survive decoding.
    ASSERT_TRUE(statement("INSERT INTO QGPL.PRICES VALUES (2, -0.05, NULL, NULL)"));
    const auto query = [&](std::string_view text, std::vector<SqlType> classes) {
        return run_query(*session, text, classes);
    };

    const auto priced = query("SELECT ID, PRICE, LABEL, SOLD FROM QGPL.PRICES ORDER BY ID",
                              {SqlType::int32, SqlType::decimal, SqlType::varchar, SqlType::timestamp});
    ASSERT_EQ(priced.size(), 2u);
    EXPECT_EQ(value(priced, 0, 0), SqlValue::of_integer(Kind::Int32, 1));
    // Decimals are compared as text, so the scale counts: "12.3" would not match "12.30".
    EXPECT_EQ(value(priced, 0, 1), SqlValue::of_text(Kind::Decimal, "12.30"));
    EXPECT_EQ(value(priced, 0, 2), SqlValue::of_text(Kind::Text, "ab"));
    EXPECT_EQ(value(priced, 1, 1), SqlValue::of_text(Kind::Decimal, "-0.05"));
    EXPECT_EQ(value(priced, 1, 2), SqlValue::null());
    // A TIMESTAMP column written from a literal reads back in its canonical text.
    EXPECT_EQ(value(priced, 0, 3), SqlValue::of_text(Kind::Timestamp, "2024-05-01 12:30:45.123456"));
    EXPECT_EQ(value(priced, 1, 3), SqlValue::null());
}

// What a JDBC application relies on, through this client's own code: values
// the columns cannot hold refused, expressions typed and computed as the
// host does, the keys an INSERT generated, and a 100,000-row fetch that
// carries every DECIMAL value.
TEST(QueryHost, HostTypedExpressionsKeysAndAHundredThousandRows) {
    auto sim = HostSim::start({.password_level = 2});
    ASSERT_TRUE(sim) << sim.error();
    auto session = open_session(**sim);
    ASSERT_TRUE(session);
    ASSERT_TRUE(run_change(*session, "CREATE TABLE QGPL.AMOUNTS (ID INTEGER GENERATED ALWAYS AS IDENTITY, "
                                    "AMT DECIMAL(11, 2), NAME VARCHAR(5))"));
    // Refused before anything is written.
    for (auto refused : {"INSERT INTO QGPL.AMOUNTS (AMT, NAME) VALUES (1, 'toolongvalue')",
                         "INSERT INTO QGPL.AMOUNTS (AMT, NAME) VALUES (1000000000, 'x')"}) {
        EXPECT_TRUE(run_ok(*session, query_wire::prepare_request(refused, query_wire::kOtherStatement), refused));
        // The prepare is expected to pass and the execute to be refused. The execute goes through
        // `exchange_request` directly, because `run_ok` would report the expected diagnostic as a
        // failure.
        auto reply = zezuz::testing::run(exchange_request(
            *session, query_wire::execute_request(nullptr, std::nullopt, query_wire::kOtherStatement),
            session->operation_deadline()));
        ASSERT_TRUE(reply) << refused;
        EXPECT_TRUE(wire::reply_diagnostic(*reply)) << refused << " was stored";
    }
    const auto keys = run_query(*session, "SELECT *SQLGENCOLUMNS FROM NEW TABLE (INSERT INTO QGPL.AMOUNTS (AMT, NAME) "
                                      "VALUES (12.00, 'a'))",
                            {SqlType::int32});
    ASSERT_EQ(keys.size(), 1u);
    // The key is 1, so the two refused inserts used up no identity value.
    EXPECT_EQ(value(keys, 0, 0), SqlValue::of_integer(Kind::Int32, 1));
    std::vector<SqlColumnDescriptor> columns;
    const auto typed = run_query(*session, "SELECT AMT / 5, AMT * 2, SUM(AMT) FROM QGPL.AMOUNTS GROUP BY AMT",
                             {SqlType::decimal, SqlType::decimal, SqlType::decimal}, 10, 3, &columns);
    ASSERT_EQ(typed.size(), 1u);
    ASSERT_EQ(columns.size(), 3u);
    // Dividing DECIMAL(11, 2) by an integer gives precision 31 and scale 31 - 11 + 2 = 22, which
    // is why 12.00 / 5 reads back with 22 decimals.
    EXPECT_EQ(std::pair(columns[0].precision, columns[0].scale), std::pair(std::uint16_t{31}, std::uint16_t{22}));
    EXPECT_EQ(value(typed, 0, 0), SqlValue::of_text(Kind::Decimal, "2.4000000000000000000000"));
    EXPECT_EQ(value(typed, 0, 1), SqlValue::of_text(Kind::Decimal, "24.00"));
    EXPECT_EQ(value(typed, 0, 2), SqlValue::of_text(Kind::Decimal, "12.00"));
    // The function reports the last identity value assigned on this same connection. It is typed
    // as a decimal, so the 1 is compared as text here and not as the integer seen above.
    EXPECT_EQ(value(run_query(*session, "SELECT IDENTITY_VAL_LOCAL() FROM SYSIBM.SYSDUMMY1", {SqlType::decimal}), 0, 0),
              SqlValue::of_text(Kind::Decimal, "1"));

    constexpr int kRows = 100'000;
    ASSERT_TRUE(run_change(*session, "CREATE TABLE QGPL.DIGITS (N INTEGER)"));
    ASSERT_TRUE(run_change(*session, "INSERT INTO QGPL.DIGITS VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)"));
    ASSERT_TRUE(run_change(*session, "CREATE TABLE QGPL.BIG (ID INTEGER, AMT DECIMAL(11, 2))"));
    // Five copies of the ten digits joined give 10^5 combinations, and the + 1 shifts them to 1
    // through 100,000 without gaps. The largest product, 100,000 * 7919 = 791,900,000, still fits
    // an INTEGER. Amounts lie between -50000.00 and 49999.99, so both signs occur.
    ASSERT_TRUE(run_change(*session, "INSERT INTO QGPL.BIG SELECT N, (MOD(N * 7919, 10000000) - 5000000) / 100.0 FROM "
                                    "(SELECT A.N * 10000 + B.N * 1000 + C.N * 100 + D.N * 10 + E.N + 1 AS N FROM "
                                    "QGPL.DIGITS A, QGPL.DIGITS B, QGPL.DIGITS C, QGPL.DIGITS D, QGPL.DIGITS E) X"));
    // The rows fill 100,000 / 4000 = 25 fetches; the limit of 30 leaves room for an end-of-data
    // mark that comes in a reply of its own.
    const auto rows = run_query(*session, "SELECT ID, AMT FROM QGPL.BIG ORDER BY ID", {SqlType::int32, SqlType::decimal},
                            4000, 30);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    int wrong = 0;
    for (int n = 1; n <= kRows; ++n) {
        // This repeats the formula of the INSERT in whole cents. For n = 1 it is 7919 - 5000000 =
        // -4992081, expected as "-49920.81".
        const long long cents = (static_cast<long long>(n) * 7919) % 10000000 - 5000000;
        // The sign is split off first, because division and remainder of a negative number would
        // put a second minus into the cents and lose the sign of amounts between -1 and 0.
        const long long magnitude = cents < 0 ? -cents : cents;
        const auto expected = fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", magnitude / 100, magnitude % 100);
        // ID n sits at index n - 1 because the query orders by ID and the IDs have no gaps.
        if (value(rows, n - 1, 0) != SqlValue::of_integer(Kind::Int32, n) ||
            value(rows, n - 1, 1) != SqlValue::of_text(Kind::Decimal, expected)) {
            // Only the first four differing rows are reported one by one; the count goes on, and
            // the final check shows the total.
            if (++wrong < 5) ADD_FAILURE() << "row " << n << " differs";
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace devoro::sql
