// plovern and its connector as their peers meet them, from the outside:
// mount-sql/tests/python/plovern_peer_check.py (standard library only, the
// wires written from their description) starts its own brokers, a stand-in
// drive and connectors, and checks the runtime folder and broker.json as a
// second instance or a local attacker meets them, the control lines, the
// broker pipe spoken raw (handshakes, bounds, split and merged writes, bytes
// that are not UTF-8, many peers, a peer that stops reading, a peer gone
// mid-call, another user's peer), and the connector facing descriptors that
// lie, its input closed mid-call and a broker that vanishes mid-call.

#include "broker_process.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"

#include <vector>

namespace {

using namespace broker_test;

TEST(PlovernPeers, TheBrokerAndItsConnectorAsTheirPeersMeetThem) {
    if (std::system((base::testing::python3() + " -c 'import ctypes' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 (with ctypes) is not installed";
    const fs::path source = base::testing::build_path(QV_SOURCE_DIR);
    Process check(base::testing::python3(),
                  {(source / "mount-sql/tests/python/plovern_peer_check.py").string(), "--plovern",
                   base::testing::build_path(PLOVERN_BINARY), "--connector", base::testing::build_path(CONNECTOR_BINARY),
                   "--stand-in", base::testing::build_path(STAND_IN_BINARY)},
                  {}, {"QUOVANTA_MOUNT_SQL_"});
    std::vector<std::string> failures;
    std::string summary;
    while (auto line = check.line()) {
        if (line->starts_with("FAIL ")) failures.push_back(*line);
        else summary = *line;
    }
    EXPECT_EQ(check.wait(), 0) << check.error_text();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed")) << summary << check.error_text();
}

}  // namespace
