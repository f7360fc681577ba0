#pragma once
// host-sim started as its own process with the test user signed on to it:
// what the host tests of the clients built on ZEZUZ share. A failure is
// reported to the test.

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zezuz::testing {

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

}  // namespace zezuz::testing
