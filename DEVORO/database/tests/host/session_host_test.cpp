// Database sessions against host-sim as its own process: the open at every
// password level over TCP and TLS, manual commitment with the structured
// attributes, a refused password, and a commit through the request exchange.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"

#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "base/testing/read_file.hpp"

#include "DEVORO/database/tests/support/signed_on.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>


namespace devoro::sql {
namespace {

using hostsim::testing::HostSim;

using base::testing::read_file;

// Builds the connect request that the tests of this file start from. The host is the loopback
// address while the server name is given separately as localhost, and the port follows `tls`,
// because host-sim serves the two transports on different ports.
SqlConnectRequest request_for(const HostSim& sim, std::uint8_t level, bool tls) {
    SqlConnectRequest r{.host = "127.0.0.1",
                        .port = tls ? sim.tls_port("database") : sim.port("database"),
                        .timeout = std::chrono::seconds(20),
                        .target = {.server_name = "localhost"},
                        .context = testing::signed_on(level)};
    if (tls) {
        // The client configuration is built from the simulator's own CA bundle. A failed build is
        // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value,
        // and `target.tls` then stays as it was.
        auto config = zezuz::connection::tls::build_client_config(read_file(sim.ca_bundle()));
        EXPECT_TRUE(config);
        if (config) r.target.tls = *config;
    }
    return r;
}

TEST(SessionHost, EveryPasswordLevelOverTcpAndTls) {
    // The password level is an option of the simulator's start, so each level gets a new process,
    // and the plain and the TLS session both connect to that same process.
    for (int level = 0; level <= 3; ++level) {
        auto sim = HostSim::start({.password_level = level});
        ASSERT_TRUE(sim) << sim.error();
        ASSERT_NE((*sim)->port("database"), 0);
        for (bool tls : {false, true}) {
            auto session =
                zezuz::testing::run(connect_session(request_for(**sim, static_cast<std::uint8_t>(level), tls)));
            ASSERT_TRUE(session) << "level " << level << (tls ? " TLS: " : " TCP: ") << session.error().display();
            EXPECT_EQ(session->attributes.job_identifier.size(), 26u);
            EXPECT_EQ(session->attributes.server_release.size(), 10u);
            // The expected count after a plain open is 1; the manual commitment test expects 2
            // after its open and 3 after one more exchange.
            EXPECT_EQ(session->correlation_id, 1u);
            EXPECT_EQ(session->transaction_state, SqlTransactionState::NoCommitment);
        }
    }
}

TEST(SessionHost, RefusedPassword) {
    auto sim = HostSim::start({.password_level = 2});
    ASSERT_TRUE(sim) << sim.error();
    auto request = request_for(**sim, 2, false);
    // Replaces the valid sign-on from `request_for` with a wrong password at the same level, so
    // the password is what differs from a connect that succeeds.
    request.context = testing::signed_on(2, "Wrong99");
    auto session = zezuz::testing::run(connect_session(std::move(request)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().category(), ErrorCategory::Authentication);
    // Compares just the start of the text, up to the opening of the hexadecimal code, so the test
    // does not depend on which code the server returns.
    EXPECT_TRUE(session.error().display().starts_with("database authentication rejected (0x"))
        << session.error().display();
}

TEST(SessionHost, ManualCommitmentStructuredAndCommit) {
    auto sim = HostSim::start({.password_level = 2});
    ASSERT_TRUE(sim) << sim.error();
    auto request = request_for(**sim, 2, false);
    // Both settings have to be in the request before the connect, as the open itself applies them:
    // the session comes back Idle instead of NoCommitment, with level 2 in its attributes.
    request.commitment = 2;
    request.structured_metadata = true;
    auto session = zezuz::testing::run(connect_session(std::move(request)));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE(session->structured_metadata);
    EXPECT_EQ(session->correlation_id, 2u);
    EXPECT_EQ(session->transaction_state, SqlTransactionState::Idle);
    EXPECT_EQ(session->attributes.commitment_level, 2);

    // Sends the commit straight through the request exchange, without the transaction operations,
    // under a deadline taken from the session.
    auto reply = zezuz::testing::run(exchange_request(
        *session, wire::transaction_request(wire::TransactionAction::Commit), session->operation_deadline()));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->function, wire::kCommit);
    EXPECT_EQ(session->correlation_id, 3u);
    // A reply that arrives shows just that the exchange worked; a refusal by the server would
    // travel inside it as a diagnostic, so its absence is checked separately.
    EXPECT_FALSE(wire::reply_diagnostic(*reply)) << wire::reply_diagnostic(*reply)->display();
    EXPECT_FALSE(session->incomplete_exchange());
}

// A server whose text is UTF-8 or EBCDIC: the attributes reply is read before
// the session knows the server CCSID, and every later reply's status texts
// are read in it.
TEST(SessionHost, ServerCcsids) {
    for (int ccsid : {37, 1208}) {
        SCOPED_TRACE(ccsid);
        auto sim =
            HostSim::start({.password_level = 2, .extra = boost::json::object{{"databaseServer", {{"ccsid", ccsid}}}}});
        ASSERT_TRUE(sim) << sim.error();
        auto session = zezuz::testing::run(connect_session(request_for(**sim, 2, false)));
        ASSERT_TRUE(session) << session.error().display();
        EXPECT_EQ(session->attributes.ccsid, ccsid);
        EXPECT_EQ(session->attributes.job_identifier.size(), 26u);

        const query::SqlQueryLimits limits{.rows = 100, .bytes = 1 << 20, .lifetime = std::chrono::seconds(60)};
        // The table does not exist, so the prepare must fail with SQLSTATE 42704, undefined
        // object. The code has to be readable in the error text under CCSID 37 as well as under
        // 1208.
        auto missing =
            zezuz::testing::run(query::prepare_query(*session, "SELECT * FROM NOSUCHLIB.NOSUCHFILE", limits));
        ASSERT_FALSE(missing);
        EXPECT_NE(missing.error().display().find("42704"), std::string::npos) << missing.error().display();
        (void)zezuz::testing::run(query::release_statement(*session));
        // A valid statement after the failed one and its release shows that the session is still
        // aligned with the server and can prepare again.
        auto dummy =
            zezuz::testing::run(query::prepare_query(*session, "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", limits));
        EXPECT_TRUE(dummy) << dummy.error().display();
    }
}

}  // namespace
}  // namespace devoro::sql
