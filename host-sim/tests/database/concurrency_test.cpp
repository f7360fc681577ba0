// Jobs of the database server side by side against host-sim as a process:
// statements that never end on two jobs while a third signs on and works,
// a cancel from another connection, a client that goes away in the middle
// of its statement (its uncommitted work goes back), the host's end while
// statements run, and the bound on a statement's memory.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace concurrency_test {
using namespace dbtest;
using hostsim::testing::HostSim;

// A query that runs until something stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R) SELECT COUNT(*) FROM R";

boost::json::object host_config(boost::json::object extra = {}) {
    extra["libraries"] = boost::json::array{boost::json::object{{"name", "APP"}, {"text", "Application data"}}};
    return extra;
}

std::string job_identifier(const Reply& attributes) {
    return hostsim::wire::decode(ByteView(attributes.at(0x3804)).subspan(2 + 88, 26), 37).value();
}

// A signed-on database job with its statement session.
struct Job {
    Client client;
    std::string id;
    Session session{client};
    Job(std::uint16_t port, std::uint16_t commitment = 0) : client(port) {
        auto a = client.open(2, "TESTUSER", "Secret1", 0, commitment);
        EXPECT_EQ(a.error_class, 0);
        if (a.has(0x3804)) id = job_identifier(a);
        EXPECT_EQ(session.create_rpb().error_class, 0);
    }
};

// Waits (bounded) until `done` holds; each look is a request to the host.
template <typename F>
bool eventually(F&& done) {
    for (int attempt = 0; attempt < 4000; ++attempt) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool in_request(HostSim& sim, const std::vector<std::string>& ids) {
    auto r = sim.control(boost::json::object{{"databaseJobsInRequest", true}});
    if (!r) return false;
    std::vector<std::string> running;
    for (const auto& j : r->at("jobs").as_array()) running.emplace_back(j.as_string());
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return std::find(running.begin(), running.end(), id) != running.end(); });
}

std::size_t job_count(HostSim& sim) {
    auto jobs = sim.jobs();
    return jobs ? jobs->size() : 0;
}

