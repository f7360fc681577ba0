#pragma once
// Every exit request is held back while one shutdown runs: the subsystems
// that opted in drain, then the application processes, the terminals and
// the subsystems stop together, then the program exits with the code of
// the request that started the shutdown. No step fails: every bound is the
// services' own (drain and stop deadlines), every error is discarded.

#include "desktop/src/main/application.hpp"

#include <optional>

namespace quovanta {

// The handler of exit requests (UI thread): proceeds before the boot
// coordinator is registered and once the shutdown is complete; otherwise
// holds the request back, the first one starting the shutdown.
app::ExitDecision on_exit_requested(app::Application& app, std::optional<int> code);

// The shutdown task; ends by asking to exit with `code` (0 when none).
base::async::Awaitable<void> shutdown(app::Application& app, std::optional<int> code);

}  // namespace quovanta
