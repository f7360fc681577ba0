#pragma once
// Taking the context's main command/file pair and bounding what runs on it.
//
// A hold takes the command lock, then the file lock, and records when it was
// taken (and again when each request on it starts), so that the health check
// can tell a pair that is merely busy from one whose holder is stuck. Every request on the pair runs through
// bounded_main_pair_request: when it runs past the configured bound, the
// request is abandoned, the loss is reported (the mount stops) and the caller
// gets a Connection error.

#include "mount/src/filesystem/context.hpp"

#include "base/async/core.hpp"
#include "base/async/deadline.hpp"

#include <optional>
#include <string>
#include <utility>

namespace voduzo::filesystem {

class MainPairHold {
public:
    MainPairHold() = default;
    MainPairHold(MountFileSystem& context, sessions::PairHold hold) : context_(&context), hold_(std::move(hold)) {
        context_->mark_main_pair_held(context_->clock().now());
    }
    MainPairHold(MainPairHold&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)), hold_(std::move(other.hold_)) {}
    MainPairHold& operator=(MainPairHold&& other) noexcept {
        if (this != &other) {
            release();
            context_ = std::exchange(other.context_, nullptr);
            hold_ = std::move(other.hold_);
        }
        return *this;
    }
    ~MainPairHold() { release(); }

    // The pair for the length of the hold.
    rudiv::qsys::CommandFileSessionPair pair() const {
        return {context_->main_pair().command.session, context_->main_pair().files.session};
    }
    explicit operator bool() const { return context_ != nullptr; }
    // Releases the file lock, then the command lock.
    void release() {
        if (!context_) return;
        context_->mark_main_pair_held(std::nullopt);
        hold_.release();
        context_ = nullptr;
    }

private:
    MountFileSystem* context_ = nullptr;
    sessions::PairHold hold_;
};

struct MainPairWait {
    base::async::Duration command_wait{};
    base::async::Duration file_wait{};
};

// Waits for the command lock, then the file lock.
base::async::Awaitable<MainPairHold> hold_main_pair(MountFileSystem& context, MainPairWait* waits = nullptr);

// Which lock a try found taken.
enum class BusyLock { Command, File };

// Both locks when both are free at once (command first), else which was busy.
std::expected<MainPairHold, BusyLock> try_hold_main_pair(MountFileSystem& context);

// The error of a main-pair request that ran past the bound: Connection,
// timed out, "ZID i request timed out after <bound>".
zezuz::ZezuzError main_pair_timeout_error(base::async::Duration bound);

// Runs `request` (which uses the held pair) within the context's bound. On
// expiry the request is dropped, the loss is reported and the timeout error
// returned; the request's own errors are returned unchanged (not reported:
// that is the caller's, which maps them).
template <class T>
base::async::Awaitable<zezuz::Result<T>> bounded_main_pair_request(MountFileSystem& context,
                                                                   base::async::Awaitable<zezuz::Result<T>> request) {
    const auto bound = context.configuration().main_pair_bound;
    context.mark_main_pair_held(context.clock().now());
    auto finished = co_await base::async::timeout(context.clock(), bound, std::move(request));
    if (finished) co_return std::move(*finished);
    auto error = main_pair_timeout_error(bound);
    note_connection_loss(context, error);
    co_return std::unexpected(std::move(error));
}

// The same bound for a request on the main file session alone (a persistent
// read handle's open, read or close), whose caller holds only the file lock:
// on expiry the loss is reported and the timeout error returned boxed.
template <class T>
base::async::Awaitable<base::Result<T>> bounded_file_session_request(MountFileSystem& context,
                                                                     base::async::Awaitable<base::Result<T>> request) {
    const auto bound = context.configuration().main_pair_bound;
    auto finished = co_await base::async::timeout(context.clock(), bound, std::move(request));
    if (finished) co_return std::move(*finished);
    auto error = main_pair_timeout_error(bound);
    note_connection_loss(context, error);
    co_return std::unexpected(base::box<zezuz::ZezuzError>(std::move(error)));
}

}  // namespace voduzo::filesystem
