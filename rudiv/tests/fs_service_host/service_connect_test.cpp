// The command and file connects over TLS: a host that takes the connection
// and never answers is given up once the start-up limit has passed on the
// caller's clock, and the connection goes with the connect.

#include "rudiv/src/service/connect.hpp"

#include "rudiv/tests/support/host_client.hpp"

#include "ZEZUZ/tests/support/manual_time.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace std::chrono_literals;
using rudiv::testing::run;

TEST(ServiceConnect, OverTlsASilentServerIsGivenUpAfterThirtySeconds) {
    auto sim = hostsim::testing::HostSim::start({});
    ASSERT_TRUE(sim) << sim.error();
    std::ifstream ca_file((*sim)->ca_bundle(), std::ios::binary);
    const std::string ca{std::istreambuf_iterator<char>(ca_file), std::istreambuf_iterator<char>()};
    auto tls = zezuz::connection::tls::build_client_config(ca);
    ASSERT_TRUE(tls) << tls.error().display();
    const auto ports = *zezuz::connection::service_ports(*tls, (*sim)->tls_port("signon"),
                                                         (*sim)->tls_port("command"), (*sim)->tls_port("file"));
    auto context = run(zezuz::authentication::connect_signon(
        "localhost", "testuser", base::SecureString(std::string_view("Secret1")), ports));
    ASSERT_TRUE(context) << context.error().display();
    // Advanced once the connect sleeps on the clock and the host has taken
    // the connection it never answers.
    const auto hung = [&] {
        auto faults = (*sim)->control({{"listFaults", true}});
        return faults && faults->at("faults").as_array().empty();
    };
    const auto check = [](const auto& connected, const std::string& label) {
        ASSERT_FALSE(connected) << label;
        EXPECT_EQ(connected.error().display(), "TLS " + label + " startup timed out after 30 seconds");
        EXPECT_EQ(connected.error().category(), zezuz::ErrorCategory::Connection);
        const auto* io = base::find_io_error(connected.error());
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->kind(), base::IoErrorKind::TimedOut);
    };
    {
        ASSERT_TRUE((*sim)->set_fault({.name = "hang", .server = "command", .once = true}));
        base::async::ManualClock clock;
        check(zezuz::testing::run_advancing(rudiv::service::connect_command_service(*context, ports, clock), clock,
                                            hung, 30s),
              "command");
    }
    {
        ASSERT_TRUE((*sim)->set_fault({.name = "hang", .server = "file", .once = true}));
        base::async::ManualClock clock;
        check(zezuz::testing::run_advancing(rudiv::service::connect_file_service(*context, ports, clock), clock, hung,
                                            30s),
              "file");
    }
    // With the host answering, both connect over TLS as before.
    base::async::ManualClock clock;
    auto command = run(rudiv::service::connect_command_service(*context, ports, clock));
    EXPECT_TRUE(command) << command.error().display();
    auto files = run(rudiv::service::connect_file_service(*context, ports, clock));
    EXPECT_TRUE(files) << files.error().display();
}

}  // namespace
