/*
 * Converts the host's storage figures into drive sizes and caches them for a set time. The mutex
 * guards the cached value and its timestamp but is not held while the query runs, so other callers
 * are not blocked by it.
 */
#include "mount/src/filesystem/volume_space.hpp"

#include "base/log/log.hpp"
#include "mount/src/filesystem/paths/text.hpp"
#include "mount/src/filesystem/volume_label.hpp"
#include "platform/src/volume/names.hpp"

namespace voduzo::filesystem {

namespace {
constexpr std::string_view kLogTarget = "voduzo::filesystem";
constexpr std::uint64_t kMillion = 1'000'000;
}  // namespace

VolumeSpace volume_space_of(const rudiv::qsys::storage::SystemStorage& storage) {
    const std::uint64_t total = std::uint64_t{storage.system_asp_capacity} * kMillion;
    // Usage counts in millionths: capacity 2,000 and usage 250,000 give a total of 2,000,000,000,
    // a quarter of it used and 1,500,000,000 free. The product is taken in 128 bits because it can
    // exceed 64.
    const auto used =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * storage.system_asp_usage / kMillion);
    // Usage above a million would make the subtraction wrap, so free space is then zero.
    return VolumeSpace{.total = total, .free = used > total ? 0 : total - used};
}

VolumeSpaceCache::VolumeSpaceCache(base::async::Clock& clock, base::async::Duration time_to_live, VolumeSpace start)
    : clock_(clock), time_to_live_(time_to_live), space_(start), refreshed_(clock.now()) {}

VolumeSpace VolumeSpaceCache::get(const StorageQuery& query, const FailureReport& report_failure) {
    VolumeSpace fallback;
    {
        std::lock_guard lock(mutex_);
        if (clock_.now() - refreshed_ < time_to_live_) return space_;
        fallback = space_;
    }
    auto storage = query();
    if (!storage) {
        report_failure(storage.error());
        QV_DEBUG(kLogTarget, "using cached ZID i storage capacity", {"error", storage.error().display()});
        // The timestamp stays as it was, so the next call queries again.
        return fallback;
    }
    const VolumeSpace fresh = volume_space_of(*storage);
    std::lock_guard lock(mutex_);
    space_ = fresh;
    refreshed_ = clock_.now();
    return fresh;
}

platform::volume::VolumeInfo volume_info(const VolumeSpace& space, std::string_view label) {
    // Whole characters within 32 units; no "…" is added.
    std::string_view rest = label;
    std::size_t units = 0;
    while (!rest.empty()) {
        std::string_view after = rest;
        // A byte that starts no valid character is stepped over alone, so the loop always
        // advances.
        if (!paths::take_code_point(after)) after = rest.substr(1);
        const std::size_t cost = platform::volume::utf16_units(rest.substr(0, rest.size() - after.size()));
        if (units + cost > kMaxVolumeLabelUnits) break;
        units += cost;
        rest = after;
    }
    return platform::volume::VolumeInfo{.total_size = space.total,
                                        .free_size = space.free,
                                        .volume_label = std::string(label.substr(0, label.size() - rest.size()))};
}

}  // namespace voduzo::filesystem
