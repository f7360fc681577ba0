#pragma once
// One host-sim process per test suite, started from the suite's configuration,
// with the helpers the host suites share: the IFS tree on disk, session pairs,
// request counters and one-shot faults. A suite derives as
// `class HostFixture : public rudiv::testing::SimSuite<HostFixture>` and gives
// `static boost::json::object host_config()`; it may hide `prepare_host()` to
// lay out its IFS tree once host-sim runs.

#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rudiv::testing {

template <class Suite>
class SimSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        auto sim = hostsim::testing::HostSim::start(
            {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = Suite::host_config()});
        if (!sim) {
            start_error_ = sim.error();
            return;
        }
        sim_ = std::move(*sim);
        Suite::prepare_host();
    }
    static void TearDownTestSuite() { sim_.reset(); }

protected:
    void SetUp() override { ASSERT_TRUE(sim_) << start_error_; }
    void TearDown() override {
        if (sim_) (void)sim_->clear_faults();
    }

    static void prepare_host() {}

    static std::filesystem::path ifs_root() { return sim_->dir() / "ifs"; }
    static void write_disk(const std::filesystem::path& relative, std::string_view content) {
        std::filesystem::create_directories((ifs_root() / relative).parent_path());
        std::ofstream out(ifs_root() / relative, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    static std::string read_disk(const std::filesystem::path& relative) {
        return base::testing::read_file(ifs_root() / relative);
    }

    static std::unique_ptr<SessionPair> pair() {
        auto opened = open_pair(*sim_);
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }
    static RequestCounts counts() { return request_counts(*sim_); }

    // A fault of one host server on one request, used once unless `once` is false.
    static void fault(std::string name, std::string server, std::string request,
                      std::optional<std::int64_t> value = std::nullopt, bool once = true) {
        auto ok = sim_->set_fault({.name = std::move(name),
                                   .server = std::move(server),
                                   .request = std::move(request),
                                   .once = once,
                                   .value = value});
        ASSERT_TRUE(ok) << ok.error();
    }

    static inline std::unique_ptr<hostsim::testing::HostSim> sim_;
    static inline std::string start_error_;
};

}  // namespace rudiv::testing
