#pragma once
// The file-system configuration values the drive's start-up depends on,
// checked before anything connects, and what follows from them: the ids of
// the content sessions and the content-cache budget.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace voduzo::filesystem {

struct ServicePorts {
    std::uint16_t signon = 0;
    std::uint16_t command = 0;
    std::uint16_t file = 0;
};

inline constexpr std::uint8_t kMaxDirectorySessions = 4;
inline constexpr std::uint8_t kMaxQsysDirectoryWorkers = 4;

// The checks in this order, each an invalid-input error: "service ports must
// be between 1 and 65535", "directory session count must be between 1 and
// 4", "QSYS directory workers must be between 1 and 4".
base::Result<void> check_configuration(const ServicePorts& ports, std::uint8_t directory_session_count,
                                       std::uint8_t qsys_directory_workers);

// Content sessions are numbered by role: the dedicated content session 1,
// directory sessions 2 to 5, the dedicated source session 6, QSYS worker
// pairs 7 to 9 (the main pair is the remaining worker and has no number).
inline constexpr std::uint8_t kContentSessionId = 1;
inline constexpr std::uint8_t kSourceSessionId = 6;
constexpr std::uint8_t directory_session_id(std::size_t index) { return static_cast<std::uint8_t>(2 + index); }
constexpr std::uint8_t qsys_worker_session_id(std::size_t index) { return static_cast<std::uint8_t>(7 + index); }

// The budget of the ordinary content cache: what it may hold in all and per
// entry.
struct ContentCacheBudget {
    std::uint64_t capacity_bytes = 0;
    std::uint64_t max_entry_bytes = 0;
    friend bool operator==(const ContentCacheBudget&, const ContentCacheBudget&) = default;
};

inline constexpr ContentCacheBudget kContentCacheBudget{128ull << 20, 16ull << 20};
inline constexpr ContentCacheBudget kSmallFileCacheBudget{8ull << 20, 64ull << 10};

// --content-cache gives the full budget; else --small-file-cache the small
// one; else there is no content cache.
std::optional<ContentCacheBudget> content_cache_budget(bool content_cache, bool small_file_cache);

}  // namespace voduzo::filesystem
