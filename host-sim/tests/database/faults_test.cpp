// The database server's fault knobs: each makes the reply break the rule a
// client checks, and only the reply point it names.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
using namespace dbtest;
using hostsim::testing::HostSim;

constexpr const char* kQuery = "SELECT IBMREQD FROM SYSIBM.SYSDUMMY1";

TEST(DatabaseFaults, EachKnobBreaksItsReplyCheck) {
    auto sim = HostSim::start(
        {.extra = boost::json::object{{"libraries", boost::json::array{boost::json::object{{"name", "APP"}}}}}});
    ASSERT_TRUE(sim) << sim.error();
    struct Case {
        const char* fault;
        const char* point;
        std::optional<std::int64_t> value;
        std::function<void(Session&, Client&)> check;
    } cases[] = {
        {"sql-correlation",
         "prepare",
         {},
         [](Session& s, Client& c) {
             auto r = s.prepare(kQuery, 2);
             EXPECT_EQ(r.correlation, c.correlation() + 1);
         }},
        {"sql-template",
         "prepare",
         {},
         [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).template_length, 18); }},
        {"sql-ors-handle", "prepare", {}, [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).handle, 2); }},
        {"sql-function", "prepare", {}, [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).function, 0x1800); }},
        {"sql-compressed",
         "prepare",
         {},
         [](Session& s, Client&) { EXPECT_EQ(be32(s.prepare(kQuery, 2).frame, 24), 0x80000000u); }},
        {"sql-section", "prepare", 0x3806, [](Session& s, Client&) { EXPECT_TRUE(s.prepare(kQuery, 2).has(0x3806)); }},
        {"sql-short-sqlca",
         "prepare",
         {},
         [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).at(0x3807).size(), 135u); }},
        {"sql-sqlstate", "prepare", 1,
         [](Session& s, Client&) {
             auto r = s.prepare(kQuery, 2);
             EXPECT_EQ(r.sqlcode(), 0);
             EXPECT_EQ(r.sqlstate(), "01000");
         }},
        {"sql-sqlstate", "prepare", 3,
         [](Session& s, Client&) {
             auto r = s.prepare(kQuery, 2);
             EXPECT_EQ(r.sqlcode(), 100);
             EXPECT_EQ(r.sqlstate(), "00000");
         }},
        {"sql-ended-transaction",
         "prepare",
         {},
         [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).at(0x3807)[6] & 0x02, 0x02); }},
        {"sql-descriptor", "prepare", 1,
         [](Session& s, Client&) {
             auto r = s.prepare(kQuery, 2);
             EXPECT_TRUE(r.has(0x3812) && r.has(0x3805));
         }},
        {"sql-descriptor", "prepare", 3,
         [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).at(0x3812).size(), 16u + 48 + 8 + 7 + 1); }},
        {"sql-row-size",
         "fetch",
         {},
         [](Session& s, Client&) {
             s.prepare(kQuery, 2);
             s.open();
             EXPECT_EQ(be32(s.fetch(5).at(0x380E), 16), 2u);
         }},
        {"sql-row-count", "fetch", 2,
         [](Session& s, Client&) {
             s.prepare(kQuery, 2);
             s.open();
             EXPECT_EQ(be32(s.fetch(5).at(0x380E), 4), 3u);
         }},
        {"sql-indicator",
         "fetch",
         {},
         [](Session& s, Client&) {
             s.prepare(kQuery, 2);
             s.open();
             EXPECT_EQ(be16(s.fetch(5).at(0x380E), 20), 1);
         }},
        {"sql-extra-row",
         "fetch",
         {},
         [](Session& s, Client&) {
             s.prepare(
                 "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R WHERE N < 3) "
                 "SELECT N FROM R",
                 2);
             s.open();
             EXPECT_EQ(be32(s.fetch(1).at(0x380E), 4), 2u);
         }},
        {"sql-frame-size",
         "prepare",
         {},
         [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).frame.size(), 1048577u); }},
        {"sql-reply-padding", "prepare", 2000000,
         [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).at(0x3803).size(), 2000000u); }},
        {"truncate", "prepare", 30,
         [](Session& s, Client& c) {
             c.send(Client::encode(0x1803, 0xCA800000, 1, 0, {{0x3807, textp(kQuery, 1200)}}, 9));
             EXPECT_TRUE(c.frame().empty());
             (void)s;
         }},
        {"sql-attribute", "set-attributes", 4,
         [](Session&, Client& c) {
             auto r = c.request(0x1F80, 0xC3000000, {{0x380C, u16p(0)}}, 0);
             EXPECT_EQ(r.at(0x3804)[2 + 88 + 10], 0x60);  // "-" in CCSID 37
         }},
        {"sql-attribute", "set-attributes", 3,
         [](Session&, Client& c) { EXPECT_FALSE(c.request(0x1F80, 0xC3000000, {}, 0).has(0x3804)); }},
        {"return-code", "prepare", -7, [](Session& s, Client&) { EXPECT_EQ(s.prepare(kQuery, 2).return_code, -7); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.fault, c.point));
        Client client((*sim)->port("database"));
        ASSERT_EQ(client.open(2, "TESTUSER", "Secret1").error_class, 0);
        Session s(client);
        s.create_rpb();
        ASSERT_TRUE((*sim)->set_fault(
            {.name = c.fault, .server = "database", .request = c.point, .once = true, .value = c.value}));
        try {
            c.check(s, client);
        } catch (const std::out_of_range&) {
            ADD_FAILURE() << "a section the check reads is missing";
        }
        ASSERT_TRUE((*sim)->clear_faults());
    }
}

