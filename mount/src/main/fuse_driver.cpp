#include "mount/src/main/driver.hpp"

#include "platform/src/fuse/mount.hpp"
#include "windows-shell-common/library_copy.hpp"

namespace voduzo::main {

namespace {

class FuseMounted final : public MountedDrive {
public:
    explicit FuseMounted(std::unique_ptr<platform::fuse::Mount> mount) : mount_(std::move(mount)) {}
    void stop() override { mount_->stop(); }
    void remove_if_killed(const std::filesystem::path& file) override { mount_->remove_if_killed(file); }

private:
    std::unique_ptr<platform::fuse::Mount> mount_;
};

// The drive as a FUSE 3 mount for the mounting user only.
class FuseDriver final : public DriveDriver {
public:
    base::Result<void> load() override { return platform::fuse::check_driver(); }
    base::Result<std::unique_ptr<MountedDrive>> start(platform::volume::FileSystem& volume,
                                                      const DriveParameters& parameters) override {
        platform::fuse::MountOptions options;
        options.mount_point = parameters.mount_point;
        options.ttl = std::chrono::milliseconds(parameters.info_timeout_ms);
        options.read_only = parameters.read_only;
        // The mount id and label in the source name, where the mount table
        // shows them to the programs that look for running drives.
        options.source_name = windows_shell_common::library_copy::drive_source_name(parameters.serial, parameters.label);
        options.debug = parameters.debug;
        auto mount = platform::fuse::start_mount(volume, std::move(options));
        if (!mount) return std::unexpected(std::move(mount.error()));
        return std::make_unique<FuseMounted>(std::move(*mount));
    }
};

}  // namespace

std::unique_ptr<DriveDriver> system_driver() { return std::make_unique<FuseDriver>(); }

}  // namespace voduzo::main
