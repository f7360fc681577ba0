#pragma once
// host-sim started as its own process, a signed-on user and QSYS command
// sessions on it.

#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace qsys_test {

using rudiv::testing::run;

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

struct Host : rudiv::testing::SignedOnHost {
    static std::unique_ptr<Host> start(boost::json::object extra = sample_libraries()) {
        return rudiv::testing::start_signed_on<Host>(std::move(extra));
    }

    rudiv::qsys::CommandSession session() {
        auto s = run(rudiv::qsys::session::connect_command_session(context, ports.command_port));
        if (!s) throw std::runtime_error(s.error().display());
        return std::move(*s);
    }
};

// host-sim grows its host programs while this client is written; a program it
// does not have yet makes the test skip rather than fail.
#define QSYS_SKIP_IF_NO_PROGRAM(error)                                           \
    do {                                                                         \
        if ((error).display().find("failed with 0x0501") != std::string::npos)   \
            GTEST_SKIP() << "host-sim lacks the program: " << (error).display(); \
    } while (false)

}  // namespace qsys_test
