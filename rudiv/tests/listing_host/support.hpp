#pragma once
// host-sim as its own process, with a signed-on user, a command session and a
// file-service session on it, for the drive's QSYS listings.

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace listing_test {

// One io_context for the whole program: sessions keep their sockets bound to it
// between the operations each test runs to completion.
inline boost::asio::io_context& io_context() {
    static boost::asio::io_context io;
    return io;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto& io = io_context();
    io.restart();
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
    auto& io = io_context();
    io.restart();
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    zezuz::SignedOnContext context;
    zezuz::connection::ServicePorts ports;

    static std::unique_ptr<Host> start(boost::json::object extra, std::uint32_t job_ccsid = 37) {
        auto sim = hostsim::testing::HostSim::start({.password_level = 2,
                                                     .job_ccsid = job_ccsid,
                                                     .tls = hostsim::testing::TlsIdentity::None,
                                                     .extra = std::move(extra)});
        if (!sim) {
            ADD_FAILURE() << sim.error();
            return nullptr;
        }
        auto host = std::make_unique<Host>();
        host->sim = std::move(*sim);
        auto ports = zezuz::connection::service_ports(nullptr, host->sim->port("signon"), host->sim->port("command"),
                                                      host->sim->port("file"));
        if (!ports) {
            ADD_FAILURE() << "no service ports";
            return nullptr;
        }
        host->ports = *ports;
        auto context = run(zezuz::authentication::connect_signon(
            "127.0.0.1", "testuser", base::SecureString(std::string_view("Secret1")), host->ports));
        if (!context) {
            ADD_FAILURE() << context.error().display();
            return nullptr;
        }
        host->context = *context;
        return host;
    }

    std::unique_ptr<rudiv::qsys::CommandSession> command_session() {
        auto s = run(rudiv::qsys::session::connect_command_session(context, ports.command_port));
        if (!s) {
            ADD_FAILURE() << s.error().display();
            return nullptr;
        }
        return std::make_unique<rudiv::qsys::CommandSession>(std::move(*s));
    }
    std::unique_ptr<rudiv::ifs::FileServiceSession> file_session() {
        auto s = run(rudiv::ifs::connect(context, ports.file_port));
        if (!s) {
            ADD_FAILURE() << s.error().display();
            return nullptr;
        }
        return std::make_unique<rudiv::ifs::FileServiceSession>(std::move(*s));
    }

    // How often each CL command has run on the host so far.
    std::map<std::string, std::int64_t> command_counts() {
        std::map<std::string, std::int64_t> out;
        auto answer = sim->control(boost::json::object{{"commandCounts", true}});
        if (!answer) {
            ADD_FAILURE() << answer.error();
            return out;
        }
        for (const auto& [name, n] : answer->at("commands").as_object()) out[std::string(name)] = n.to_number<std::int64_t>();
        return out;
    }
};

}  // namespace listing_test
