// quovanta_command: what the file manager's menu starts for items on a
// running drive. One job per run (a restore or copy hand-off to
// the desktop, or the command window of one action); a failure is shown in
// an error box and the run ends with exit status 1 (0 after success).

#include "windows-shell-commands/command/dispatch.hpp"
#include "windows-shell-commands/command/window_gtk.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "desktop/src/system/process/opener.hpp"

#include <gtk/gtk.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// How long the opener is waited for before the link counts as handed over.
constexpr auto kOpenerWait = std::chrono::seconds(10);

std::expected<std::string, std::string> read_input(std::size_t limit) {
    std::string bytes;
    std::size_t chunk = 4096;
    while (bytes.size() < limit) {
        const std::size_t want = std::min(chunk, limit - bytes.size());
        const std::size_t at = bytes.size();
        bytes.resize(at + want);
        const ssize_t n = ::read(STDIN_FILENO, bytes.data() + at, want);
        if (n < 0 && errno == EINTR) {
            bytes.resize(at);
            continue;
        }
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
        bytes.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
        chunk = std::min<std::size_t>(chunk * 2, 1u << 20);
    }
    return bytes;
}

bool open_link(const std::string& link) {
    base::async::Runtime runtime;
    auto failure = runtime.block_on(
        quovanta::process::open_deep_link(runtime.executor(), base::async::steady_clock(), kOpenerWait, link));
    return !failure.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // GTK reads none of the arguments: they are the runner's alone.
    const bool display = gtk_init_check(nullptr, nullptr) != FALSE;
    quovanta_command::Environment environment{
        read_input, open_link,
        [display](std::uint32_t mount_id, const std::string& action, const std::string& revision,
                  const std::string& path) -> std::expected<void, std::string> {
            if (!display) return std::unexpected(std::string("The command window needs a display"));
            return quovanta_command::show_command_window(mount_id, action, revision, path);
        }};
    auto done = quovanta_command::run_command(args, environment);
    if (done) return 0;
    if (display) {
        quovanta_command::show_error_box(done.error());
    } else {
        // No display to show the box on: the text goes where a starter sees it.
        std::fprintf(stderr, "%s\n", done.error().c_str());
    }
    return 1;
}
