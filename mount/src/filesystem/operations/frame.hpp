#pragma once
// The two frames every drive operation runs in.
//
// Synchronous operations (Cleanup, Close, Flush, SetBasicInfo, SetFileSize,
// SetDelete, Rename, OverwriteEx, GetFileInfo) run to completion on the
// adapter's dispatcher thread:
//
//   return run_on_handle<FileInfo>(runtime, handle, "set_file_size",
//       [&](HeldHandle& held) -> Outcome<FileInfo> {
//           auto done = held.block_on(change_size(context, held.state().remote_path, size));
//           ...
//       });
//
// 1. Checks that need no lock come first, before the frame (the read-only
//    volume, resolving a new name); they return at once.
// 2. The handle's operation lock is taken by blocking the dispatcher thread
//    until it is free, without a time limit (HandleLocks::StateOnly skips it).
// 3. The state lock; a poisoned one answers STATUS_UNEXPECTED_NETWORK_ERROR.
// 4. The body. Host work crosses to the runtime through HeldHandle::block_on;
//    the bridge adds no time limit of its own.
// 5. The state lock is released, then the operation lock, on every path
//    (Rename lets its state go earlier, HeldHandle::release_state).
//
// Blocking is legal only on a thread that does not drive the runtime: a
// call from one of the runtime's own threads (where blocking could deadlock
// the runtime) is an internal fault, as is an exception escaping the body.
// Internal faults are logged and answered STATUS_NONCONTINUABLE_EXCEPTION; a
// body that throws while holding the state leaves it poisoned.
//
// Asynchronous operations (Read, Write, ReadDirectory) return at once and
// answer their PendingReply from a task on the runtime (answer_later) — a
// write that only adds to the bytes an entry gathers, needing no host work, is
// answered before it returns, on the calling thread: once,
// with the body's outcome; STATUS_CANCELLED when the task ends without an
// answer (aborted or dropped); STATUS_NONCONTINUABLE_EXCEPTION when the body
// throws; STATUS_VOLUME_DISMOUNTED at once when the runtime has stopped.
//
// Lock order: the operation lock, then the state lock, then mount-wide
// locks. The state lock is never held while waiting for an operation lock.
// A rename's mark of its path (OpenFileRegistry::mark_renaming) comes before
// them all: a write waits for it holding none of them.

#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/open_file.hpp"

#include "platform/src/volume/file_system.hpp"

#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace voduzo::filesystem::operations {

inline constexpr std::string_view kOperationsLogTarget = "voduzo::filesystem::operations";

// Whether the calling thread is one of `runtime`'s own.
bool on_runtime_thread(base::async::Runtime& runtime);

// Logs an internal fault of `operation` and answers the status for it.
errors::NtStatus internal_fault(std::string_view operation, std::string_view what);
// The same for an exception caught at the boundary.
errors::NtStatus internal_fault(std::string_view operation, const std::exception_ptr& error);

// Runs `work` on the runtime and blocks the calling thread until it ends.
// From a runtime thread: an internal fault, and `work` does not run.
template <class T>
std::expected<T, errors::NtStatus> block_on_runtime(base::async::Runtime& runtime, std::string_view operation,
                                                    base::async::Awaitable<T> work) {
    if (on_runtime_thread(runtime))
        return std::unexpected(internal_fault(operation, "blocking wait on a runtime thread"));
    if constexpr (std::is_void_v<T>) {
        runtime.block_on(std::move(work));
        return {};
    } else {
        return runtime.block_on(std::move(work));
    }
}

// Runs a synchronous operation's `body`, answering an exception that escapes
// it as an internal fault.
template <class T, class Body>
platform::volume::Outcome<T> contain_faults(std::string_view operation, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return std::unexpected(internal_fault(operation, std::current_exception()));
    }
}

// The two locks of an open entry held by one operation: the operation lock
// (possibly none) and the state lock. They are given back state first, then
// operation, whether the holder ends normally, unwinds or lets the state go
// early (release_state).
template <class OperationGuard, class StateGuard>
class HandleLockHold {
public:
    HandleLockHold(OperationGuard operation, StateGuard state)
        : operation_(std::move(operation)), state_(std::move(state)) {}
    HandleLockHold(const HandleLockHold&) = delete;
    HandleLockHold& operator=(const HandleLockHold&) = delete;
    ~HandleLockHold() {
        state_.reset();
        operation_ = OperationGuard();
    }

    bool holds_state() const { return state_.has_value(); }
    // Only while holds_state().
    StateGuard& state() { return *state_; }
    void release_state() { state_.reset(); }

private:
    OperationGuard operation_;
    std::optional<StateGuard> state_;
};

