#pragma once
// Hands a local path or an http/https address to the desktop's default
// handler: xdg-open, or the program named by $YVO_OPENER. Shared by the
// environment manager (files and folders the pages open) and the subsystems
// that open pages in the user's browser.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <expected>
#include <optional>
#include <string>

namespace quovanta::process {

// Starts the opener with `target` (never blocking the runtime) and waits at
// most `wait` for it: a start failure, a non-zero exit or a signal death in
// that time is an error text; an opener still running then counts as done
// (the desktop has the target; its end is reaped when it comes). The target
// is parsed first (opener_target): only an http or https address (handed
// over serialized) or a plain local file or folder is opened.
base::async::Awaitable<std::optional<std::string>> open_with_desktop(base::async::Executor executor,
                                                                     base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string target);

// Why a local file must not be opened: a desktop entry, a file with an
// execute bit, a script ("#!") or a program (ELF). Nothing for a plain file,
// a folder or a path that names nothing.
std::optional<std::string> refusal_to_open_file(const std::string& path);

// What the opener is handed for `target`: an http or https address as it
// serializes (no user info), or a local path that names a plain file or a
// folder. Anything else (another scheme such as file:, javascript:,
// mailto: or ssh:, an executable, a script, a desktop entry, a text the
// opener would read as an option) is refused with the reason.
std::expected<std::string, std::string> opener_target(const std::string& target);

// The same for one of the desktop application's own deep links: a link of
// the `quovanta:` scheme in printable ASCII without blanks, handed to the
// opener as it is (the desktop entry that handles the scheme takes it).
base::async::Awaitable<std::optional<std::string>> open_deep_link(base::async::Executor executor,
                                                                  base::async::Clock& clock,
                                                                  base::async::Duration wait, std::string link);

// The link open_deep_link hands over, or why it is refused.
std::expected<std::string, std::string> deep_link_target(const std::string& link);

// A link a user clicked to have it opened elsewhere: an http or https
// address as opener_target gives it, or a mailto: or tel: link in printable
// ASCII without blanks (its scheme in lower case), handed to the opener as
// it is. Anything else is refused with the reason.
std::expected<std::string, std::string> clicked_link_target(const std::string& link);

// Opens such a link as open_with_desktop opens its targets.
base::async::Awaitable<std::optional<std::string>> open_clicked_link(base::async::Executor executor,
                                                                     base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string link);

}  // namespace quovanta::process
