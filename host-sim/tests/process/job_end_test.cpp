// A job ends as the host ends it, however its connection goes: killed from
// outside (killConnections) or with the whole host (SIGKILL, then a start on
// the same database). Its uncommitted changes to members are undone, its
// locks and its QTEMP are gone; committed changes stay.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using hostsim::testing::HostSim;
using hostsim_test::CommandClient;
using hostsim_test::u16;
namespace json = boost::json;

const std::vector<std::string> kOldText{"dcl-s x int(10);", "return;"};

class HostSimJobEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "hostsim-job-end-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
        start();
    }
    void TearDown() override {
        sim_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // host-sim on the test's database file (kept across starts).
    void start() {
        json::array lines;
        for (const auto& l : kOldText) lines.emplace_back(l);
        json::object extra{
            {"database", (dir_ / "state.db").string()},
            {"libraries",
             json::array{json::object{
                 {"name", "DEMO"},
                 {"sourceFiles", json::array{json::object{
                                     {"name", "QRPGLESRC"},
                                     {"recordLength", 112},
                                     {"members", json::array{json::object{
                                                     {"name", "HELLO"}, {"type", "RPGLE"}, {"lines", lines}}}}}}}}}}};
        auto sim = HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = extra});
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
    }
    // SIGKILL, as a crash of the host; the next start reads the same database.
    void kill_and_restart() {
        ::kill(sim_->pid(), SIGKILL);
        sim_.reset();
        start();
    }

    std::unique_ptr<CommandClient> job() {
        auto c = std::make_unique<CommandClient>(sim_->port("command"), 2, "TESTUSER", "Secret1");
        EXPECT_EQ(c->start_rc, 0u);
        return c;
    }
    static bool ok(const hostsim::wire::Bytes& reply) { return reply.size() >= 22 && u16(reply, 20) == 0; }

    json::value control(json::object request) {
        auto answer = sim_->control(request);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? json::value(*answer) : json::value();
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        auto answer = control({{"memberRecords", {{"library", "DEMO"}, {"file", "QRPGLESRC"}, {"member", "HELLO"}}}});
        if (!answer.is_object()) return out;
        for (const auto& r : answer.at("records").as_array()) {
            std::string t(r.at("text").as_string());
            while (!t.empty() && t.back() == ' ') t.pop_back();
            out.push_back(t);
        }
        return out;
    }
    std::size_t allocations() { return control({{"allocations", true}}).at("allocations").as_array().size(); }
    std::size_t qtemp_objects() { return control({{"leftovers", true}}).at("qtemp").as_array().size(); }

    // A job that holds a lock, has QTEMP objects (a source file, a table) and
    // a unit of work that rewrote the member; committed when `commit`.
    std::unique_ptr<CommandClient> job_in_unit(bool commit) {
        auto c = job();
        EXPECT_TRUE(ok(c->run("ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *SHRRD HELLO)) WAIT(0)")));
        EXPECT_TRUE(ok(c->run("CRTSRCPF FILE(QTEMP/WORK) RCDLEN(92)")));
        EXPECT_TRUE(ok(c->run("RUNSQL SQL('CREATE TABLE QTEMP.SCRATCH (N INTEGER)') COMMIT(*NONE)")));
        EXPECT_TRUE(ok(c->run("RUNSQL SQL('CREATE OR REPLACE ALIAS QTEMP.IA FOR DEMO.QRPGLESRC(HELLO)') COMMIT(*NONE)")));
        EXPECT_TRUE(ok(c->run("RUNSQL SQL('DELETE FROM QTEMP.IA') COMMIT(*CHG)")));
        EXPECT_TRUE(ok(c->run(
            "RUNSQL SQL('INSERT INTO QTEMP.IA (SRCSEQ, SRCDAT, SRCDTA) VALUES (1, 0, ''new'')') COMMIT(*CHG)")));
        if (commit) {
            EXPECT_TRUE(ok(c->run("COMMIT")));
        }
        EXPECT_EQ(texts(), std::vector<std::string>{"new"});  // others read pending work
        return c;
    }

    std::filesystem::path dir_;
    std::unique_ptr<HostSim> sim_;
};

TEST_F(HostSimJobEnd, AKilledConnectionsJobEndsAsTheHostEndsIt) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "not committed");
        auto c = job_in_unit(commit);
        EXPECT_GT(allocations(), 0u);
        EXPECT_GT(qtemp_objects(), 0u);
        // (The connection of the last round's other job may still be ending.)
        EXPECT_GE(control({{"killConnections", true}}).at("killed").as_int64(), 1);
        // By the time the answer comes, the job has ended.
        EXPECT_TRUE(sim_->jobs()->empty());
        EXPECT_EQ(texts(), commit ? std::vector<std::string>{"new"} : kOldText);
        EXPECT_EQ(allocations(), 0u);
        EXPECT_EQ(qtemp_objects(), 0u);
        // Another job may change the member at once.
        auto other = job();
        EXPECT_TRUE(ok(other->run("ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCL HELLO)) WAIT(0)")));
        EXPECT_TRUE(ok(other->run("DLCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCL HELLO))")));
        other->end_job();
    }
}

TEST_F(HostSimJobEnd, AHostKilledMidUnitStartsWithTheOldTextAndNoJobsLeftovers) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "not committed");
        auto c = job_in_unit(commit);
        c.reset();
        kill_and_restart();
        EXPECT_EQ(texts(), commit ? std::vector<std::string>{"new"} : kOldText);
        EXPECT_EQ(allocations(), 0u);
        // Job numbers start again: the new job's QTEMP is empty, and it makes
        // the same objects without finding the old ones.
        auto again = job();
        EXPECT_EQ(qtemp_objects(), 0u);
        EXPECT_TRUE(ok(again->run("CRTSRCPF FILE(QTEMP/WORK) RCDLEN(92)")));
        EXPECT_TRUE(ok(again->run("RUNSQL SQL('CREATE TABLE QTEMP.SCRATCH (N INTEGER)') COMMIT(*NONE)")));
        again->end_job();
    }
}

}  // namespace
