#pragma once
// The kernel binding of the drive as the entry sees it: a driver that is
// loaded (checked) before the password is read, then started on the volume
// with the mount's parameters, and stopped when the mount ends. The FUSE
// binding is one implementation; tests give their own.

#include "platform/src/volume/file_system.hpp"

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace voduzo::main {

// What the entry fixes of the mounted volume.
struct DriveParameters {
    std::filesystem::path mount_point;
    // How long names and attributes may be kept: the cache time-to-live in
    // milliseconds (see info_timeout_ms).
    std::uint32_t info_timeout_ms = 30'000;
    bool read_only = false;
    // The mount id, the volume's serial number.
    std::uint32_t serial = 0;
    // The volume label, published in the mount's source with the mount id.
    std::string label;
    // The driver's own trace of every request.
    bool debug = false;
};

// The cache time-to-live in milliseconds, saturating at 4294967295.
std::uint32_t info_timeout_ms(std::uint32_t cache_ttl_seconds);

class MountedDrive {
public:
    virtual ~MountedDrive() = default;
    // Stops serving and removes the mount point; waits for requests in
    // progress. Idempotent.
    virtual void stop() = 0;
    // Has the drive's watcher, where the binding has one, remove `file` (a
    // socket of the mount's pipes) should the program end without its stop
    // (killed): the pipes' listeners remove their sockets themselves
    // otherwise.
    virtual void remove_if_killed(const std::filesystem::path& file) { (void)file; }
};

class DriveDriver {
public:
    virtual ~DriveDriver() = default;
    // Whether the binding can be used here; the error says what is missing.
    virtual base::Result<void> load() = 0;
    // Mounts `volume` (which outlives the mount) and starts serving it. The
    // binding calls volume.dispatcher_stopped() when serving ends on its own.
    virtual base::Result<std::unique_ptr<MountedDrive>> start(platform::volume::FileSystem& volume,
                                                              const DriveParameters& parameters) = 0;
};

// The binding this build mounts with.
std::unique_ptr<DriveDriver> system_driver();

}  // namespace voduzo::main
