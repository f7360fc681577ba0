// The environment manager's token as a hostile local user meets it: the
// check of mount/tests/program/python/trust_boundaries_check.py (its "yvo"
// section) against yvo-subsystem as its own process, started without a
// token under umask 0 with its log kept at trace.
#include "program.hpp"

#include "base/testing/python.hpp"

namespace yvo_trust_test {
namespace {

using namespace quovanta_test;

TEST(YvoTrust, TheTokenFileAndTheTokenInRepliesAndTheLog) {
    if (std::system((base::testing::python3() + " --version >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 is not installed";
    TempDir scratch;
    std::string command = "TRUST_SECTIONS=yvo";
    command += " TRUST_YVO=" + platform::process::shell_single_quote(yvo_binary());
    command += " TRUST_SCRATCH=" + platform::process::shell_single_quote(scratch.path().string());
    command += " " + platform::process::shell_single_quote(base::testing::python3());
    const std::string script = source_dir() + "/mount/tests/program/python/trust_boundaries_check.py";
    command += " " + platform::process::shell_single_quote(script);
    const auto [status, out] = run_command(command);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(out.ends_with("checks passed\n")) << out;
}

}  // namespace
}  // namespace yvo_trust_test
