#include "mount/src/filesystem/directory_queue/queue.hpp"

namespace voduzo::filesystem::directory_queue {

std::optional<std::size_t> take_least_busy(DirectoryQueue& queue) {
    const std::size_t slots = queue.busy.size();
    if (slots == 0) return std::nullopt;
    const std::size_t start = queue.cursor % slots;
    std::size_t best = start;
    for (std::size_t step = 1; step < slots; ++step) {
        const std::size_t slot = (start + step) % slots;
        if (queue.busy[slot] < queue.busy[best]) best = slot;
    }
    ++queue.busy[best];
    queue.cursor = best + 1 == slots ? 0 : best + 1;
    return best;
}

void release_slot(DirectorySlot& slot) {
    auto* queue = std::exchange(slot.queue_, nullptr);
    if (!queue) return;
    auto locked = queue->lock();
    // A poisoned queue is never used again; its counts no longer matter.
    if (!locked) return;
    auto& busy = (*locked)->busy;
    if (slot.index_ < busy.size() && busy[slot.index_] > 0) --busy[slot.index_];
}

std::expected<std::optional<DirectorySlot>, errors::NtStatus> acquire_slot(SharedQueue& queue) {
    auto locked = queue.lock();
    if (!locked) return std::unexpected(locked.error());
    auto index = take_least_busy(**locked);
    if (!index) return std::optional<DirectorySlot>();
    const std::uint64_t assigned = (*locked)->busy[*index];
    locked->unlock();
    return std::optional<DirectorySlot>(std::in_place, queue, *index, assigned);
}

}  // namespace voduzo::filesystem::directory_queue
