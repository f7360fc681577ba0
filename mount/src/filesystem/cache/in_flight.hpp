#pragma once
// What both content caches share: the immutable byte buffers they hand out by
// reference, and the record of a fill under way that lets one reader fetch an
// entry while the others wait for it.

#include "base/async/notify.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voduzo::filesystem::cache {

// Whole-file content or converted text, shared between the cache, the readers
// and the open files; never copied once made.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes share_bytes(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// One fill a reader has started and not yet ended. The two signals are shared
// so that waiters keep them after the cache's lock is released: threads block
// on `blocked_threads` (with the cache's lock), tasks wait on `tasks`.
struct InFlightFill {
    std::shared_ptr<std::condition_variable> blocked_threads = std::make_shared<std::condition_variable>();
    std::shared_ptr<base::async::Notify> tasks = std::make_shared<base::async::Notify>();
    // The cache's generation when the fill was registered: a fill whose
    // generation is no longer current began before an invalidation.
    std::uint64_t generation = 0;

    void wake_all() const {
        blocked_threads->notify_all();
        tasks->notify_all();
    }
};

// Hash maps keyed by path text, looked up by string_view without a copy.
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using PathMap = std::unordered_map<std::string, V, PathHash, std::equal_to<>>;

// Whether `path` is `key` itself or lies below it (`key` followed by a slash).
inline bool at_or_under(std::string_view path, std::string_view key) {
    return path.starts_with(key) && (path.size() == key.size() || path[key.size()] == '/');
}

// The path with every backslash turned into a slash (letter case kept).
inline std::string with_slashes(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Adds without wrapping: saturates at the largest value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// Subtracts without wrapping: saturates at 0.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace voduzo::filesystem::cache
