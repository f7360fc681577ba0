#pragma once
// Hands a local path or an http/https address to the desktop's default
// handler: xdg-open, or the program named by $YVO_OPENER. Shared by the
// environment manager (files and folders the pages open) and the subsystems
// that open pages in the user's browser.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <optional>
#include <string>

namespace quovanta::process {

// Starts the opener with `target` (never blocking the runtime) and waits at
// most `wait` for it: a start failure, a non-zero exit or a signal death in
// that time is an error text; an opener still running then counts as done
// (the desktop has the target; its end is reaped when it comes). Addresses
// other than http and https are refused.
base::async::Awaitable<std::optional<std::string>> open_with_desktop(base::async::Executor executor,
                                                                     base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string target);

}  // namespace quovanta::process