TEST(DatabaseConcurrency, EndlessStatementsHoldUpOnlyTheirOwnJobs) {
    auto sim = HostSim::start({.extra = host_config()});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    const auto port = host.port("database");
    Job a(port), b(port, 2);
    ASSERT_EQ(a.session.prepare(kEndless, 2).error_class, 0);
    // b's unit of work: rows that a rollback takes back.
    ASSERT_EQ(b.session.run("CREATE TABLE APP.WORK (X INTEGER)").error_class, 0);
    ASSERT_EQ(b.session.run("INSERT INTO APP.WORK VALUES (1), (2)").error_class, 0);
    ASSERT_EQ(b.session.prepare(kEndless, 2).error_class, 0);

    auto first = std::async(std::launch::async, [&] { return a.session.open(); });
    auto second = std::async(std::launch::async, [&] { return b.session.open(); });
    ASSERT_TRUE(eventually([&] { return in_request(host, {a.id, b.id}); }));

    // A third job signs on and works while both run.
    Job w(port);
    ASSERT_EQ(w.session.run("CREATE TABLE APP.SIDE (N INTEGER)").error_class, 0);
    ASSERT_EQ(w.session.run("INSERT INTO APP.SIDE VALUES (7)").error_class, 0);
    EXPECT_EQ(w.session.query("SELECT N FROM APP.SIDE"), (std::vector<std::vector<std::string>>{{"7"}}));
    // Other jobs see b's uncommitted rows (no commitment control of reads).
    EXPECT_EQ(w.session.query("SELECT COUNT(*) FROM APP.WORK"), (std::vector<std::vector<std::string>>{{"2"}}));

    // The third job cancels a's statement; a goes on with its next one.
    auto cancel = w.client.request(0x1818, 0x80000000, {{0x3826, textp(a.id, 37)}}, 0);
    EXPECT_EQ(cancel.error_class, 0);
    auto cancelled = first.get();
    EXPECT_EQ(cancelled.error_class, 1);
    EXPECT_EQ(cancelled.sqlcode(), -952);
    EXPECT_EQ(cancelled.sqlstate(), "57014");
    EXPECT_EQ(a.session.query("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1"), (std::vector<std::vector<std::string>>{{"Y"}}));

    // b's client goes away in the middle of its statement: the statement
    // ends, the job ends and its uncommitted rows go back.
    const auto before = job_count(host);
    ::shutdown(b.client.fd(), SHUT_RDWR);
    (void)second.get();
    ASSERT_TRUE(eventually([&] { return job_count(host) == before - 1; }));
    EXPECT_EQ(w.session.query("SELECT COUNT(*) FROM APP.WORK"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// The return code of a remote command reply (0 = the command ran).
std::uint16_t command_rc(const Bytes& reply) { return reply.size() >= 22 ? be16(reply, 20) : 0xFFFF; }

TEST(DatabaseConcurrency, RunsqlHoldsUpOnlyItsOwnJobAndEndsWithItsClient) {
    auto sim = HostSim::start({.extra = host_config()});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    Job reader(host.port("database"));
    ASSERT_EQ(reader.session.run("CREATE TABLE APP.T (A INTEGER)").error_class, 0);
    ASSERT_EQ(reader.session.run("INSERT INTO APP.T VALUES (1)").error_class, 0);
    hostsim_test::CommandClient command(host.port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(command.start_rc, 0u);
    auto running = std::async(std::launch::async, [&] {
        return command.run(
            "RUNSQL SQL('UPDATE APP.T SET A = (WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL "
            "SELECT N + 1 FROM R) SELECT COUNT(*) FROM R)') COMMIT(*NONE)");
    });
    ASSERT_TRUE(eventually([&] {
        auto r = host.control(boost::json::object{{"requestsRunning", true}});
        return r && r->at("count").as_int64() >= 1;
    }));
    // Another job reads while the command runs, and it still runs.
    EXPECT_EQ(reader.session.query("SELECT A FROM APP.T"), (std::vector<std::vector<std::string>>{{"1"}}));
    auto still = host.control(boost::json::object{{"requestsRunning", true}});
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(still->at("count").as_int64(), 1);
    // The command's client goes away: its statement ends and changes nothing.
    command.drop();
    (void)running.get();
    ASSERT_EQ(reader.session.run("INSERT INTO APP.T VALUES (2)").error_class, 0);
    EXPECT_EQ(reader.session.query("SELECT A FROM APP.T ORDER BY A"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    hostsim_test::CommandClient next(host.port("command"), 2, "TESTUSER", "Secret1");
    EXPECT_EQ(command_rc(next.run("RUNSQL SQL('DELETE FROM APP.T WHERE A = 2') COMMIT(*NONE)")), 0);
}

TEST(DatabaseConcurrency, HostEndsOnSigtermWhileStatementsRun) {
    auto sim = HostSim::start({.extra = host_config(), .leak_check = true});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    Job a(host.port("database")), b(host.port("database"));
    ASSERT_EQ(a.session.prepare(kEndless, 2).error_class, 0);
    ASSERT_EQ(b.session.prepare(kEndless, 2).error_class, 0);
    auto first = std::async(std::launch::async, [&] { return a.session.open(); });
    auto second = std::async(std::launch::async, [&] { return b.session.open(); });
    ASSERT_TRUE(eventually([&] { return in_request(host, {a.id, b.id}); }));
    EXPECT_TRUE(host.terminate());
    (void)first.get();
    (void)second.get();
}

TEST(DatabaseConcurrency, StatementsEndAtTheirMemoryBound) {
    auto sim = HostSim::start({.extra = host_config({{"statementMemoryBytes", 4 * 1024 * 1024}, {"valueBytes", 65536}})});
    ASSERT_TRUE(sim) << sim.error();
    Job a((*sim)->port("database"), 2);
    struct Case {
        const char* statement;
    };
    const Case cases[] = {
        // Every row kept for the sort.
        {"WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R) "
         "SELECT N FROM R ORDER BY N DESC"},
        // A value past the per-value bound.
        {"SELECT LENGTH(RANDOMBLOB(100000)) FROM SYSIBM.SYSDUMMY1"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(a.session.prepare(c.statement, 2).error_class, 0) << c.statement;
        auto r = a.session.open();
        EXPECT_EQ(r.error_class, 1) << c.statement;
        EXPECT_EQ(r.sqlcode(), -904) << c.statement;
        EXPECT_EQ(r.sqlstate(), "57011") << c.statement;
    }
    // An unbounded change in a unit of work: its undo log is held to the
    // bound too, and the statement changes nothing.
    ASSERT_EQ(a.session.run("CREATE TABLE APP.BIG (X VARCHAR(1000))").error_class, 0);
    auto big = a.session.run(
        "INSERT INTO APP.BIG WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R "
        "WHERE N < 100000) SELECT HEX(RANDOMBLOB(400)) FROM R");
    EXPECT_EQ(big.error_class, 1);
    EXPECT_EQ(big.sqlcode(), -904);
    EXPECT_EQ(a.session.query("SELECT COUNT(*) FROM APP.BIG"), (std::vector<std::vector<std::string>>{{"0"}}));
    // The job goes on.
    EXPECT_EQ(a.session.query("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1"), (std::vector<std::vector<std::string>>{{"Y"}}));
}

}  // namespace concurrency_test
