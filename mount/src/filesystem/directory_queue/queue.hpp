#pragma once
// The queues that spread directory listings over the connections reserved for
// them: one slot per connection, each with the number of listings assigned to
// it right now. A listing takes the least busy slot (ties go to the slot met
// first when searching from the slot after the last one chosen) and gives it
// back when it is done. A slot is never refused: when every slot is busy the
// least busy one is shared. The queue balances load only; it limits nothing.
//
// The queue's lock is held only inside acquire_slot and release_slot, never
// across host work. A DirectorySlot gives its slot back exactly once, when
// released or destroyed (also when the listing's task is dropped).

#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/poison_lock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace voduzo::filesystem::directory_queue {

struct DirectoryQueue {
    // Listings assigned to each slot; the number of slots never changes.
    std::vector<std::uint64_t> busy;
    // Where the next search starts.
    std::size_t cursor = 0;
};

using SharedQueue = PoisonLock<DirectoryQueue>;

// The choice itself, on a queue already locked: the slot's index after its
// count went up and the cursor moved past it; none when the queue has no slot.
std::optional<std::size_t> take_least_busy(DirectoryQueue& queue);

class DirectorySlot {
public:
    DirectorySlot(SharedQueue& queue, std::size_t index, std::uint64_t assigned)
        : queue_(&queue), index_(index), assigned_(assigned) {}
    DirectorySlot(DirectorySlot&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), index_(other.index_), assigned_(other.assigned_) {}
    DirectorySlot& operator=(DirectorySlot&&) = delete;
    ~DirectorySlot() { release_slot(*this); }

    std::size_t index() const { return index_; }
    // The slot's count right after this assignment.
    std::uint64_t assigned_listings() const { return assigned_; }
    friend void release_slot(DirectorySlot& slot);

private:
    SharedQueue* queue_;
    std::size_t index_;
    std::uint64_t assigned_;
};

// Gives the slot back; later calls do nothing.
void release_slot(DirectorySlot& slot);

// The least busy slot, or none when the queue has no slots;
// STATUS_UNEXPECTED_NETWORK_ERROR when the queue's lock is poisoned.
std::expected<std::optional<DirectorySlot>, errors::NtStatus> acquire_slot(SharedQueue& queue);

}  // namespace voduzo::filesystem::directory_queue
