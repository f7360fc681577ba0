#pragma once
// Handing a path or an http/https URL to the desktop's default handler:
// xdg-open (or the program $YVO_OPENER names), its streams on /dev/null, in
// a process group of its own that ends with this program. The opener is
// waited for at most `wait`; one still running then is taken as handed over
// (its end is reaped when it comes).

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <optional>
#include <string>

namespace quovanta::system::opener {

// The failure's text, or nothing when the target was handed over. A target
// with "://" that is not http or https is refused.
base::async::Awaitable<std::optional<std::string>> open_with_desktop(base::async::Executor executor, base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string target);

}  // namespace quovanta::system::opener
