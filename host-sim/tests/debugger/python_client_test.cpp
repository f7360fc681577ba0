// An independent client, written in Python with nothing but its standard
// library, does the hub handshake, authentication and handover against the
// host-sim process.

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Collects the command's standard output until end of file and hands back through `status` the raw
// wait status from pclose: 0 when the command exited with 0, -1 when the pipe could not be opened.
// Standard error is not captured.
std::string run(const std::string& command, int& status) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    // release() takes the stream from the unique_ptr first, so it is closed once, here, where the
    // exit status can be kept; the deleter would drop it.
    status = ::pclose(pipe.release());
    return out;
}

TEST(DebugHubPython, StandardLibraryClientCompletesHandshakeAuthenticationAndHandover) {
    if (std::system((base::testing::python3() + " -c 1 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 is not installed";
    const auto script = base::testing::build_path(HOSTSIM_DEBUGGER_SCRIPTS) + "/hub_client.py";
    // The empty optional runs against the host's own version with no fault set; 760000 is forced
    // through the fault, and each round starts a host of its own.
    for (const auto version : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{760000}}) {
        SCOPED_TRACE(version ? "debug server at 7.6" : "debug server at 7.60001");
        std::vector<hostsim::testing::Fault> faults;
        if (version) {
            faults.push_back({.name = "debug-version", .server = "debughub", .request = "server-reply", .value = version});
        }
        auto sim = hostsim::testing::HostSim::start(
            {.tls = hostsim::testing::TlsIdentity::None, .faults = faults});
        ASSERT_TRUE(sim) << sim.error();
        int status = 0;
        auto out = run(base::testing::python3() + " " + script + " 127.0.0.1 " +
                           std::to_string((*sim)->port("debughub")) + " testuser Secret1",
                       status);
        ASSERT_EQ(status, 0) << out;
        auto report = boost::json::parse(out).as_object();
        EXPECT_TRUE(report["ok"].as_bool()) << out;
        EXPECT_EQ(report["hub"].as_object()["systemName"].as_string(), "ZIDSIM");
        // The script reports serverResult in the forced-version round and leaves it out in the
        // other.
        EXPECT_EQ(report.contains("serverResult"), version.has_value()) << out;
        // Wrong credentials fail the script at the hub.
        auto refused = run(base::testing::python3() + " " + script + " 127.0.0.1 " +
                               std::to_string((*sim)->port("debughub")) + " TESTUSER Wrong99",
                           status);
        // A non-zero status is enough here; the output is then searched as text, not parsed as
        // JSON.
        EXPECT_NE(status, 0) << refused;
        EXPECT_NE(refused.find("\"hubResult\": 196619"), std::string::npos) << refused;
    }
}

}  // namespace
