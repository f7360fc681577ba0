#pragma once
// Handing freed heap memory back to the system. After a burst of work spread
// over several threads, the C library keeps what was freed in the arenas of
// those threads, resident, for later allocations: a server whose load has
// gone stays at the size of its busiest moment. A server that knows its load
// has ended (its last client gone after a burst) gives it back.

#include <cstddef>
#include <mutex>

namespace base {

// Returns the free pages of every heap arena to the system (glibc's
// malloc_trim); false where the C library cannot or nothing was returned.
bool give_back_free_memory();

// Counts units of work (connections, requests) and says when a burst of them
// has ended: the last running one ended, and at least `batch` ended since
// the last burst's end (so that one client coming and going now and then
// costs no give-back each time). Safe from several threads at once.
class BurstEnd {
public:
    explicit BurstEnd(std::size_t batch) : batch_(batch) {}
    void started();
    // True when the caller should give memory back now.
    bool ended();

private:
    std::mutex mutex_;
    std::size_t batch_;
    std::size_t running_ = 0;
    std::size_t ended_since_ = 0;
};

}  // namespace base
