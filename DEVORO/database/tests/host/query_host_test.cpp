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
    EXPECT_TRUE(request) << what;
    if (!request) return std::nullopt;
    auto reply = zezuz::testing::run(exchange_request(session, std::move(*request), session.operation_deadline()));
    EXPECT_TRUE(reply) << what << ": " << reply.error().display();
    if (!reply) return std::nullopt;
    if (auto diagnostic = wire::reply_diagnostic(*reply)) {
        if (!sql::reply_marks_end_of_data(wire::diagnostic_of(*reply))) {
            ADD_FAILURE() << what << ": " << diagnostic->display();
            return std::nullopt;
        }
    }
    return std::move(*reply);
}

TEST(QueryHost, CreateInsertSelectFetch) {
    auto sim = HostSim::start({.password_level = 2});
    ASSERT_TRUE(sim) << sim.error();
    auto session = zezuz::testing::run(connect_session(SqlConnectRequest{.host = "127.0.0.1",
                                                                         .port = (*sim)->port("database"),
                                                                         .timeout = std::chrono::seconds(20),
                                                                         .target = {.server_name = "localhost"},
                                                                         .context = testing::signed_on()}));
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(run_ok(*session, wire::statement_names_request(), "statement names"));

    const auto statement = [&](std::string_view text) {
        if (!run_ok(*session, query_wire::prepare_request(text, query_wire::kOtherStatement), text)) return false;
        return run_ok(*session, query_wire::execute_request(nullptr, std::nullopt, query_wire::kOtherStatement), text)
            .has_value();
    };
    ASSERT_TRUE(
        statement("CREATE TABLE QGPL.PRICES (ID INTEGER NOT NULL, PRICE DECIMAL(7, 2), "
                  "LABEL VARCHAR(20) CCSID 37, SOLD TIMESTAMP)"));
    ASSERT_TRUE(statement("INSERT INTO QGPL.PRICES VALUES (1, 12.30, 'ab', '2024-05-01 12:30:45.123456')"));
    ASSERT_TRUE(statement("INSERT INTO QGPL.PRICES VALUES (2, -0.05, NULL, NULL)"));

    // Opens `text`, checks its column classes and returns its rows up to the end of data.
    const auto query = [&](std::string_view text, std::vector<SqlType> classes) -> std::vector<SqlRow> {
        if (!run_ok(*session, query_wire::prepare_request(text, query_wire::kQueryStatement), text)) return {};
        auto open = run_ok(
            *session, query_wire::push_statement_type_and_markers(nullptr, std::nullopt, query_wire::kQueryStatement),
            text);
        if (!open) return {};
        auto set = query_wire::decode_result_descriptors(*open, session->attributes.ccsid);
        EXPECT_TRUE(set && *set) << text << ": " << (set ? "no descriptors" : set.error().display());
        if (!set || !*set) return {};
        std::vector<SqlType> decoded;
        for (const auto& c : (*set)->columns) decoded.push_back(c.dataType);
        EXPECT_EQ(decoded, classes) << text;
        std::vector<SqlRow> all;
        for (int fetches = 0; fetches < 3; ++fetches) {
            auto fetched = run_ok(*session, query_wire::fetch_request(10), text);
            if (!fetched) return {};
            auto rows = query_wire::decode_rows_without_locators(**set, *fetched, 10);
            EXPECT_TRUE(rows) << text << ": " << rows.error().display();
            if (!rows) return {};
            all.insert(all.end(), rows->begin(), rows->end());
            if (sql::reply_marks_end_of_data(wire::diagnostic_of(*fetched))) break;
        }
        session->cursor_close_pending = true;
        EXPECT_TRUE(zezuz::testing::run(send_cursor_close(*session, session->operation_deadline(), std::nullopt)));
        return all;
    };
    const auto value = [](const std::vector<SqlRow>& rows, std::size_t r, std::size_t c) {
        return std::get<SqlValue>(rows.at(r).at(c));
    };

    const auto priced = query("SELECT ID, PRICE, LABEL, SOLD FROM QGPL.PRICES ORDER BY ID",
                              {SqlType::int32, SqlType::decimal, SqlType::varchar, SqlType::timestamp});
    ASSERT_EQ(priced.size(), 2u);
    EXPECT_EQ(value(priced, 0, 0), SqlValue::of_integer(Kind::Int32, 1));
    EXPECT_EQ(value(priced, 0, 1), SqlValue::of_text(Kind::Decimal, "12.30"));
    EXPECT_EQ(value(priced, 0, 2), SqlValue::of_text(Kind::Text, "ab"));
    EXPECT_EQ(value(priced, 1, 1), SqlValue::of_text(Kind::Decimal, "-0.05"));
    EXPECT_EQ(value(priced, 1, 2), SqlValue::null());
    // A TIMESTAMP column written from a literal reads back in its canonical text.
    EXPECT_EQ(value(priced, 0, 3), SqlValue::of_text(Kind::Timestamp, "2024-05-01 12:30:45.123456"));
    EXPECT_EQ(value(priced, 1, 3), SqlValue::null());
}

}  // namespace
}  // namespace devoro::sql
