#pragma once
// The drive's size and free space: the host's system ASP, measured at start-up
// and again at most once per cache time-to-live when the volume is asked,
// and the volume information answered from them and the label.

#include "base/async/clock.hpp"
#include "platform/src/volume/records.hpp"
#include "rudiv/src/qsys/storage/storage.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace voduzo::filesystem {

struct VolumeSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    friend bool operator==(const VolumeSpace&, const VolumeSpace&) = default;
};

// Bytes of a storage reply: total = system ASP megabytes x 1,000,000; used =
// total x usage / 1,000,000 (usage in ten-thousandths of a percent), free =
// total - used, 0 when used is larger.
VolumeSpace volume_space_of(const rudiv::qsys::storage::SystemStorage& storage);

// The last known figures and when they were taken. Asked from dispatcher
// threads; the lock is never held across the host query, so two asks that
// both find the figures stale may both query, and the later store wins.
class VolumeSpaceCache {
public:
    // Runs the storage query on the main command session (blocking the
    // calling thread until the host answers).
    using StorageQuery = std::function<zezuz::Result<rudiv::qsys::storage::SystemStorage>()>;
    // Hands a failed query to connection-loss handling.
    using FailureReport = std::function<void(const zezuz::ZezuzError&)>;

    // `start` is what the start-up measured, taken now.
    VolumeSpaceCache(base::async::Clock& clock, base::async::Duration time_to_live, VolumeSpace start);

    // The figures: the stored ones while younger than the time-to-live, else
    // the host's answer (stored), else, when the query fails, the stored ones
    // again (not renewed, so the next ask tries the host again).
    VolumeSpace get(const StorageQuery& query, const FailureReport& report_failure);

private:
    base::async::Clock& clock_;
    base::async::Duration time_to_live_;
    std::mutex mutex_;
    VolumeSpace space_;
    base::async::TimePoint refreshed_;
};

// What the volume reports: the figures and the label cut to its first 32
// UTF-16 units (whole characters).
platform::volume::VolumeInfo volume_info(const VolumeSpace& space, std::string_view label);

}  // namespace voduzo::filesystem
