#pragma once
// host-sim started as its own process, a signed-on user and QSYS command
// sessions on it.

#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>

namespace qsys_test {

// One io_context for the whole test program: sessions keep sockets bound to it
// between the operations that each test runs to completion.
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

// A host with library DEVLIB (source files QRPGLESRC and QCLSRC) and OTHERLIB.
inline boost::json::object sample_libraries() {
    return boost::json::parse(R"({"libraries": [
      {"name": "DEVLIB", "text": "Development library", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "text": "RPG sources", "members": [
          {"name": "ORDERS", "type": "RPGLE", "text": "Order entry", "lines": ["**free", "dsply 'orders';"]},
          {"name": "HELLO", "type": "RPGLE", "text": "Say hello!", "lines": ["**free", "dsply 'hello';", "return;"]}]},
        {"name": "QCLSRC", "recordLength": 92, "ccsid": 37, "text": "CL sources", "members": [
          {"name": "START", "type": "CLLE", "text": "Start up", "lines": ["PGM", "ENDPGM"]}]}],
       "logicalFiles": [{"name": "ORDERSLF", "basedOn": "QRPGLESRC", "text": "Orders by name",
                         "members": ["ZETA", "ALPHA", "MIDDLE"]}]},
      {"name": "OTHERLIB", "text": "Other things", "sourceFiles": []}]})")
        .as_object();
}

struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    zezuz::SignedOnContext context;
    zezuz::connection::ServicePorts ports;

    static std::unique_ptr<Host> start(boost::json::object extra = sample_libraries()) {
        auto sim = hostsim::testing::HostSim::start({.password_level = 2, .tls = hostsim::testing::TlsIdentity::None,
                                                     .extra = std::move(extra)});
        if (!sim) {
            ADD_FAILURE() << sim.error();
            return nullptr;
        }
        auto host = std::make_unique<Host>();
        host->sim = std::move(*sim);
        auto file_port = host->sim->port("file");
        host->ports = *zezuz::connection::service_ports(nullptr, host->sim->port("signon"), host->sim->port("command"),
                                                        file_port ? file_port : 1);
        auto context = run(zezuz::authentication::connect_signon(
            "localhost", "testuser", base::SecureString(std::string_view("Secret1")), host->ports));
        if (!context) {
            ADD_FAILURE() << context.error().display();
            return nullptr;
        }
        host->context = *context;
        return host;
    }

    rudiv::qsys::CommandSession session() {
        auto s = run(rudiv::qsys::session::connect_command_session(context, ports.command_port));
        if (!s) throw std::runtime_error(s.error().display());
        return std::move(*s);
    }
};

// host-sim grows its host programs while this client is written; a program it
// does not have yet makes the test skip rather than fail.
#define QSYS_SKIP_IF_NO_PROGRAM(error)                                                          \
    do {                                                                                        \
        if ((error).display().find("failed with 0x0501") != std::string::npos)                 \
            GTEST_SKIP() << "host-sim lacks the program: " << (error).display();               \
    } while (false)

}  // namespace qsys_test
