// The subsystem supervisor as subsystem programs and their packages meet it:
// desktop/tests/python/supervisor_peer_check.py writes packages with
// subsystem programs of its own (Python, from the subsystem protocol) that
// behave well and badly, runs supervisor-harness on them and compares every
// lifecycle event, status, drain outcome and line each program received;
// then manifests as users write them.
#include "program.hpp"
#include "support.hpp"

#include "base/testing/python.hpp"

namespace supervisor_peer_test {
namespace {

using namespace quovanta_test;

TEST(SupervisorPeers, SubsystemProgramsAndPackagesAsTheirAuthorsWriteThem) {
    if (std::system((base::testing::python3() + " --version >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 is not installed";
    Program check(base::testing::python3(),
                  {source_dir() + "/desktop/tests/python/supervisor_peer_check.py", "--harness",
                   base::testing::build_path(HARNESS_BINARY)},
                  {});
    std::vector<std::string> failures;
    std::string summary;
    while (auto line = check.line(std::chrono::seconds(300))) {
        if (line->starts_with("FAIL ")) failures.push_back(*line);
        else summary = *line;
    }
    EXPECT_EQ(check.exit_code(), 0) << check.errors();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed")) << summary << check.errors();
}

}  // namespace
}  // namespace supervisor_peer_test
