#pragma once
// host-sim as its own process for the member operations: a library with
// source files, command/file session pairs of the signed-on user, and reads
// of the host's state (members, command counts) to check what the operations
// left behind.

#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace member_test {

using rudiv::testing::run;

inline boost::json::object host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [
        {"name": "DEVLIB", "text": "Development", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "members": [
            {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**free", "dsply 'hello';"]},
            {"name": "BLANK", "type": "RPGLE", "text": "", "lines": ["**free"]}]},
          {"name": "QCLSRC", "recordLength": 92, "ccsid": 37, "members": [
            {"name": "START", "type": "CLLE", "text": "Start up", "lines": ["PGM", "ENDPGM"]}]}]},
        {"name": "OTHERLIB", "text": "Other", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "members": []}]}]
    })")
        .as_object();
}

// One host for a test suite; tests keep to source files of their own.
class MemberHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = rudiv::testing::start_signed_on(host_config()); }
    static void TearDownTestSuite() { host_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(host_);
        ASSERT_TRUE(host_->sim->clear_faults());
    }

    static hostsim::testing::HostSim& sim() { return *host_->sim; }

    static std::unique_ptr<rudiv::testing::SessionPair> pair() {
        auto p = rudiv::testing::open_pair(sim());
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? std::move(*p) : nullptr;
    }

    // Runs a CL command that must succeed.
    static void must_run(rudiv::qsys::CommandSession& session, const std::string& command) {
        auto reply = run(rudiv::qsys::session::run_cl_command(session, command));
        ASSERT_TRUE(reply) << command << ": " << reply.error().display();
        auto ok = rudiv::qsys::check_command_return_code(command, *reply);
        ASSERT_TRUE(ok) << ok.error();
    }

    // Member name -> source type, as the host lists them.
    static std::map<std::string, std::string> members_of(rudiv::qsys::CommandSession& session,
                                                         const std::string& library, const std::string& file) {
        std::map<std::string, std::string> out;
        auto listed = run(rudiv::qsys::session::list_members(session, library, file));
        EXPECT_TRUE(listed) << listed.error().display();
        if (listed)
            for (const auto& m : *listed) out[m.name] = m.source_type;
        return out;
    }

    // How often a CL command has run on the host so far.
    static std::uint64_t command_count(const std::string& name) {
        auto answer = sim().control(boost::json::object{{"commandCounts", true}});
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return 0;
        const auto& commands = answer->at("commands").as_object();
        auto it = commands.find(name);
        return it == commands.end() ? 0 : it->value().to_number<std::uint64_t>();
    }

    static void knob(std::string name, std::string request, bool once = false,
                     std::optional<std::int64_t> value = std::nullopt) {
        auto ok = sim().set_fault({.name = std::move(name),
                                   .server = "command",
                                   .request = std::move(request),
                                   .once = once,
                                   .value = value});
        ASSERT_TRUE(ok) << ok.error();
    }

    static inline std::unique_ptr<rudiv::testing::SignedOnHost> host_;
};

}  // namespace member_test
