/*
 * Gives each write that begins a rising ticket and lets other jobs wait for the tickets issued so
 * far. One process-wide board holds the state and changes under its mutex. Ending a write removes
 * its ticket and wakes the waiters, which then check the list again.
 */
#include "host-sim/src/net/stored_writes.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace hostsim::net {
namespace {

struct Board {
    std::mutex mutex;
    std::condition_variable stored;
    // Tickets of the writes pending now; at most one per connection.
    std::vector<std::uint64_t> pending;
    std::uint64_t last_ticket = 0;
    std::atomic<std::size_t> count{0};
};

Board& board() {
    static Board b;
    return b;
}

}  // namespace

StoredWrites::Pending StoredWrites::begin() {
    auto& b = board();
    std::lock_guard lock(b.mutex);
    const auto ticket = ++b.last_ticket;
    b.pending.push_back(ticket);
    b.count.store(b.pending.size(), std::memory_order_release);
    return Pending(ticket);
}

void StoredWrites::Pending::end() {
    // Tickets start at 1, so 0 marks a default-made, moved-from or ended Pending.
    if (ticket_ == 0) return;
    auto& b = board();
    {
        std::lock_guard lock(b.mutex);
        std::erase(b.pending, ticket_);
        b.count.store(b.pending.size(), std::memory_order_release);
    }
    ticket_ = 0;
    b.stored.notify_all();
}

void StoredWrites::wait_for_earlier() {
    auto& b = board();
    if (b.count.load(std::memory_order_acquire) == 0) return;
    std::unique_lock lock(b.mutex);
    const auto arrived = b.last_ticket;
    b.stored.wait(lock, [&] {
        // If ticket 5 was the last issued, a write begun during the wait gets 6 and does not
        // prolong it.
        return std::ranges::none_of(b.pending, [&](std::uint64_t t) { return t <= arrived; });
    });
}

}  // namespace hostsim::net
