#pragma once
// What the host tests of this component share: the sign-on and sessions of a
// user of a running host-sim, opened and used through run() on one I/O context.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudiv::testing {

using zezuz::testing::run;
using zezuz::testing::test_io;

// The ports of host-sim's servers (a host without a file server gets a
// placeholder port nobody connects to).
inline zezuz::connection::ServicePorts ports_of(const hostsim::testing::HostSim& sim) {
    auto file = sim.port("file");
    return *zezuz::connection::service_ports(nullptr, sim.port("signon"), sim.port("command"), file ? file : 1);
}

inline zezuz::Result<zezuz::SignedOnContext> sign_on(const hostsim::testing::HostSim& sim,
                                                     std::string user = "testuser") {
    return run(zezuz::authentication::connect_signon("127.0.0.1", std::move(user),
                                                     base::SecureString(std::string_view("Secret1")), ports_of(sim)));
}

// host-sim started with `extra` in its configuration, and the test user
// signed on to it.
struct SignedOnHost {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    zezuz::SignedOnContext context;
    zezuz::connection::ServicePorts ports;
};

// `H` derives from SignedOnHost; a failure is reported to the test and gives null.
template <class H = SignedOnHost>
std::unique_ptr<H> start_signed_on(boost::json::object extra, std::uint32_t job_ccsid = 37) {
    hostsim::testing::Options options;
    options.job_ccsid = job_ccsid;
    options.tls = hostsim::testing::TlsIdentity::None;
    options.extra = std::move(extra);
    auto sim = hostsim::testing::HostSim::start(std::move(options));
    if (!sim) {
        ADD_FAILURE() << sim.error();
        return nullptr;
    }
    auto host = std::make_unique<H>();
    host->sim = std::move(*sim);
    host->ports = ports_of(*host->sim);
    auto context = sign_on(*host->sim);
    if (!context) {
        ADD_FAILURE() << context.error().display();
        return nullptr;
    }
    host->context = *context;
    return host;
}

// A command session and a file-service session of one signed-on user.
struct SessionPair {
    qsys::CommandSession command;
    ifs::FileServiceSession files;
    qsys::CommandFileSessionPair borrow() { return {command, files}; }
};

inline std::expected<std::unique_ptr<SessionPair>, std::string> open_pair(const hostsim::testing::HostSim& sim,
                                                                          std::string user = "testuser") {
    auto context = sign_on(sim, std::move(user));
    if (!context) return std::unexpected(context.error().display());
    auto command = run(qsys::session::connect_command_session(*context, sim.port("command")));
    if (!command) return std::unexpected(command.error().display());
    auto files = run(ifs::connect(*context, sim.port("file")));
    if (!files) return std::unexpected(files.error().display());
    return std::make_unique<SessionPair>(SessionPair{std::move(*command), std::move(*files)});
}

}  // namespace rudiv::testing
