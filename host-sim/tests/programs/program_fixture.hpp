/*
 * Tests build parameters with the helpers here, hand them to ProgramTest::call, and read the
 * buffers that come back in CallResult. Before a test body runs, SetUp seeds an in-memory state
 * from configure(), moves it into the host and starts two jobs on it. Both jobs share that host
 * state but have their own QTEMP, so one can hold a lock that the other runs into. Calls and
 * commands go to job_ unless the test passes another job.
 */
#pragma once
// An in-process host with two jobs, and calls of its programs with
// parameters built as a client sends them.

#include "host-sim/src/cl/command_objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/registry.hpp"
#include "host-sim/src/state/seed.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostsim_test {

using hostsim::programs::Parameter;
using Bytes = std::vector<std::uint8_t>;

// Names are encoded in CCSID 37 whatever the CCSID of the calling job, so a job started with 277
// still receives the same name bytes.
inline Bytes name(const std::string& n, std::size_t width) { return hostsim::wire::name_field(n, width, 37); }
inline Bytes qualified(const std::string& object, const std::string& library) {
    auto a = name(object, 10);
    auto b = name(library, 10);
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
// Reads through at(), so a buffer that is too short throws instead of yielding a value from beyond
// its end.
inline std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
           b.at(at + 3);
}
// The range from at to at + n must lie inside the buffer, because subspan does not check it.
// Trailing blanks are dropped, so a blank field compares equal to "".
inline std::string text_at(const Bytes& b, std::size_t at, std::size_t n, std::uint32_t ccsid = 37) {
    auto t = hostsim::wire::decode(std::span<const std::uint8_t>(b).subspan(at, n), ccsid);
    std::string s = t ? *t : std::string("<undecodable>");
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
inline Parameter in(Bytes data) {
    auto n = static_cast<std::uint32_t>(data.size());
    data.resize(n);
    return Parameter{std::move(data), n, hostsim::programs::kInput};
}
inline Parameter out(std::uint32_t n) { return Parameter{Bytes(n, 0), n, hostsim::programs::kOutput}; }
// The error code with room for a message (bytes provided 16) or none (0).
inline Parameter errc(std::uint32_t provided = 16) {
    // The buffer has at least 8 bytes even when 0 are provided, since error_id reads the four
    // bytes at offset 4. The default gives 00 00 00 10 followed by 12 zero bytes.
    auto d = be32(provided);
    d.resize(std::max<std::uint32_t>(provided, 8), 0);
    auto n = static_cast<std::uint32_t>(d.size());
    return Parameter{std::move(d), n, hostsim::programs::kInOut};
}
// The message id an error-code parameter reports, empty when none.
inline std::string error_id(const Parameter& p) {
    if (u32_at(p.data, 4) == 0) return {};
    return text_at(p.data, 8, 7);
}

// A failure shows in one of two places: with room in the error code, ok can stay true and the id
// is in that parameter; without room, ok is false and escape has the id. Tests for errors must
// look at the right one.
struct CallResult {
    bool ok = false;
    std::vector<Parameter> params;
    std::string escape;  // id of the escape message when the program failed
};

class ProgramTest : public ::testing::Test {
protected:
    hostsim::config::Config config_;

    virtual void configure(hostsim::config::Config& config) {
        hostsim::config::Library demo{"DEMO", "Demo library", {}};
        // The members are not in name order here, while the list tests expect #NATION, ALPHA,
        // ORDERS.
        demo.files.push_back({"QRPGLESRC",
                              112,
                              37,
                              "RPG sources",
                              {{"ORDERS", "RPGLE", "Order entry", {"dcl-s x int(10);"}},
                               {"#NATION", "RPGLE", "National", {}},
                               {"ALPHA", "SQLRPGLE", "First", {}}}});
        demo.files.push_back({"QCLSRC", 92, 277, "", {}});
        config.libraries = {demo, {"OTHER", "", {}}};
    }

    void SetUp() override {
        configure(config_);
        auto state = hostsim::state::State::open(":memory:");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use host_ and
        // the jobs unchecked.
        ASSERT_TRUE(state);
        ASSERT_TRUE(hostsim::state::seed(**state, config_));
        hostsim::cl::seed_command_objects(**state);
        host_ = std::make_unique<hostsim::Host>(io_, config_, std::move(*state));
        job_ = start_job();
        other_ = start_job();
    }

    std::shared_ptr<hostsim::state::Job> start_job(std::uint32_t ccsid = 37) {
        auto job = host_->jobs.start("TESTUSER");
        job->ccsid = ccsid;
        job->system_library_list = {"QSYS"};
        job->library_list = {"QTEMP", "DEMO"};
        host_->state->create_library(job->qtemp_key(), "");
        return job;
    }

    CallResult call(const std::string& program, std::vector<Parameter> params, hostsim::state::Job* job = nullptr) {
        auto* def = hostsim::programs::find_program("QSYS", program);
        EXPECT_NE(def, nullptr) << program;
        CallResult r;
        if (!def) return r;
        hostsim::programs::ProgramCall c(*host_, job ? *job : *job_, params);
        r.ok = def->run(c);
        if (!c.messages.empty()) r.escape = c.messages.back().id;
        // The parameters are handed back after the run, so callers find outputs at the same index
        // they passed them.
        r.params = std::move(params);
        return r;
    }

    bool run(const std::string& command, hostsim::state::Job* job = nullptr) {
        return hostsim::cl::run_command(*host_, job ? *job : *job_, command).ok;
    }

    // Members are destroyed in reverse order: the jobs are released first, then the host, then the
    // io_context it was built with.
    boost::asio::io_context io_;
    std::unique_ptr<hostsim::Host> host_;
    std::shared_ptr<hostsim::state::Job> job_, other_;
};

}  // namespace hostsim_test