TEST(DatabaseFaults, LobKnobsBreakTheLengthAndTheData) {
    auto sim = HostSim::start(
        {.extra = boost::json::object{{"libraries", boost::json::array{boost::json::object{{"name", "APP"}}}}}});
    ASSERT_TRUE(sim) << sim.error();
    Client c((*sim)->port("database"));
    c.open(2, "TESTUSER", "Secret1");
    Session s(c);
    s.create_rpb();
    ASSERT_EQ(s.run("CREATE TABLE APP.L (D CLOB(1M))").error_class, 0);
    ASSERT_EQ(s.run("INSERT INTO APP.L VALUES ('abc')").error_class, 0);
    s.prepare("SELECT D FROM APP.L", 2);
    s.open();
    auto locator = be32(s.fetch(1).at(0x380E), 20 + 2);
    auto retrieve = [&] {
        return c.request(0x1816, 0x84000000,
                         {{0x3818, u32p(locator)},
                          {0x3819, u32p(3)},
                          {0x381A, u32p(0)},
                          {0x381B, u8p(0xF0)},
                          {0x3821, u8p(0xF1)},
                          {0x3828, u32p(1)}});
    };
    ASSERT_TRUE(
        (*sim)->set_fault({.name = "sql-lob-length", .server = "database", .request = "retrieve-lob", .once = true}));
    EXPECT_EQ(retrieve().at(0x3810), (Bytes{0, 0, 0, 3}));
    ASSERT_TRUE((*sim)->set_fault(
        {.name = "sql-lob-length", .server = "database", .request = "retrieve-lob", .once = true, .value = 2}));
    EXPECT_EQ(retrieve().at(0x3810), (Bytes{0, 4, 0x80, 0, 0, 0}));
    EXPECT_EQ(retrieve().at(0x3810), (Bytes{0, 4, 0, 0, 0, 3}));
    ASSERT_TRUE(
        (*sim)->set_fault({.name = "sql-lob-count", .server = "database", .request = "retrieve-lob", .once = true}));
    EXPECT_EQ(be32(retrieve().at(0x380F), 2), 4u);
    EXPECT_EQ(be32(retrieve().at(0x380F), 2), 3u);
}

}  // namespace
