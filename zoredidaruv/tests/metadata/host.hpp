/*
 * Starts a host-sim, signs on to it through ZEZUZ and hands back the sim with the context and
 * ports that tests connect with. open_host works in that order, process, service ports, sign-on,
 * and a failure in one of these steps is recorded with gtest and gives nullopt, so a caller need
 * only return. The Host holds the only pointer to the sim and must be kept while sessions use it.
 */
#pragma once
// host-sim as its own process, signed on for the metadata session's tests.

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/tests/support/files.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace metadata_host {

struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    zezuz::SignedOnContext context;
    std::uint16_t command_port = 0;
    std::uint16_t file_port = 0;
};

inline std::optional<Host> open_host(hostsim::testing::Options options = {}, bool tls = false) {
    auto sim = hostsim::testing::HostSim::start(std::move(options));
    if (!sim) {
        ADD_FAILURE() << sim.error();
        return std::nullopt;
    }
    Host h;
    h.sim = std::move(*sim);
    namespace conn = zezuz::connection;
    conn::TlsConfigPtr config;
    if (tls) config = *conn::tls::build_client_config(zezuz::testing::read_file(h.sim->ca_bundle()));
    // The tls flag picks every port here as well as the config above, so the two cannot disagree.
    const auto port = [&](const char* name) { return tls ? h.sim->tls_port(name) : h.sim->port(name); };
    auto ports = conn::service_ports(config, port("signon"), port("command"), 1);
    if (!ports) {
        ADD_FAILURE() << ports.error().display();
        return std::nullopt;
    }
    auto context = zezuz::testing::run(zezuz::authentication::connect_signon(
        "localhost", "testuser", base::SecureString(std::string_view("Secret1")), *ports));
    if (!context) {
        ADD_FAILURE() << context.error().display();
        return std::nullopt;
    }
    h.context = *context;
    h.command_port = ports->command_port;
    h.file_port = port("file");
    return h;
}

}  // namespace metadata_host
