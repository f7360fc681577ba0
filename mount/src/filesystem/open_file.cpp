#include "mount/src/filesystem/open_file.hpp"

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

}  // namespace voduzo::filesystem
