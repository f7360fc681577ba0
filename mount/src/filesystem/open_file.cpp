#include "mount/src/filesystem/open_file.hpp"
#include "mount/src/filesystem/rename_handles.hpp"

#include "base/async/runtime.hpp"

namespace voduzo::filesystem {

std::expected<void, errors::NtStatus> OpenFileRegistry::add(const SharedOpenState& state,
                                                            const std::shared_ptr<MountFileContext>& file) {
    std::string remote_path;
    {
        auto held = state->lock();
        if (!held) return std::unexpected(held.error());
        remote_path = (*held)->remote_path;
    }
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    std::erase_if(**entries, [](const Entry& entry) { return entry.state.expired(); });
    (*entries)->push_back(Entry{state, file, std::move(remote_path)});
    return {};
}

std::expected<std::vector<SharedOpenState>, errors::NtStatus> OpenFileRegistry::live() {
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    std::erase_if(**entries, [](const Entry& entry) { return entry.state.expired(); });
    std::vector<SharedOpenState> states;
    states.reserve((*entries)->size());
    for (const auto& entry : **entries)
        if (auto state = entry.state.lock()) states.push_back(std::move(state));
    return states;
}

std::expected<std::vector<std::shared_ptr<MountFileContext>>, errors::NtStatus> OpenFileRegistry::others_on(
    std::string_view remote_path, const MountFileContext* self) {
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::shared_ptr<MountFileContext>> files;
    for (const auto& entry : **entries) {
        if (entry.remote_path != remote_path) continue;
        if (auto file = entry.file.lock(); file && file.get() != self) files.push_back(std::move(file));
    }
    return files;
}

std::expected<void, errors::NtStatus> OpenFileRegistry::rename_paths(std::string_view old_path,
                                                                     std::string_view new_path) {
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    for (auto& entry : **entries)
        if (auto renamed = renamed_path(entry.remote_path, old_path, new_path)) entry.remote_path = std::move(*renamed);
    return {};
}

base::async::Awaitable<std::expected<OpenStateGuard, errors::NtStatus>> lock_state_from_runtime(
    PoisonLock<OpenFileState>& state) {
    for (;;) {
        if (auto held = state.try_lock()) co_return std::move(*held);
        if (state.is_poisoned()) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        // Until the holder lets go; then taken here, unless someone else was
        // quicker.
        auto freed = base::async::spawn_blocking([&state] { auto waited = state.lock(); });
        co_await std::move(freed);
    }
}

}  // namespace voduzo::filesystem
