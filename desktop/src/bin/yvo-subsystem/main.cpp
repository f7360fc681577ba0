// yvo-subsystem: the environment manager, a subsystem program of the
// desktop. Standard output carries its protocol events, standard input the
// supervisor's control lines, standard error its log.

#include "desktop/src/bin/yvo-subsystem/run.hpp"
#include "desktop/src/subsystems/protocol/stream_memory.hpp"

#include "base/log/log.hpp"

#include <signal.h>

#include <cstdio>

int main(int argc, char** argv) {
    quovanta::subsystems::protocol::keep_stream_buffers_in_the_heap();
    // A supervisor that goes away must not end the program with SIGPIPE: the
    // failed write is reported and handled as such.
    ::signal(SIGPIPE, SIG_IGN);
    base::log::init("YVO_LOG");
    auto result = quovanta::yvo_subsystem::run_yvo_subsystem(std::vector<std::string>(argv + 1, argv + argc));
    if (result) return 0;
    std::fprintf(stderr, "Error: %s\n", base::debug_quote(result.error()->display()).c_str());
    return 1;
}
