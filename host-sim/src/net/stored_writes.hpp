#pragma once
// Writes a job has answered but not yet stored. The file server answers a
// stream-file write before its disk write, so that the disk write runs while
// the client takes the reply and sends its next block; the job itself stores
// it before it reads its next request. A request of any other job waits, once
// it has arrived, until the writes answered before it are stored: what a
// client was told is written is what every job reads.
//
// Thread-safe. A pending write is held only while its job's thread runs
// (never across a wait for the network), so the waits are short.

#include <cstdint>
#include <utility>

namespace hostsim::net {

class StoredWrites {
public:
    // One answered write not yet stored; ends when destroyed or moved from.
    class Pending {
    public:
        Pending() = default;
        Pending(Pending&& other) noexcept : ticket_(std::exchange(other.ticket_, 0)) {}
        Pending& operator=(Pending&& other) noexcept {
            if (this != &other) {
                end();
                ticket_ = std::exchange(other.ticket_, 0);
            }
            return *this;
        }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending() { end(); }

    private:
        friend class StoredWrites;
        explicit Pending(std::uint64_t ticket) : ticket_(ticket) {}
        void end();
        std::uint64_t ticket_ = 0;
    };

    static Pending begin();
    // Returns once every write pending when it was called has been stored.
    static void wait_for_earlier();
};

}  // namespace hostsim::net
