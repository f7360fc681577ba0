#pragma once
// host-sim as its own process for the host file-system service: library FSLIB
// with two source files (one of CCSID 277), an IFS tree on disk with a link
// into QSYS, a signed-on user and command/file session pairs.

#include "rudiv/tests/support/sim_suite.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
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

class HostFixture : public rudiv::testing::SimSuite<HostFixture> {
public:
    static boost::json::object host_config() { return fs_service_test::host_config(); }
    static void prepare_host() {
        write_disk("docs/a.txt", "0123456789");
        fs::create_directories(ifs_root() / "docs/sub");
        fs::create_directories(ifs_root() / "links");
        fs::create_symlink("/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", ifs_root() / "links/hello.rpgle");
    }

protected:
    // Runs a CL command on the pair's command session; the test fails when it
    // does not succeed.
    static void cl(Pair& p, std::string command) {
        auto reply = run(rudiv::qsys::session::run_cl_command(p.command, command));
        ASSERT_TRUE(reply) << reply.error().display();
        ASSERT_EQ(reply->return_code, 0) << command;
    }
};

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace fs_service_test
