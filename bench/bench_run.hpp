#pragma once
// Runs one awaitable to completion on an I/O context, for benchmarks that drive
// the host clients step by step, and signs the test user on to a running
// host-sim.

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bench_support {

inline boost::asio::io_context& io() {
    static boost::asio::io_context context;
    return context;
}

template <class T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    context.restart();
    std::optional<T> out;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        boost::asio::detached);
    context.run();
    return std::move(*out);
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    return run(io(), std::move(task));
}

// The ports of host-sim's servers (a host without a file server gets a
// placeholder port nobody connects to).
inline zezuz::connection::ServicePorts ports_of(const hostsim::testing::HostSim& sim) {
    const auto file = sim.port("file");
    return *zezuz::connection::service_ports(nullptr, sim.port("signon"), sim.port("command"), file ? file : 1);
}

// The test user signed on to host-sim, on `context`.
inline zezuz::Result<zezuz::SignedOnContext> sign_on(boost::asio::io_context& context,
                                                     const hostsim::testing::HostSim& sim) {
    return run(context, zezuz::authentication::connect_signon(
                            "127.0.0.1", "testuser", base::SecureString(std::string_view("Secret1")), ports_of(sim)));
}

// A host-sim of its own and the test user signed on to it; `error` says why
// not when either failed.
struct SignedOnHost {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<zezuz::SignedOnContext> context;
    std::string error;
};

// Starts host-sim (no TLS) with the configuration `extra` and signs on.
inline SignedOnHost start_signed_on(boost::json::object extra) {
    SignedOnHost out;
    auto sim = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None,
                                                 .extra = std::move(extra),
                                                 .ready_timeout = std::chrono::milliseconds(120'000)});
    if (!sim) {
        out.error = sim.error();
        return out;
    }
    out.sim = std::move(*sim);
    auto context = sign_on(io(), *out.sim);
    if (!context) {
        out.error = context.error().display();
        return out;
    }
    out.context = std::move(*context);
    return out;
}

}  // namespace bench_support
