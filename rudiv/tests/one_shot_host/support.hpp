#pragma once
// Shared set-up of the one-shot tests: host-sim as its own process with one
// source library, the operation state that signs on to it, the scripted
// commands and counters of its control endpoint, and a driver that runs many
// operations on the test I/O context while a ManualClock stands for time.

#include "rudiv/src/one_shot/run.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace rudiv::testing {

namespace fs = std::filesystem;

inline boost::json::object one_shot_host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 277, "members": [
          {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]},
          {"name": "PAYROLL", "type": "RPGLE", "lines": ["**FREE", "dcl-s total packed(9:2);",
            "total = amount * 2;", "dsply total;", "return;"]},
          {"name": "ORDERS", "type": "SQLRPGLE", "lines": ["**FREE", "dcl-s n int(10);",
            "exec sql select count(*) into :n from orders;", "dsply n;", "exec sql commit;", "nosuch = 1;",
            "return;"]}]},
        {"name": "QCLSRC", "recordLength": 92, "ccsid": 277, "members": [
          {"name": "START", "type": "CLLE", "lines": ["PGM", "ENDPGM"]}]},
        {"name": "QCSRC", "recordLength": 92, "ccsid": 277, "members": [
          {"name": "MAIN", "type": "C", "lines": ["int main(void) {", "  return 0;", "}"]},
          {"name": "REPORT", "type": "SQLC", "lines": ["#include <stdio.h>", "EXEC SQL INCLUDE SQLCA;",
            "EXEC SQL BEGIN DECLARE SECTION;", "long rc;", "EXEC SQL END DECLARE SECTION;", "int main(void) {",
            "  EXEC SQL VALUES 1 INTO :rc;", "  printf(\"%ld\\n\", rc);", "  return undefined_rc;", "}"]}]}]}]
    })")
        .as_object();
}

class OneShotHost : public ::testing::Test {
protected:
    static void start(std::uint32_t job_ccsid) {
        host_ = start_signed_on(one_shot_host_config(), job_ccsid);
        if (host_) fs::create_directories(host_->sim->dir() / "ifs" / "tmp");
        if (host_) base_jobs_ = job_count();
    }
    static void SetUpTestSuite() { start(277); }
    static void TearDownTestSuite() { host_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(host_);
        ASSERT_TRUE(control({{"clearScriptedCommands", true}}));
        // The sessions of the tests before have ended their host jobs (a
        // dropped connection ends its job a moment later), so that a test's
        // job counts are its own.
        ASSERT_TRUE(jobs_settle_to(base_jobs_));
    }

    static hostsim::testing::HostSim& sim() { return *host_->sim; }

    // A fresh operation state on `clock` (the steady clock when none).
    static std::unique_ptr<one_shot::OperationState> state(base::async::Clock* clock = nullptr) {
        auto s = std::make_unique<one_shot::OperationState>(one_shot::new_operation_state(
            host_->context, one_shot::OneShotPorts{0, sim().port("command"), sim().port("file")}));
        if (clock) s->clock = clock;
        return s;
    }

    static std::expected<boost::json::object, std::string> control(const boost::json::object& request) {
        return sim().control(request);
    }
    static void script(boost::json::object command) {
        auto ok = control({{"scriptedCommand", std::move(command)}});
        ASSERT_TRUE(ok) << ok.error();
    }
    // How often the host has run `command` since it started.
    static std::uint64_t runs_of(const std::string& command) {
        auto counts = control({{"commandCounts", true}});
        if (!counts) return 0;
        const auto& table = counts->at("commands").as_object();
        auto it = table.find(command);
        return it == table.end() ? 0 : it->value().to_number<std::uint64_t>();
    }
    // Stream files left in the host's /tmp whose names start with `prefix`.
    static std::vector<std::string> tmp_files(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(sim().dir() / "ifs" / "tmp")) {
            auto name = e.path().filename().string();
            if (name.starts_with(prefix)) out.push_back(name);
        }
        return out;
    }
    static std::size_t job_count() {
        auto jobs = sim().jobs();
        return jobs ? jobs->size() : 0;
    }
    // Waits (short polls, up to 30 s on a loaded machine) until the host runs
    // `count` server jobs: a dropped connection ends its job a moment later.
    static bool jobs_settle_to(std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            if (job_count() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static inline std::unique_ptr<SignedOnHost> host_;
    static inline std::size_t base_jobs_ = 0;
};

// Runs the I/O context's ready work, then checks `condition`, until it holds
// or a bounded number of polls passed (about 30 s on a loaded machine).
inline bool drive_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 15000; ++i) {
        test_io().restart();
        test_io().poll();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

inline std::string text_of(const zezuz::ZezuzError& e) { return e.display(); }

}  // namespace rudiv::testing
