#pragma once
// host-sim as its own process for the host file-system service: library FSLIB
// with two source files (one of CCSID 277), an IFS tree on disk with a link
// into QSYS, a signed-on user and command/file session pairs.

#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fs_service_test {

using rudiv::testing::run;
using Pair = rudiv::testing::SessionPair;
namespace fs = std::filesystem;

inline constexpr std::uint64_t kNoLimit = 64ull * 1024 * 1024;

inline boost::json::object host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [
        {"name": "FSLIB", "text": "File service", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG", "members": [
            {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**FREE", "dsply 'hello';"]},
            {"name": "ORDERS", "type": "SQLRPGLE", "text": "Orders", "lines": ["**FREE", "return;"]},
            {"name": "EMPTY", "type": "RPGLE", "text": "Nothing", "lines": []}]},
          {"name": "QCLSRC", "recordLength": 92, "ccsid": 277, "text": "CL", "members": [
            {"name": "START", "type": "CLLE", "text": "Start", "lines": ["PGM", "ENDPGM"]}]}],
         "objects": [{"name": "ORDPGM", "type": "*PGM", "attribute": "RPGLE", "text": "Program"}]}]
    })")
        .as_object();
}

class HostFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sim = hostsim::testing::HostSim::start(
            {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = host_config()});
        if (!sim) {
            start_error_ = sim.error();
            return;
        }
        sim_ = std::move(*sim);
        write_disk("docs/a.txt", "0123456789");
        fs::create_directories(ifs_root() / "docs/sub");
        fs::create_directories(ifs_root() / "links");
        fs::create_symlink("/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", ifs_root() / "links/hello.rpgle");
    }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override { ASSERT_TRUE(sim_) << start_error_; }
    void TearDown() override {
        if (sim_) (void)sim_->clear_faults();
    }

    static fs::path ifs_root() { return sim_->dir() / "ifs"; }
    static void write_disk(const fs::path& relative, std::string_view content) {
        fs::create_directories((ifs_root() / relative).parent_path());
        std::ofstream out(ifs_root() / relative, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    static std::string read_disk(const fs::path& relative) {
        std::ifstream in(ifs_root() / relative, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::unique_ptr<Pair> pair() {
        auto opened = rudiv::testing::open_pair(*sim_);
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }
    static rudiv::testing::RequestCounts counts() { return rudiv::testing::request_counts(*sim_); }

    // Runs a CL command on the pair's command session; the test fails when it
    // does not succeed.
    static void cl(Pair& p, std::string command) {
        auto reply = run(rudiv::qsys::session::run_cl_command(p.command, command));
        ASSERT_TRUE(reply) << reply.error().display();
        ASSERT_EQ(reply->return_code, 0) << command;
    }

    static inline std::unique_ptr<hostsim::testing::HostSim> sim_;
    static inline std::string start_error_;
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace fs_service_test
