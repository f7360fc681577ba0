// quovanta: the command a user starts (the menu entry, the handler of
// quovanta: links, the start-up entry). A second start hands its arguments
// and folder to the running desktop from here and ends, without loading GTK
// and WebKitGTK, whose libraries' loading is most of a start's time.
// Everything else is the desktop program's (quovanta-desktop beside this
// file), which this process becomes (execv) with the same arguments: the
// first start, every option (the usage, the version, the installer
// operations), and a hand-over that did not happen here for any reason (no
// instance, a stale socket, an instance that ended meanwhile, a check that
// failed), which the program's own claim decides again under the lock and
// reports as it always does.
//
// Exit codes: those of report_refused_link after a hand-over, 101 when the
// desktop program cannot be started, otherwise the desktop program's.

#include "desktop/src/deep_link/dispatch.hpp"
#include "desktop/src/deep_link/second_start.hpp"
#include "desktop/src/main/command_line.hpp"
#include "desktop/src/main/program_files.hpp"

#include "base/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace quovanta;
    base::log::init("QUOVANTA_LOG");
    const std::vector<std::string> args(argv, argv + argc);
    if (!args.empty() && std::none_of(args.begin() + 1, args.end(), [](const std::string& a) { return is_option(a); })) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        auto taken = quovanta_lib::second_start::hand_over_to_running({args, ec ? std::string() : cwd.string()});
        if (taken && *taken) return deep_link::report_refused_link(args);
        if (!taken)
            QV_DEBUG("quovanta::second_start", "not handed over by the command; the program decides",
                     {"error", taken.error()->display()});
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "quovanta: the desktop program could not be found: %s\n", ec.message().c_str());
        return 101;
    }
    const std::string program = (self.parent_path() / kProgramFile).string();
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "quovanta: the desktop program %s could not be started: %s\n", program.c_str(),
                 std::strerror(errno));
    return 101;
}
