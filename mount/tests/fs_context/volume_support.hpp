#pragma once
// The drive context of context_support.hpp behind its volume interface
// (DriveVolume), driven in process as a kernel adapter would.

#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/operations/volume.hpp"
#include "platform/tests/support/volume_driver.hpp"

#include <memory>

namespace drive_test {

class VolumeFixture : public ContextFixture {
protected:
    void SetUp() override {
        ContextFixture::SetUp();
        drive_ = std::make_unique<filesystem::operations::DriveVolume>(context_);
        driver_ = std::make_unique<platform::volume::testing::VolumeDriver>(*drive_);
    }
    void TearDown() override {
        if (driver_) EXPECT_TRUE(driver_->faults().empty());
        driver_.reset();
        drive_.reset();
        ContextFixture::TearDown();
    }

    platform::volume::FileSystem& volume() { return driver_->file_system(); }

    std::unique_ptr<filesystem::operations::DriveVolume> drive_;
    std::unique_ptr<platform::volume::testing::VolumeDriver> driver_;
};

}  // namespace drive_test
