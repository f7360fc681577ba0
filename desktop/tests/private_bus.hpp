#pragma once
// A session bus of the test program's own: a dbus-daemon started for the
// whole program, whose address every bus user of the process (GDBus's
// session bus, the Python peers it starts) takes from the environment.

#include "desktop/tests/program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace quovanta_test {

class PrivateBus : public ::testing::Environment {
public:
    void SetUp() override {
        daemon_ = std::make_unique<Program>("dbus-daemon",
                                            std::vector<std::string>{"--session", "--nofork", "--print-address"},
                                            std::vector<std::pair<std::string, std::string>>{});
        auto address = daemon_->line();
        ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start (scripts/setup.sh installs it)";
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    }
    void TearDown() override { daemon_.reset(); }

private:
    std::unique_ptr<Program> daemon_;
};

}  // namespace quovanta_test
