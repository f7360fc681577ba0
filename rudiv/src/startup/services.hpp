#pragma once
// Starting the authenticated host services of a signed-on user: a command
// session and a file session together, each start bounded in time, and the
// cleanup of the one that started when the other did not.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace rudiv::startup {

inline constexpr std::string_view kLogTarget = "rudiv::startup";

// The time budgets of a start: each session start, and the close of a
// half-started pair's surviving session.
struct StartupBudgets {
    base::async::Clock& clock = base::async::steady_clock();
    base::async::Duration start = std::chrono::seconds(30);
    base::async::Duration cleanup = std::chrono::seconds(5);
};

// A command session and a file session of one user, owned together.
struct ServiceSessions {
    qsys::CommandSession command;
    ifs::FileServiceSession files;
    qsys::CommandFileSessionPair borrow() { return {command, files}; }
};

// Both starts run at once and are both awaited, a failure of one does not stop
// the other. A start that runs out of time fails with "<command|file> service
// startup timed out" (kind timed out). When both fail the command start's
// error is returned. When one fails, the other session is ended (end job or
// connection shutdown) within the cleanup budget; a failed or late cleanup is
// logged as a warning, never retried, and never changes the error returned.
boost::asio::awaitable<zezuz::Result<ServiceSessions>> start_services(const zezuz::SignedOnContext& context,
                                                                      std::uint16_t command_port,
                                                                      std::uint16_t file_port,
                                                                      StartupBudgets budgets = {});

}  // namespace rudiv::startup
