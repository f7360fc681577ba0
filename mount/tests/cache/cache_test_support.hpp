#pragma once
// Helpers of the cache tests: entries and byte buffers to store, tasks that
// let everything ready run, and a way to poison a lock as a failed holder does.

#include "ZEZUZ/tests/support/run.hpp"
#include "base/async/core.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/poison_lock.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace voduzo_test {

using voduzo::filesystem::EntryMetadata;

inline EntryMetadata plain_file(std::uint64_t size, std::uint64_t seconds = 1'700'000'000) {
    EntryMetadata m;
    m.size = size;
    m.modified_seconds = seconds;
    m.modified_nanoseconds = 5;
    return m;
}

inline EntryMetadata member(std::uint64_t size, std::vector<std::uint8_t> token = {1, 2, 3},
                            std::uint64_t seconds = 1'700'000'000) {
    EntryMetadata m = plain_file(size, seconds);
    m.change_token = std::move(token);
    m.buffered = true;
    return m;
}

inline std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill = 0x41) {
    return std::vector<std::uint8_t>(n, fill);
}

// Lets everything ready on this context run (bounded).
inline base::async::Awaitable<void> settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) co_await base::async::yield_now();
}

// Fails while holding the lock, as a holder that crashes mid-update would.
template <class T>
void poison(voduzo::filesystem::PoisonLock<T>& lock) {
    try {
        auto held = lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace voduzo_test
