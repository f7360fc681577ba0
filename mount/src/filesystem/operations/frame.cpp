/*
 * Carries the non-template steps of the frames: run_on_handle resolves the context through
 * mount_file_of, gets its guard from take_operation_lock and gives the body a HeldHandle. Expected
 * failures travel as status values in std::expected, while a throw from the body or from state()
 * is turned into a status by contain_faults.
 */
#include "mount/src/filesystem/operations/frame.hpp"

#include "base/log/log.hpp"

#include <stdexcept>

namespace voduzo::filesystem::operations {

namespace volume = platform::volume;

bool on_runtime_thread(base::async::Runtime& runtime) {
    return runtime.context().get_executor().running_in_this_thread();
}

errors::NtStatus internal_fault(std::string_view operation, std::string_view what) {
    QV_ERROR(kOperationsLogTarget, "internal fault in a drive operation", {"operation", operation}, {"fault", what});
    return errors::STATUS_NONCONTINUABLE_EXCEPTION;
}

errors::NtStatus internal_fault(std::string_view operation, const std::exception_ptr& error) {
    return internal_fault(operation, base::async::detail::describe_exception(error));
}

OpenFileState& HeldHandle::state() {
    // After release_state() the optional guard is empty, and dereferencing it would be undefined
    // behaviour, so the check runs on each call.
    if (!locks_.holds_state()) throw std::logic_error("open entry state used after its lock was released");
    return *locks_.state();
}

std::expected<MountFileContext*, errors::NtStatus> mount_file_of(const volume::FileContextRef& handle) {
    // The cast gives null for an empty handle as well as for a foreign type, so one test covers
    // both. The result is borrowed from `handle`.
    auto* file = dynamic_cast<MountFileContext*>(handle.get());
    if (!file) return std::unexpected(errors::STATUS_INVALID_PARAMETER);
    return file;
}

std::expected<base::async::MutexGuard, errors::NtStatus> take_operation_lock(base::async::Runtime& runtime,
                                                                             std::string_view operation,
                                                                             MountFileContext& file) {
    // Checked before the fast path too, so that a runtime thread is refused
    // whether or not the lock happens to be free.
    if (on_runtime_thread(runtime))
        return std::unexpected(internal_fault(operation, "operation lock taken on a runtime thread"));
    // A free lock is taken without a trip through the runtime.
    if (auto free = file.operation_lock().try_lock()) return std::move(*free);
    return block_on_runtime(runtime, operation, file.operation_lock().lock());
}

}  // namespace voduzo::filesystem::operations
