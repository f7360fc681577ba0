#pragma once
// Health checks of a mounted drive's host connections.
//
// The main-pair check runs every interval while the main pair is free: one
// storage query, bounded by the time-out. A query that times out, or fails
// with a Connection error, is a lost connection: the first reporter sends
// StopReason::ConnectionLost and this task ends; a later one keeps checking.
// While the pair is held the check is skipped, but a pair whose holder has
// made no progress for longer than the main-pair bound plus the time-out
// counts as a silent host and is reported as lost too.

#include "mount/src/filesystem/context.hpp"

#include "base/async/core.hpp"

namespace voduzo::filesystem {

inline constexpr auto kHealthInterval = std::chrono::seconds(5);
inline constexpr auto kHealthTimeout = std::chrono::seconds(10);

// A content session's loop: one probe every interval (skipped while the
// session is busy); ends at the first failed probe. What a failed probe does
// to the session (a discard reports the loss once) is the session's.
base::async::Awaitable<void> session_health_loop(base::async::Duration interval,
                                                 std::shared_ptr<content_session::ContentSession> session);

// The main-pair check's loop; ends when it reported the loss.
base::async::Awaitable<void> health_check(MountFileSystem& context, base::async::Duration interval,
                                          base::async::Duration timeout);

// Spawns the health checks on the context's runtime: the content sessions'
// loops, then the main-pair check when a control sender is installed.
void spawn_health_checks(MountFileSystem& context, base::async::Duration interval = kHealthInterval,
                         base::async::Duration timeout = kHealthTimeout);

}  // namespace voduzo::filesystem