using OpenEntryLocks = HandleLockHold<base::async::MutexGuard, PoisonLock<OpenFileState>::Guard>;

// The open entry as a body sees it inside the synchronous frame: its state,
// held under the state lock, and the bridge to the runtime.
class HeldHandle {
public:
    HeldHandle(base::async::Runtime& runtime, std::string_view operation, MountFileContext& file, OpenEntryLocks& locks)
        : runtime_(runtime), operation_(operation), file_(file), locks_(locks) {}

    // Only while the state is held: a later use is an internal fault.
    OpenFileState& state();
    MountFileContext& file() { return file_; }
    std::string_view operation() const { return operation_; }

    // Lets the state go before the body ends (the operation lock stays held
    // until the frame ends), so that the body may take other entries' state
    // locks, its own included.
    void release_state() { locks_.release_state(); }

    // Host work: runs `work` on the runtime and waits for it here.
    template <class T>
    std::expected<T, errors::NtStatus> block_on(base::async::Awaitable<T> work) {
        return block_on_runtime(runtime_, operation_, std::move(work));
    }

private:
    base::async::Runtime& runtime_;
    std::string_view operation_;
    MountFileContext& file_;
    OpenEntryLocks& locks_;
};

enum class HandleLocks : std::uint8_t { OperationAndState, StateOnly };

// The open entry behind a file context; STATUS_INVALID_PARAMETER for a
// context that is not one of the drive's.
std::expected<MountFileContext*, errors::NtStatus> mount_file_of(const platform::volume::FileContextRef& handle);

// Takes the handle's operation lock, blocking the calling thread until it is
// free (steps 2 of the frame).
std::expected<base::async::MutexGuard, errors::NtStatus> take_operation_lock(base::async::Runtime& runtime,
                                                                             std::string_view operation,
                                                                             MountFileContext& file);

// The synchronous frame: see the header comment. `body(HeldHandle&)` answers
// an Outcome<T>.
template <class T, class Body>
platform::volume::Outcome<T> run_on_handle(base::async::Runtime& runtime,
                                           const platform::volume::FileContextRef& handle, std::string_view operation,
                                           Body&& body, HandleLocks locks = HandleLocks::OperationAndState) {
    auto file = mount_file_of(handle);
    if (!file) return std::unexpected(file.error());
    return contain_faults<T>(operation, [&]() -> platform::volume::Outcome<T> {
        base::async::MutexGuard operation_guard;
        if (locks == HandleLocks::OperationAndState) {
            auto taken = take_operation_lock(runtime, operation, **file);
            if (!taken) return std::unexpected(taken.error());
            operation_guard = std::move(*taken);
        }
        auto state = (*file)->state()->lock();
        if (!state) return std::unexpected(state.error());
        OpenEntryLocks held_locks(std::move(operation_guard), std::move(*state));
        HeldHandle held(runtime, operation, **file, held_locks);
        return std::forward<Body>(body)(held);
    });
}

namespace detail {

template <class T>
base::async::Awaitable<void> answer_task(std::string operation, platform::volume::PendingReply<T> reply,
                                         base::async::Awaitable<platform::volume::Outcome<T>> body) {
    std::optional<platform::volume::Outcome<T>> outcome;
    try {
        outcome.emplace(co_await std::move(body));
    } catch (...) {
        auto error = std::current_exception();
        // A cancelled task answers STATUS_CANCELLED as the reply itself does
        // when it is dropped; anything else escaping is a fault.
        if (base::async::is_cancellation(error)) outcome.emplace(std::unexpected(errors::STATUS_CANCELLED));
        else outcome.emplace(std::unexpected(internal_fault(operation, error)));
    }
    reply.send(std::move(*outcome));
}

}  // namespace detail

// The asynchronous frame: see the header comment. `body` is a coroutine that
// owns what it works on (the file context, the request). Returns the task's
// handle (to abort it), or nothing when the runtime has stopped.
template <class T>
std::optional<base::async::JoinHandle<void>> answer_later(base::async::Runtime& runtime, std::string_view operation,
                                                          platform::volume::PendingReply<T> reply,
                                                          base::async::Awaitable<platform::volume::Outcome<T>> body) {
    if (runtime.context().stopped()) {
        reply.fail(errors::STATUS_VOLUME_DISMOUNTED);
        return std::nullopt;
    }
    return runtime.spawn(detail::answer_task<T>(std::string(operation), std::move(reply), std::move(body)));
}

}  // namespace voduzo::filesystem::operations
