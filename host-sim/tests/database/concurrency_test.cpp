// Jobs of the database server side by side against host-sim as a process:
// statements that never end on two jobs while a third signs on and works,
// a cancel from another connection, a client that goes away in the middle
// of its statement (its uncommitted work goes back), the host's end while
// statements run, the bound on a statement's memory, and the tables and
// aliases a unit of work makes and drops as another job sees them after its
// commit, its rollback or its end.

#include "db_session.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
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
    // b's unit of work: rows that a rollback takes back (in a table it committed).
    ASSERT_EQ(b.session.run("CREATE TABLE APP.WORK (X INTEGER)").error_class, 0);
    ASSERT_EQ(b.session.run("COMMIT").error_class, 0);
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
    // The reader's request counts until its job has let it go, which may be
    // just after its answer arrived; the command's stays.
    EXPECT_TRUE(eventually([&] {
        auto r = host.control(boost::json::object{{"requestsRunning", true}});
        return r && r->at("count").as_int64() == 1;
    }));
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

// Two connections through the database server: a reader at cursor
// stability (2) never sees the other job's uncommitted rows; it waits for
// them (the host's row locks) until the other job commits or rolls back,
// and gives up with SQL0913 once the lock wait time-out of the host's clock
// has passed. Readers below it (*NONE 0, *CHG 1) read them at once.
TEST(DatabaseConcurrency, AReaderAtCursorStabilitySeesCommittedRowsOnly) {
    auto sim = HostSim::start({.extra = host_config({{"manualClock", true}, {"lockWaitMilliseconds", 30000}})});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    const auto port = host.port("database");
    Job writer(port, 2), reader(port, 1), dirty(port, 2), plain(port, 0);
    ASSERT_EQ(writer.session.run("CREATE TABLE APP.ISO (N INTEGER)").error_class, 0);
    ASSERT_EQ(writer.session.run("INSERT INTO APP.ISO VALUES (1), (2)").error_class, 0);
    ASSERT_EQ(writer.session.run("COMMIT").error_class, 0);
    const std::string count = "SELECT COUNT(*), MAX(N) FROM APP.ISO";
    using Rows = std::vector<std::vector<std::string>>;
    // The reader's query, started while the writer's unit holds rows.
    auto read_while_held = [&] {
        auto rows = std::async(std::launch::async, [&] { return reader.session.query(count); });
        EXPECT_TRUE(eventually([&] { return in_request(host, {reader.id}); }));
        return rows;
    };

    struct Case {
        const char* name;
        const char* change;  // the writer's uncommitted change
        const char* end;     // how the writer's unit ends
        Rows uncommitted, after;
    };
    const std::vector<Case> cases = {
        {"a row added, rolled back", "INSERT INTO APP.ISO VALUES (3)", "ROLLBACK", {{"3", "3"}}, {{"2", "2"}}},
        {"a row added, committed", "INSERT INTO APP.ISO VALUES (3)", "COMMIT", {{"3", "3"}}, {{"3", "3"}}},
        {"a row changed, rolled back", "UPDATE APP.ISO SET N = 9 WHERE N = 1", "ROLLBACK", {{"3", "9"}}, {{"3", "3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writer.session.run(c.change).error_class, 0);
        // Below cursor stability the uncommitted rows are read at once.
        EXPECT_EQ(dirty.session.query(count), c.uncommitted);
        EXPECT_EQ(plain.session.query(count), c.uncommitted);
        // The writer reads its own.
        EXPECT_EQ(writer.session.query(count), c.uncommitted);
        auto rows = read_while_held();
        ASSERT_EQ(writer.session.run(c.end).error_class, 0);
        EXPECT_EQ(rows.get(), c.after);
    }

    // Held past the lock wait time-out: SQL0913, and the reader goes on.
    // (the clock moves once the reader waits, the end of its wait fixed)
    ASSERT_EQ(writer.session.run("DELETE FROM APP.ISO WHERE N = 2").error_class, 0);
    ASSERT_EQ(reader.session.prepare(count, 2).error_class, 0);
    auto opened = std::async(std::launch::async, [&] { return reader.session.open(); });
    ASSERT_TRUE(eventually([&] {
        auto waits = host.control({{"lockWaits", true}});
        return waits && waits->at("count").to_number<int>() == 1;
    }));
    ASSERT_TRUE(host.control({{"advanceClock", 30000}}));
    auto refused = opened.get();
    EXPECT_EQ(refused.error_class, 1);
    EXPECT_EQ(refused.sqlcode(), -913);
    EXPECT_EQ(refused.sqlstate(), "57033");
    ASSERT_EQ(writer.session.run("ROLLBACK").error_class, 0);
    EXPECT_EQ(reader.session.query(count), (Rows{{"3", "3"}}));
}

// Each commitment level a client asks (0x380E) reads another job's
// uncommitted row as the host's level does: *NONE (0) and *CHG (2) at once,
// *CS (1), *ALL (3) and *RR (4) only once the writer's unit has ended.
TEST(DatabaseConcurrency, EachCommitmentLevelReadsUncommittedRowsAsTheHostDoes) {
    auto sim = HostSim::start({.extra = host_config({{"manualClock", true}, {"lockWaitMilliseconds", 30000}})});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    const auto port = host.port("database");
    Job writer(port, 2);
    ASSERT_EQ(writer.session.run("CREATE TABLE APP.LVL (N INTEGER)").error_class, 0);
    ASSERT_EQ(writer.session.run("INSERT INTO APP.LVL VALUES (1)").error_class, 0);
    ASSERT_EQ(writer.session.run("COMMIT").error_class, 0);
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        std::uint16_t level;
        bool dirty;
    };
    for (const auto c : {Case{0, true}, Case{1, false}, Case{2, true}, Case{3, false}, Case{4, false}}) {
        SCOPED_TRACE(c.level);
        Job reader(port, c.level);
        ASSERT_EQ(writer.session.run("INSERT INTO APP.LVL VALUES (2)").error_class, 0);
        if (c.dirty) {
            EXPECT_EQ(reader.session.query("SELECT COUNT(*) FROM APP.LVL"), (Rows{{"2"}}));
            ASSERT_EQ(writer.session.run("ROLLBACK").error_class, 0);
            continue;
        }
        auto rows =
            std::async(std::launch::async, [&] { return reader.session.query("SELECT COUNT(*) FROM APP.LVL"); });
        ASSERT_TRUE(eventually([&] { return in_request(host, {reader.id}); }));
        ASSERT_EQ(writer.session.run("ROLLBACK").error_class, 0);
        EXPECT_EQ(rows.get(), (Rows{{"1"}}));
    }
}

// A reader at repeatable read (*ALL, 3) and serializable (*RR, 4) keeps
// what it read locked until its unit of work ends: another job's change of
// a row it read waits for the unit (SQL0913 past the lock wait), so its
// second read finds what its first found. At repeatable read another row
// changes and a row is added at once; at serializable the table it read is
// locked whole, so the insert waits too.
TEST(DatabaseConcurrency, ReadersAtRepeatableReadHoldWhatTheyRead) {
    auto sim = HostSim::start({.extra = host_config({{"manualClock", true}, {"lockWaitMilliseconds", 30000}})});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    const auto port = host.port("database");
    Job writer(port, 0), adder(port, 0);
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        std::uint16_t level;
        bool table_locked;
        Rows after;
    };
    const Case cases[] = {{3, false, {{"11"}, {"21"}, {"30"}}}, {4, true, {{"11"}, {"20"}, {"30"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const auto table = fmt::format("APP.RR{}", c.level);
        ASSERT_EQ(writer.session.run(fmt::format("CREATE TABLE {} (ID INTEGER, V INTEGER)", table)).error_class, 0);
        ASSERT_EQ(writer.session.run(fmt::format("INSERT INTO {} VALUES (1, 10), (2, 20)", table)).error_class, 0);
        Job reader(port, c.level);
        const auto read = fmt::format("SELECT V FROM {} WHERE ID = 1", table);
        EXPECT_EQ(reader.session.query(read), (Rows{{"10"}}));
        if (!c.table_locked) {
            EXPECT_EQ(writer.session.run(fmt::format("UPDATE {} SET V = 21 WHERE ID = 2", table)).error_class, 0);
        }
        auto update = std::async(std::launch::async, [&] {
            return writer.session.run(fmt::format("UPDATE {} SET V = 11 WHERE ID = 1", table));
        });
        std::future<Reply> insert;
        if (c.table_locked) {
            insert = std::async(std::launch::async,
                                [&] { return adder.session.run(fmt::format("INSERT INTO {} VALUES (3, 30)", table)); });
            ASSERT_TRUE(eventually([&] { return in_request(host, {writer.id, adder.id}); }));
        } else {
            EXPECT_EQ(adder.session.run(fmt::format("INSERT INTO {} VALUES (3, 30)", table)).error_class, 0);
            ASSERT_TRUE(eventually([&] { return in_request(host, {writer.id}); }));
        }
        EXPECT_EQ(reader.session.query(read), (Rows{{"10"}}));  // read again: the same
        ASSERT_EQ(reader.session.run("COMMIT").error_class, 0);
        EXPECT_EQ(update.get().error_class, 0);
        if (insert.valid()) {
            EXPECT_EQ(insert.get().error_class, 0);
        }
        EXPECT_EQ(reader.session.query(fmt::format("SELECT V FROM {} ORDER BY ID", table)), c.after);
        ASSERT_EQ(reader.session.run("COMMIT").error_class, 0);
    }

    // Past the lock wait the change fails, and the rows stay as they were.
    Job reader(port, 3);
    EXPECT_EQ(reader.session.query("SELECT V FROM APP.RR3 WHERE ID = 2"), (Rows{{"21"}}));
    auto refused =
        std::async(std::launch::async, [&] { return writer.session.run("UPDATE APP.RR3 SET V = 0 WHERE ID = 2"); });
    ASSERT_TRUE(eventually([&] {
        auto waits = host.control({{"lockWaits", true}});
        return waits && waits->at("count").to_number<int>() == 1;
    }));
    ASSERT_TRUE(host.control({{"advanceClock", 30000}}));
    auto failed = refused.get();
    EXPECT_EQ(failed.sqlcode(), -913);
    EXPECT_EQ(failed.sqlstate(), "57033");
    EXPECT_EQ(reader.session.query("SELECT V FROM APP.RR3 WHERE ID = 2"), (Rows{{"21"}}));
}

// A FOR UPDATE cursor locks the row it is on: another job's change of that
// row waits until the cursor moves on or closes; a positioned UPDATE or
// DELETE (WHERE CURRENT OF the name the client gave the cursor's request
// parameter block) changes exactly that row.
TEST(DatabaseConcurrency, ForUpdateCursorsLockTheirRowAndPositionedStatementsChangeIt) {
    auto sim = HostSim::start({.extra = host_config({{"manualClock", true}, {"lockWaitMilliseconds", 30000}})});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    const auto port = host.port("database");
    Job owner(port, 2), other(port, 0);
    using Rows = std::vector<std::vector<std::string>>;
    ASSERT_EQ(owner.session.run("CREATE TABLE APP.FU (ID INTEGER, V VARCHAR(10))").error_class, 0);
    ASSERT_EQ(owner.session.run("INSERT INTO APP.FU VALUES (1, 'a'), (2, 'b'), (3, 'c')").error_class, 0);
    ASSERT_EQ(owner.session.run("COMMIT").error_class, 0);
    // The cursor's block, named as a JDBC driver names it (CCSID 37).
    Session cursor(owner.client, 2);
    ASSERT_EQ(
        owner.client.request(0x1D00, 0xC2000000, {{0x3806, textp("STMT0002", 37)}, {0x380B, textp("CRSR0002", 37)}}, 2)
            .error_class,
        0);
    ASSERT_EQ(cursor.prepare("SELECT ID, V FROM APP.FU FOR UPDATE", 2).error_class, 0);
    ASSERT_EQ(cursor.open().error_class, 0);
    EXPECT_EQ(rows_of(cursor.fetch(1), cursor.columns()), (Rows{{"1", "a"}}));

    // Held: the other job's change of row 1 waits; row 3 changes at once.
    EXPECT_EQ(other.session.run("UPDATE APP.FU SET V = 'z' WHERE ID = 3").error_class, 0);
    auto waiting =
        std::async(std::launch::async, [&] { return other.session.run("UPDATE APP.FU SET V = 'o' WHERE ID = 1"); });
    ASSERT_TRUE(eventually([&] { return in_request(host, {other.id}); }));
    // Released once the cursor moves to row 2.
    EXPECT_EQ(rows_of(cursor.fetch(1), cursor.columns()), (Rows{{"2", "b"}}));
    EXPECT_EQ(waiting.get().error_class, 0);

    // Positioned statements on the cursor's row, from another block.
    Session positioned(owner.client, 3);
    ASSERT_EQ(positioned.create_rpb().error_class, 0);
    auto updated = positioned.run("UPDATE APP.FU SET V = 'p' WHERE CURRENT OF \"CRSR0002\"");
    ASSERT_EQ(updated.error_class, 0) << (updated.has(0x3807) ? updated.sqlcode() : 0);
    EXPECT_EQ(updated.errd(3), 1);
    EXPECT_EQ(rows_of(cursor.fetch(1), cursor.columns()), (Rows{{"3", "z"}}));
    auto deleted = positioned.run("DELETE FROM APP.FU WHERE CURRENT OF CRSR0002");
    ASSERT_EQ(deleted.error_class, 0) << (deleted.has(0x3807) ? deleted.sqlcode() : 0);
    EXPECT_EQ(deleted.errd(3), 1);
    EXPECT_EQ(positioned.run("DELETE FROM APP.FU WHERE CURRENT OF NOSUCH").sqlcode(), -504);

    // Closed, the cursor holds nothing and positions nothing.
    cursor.close();
    EXPECT_EQ(positioned.run("DELETE FROM APP.FU WHERE CURRENT OF CRSR0002").sqlcode(), -504);
    ASSERT_EQ(owner.session.run("COMMIT").error_class, 0);
    EXPECT_EQ(other.session.query("SELECT ID, V FROM APP.FU ORDER BY ID"), (Rows{{"1", "o"}, {"2", "p"}}));
}

// The waits of a reader at cursor stability are per row: it reads at once
// the rows no other job holds, and waits only for a row it reaches, in its
// uncommitted values or in its committed ones (a row whose change moved it
// out of the query's selection is still reached), until the writer's unit
// ends. A reader at *CHG reads the uncommitted values at once.
TEST(DatabaseConcurrency, AReaderAtCursorStabilityWaitsOnlyForTheRowsItReaches) {
    auto sim = HostSim::start({.extra = host_config({{"manualClock", true}, {"lockWaitMilliseconds", 30000}})});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    const auto port = host.port("database");
    Job writer(port, 2), reader(port, 1), dirty(port, 2);
    ASSERT_EQ(writer.session.run("CREATE TABLE APP.ACCT (ID INTEGER, V DECIMAL(5, 2))").error_class, 0);
    ASSERT_EQ(writer.session.run("INSERT INTO APP.ACCT VALUES (1, 1.00), (2, 2.00), (3, 3.00)").error_class, 0);
    ASSERT_EQ(writer.session.run("COMMIT").error_class, 0);
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        const char* query;  // reaches row 2
        const char* end;    // how the writer's unit ends
        Rows after;
    };
    const std::vector<Case> cases = {
        {"the changed row, rolled back", "SELECT V FROM APP.ACCT WHERE ID = 2", "ROLLBACK", {{"2.00"}}},
        {"the changed row, committed", "SELECT V FROM APP.ACCT WHERE ID = 2", "COMMIT", {{"9.99"}}},
        {"its committed values, rolled back", "SELECT ID FROM APP.ACCT WHERE V < 2.5 ORDER BY ID", "ROLLBACK",
         {{"1"}, {"2"}}},
        {"its committed values, committed", "SELECT ID FROM APP.ACCT WHERE V < 2.5 ORDER BY ID", "COMMIT", {{"1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writer.session.run("UPDATE APP.ACCT SET V = 2.00 WHERE ID = 2").error_class, 0);
        ASSERT_EQ(writer.session.run("COMMIT").error_class, 0);
        ASSERT_EQ(writer.session.run("UPDATE APP.ACCT SET V = 9.99 WHERE ID = 2").error_class, 0);
        // Rows nobody holds are read at once; below cursor stability so is row 2.
        EXPECT_EQ(reader.session.query("SELECT V FROM APP.ACCT WHERE ID = 1"), (Rows{{"1.00"}}));
        EXPECT_EQ(reader.session.query("SELECT COUNT(*) FROM APP.ACCT WHERE ID <> 2"), (Rows{{"2"}}));
        EXPECT_EQ(dirty.session.query("SELECT V FROM APP.ACCT WHERE ID = 2"), (Rows{{"9.99"}}));
        auto rows = std::async(std::launch::async, [&] { return reader.session.query(c.query); });
        ASSERT_TRUE(eventually([&] { return in_request(host, {reader.id}); }));
        ASSERT_EQ(writer.session.run(c.end).error_class, 0);
        EXPECT_EQ(rows.get(), c.after);
    }
}

// A host killed (SIGKILL) while a unit of work is open starts again on its
// database with the unit undone: rows added and changed go back, a table
// made is gone, a table dropped is back; a committed unit stays.
TEST(DatabaseConcurrency, AUnitOfWorkOpenWhenTheHostIsKilledIsUndoneAtItsStart) {
    std::string folder = (std::filesystem::temp_directory_path() / "hostsim-killed-unit-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(folder.data()));
    const auto config = host_config({{"database", folder + "/state.db"}});
    using Rows = std::vector<std::vector<std::string>>;
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "open");
        {
            auto sim = HostSim::start({.extra = config});
            ASSERT_TRUE(sim) << sim.error();
            Job setup((*sim)->port("database"));
            for (const auto* sql : {"DROP TABLE APP.KEPT", "DROP TABLE APP.GONE", "DROP TABLE APP.MADE"})
                (void)setup.session.run(sql);
            for (const auto* sql : {"CREATE TABLE APP.KEPT (N INTEGER, T VARCHAR(10))",
                                    "INSERT INTO APP.KEPT VALUES (1, 'one'), (2, 'two')",
                                    "CREATE TABLE APP.GONE (N INTEGER)", "INSERT INTO APP.GONE VALUES (7)"})
                ASSERT_EQ(setup.session.run(sql).error_class, 0) << sql;
            Job unit((*sim)->port("database"), 2);
            for (const auto* sql : {"INSERT INTO APP.KEPT VALUES (3, 'three')", "UPDATE APP.KEPT SET T = 'uno' WHERE N = 1",
                                    "DELETE FROM APP.KEPT WHERE N = 2", "CREATE TABLE APP.MADE (Z INTEGER)",
                                    "INSERT INTO APP.MADE VALUES (5)", "DROP TABLE APP.GONE"})
                ASSERT_EQ(unit.session.run(sql).error_class, 0) << sql;
            if (commit) {
                ASSERT_EQ(unit.session.run("COMMIT").error_class, 0);
            }
            ::kill((*sim)->pid(), SIGKILL);
        }
        auto sim = HostSim::start({.extra = config});
        ASSERT_TRUE(sim) << sim.error();
        Job after((*sim)->port("database"));
        EXPECT_EQ(after.session.query("SELECT N, T FROM APP.KEPT ORDER BY N"),
                  commit ? (Rows{{"1", "uno"}, {"3", "three"}}) : (Rows{{"1", "one"}, {"2", "two"}}));
        EXPECT_EQ(after.session.prepare("SELECT Z FROM APP.MADE", 2).error_class != 0, !commit);
        EXPECT_EQ(after.session.prepare("SELECT N FROM APP.GONE", 2).error_class != 0, commit);
        if (!commit) { EXPECT_EQ(after.session.query("SELECT N FROM APP.GONE"), (Rows{{"7"}})); }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Requests that wait inside the host (a statement held by the slow knob, a
// web answer sent in slow pieces) do not hold up its end: SIGTERM ends it
// well within the harness's bound, every job ended.
TEST(DatabaseConcurrency, HostEndsOnSigtermWhileRequestsWaitInIt) {
    auto sim = HostSim::start({.extra = host_config(), .leak_check = true});
    ASSERT_TRUE(sim) << sim.error();
    auto& host = **sim;
    Job a(host.port("database"));
    ASSERT_TRUE(host.set_fault({.name = "sql-slow", .server = "database", .request = "open"}));
    ASSERT_EQ(a.session.prepare("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1", 2).error_class, 0);
    auto held = std::async(std::launch::async, [&] { return a.session.open(); });
    ASSERT_TRUE(eventually([&] {
        auto answer = host.control({{"slowRequests", true}});
        return answer && answer->at("count").to_number<int>() == 1;
    }));
    // A web answer in pieces a minute apart.
    ASSERT_TRUE(host.control({{"webKnob", {{"route", "probe"}, {"slow", 60000}}}}));
    const int web = hostsim_test::connect_loopback(host.port("web"));
    ASSERT_GE(web, 0);
    const std::string get = "GET /pages/probe.html HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(web, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    char head[16];
    ASSERT_GT(::recv(web, head, sizeof head, 0), 0);  // the head has come, the body is on its way
    EXPECT_TRUE(host.terminate());
    (void)held.get();
    ::close(web);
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
    ASSERT_EQ(a.session.run("COMMIT").error_class, 0);
    auto big = a.session.run(
        "INSERT INTO APP.BIG WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R "
        "WHERE N < 100000) SELECT HEX(RANDOMBLOB(400)) FROM R");
    EXPECT_EQ(big.error_class, 1);
    EXPECT_EQ(big.sqlcode(), -904);
    EXPECT_EQ(a.session.query("SELECT COUNT(*) FROM APP.BIG"), (std::vector<std::vector<std::string>>{{"0"}}));
    // The job goes on.
    EXPECT_EQ(a.session.query("SELECT IBMREQD FROM SYSIBM.SYSDUMMY1"), (std::vector<std::vector<std::string>>{{"Y"}}));
}

// What a job sees of a statement: a query's rows ("1 one|2 two"), "done",
// or the SQLCODE of its failure.
std::string seen(Session& s, const std::string& sql) {
    const bool query = sql.starts_with("SELECT");
    auto p = s.prepare(sql, query ? 2 : 1);
    if (p.error_class != 0) return fmt::format("SQLCODE {}", p.sqlcode());
    if (!query) {
        auto r = s.execute();
        return r.error_class == 0 ? "done" : fmt::format("SQLCODE {}", r.sqlcode());
    }
    auto o = s.open();
    if (o.error_class != 0) return fmt::format("SQLCODE {}", o.sqlcode());
    std::string out;
    for (int guard = 0; guard < 100; ++guard) {
        auto f = s.fetch(100);
        if (f.error_class == 2) break;
        if (f.error_class != 0) {
            out = fmt::format("SQLCODE {}", f.sqlcode());
            break;
        }
        for (const auto& row : rows_of(f, s.columns())) {
            out += out.empty() ? "" : "|";
            for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i];
        }
    }
    s.close();
    return out;
}

boost::json::object ddl_host() {
    boost::json::object member{{"name", "HELLO"}, {"type", "RPGLE"}, {"lines", boost::json::array{"line one", "line two"}}};
    boost::json::object file{{"name", "QRPGLESRC"}, {"members", boost::json::array{member}}};
    boost::json::object extra;
    extra["libraries"] = boost::json::array{
        boost::json::object{{"name", "APP"}, {"text", "Application data"}, {"sourceFiles", boost::json::array{file}}}};
    return extra;
}

TEST(DatabaseConcurrency, TablesAndAliasesOfAUnitOfWorkGoBackWithIt) {
    enum class End { Commit, Rollback, JobEnds };
    // Before each case, committed: APP.KEPT with an identity column, a
    // unique column and two rows; APP.LINES, an alias of a source member.
    // A statement of the work fails with the SQLCODE given, or is done.
    struct Step {
        std::string sql;
        std::string result = "done";
    };
    struct Case {
        const char* name;
        std::uint16_t commitment;
        std::vector<Step> work;
        End end;
        // What a new job then sees: the files of APP and their types (T a
        // table, A an alias), the rows of APP.KEPT and APP.NEW, and the row
        // APP.KEPT takes next.
        std::string tables, kept, made, next;
    };
    const std::string base = "KEPT T|LINES A|QRPGLESRC P", two = "1 one|2 two", none = "SQLCODE -204";
    const std::string third = "3 next";
    const std::vector<Case> cases = {
        {"a table made and filled, rolled back", 2,
         {{"CREATE TABLE APP.NEW (Z INTEGER)"}, {"INSERT INTO APP.NEW VALUES (1)"}}, End::Rollback, base, two, none,
         third},
        {"a table made and filled, committed", 2,
         {{"CREATE TABLE APP.NEW (Z INTEGER)"}, {"INSERT INTO APP.NEW VALUES (1)"}}, End::Commit,
         "KEPT T|LINES A|NEW T|QRPGLESRC P", two, "1", third},
        {"a table made from a query, the job ends", 2,
         {{"CREATE TABLE APP.NEW AS (SELECT ID AS Z FROM APP.KEPT) WITH DATA"}}, End::JobEnds, base, two, none,
         third},
        {"a table made from a query that fails, then made, rolled back", 2,
         {{"CREATE TABLE APP.NEW AS (SELECT NOSUCH FROM APP.KEPT) WITH DATA", "SQLCODE -206"},
          {"CREATE TABLE APP.NEW (Z INTEGER)"}},
         End::Rollback, base, two, none, third},
        {"a table updated and dropped, rolled back", 2,
         {{"UPDATE APP.KEPT SET NAME = 'uno' WHERE ID = 1"}, {"DROP TABLE APP.KEPT"}}, End::Rollback, base, two, none, third},
        {"a table dropped and made anew, the job ends", 2,
         {{"DROP TABLE APP.KEPT"},
          {"CREATE TABLE APP.KEPT (OTHER CHAR(1) NOT NULL UNIQUE)"},
          {"INSERT INTO APP.KEPT VALUES ('x')"}},
         End::JobEnds, base, two, none, third},
        {"a table dropped, committed", 2, {{"DROP TABLE APP.KEPT"}}, End::Commit, "LINES A|QRPGLESRC P", none, none,
         none},
        {"a table made and dropped again, rolled back", 2,
         {{"CREATE TABLE APP.NEW (Z INTEGER)"}, {"DROP TABLE APP.NEW"}}, End::Rollback, base, two, none, third},
        {"a table made, dropped and made again, committed", 2,
         {{"CREATE TABLE APP.NEW (Z INTEGER)"},
          {"DROP TABLE APP.NEW"},
          {"CREATE TABLE APP.NEW (Z INTEGER)"},
          {"INSERT INTO APP.NEW VALUES (5)"}},
         End::Commit, "KEPT T|LINES A|NEW T|QRPGLESRC P", two, "5", third},
        {"an alias made and one dropped, rolled back", 2,
         {{"CREATE ALIAS APP.MORE FOR APP.QRPGLESRC(HELLO)"}, {"DROP ALIAS APP.LINES"}}, End::Rollback, base, two, none, third},
        {"an alias dropped, committed", 2, {{"DROP ALIAS APP.LINES"}}, End::Commit, "KEPT T|QRPGLESRC P", two, none, third},
        {"without commitment control, the job ends", 0,
         {{"CREATE TABLE APP.NEW (Z INTEGER)"}, {"DROP TABLE APP.KEPT"}, {"DROP ALIAS APP.LINES"}}, End::JobEnds,
         "NEW T|QRPGLESRC P", none, "", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = HostSim::start({.extra = ddl_host()});
        ASSERT_TRUE(sim) << sim.error();
        auto& host = **sim;
        const auto port = host.port("database");
        const auto idle = job_count(host);
        {
            Job setup(port);
            for (const auto* sql : {"CREATE TABLE APP.KEPT (ID INTEGER GENERATED ALWAYS AS IDENTITY, NAME "
                                    "VARCHAR(10) NOT NULL UNIQUE)",
                                    "INSERT INTO APP.KEPT (NAME) VALUES ('one'), ('two')",
                                    "CREATE ALIAS APP.LINES FOR APP.QRPGLESRC(HELLO)"})
                ASSERT_EQ(seen(setup.session, sql), "done") << sql;
        }
        ASSERT_TRUE(eventually([&] { return job_count(host) == idle; }));
        auto worker = std::make_unique<Job>(port, c.commitment);
        for (const auto& step : c.work) EXPECT_EQ(seen(worker->session, step.sql), step.result) << step.sql;
        if (c.end == End::JobEnds) {
            ::shutdown(worker->client.fd(), SHUT_RDWR);
        } else {
            EXPECT_EQ(seen(worker->session, c.end == End::Commit ? "COMMIT" : "ROLLBACK"), "done");
        }
        worker.reset();
        // What the worker's job did not commit is back once the job has ended.
        ASSERT_TRUE(eventually([&] { return job_count(host) == idle; }));
        Job fresh(port);
        auto& s = fresh.session;
        EXPECT_EQ(seen(s, "SELECT TRIM(TABLE_NAME), TABLE_TYPE FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = 'APP' "
                          "ORDER BY 1"),
                  c.tables);
        EXPECT_EQ(seen(s, "SELECT ID, NAME FROM APP.KEPT ORDER BY ID"), c.kept);
        EXPECT_EQ(seen(s, "SELECT Z FROM APP.NEW ORDER BY Z"), c.made);
        // A table given back keeps its identity and unique key; the names
        // nothing holds can be made anew.
        if (seen(s, "INSERT INTO APP.KEPT (NAME) VALUES ('next')") == "done") {
            EXPECT_EQ(seen(s, "INSERT INTO APP.KEPT (NAME) VALUES ('next')"), "SQLCODE -803");
        }
        EXPECT_EQ(seen(s, "SELECT ID, NAME FROM APP.KEPT WHERE NAME = 'next'"), c.next);
        for (const auto& [name, make] : {std::pair{"KEPT T", "CREATE TABLE APP.KEPT (Z INTEGER)"},
                                         std::pair{"NEW T", "CREATE TABLE APP.NEW (Z INTEGER)"},
                                         std::pair{"LINES A", "CREATE ALIAS APP.LINES FOR APP.QRPGLESRC(HELLO)"}}) {
            const bool listed = ("|" + c.tables + "|").find(fmt::format("|{}|", name)) != std::string::npos;
            EXPECT_EQ(seen(s, make), listed ? "SQLCODE -601" : "done") << make;
        }
    }
}

}  // namespace concurrency_test
