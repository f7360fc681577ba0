#pragma once
// A drive context built by create_context against host-sim (its own process),
// on a manual clock, with a layout that shows the source file QRPGLESRC
// twice (\src and \lib\QRPGLESRC), the IFS folder /docs and a read-only
// /frozen.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/operations/volume.hpp"
#include "mount/tests/fs_host/support.hpp"
#include "platform/tests/support/volume_driver.hpp"

#include "base/async/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace drive_test {

namespace filesystem = voduzo::filesystem;

inline constexpr std::string_view kHello = "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle";
inline constexpr std::string_view kOrders = "/QSYS/DRVLIB/QRPGLESRC/ORDERS.rpgle";

inline voduzo::mount_layout::SharedLayout test_layout() {
    return std::make_shared<const voduzo::mount_layout::MountLayout>(voduzo::mount_layout::MountLayout{
        {.path = "/QSYS/DRVLIB/QRPGLESRC", .mount_at = "/src"},
        {.path = "/QSYS/DRVLIB", .mount_at = "/lib"},
        {.path = "/docs", .mount_at = "/docs"},
        {.path = "/frozen", .mount_at = "/frozen", .read_only = true},
    });
}

// Waits (really) for a condition another thread makes true; only a guard
// against a test that would otherwise hang.
// How often `what` occurs in `text` (log lines, listings), without overlaps.
inline std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

inline bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class ContextFixture : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        write_disk("frozen/old.txt", "old");
        auto created = make_context({});
        ASSERT_TRUE(created) << created.error()->display();
        context_ = std::move(*created);
    }
    void TearDown() override {
        context_.reset();
        HostFixture::TearDown();
    }

    base::Result<filesystem::SharedContext> make_context(filesystem::FileSystemConfiguration configuration,
                                                          std::size_t worker_threads = 2) {
        configuration.cache_ttl = std::chrono::seconds(30);
        return filesystem::create_context({.host = "127.0.0.1",
                                           .user = "testuser",
                                           .password = base::SecureString(std::string_view("Secret1")),
                                           .layout = test_layout(),
                                           .configuration = std::move(configuration),
                                           .ports = rudiv::testing::ports_of(*sim_),
                                           .clock = &clock_,
                                           .worker_threads = static_cast<unsigned>(worker_threads)});
    }

    // Waits until `extra` more sleepers than now are parked on the clock.
    bool sleepers_reach(std::size_t count) {
        return eventually([&] { return clock_.sleepers() >= count; });
    }

    static boost::json::object knob(std::string_view json) { return boost::json::parse(json).as_object(); }
    void control(std::string_view json) {
        auto answer = sim_->control(knob(json));
        ASSERT_TRUE(answer) << answer.error();
    }

    // The mount's control channel: the context reports its stop reasons there.
    void install_control() {
        auto [sender, receiver] = base::async::channel<filesystem::StopReason>(16);
        receiver_.emplace(std::move(receiver));
        filesystem::set_connection_notifier(*context_, std::move(sender));
    }
    std::vector<filesystem::StopReason> stops() {
        std::vector<filesystem::StopReason> seen;
        while (auto reason = receiver_->try_recv()) seen.push_back(*reason);
        return seen;
    }

    base::async::ManualClock clock_;
    filesystem::SharedContext context_;
    std::optional<filesystem::ControlReceiver> receiver_;
};

inline constexpr std::uint32_t kReadData = platform::volume::kFileReadData;
inline constexpr std::uint32_t kDirectory = platform::volume::kFileDirectoryFile;

// The context behind the volume interface, driven as a kernel adapter would.
class VolumeFixture : public ContextFixture {
protected:
    void SetUp() override {
        ContextFixture::SetUp();
        if (!context_) return;
        drive_ = std::make_unique<filesystem::operations::DriveVolume>(context_);
        driver_ = std::make_unique<platform::volume::testing::VolumeDriver>(*drive_);
    }
    void TearDown() override {
        if (driver_) {
            EXPECT_TRUE(driver_->faults().empty());
        }
        driver_.reset();
        drive_.reset();
        ContextFixture::TearDown();
    }

    platform::volume::FileSystem& volume() { return *drive_; }

    std::unique_ptr<filesystem::operations::DriveVolume> drive_;
    std::unique_ptr<platform::volume::testing::VolumeDriver> driver_;
};

}  // namespace drive_test
