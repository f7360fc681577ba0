// The database server's sign-on and attributes: password levels 0-3 over
// TCP and TLS, the job identifier and the attributes it reports, and the
// settings of its configuration.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

namespace {
using namespace dbtest;
using hostsim::testing::HostSim;

// A host is started anew for each level because the level is fixed at start-up; the two transports
// share that host and differ in the port and the CA bundle the client gets.
TEST(DatabaseSession, SignsOnAtEveryPasswordLevelOverTcpAndTls) {
    for (int level = 0; level <= 3; ++level) {
        auto sim = HostSim::start({.password_level = level, .users = {{"TESTUSER", "SECRET1"}}});
        ASSERT_TRUE(sim) << sim.error();
        for (bool tls : {false, true}) {
            SCOPED_TRACE(fmt::format("level {} tls {}", level, tls));
            Client c(tls ? (*sim)->tls_port("database") : (*sim)->port("database"),
                     tls ? (*sim)->ca_bundle().string() : std::string());
            ASSERT_TRUE(c.connected());
            auto a = c.open(level, "TESTUSER", "SECRET1");
            ASSERT_EQ(a.reply_id, 0x2800);
            EXPECT_EQ(a.error_class, 0);
            ASSERT_TRUE(a.has(0x3804));
            const auto& attr = a.at(0x3804);
            // The job identifier is the last part read: it starts at 88 and takes 26 characters,
            // so 88 + 26 = 114 bytes must follow the two leading ones before the subspan below may
            // be cut.
            ASSERT_GE(attr.size(), 2u + 114u);
            // The text is decoded in the CCSID that the same attributes report at offset 19.
            auto job = hostsim::wire::decode(ByteView(attr).subspan(2 + 88, 26), be16(attr, 2 + 19)).value();
            // A qualified job name is 10 characters of name, 10 of user and 6 of number,
            // blank-padded; the number is left to the length check.
            EXPECT_EQ(job.substr(0, 20), "QZDASOINITQUSER     ");
            EXPECT_EQ(job.size(), 26u);
            // A wrong password is refused with the sign-on return code.
            Client bad(tls ? (*sim)->tls_port("database") : (*sim)->port("database"),
                       tls ? (*sim)->ca_bundle().string() : std::string());
            EXPECT_EQ(bad.sign_on(level, "TESTUSER", "WRONG1"), 0x0003000Bu);
        }
    }
}

TEST(DatabaseSession, ReportsTheConfiguredAttributes) {
    boost::json::object extra;
    extra["databaseServer"] = boost::json::object{{"release", "V7R4M0"}, {"functionalLevel", 12}, {"ccsid", 1208}};
    auto sim = HostSim::start({.password_level = 2, .extra = extra});
    ASSERT_TRUE(sim) << sim.error();
    // The configuration sets neither value, so the client's own pair has to come back unchanged.
    struct Case {
        std::uint16_t naming, commitment;
    } cases[] = {{0, 0}, {1, 0}, {0, 2}, {1, 1}};
    for (auto c : cases) {
        Client client((*sim)->port("database"));
        auto a = client.open(2, "TESTUSER", "Secret1", c.naming, c.commitment);
        ASSERT_TRUE(a.has(0x3804));
        const auto& attr = a.at(0x3804);
        const std::size_t base = 2;
        EXPECT_EQ(be16(attr, base + 0), 5);  // ISO date
        EXPECT_EQ(be16(attr, base + 2), 1);
        EXPECT_EQ(be16(attr, base + 4), 2);  // ISO time
        EXPECT_EQ(be16(attr, base + 6), 1);
        EXPECT_EQ(be16(attr, base + 10), c.naming);
        EXPECT_EQ(be16(attr, base + 14), c.commitment);
        EXPECT_EQ(be16(attr, base + 19), 1208);
        // Six characters of release and the functional level in four digits: V7R4M0 and 12 give
        // V7R4M00012. The bytes are compared undecoded, which works because the server CCSID is
        // 1208.
        EXPECT_EQ(std::string(attr.begin() + base + 50, attr.begin() + base + 60), "V7R4M00012");
        // The status texts of this one reply are in CCSID 37, whatever the server CCSID.
        EXPECT_EQ(a.sqlstate(37), "00000");
    }
}

TEST(DatabaseSession, EachHostReportsItsOwnSerialNumberAndPartition) {
    struct Case {
        const char* serial;
        std::int64_t partition;
        std::string expected;
    };
    // The second case has a serial number shorter than eight characters and a partition of 0,
    // which must be reported as 0 and not be taken for unset.
    const Case cases[] = {{"S1234567", 12, "S1234567/12"}, {"B-2", 0, "B-2/0"}};
    for (const auto& c : cases) {
        boost::json::object extra{{"serialNumber", c.serial}, {"partitionId", c.partition}};
        auto sim = HostSim::start({.password_level = 2, .extra = extra});
        ASSERT_TRUE(sim) << sim.error();
        Client client((*sim)->port("database"));
        ASSERT_EQ(client.open(2, "TESTUSER", "Secret1", 0, 0).error_class, 0);
        Session session(client);
        ASSERT_EQ(session.create_rpb().error_class, 0);
        EXPECT_EQ(session.query("SELECT CAST(TRIM(SERIAL_NUMBER) CONCAT '/' CONCAT TRIM(CHAR(PARTITION_ID)) AS "
                                "VARCHAR(128) CCSID 1208) L FROM QSYS2.SYSTEM_STATUS_INFO"),
                  (std::vector<std::vector<std::string>>{{c.expected}}));
    }
}

TEST(DatabaseSession, ForcedNamingAndFormatsAreReportedAsConfigured) {
    boost::json::object extra;
    extra["databaseServer"] = boost::json::object{{"naming", 1}, {"dateFormat", 1}, {"commitment", 0}};
    auto sim = HostSim::start({.extra = extra});
    ASSERT_TRUE(sim) << sim.error();
    Client client((*sim)->port("database"));
    // The client asks for naming 0 and commitment 1, the opposite of the configuration, so the
    // checks pass only if the configured values win.
    auto a = client.open(2, "TESTUSER", "Secret1", 0, 1);
    const auto& attr = a.at(0x3804);
    EXPECT_EQ(be16(attr, 2 + 0), 1);
    EXPECT_EQ(be16(attr, 2 + 10), 1);
    EXPECT_EQ(be16(attr, 2 + 14), 0);
}

TEST(DatabaseSession, RequestsBeforeSignOnAndOversizedHandshakesDropTheConnection) {
    auto sim = HostSim::start();
    ASSERT_TRUE(sim) << sim.error();
    {
        Client c((*sim)->port("database"));
        // A prepare request with no sign-on before it; an empty frame means that no reply came.
        c.send(Client::encode(0x1803, 0xC2000000, 1, 0, {}, 1));
        EXPECT_TRUE(c.frame().empty());
    }
    {
        Client c((*sim)->port("database"));
        // The first four bytes declare a length of 0x1000 = 4096, while 20 bytes are sent. The
        // host has to judge the declared length; waiting for the other 4076 bytes would hang the
        // connection.
        Bytes big = {0, 0, 0x10, 0, 1, 0, 0xE0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x70, 0x01};
        c.send(big);
        EXPECT_TRUE(c.frame().empty());
    }
}

}  // namespace
