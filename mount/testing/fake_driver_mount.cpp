// The mount program with a driver that mounts nothing: everything up to the
// kernel binding and after it (sign-on, start-up plan, banner, standard-input
// control, stop reasons, exit status) runs for real, so tests start it as its
// own process against host-sim where no kernel mount can be made.
//
// FAKE_DRIVER_LOAD_ERROR set: loading fails with its text.

#include "mount/src/main/driver.hpp"
#include "mount/src/main/entry.hpp"

#include <cstdlib>

namespace {

class NoMount final : public voduzo::main::MountedDrive {
public:
    void stop() override {}
};

class FakeDriver final : public voduzo::main::DriveDriver {
public:
    base::Result<void> load() override {
        if (const char* error = std::getenv("FAKE_DRIVER_LOAD_ERROR"))
            return std::unexpected(base::box<base::TextError>(error));
        return {};
    }
    base::Result<std::unique_ptr<voduzo::main::MountedDrive>> start(platform::volume::FileSystem&,
                                                                    const voduzo::main::DriveParameters&) override {
        return std::make_unique<NoMount>();
    }
};

}  // namespace

int main(int argc, char** argv) {
    FakeDriver driver;
    return voduzo::main::run_mount_program(argc, argv, driver);
}
