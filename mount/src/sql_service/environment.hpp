#pragma once
// What every part of a running SQL service shares: its clock, its neighbours
// and where its pipes live.

#include "mount/src/sql_service/interfaces.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace voduzo::sql_service {

// The log target of the SQL service.
inline constexpr std::string_view kLogTarget = "sql_service";

struct SqlServiceEnvironment {
    // The runtime the service's tasks run on.
    base::async::Executor executor;
    // Every time limit of the service (frames, writes, the Hello) runs on it.
    base::async::Clock* clock = &base::async::steady_clock();
    std::shared_ptr<EditorSessions> editors;
    std::shared_ptr<LanguageServer> language_server;
    // The runtime directory the pipes' sockets are made in.
    std::string pipe_directory;
    // Who may connect (default: the mount's own user).
    platform::local_pipe::PeerCheck peer_check;
    // How many connections the service's listeners hold: those not yet ended.
    std::shared_ptr<std::atomic<std::size_t>> connections_held = std::make_shared<std::atomic<std::size_t>>(0);
};

using SharedEnvironment = std::shared_ptr<const SqlServiceEnvironment>;

}  // namespace voduzo::sql_service
