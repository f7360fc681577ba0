#pragma once
// host-sim as its own process for the drive's host operations: library DRVLIB
// with a source file, an IFS tree on disk, a signed-on user and command/file
// session pairs.

#include "rudiv/tests/support/sim_suite.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drive_test {

using rudiv::testing::run;
using Pair = rudiv::testing::SessionPair;
namespace fs = std::filesystem;

inline constexpr std::uint64_t kNoLimit = 64ull * 1024 * 1024;

inline boost::json::object host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [
        {"name": "DRVLIB", "text": "Drive", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG", "members": [
            {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**FREE", "dsply 'hello';"]},
            {"name": "ORDERS", "type": "RPGLE", "text": "Orders", "lines": ["**FREE"]}]}]}]
    })")
        .as_object();
}

class HostFixture : public rudiv::testing::SimSuite<HostFixture> {
public:
    static boost::json::object host_config() { return drive_test::host_config(); }
    static void prepare_host() { write_disk("docs/a.txt", "0123456789"); }
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace drive_test
