#pragma once
// What the host tests of this component share: the sign-on and sessions of a
// user of a running host-sim, opened and used through run() on one I/O context.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/tests/support/run.hpp"
#include "ZEZUZ/tests/support/signed_on_host.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rudiv::testing {

using zezuz::testing::run;
using zezuz::testing::test_io;

using zezuz::testing::ports_of;
using zezuz::testing::sign_on;
using zezuz::testing::SignedOnHost;
using zezuz::testing::start_signed_on;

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
