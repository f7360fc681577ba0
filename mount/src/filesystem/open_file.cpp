#include "mount/src/filesystem/open_file.hpp"

#include "base/async/runtime.hpp"

namespace voduzo::filesystem {

std::expected<void, errors::NtStatus> OpenFileRegistry::add(const SharedOpenState& state) {
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    std::erase_if(**entries, [](const auto& weak) { return weak.expired(); });
    (*entries)->push_back(state);
    return {};
}

std::expected<std::vector<SharedOpenState>, errors::NtStatus> OpenFileRegistry::live() {
    auto entries = entries_.lock();
    if (!entries) return std::unexpected(entries.error());
    std::erase_if(**entries, [](const auto& weak) { return weak.expired(); });
    std::vector<SharedOpenState> states;
    states.reserve((*entries)->size());
    for (const auto& weak : **entries)
        if (auto state = weak.lock()) states.push_back(std::move(state));
    return states;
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
