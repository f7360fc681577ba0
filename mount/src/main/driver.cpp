#include "mount/src/main/driver.hpp"

#include <limits>

namespace voduzo::main {

std::uint32_t info_timeout_ms(std::uint32_t cache_ttl_seconds) {
    const std::uint64_t ms = static_cast<std::uint64_t>(cache_ttl_seconds) * 1000;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

namespace {

// Until the FUSE binding is part of the build, loading says so.
class UnavailableDriver final : public DriveDriver {
public:
    base::Result<void> load() override {
        return std::unexpected(
            base::box<base::IoError>(base::IoErrorKind::Unsupported, "the FUSE binding of the drive is not built yet"));
    }
    base::Result<std::unique_ptr<MountedDrive>> start(platform::volume::FileSystem&, const DriveParameters&) override {
        return std::unexpected(load().error());
    }
};

}  // namespace

std::unique_ptr<DriveDriver> system_driver() { return std::make_unique<UnavailableDriver>(); }

}  // namespace voduzo::main
