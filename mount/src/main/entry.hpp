#pragma once
// The mount program's entry: the start-up in its fixed order (command line,
// capability report, tool modes, option checks, user profile, logging, the
// control channel, the driver, the password, the file-system context, the
// volume, the banner, the standard-input control), then the wait for the
// first stop reason and the shutdown, turned into the exit status: 0 for a
// normal end (stop, a signal, an unmount), 1 for any failure after the
// command line was parsed and for a lost host connection, 2 for a command
// line that does not parse.

#include "mount/src/filesystem/stop_reason.hpp"
#include "mount/src/main/driver.hpp"
#include "mount/src/stdin_commands/stdin_commands.hpp"

#include "base/async/clock.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace voduzo::main {

// "Connection to ZID i host '<host>' was lost. ..." for a lost connection
// (kind connection aborted); nothing for every other reason.
std::optional<base::IoError> stop_reason_error(filesystem::StopReason reason, std::string_view host);

// FNV-1a (32-bit) over a, 0x00, b, 0x00, c with ASCII capitals folded to
// lower case; never 0 (0 becomes 1).
std::uint32_t fnv1a_lowercase_parts(std::string_view a, std::string_view b, std::string_view c);

// The mount id when none is given: the host, the layout fingerprint (or the
// remote root without mount paths) and the mount point, as typed.
std::uint32_t default_mount_id(std::string_view host, const std::optional<std::string>& fingerprint,
                               std::string_view mount_point, std::string_view remote_root);

std::string metadata_pipe_name(std::uint32_t mount_id);

// A failed context creation in words for the user, by the error's category
// (the error itself goes to the debug log).
struct StartupError {
    std::string message;
    base::BoxedError source;
};
StartupError report_startup_error(std::string_view host, const base::Error& error);

// The per-user default mount point: $HOME/voduzo/<host>.
base::Result<std::string> default_mount_point(std::string_view host);

// What the entry reads, writes and starts, so that it runs in tests.
struct EntryEnvironment {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    DriveDriver& driver;
    // ZEZUZ_PASSWORD as taken out of the environment at start (the tool
    // modes take no password from a terminal); none in tests that give none.
    std::function<std::optional<base::SecureString>()> environment_password;
    std::function<base::Result<base::SecureString>()> read_password;
    // Hands a stop function to whatever turns signals into a stop (none in
    // tests that send their own).
    std::function<void(std::function<void()>)> install_signal_handler;
    // Starts the standard-input control with a capture runner and the stop.
    std::function<void(stdin_commands::CaptureRunner, std::function<void()>)> start_stdin_control;
    // Hands the running mount's stop function out (tests stop it this way).
    std::function<void(std::function<void(filesystem::StopReason)>)> on_mounted;
    // Every time-out of the context (tests: a ManualClock).
    base::async::Clock* clock = &base::async::steady_clock();
};

// The whole program: `arguments` as the process got them (the first is the
// program's name). Returns the exit status.
int mount_main(std::span<const std::string> arguments, EntryEnvironment& environment);

// The process's own environment: the standard streams, `driver`,
// the terminal password, SIGINT/SIGTERM/SIGHUP as stop requests and the
// standard-input control on detached threads.
int run_mount_program(int argc, char** argv, DriveDriver& driver);

}  // namespace voduzo::main
