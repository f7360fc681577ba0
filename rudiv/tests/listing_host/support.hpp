#pragma once
// host-sim as its own process, with a signed-on user, a command session and a
// file-service session on it, for the drive's QSYS listings.

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace listing_test {

using rudiv::testing::run;

struct Host : rudiv::testing::SignedOnHost {
    static std::unique_ptr<Host> start(boost::json::object extra, std::uint32_t job_ccsid = 37) {
        return rudiv::testing::start_signed_on<Host>(std::move(extra), job_ccsid);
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
        for (const auto& [name, n] : answer->at("commands").as_object())
            out[std::string(name)] = n.to_number<std::int64_t>();
        return out;
    }
};

}  // namespace listing_test
