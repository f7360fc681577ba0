#pragma once
// The broker's life towards its supervisor: claim the runtime folder, say
// `ready`, accept clients into sessions, and carry out `stop` and `drain`
// from the control lines, reporting every cleanup fact as a `drain-receipt`
// and the end of a drain as `drained`.
//
// Standard output carries only the event lines (one compact JSON object a
// line, members in byte order); standard input the control lines (4096 bytes
// at most each; its end counts as `stop`).

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"
#include "mount-sql/src/broker/session.hpp"

#include <optional>
#include <vector>
#include <string>

namespace mount_sql::native {
class NativeBackend;
}

namespace mount_sql::runtime::lifecycle {

inline constexpr std::size_t MAX_CONTROL_LINE_BYTES = 4096;
inline constexpr std::size_t CONTROL_QUEUE_LINES = 16;

struct LifecycleIo {
    int control_fd = 0;  // read for control lines
    int event_fd = 1;    // written with event lines
    base::async::Clock* clock = &base::async::steady_clock();
    broker::SessionLimits limits{};
    // Signals that stop the broker as the end of its control input does
    // (the program's SIGTERM and SIGINT); none in a test that runs the
    // lifecycle in its own process.
    std::vector<int> stop_signals;
};

// The whole broker life; success only after a stop has completed.
base::async::Awaitable<base::Result<void>> run(std::optional<std::string> runtime_dir, native::NativeBackend* backend,
                                               LifecycleIo io);

}  // namespace mount_sql::runtime::lifecycle
