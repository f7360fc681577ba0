#pragma once
// The status a drive operation answers with when its host work failed: chosen
// by the error's category, conflict kind and, for unclassified failures, the
// words of its message. Every failure is first shown to the connection-loss
// report, so that a lost host connection stops the mount.

#include "mount/src/filesystem/errors/status.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/error.hpp"

#include <atomic>
#include <functional>

namespace voduzo::filesystem::errors {

inline constexpr std::string_view kLogTarget = "voduzo::filesystem::errors";

// The mount-wide connection-lost flag. The first report of a Connection
// failure sets it, logs "ZID i connection was lost" and tells the mount's
// control channel (when one is installed); later reports do nothing more.
class ConnectionLossReport {
public:
    using Notify = std::function<void()>;
    explicit ConnectionLossReport(Notify notify_mount = {}) : notify_mount_(std::move(notify_mount)) {}

    void report(const base::Error& error);
    bool connection_lost() const { return lost_.load(); }

private:
    std::atomic<bool> lost_{false};
    Notify notify_mount_;
};

// The status for an error, without reporting a lost connection.
NtStatus ntstatus_for_error(base::BoxedError error);

// Reports a lost connection, then maps the error.
NtStatus status_for_failure(ConnectionLossReport& report, base::BoxedError error);
NtStatus status_for_failure(ConnectionLossReport& report, zezuz::ZezuzError error);

}  // namespace voduzo::filesystem::errors
