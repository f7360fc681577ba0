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
#include <memory>
#include <string>

namespace voduzo::filesystem::errors {

inline constexpr std::string_view kLogTarget = "voduzo::filesystem::errors";

// The mount-wide connection-lost flag. The first report of a Connection
// failure sets it, logs "ZID i connection was lost" and tells the mount's
// control channel (when one is installed); later reports do nothing more.
// A report made while `armed` answers false (the mount has no control
// channel yet) records nothing. The flag may be shared with other holders
// (the content sessions) that read it.
class ConnectionLossReport {
public:
    using Notify = std::function<void()>;
    using Armed = std::function<bool()>;
    explicit ConnectionLossReport(Notify notify_mount = {}, Armed armed = {},
                                  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false))
        : lost_(std::move(flag)), notify_mount_(std::move(notify_mount)), armed_(std::move(armed)) {}

    // `log`: whether this reporter logs the loss itself. True when this
    // report was the one that set the flag.
    bool report(const base::Error& error, bool log = true);
    bool connection_lost() const { return lost_->load(); }
    const std::shared_ptr<std::atomic<bool>>& flag() const { return lost_; }

private:
    std::shared_ptr<std::atomic<bool>> lost_;
    Notify notify_mount_;
    Armed armed_;
};

// A status as log fields show it: its symbolic name, else its number.
std::string status_text(NtStatus status);

// The status for an error, without reporting a lost connection.
NtStatus ntstatus_for_error(base::BoxedError error);

// Reports a lost connection, then maps the error.
NtStatus status_for_failure(ConnectionLossReport& report, base::BoxedError error);
NtStatus status_for_failure(ConnectionLossReport& report, zezuz::ZezuzError error);

}  // namespace voduzo::filesystem::errors
