// The supervisor as the desktop runs it (supervisor-harness), where its own
// streams meet a reader that stops: a reader of its standard error that
// reads nothing holds up neither its events nor its stop, and a subsystem
// that floods it gets its share, the rest counted.
#include "program.hpp"
#include "support.hpp"

#include <filesystem>
#include <fstream>

namespace supervisor_harness_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;

// A resource folder with one package: the fake subsystem with `arguments`.
fs::path one_package(const fs::path& root, const std::string& id, const std::string& arguments) {
    const fs::path package = root / "resources/subsystems" / id;
    fs::create_directories(package);
    for (const fs::path& folder : {root, root / "resources", root / "resources/subsystems", package})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(fake_subsystem(), package / "fake-subsystem");
    std::ofstream(package / "quovanta.subsystem.json")
        << R"({"id":")" << id << R"(","name":"Flood","version":"0","protocolVersion":1,"executable":"./fake-subsystem",)"
        << R"("arguments":["--id",")" << id << "\"," << arguments << "]}\n";
    fs::permissions(package / "quovanta.subsystem.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                              fs::perms::others_read);
    return root;
}

TEST(SupervisorHarness, AStandardErrorNobodyReadsHoldsUpNeitherItsEventsNorItsStop) {
    TempDir home, resources;
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    // 4 MB of a subsystem's diagnostics, its share 2 MiB: far more than the
    // pipe and what the supervisor keeps for a reader that comes back.
    Program harness(base::testing::build_path(HARNESS_BINARY),
                    {"--resource-dir", one_package(resources.path(), "flood", R"("--stderr-flood","40000")").string(),
                     "--output-share", std::to_string(2 << 20)},
                    {{"XDG_DATA_HOME", (home.path() / "data").string()},
                     {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                     {"QUOVANTA_LOG", "info"}});
    harness.leave_errors_unread(true);
    const auto started = harness.lines_until_started();
    ASSERT_FALSE(started.empty());
    ASSERT_EQ(started.back(), R"({"kind":"running"})");
    // Its events go on while its standard error is full.
    bool flooded = false;
    while (auto l = harness.line()) {
        if (*l == R"({"kind":"subsystemOutput","subsystemId":"flood","message":"stderr flooded"})") {
            flooded = true;
            break;
        }
    }
    ASSERT_TRUE(flooded) << "the supervisor stopped at its standard error";
    // A reader that comes back gets what was kept and the count of the rest.
    harness.leave_errors_unread(false);
    const std::string dropped = " bytes) dropped: it was not read in time";
    // (A guard against a hang, not a budget: the count follows the kept bytes.)
    for (int i = 0; i < 600 && harness.errors().find(dropped) == std::string::npos; ++i) (void)harness.line(std::chrono::milliseconds(100));
    EXPECT_NE(harness.errors().find(dropped), std::string::npos) << harness.errors().size();
    EXPECT_NE(harness.errors().find(std::string(99, 'e') + "\n"), std::string::npos);
    harness.leave_errors_unread(true);
    harness.send("stop\n");
    std::vector<std::string> steps;
    while (auto l = harness.line()) {
        if (l->find("subsystemOutput") == std::string::npos) steps.push_back(*l);
        if (*l == R"({"kind":"stopped"})") break;
    }
    const std::vector<std::string> stop{R"({"kind":"stopping"})", R"({"kind":"subsystemStopping","subsystemId":"flood"})",
                                        R"({"kind":"subsystemStopped","subsystemId":"flood"})", R"({"kind":"stopped"})"};
    EXPECT_EQ(steps, stop);
    harness.leave_errors_unread(false);
    EXPECT_EQ(harness.exit_code(), 0);
    // Of its 4 MB, its share of 2 MiB went on; the rest is counted.
    EXPECT_NE(harness.errors().find("flood: "), std::string::npos);
    EXPECT_NE(harness.errors().find(" bytes) of standard error dropped: more than 2097152 bytes in its share of time"),
              std::string::npos);
    EXPECT_LT(harness.errors().size(), std::size_t(3) << 20);
}

}  // namespace
}  // namespace supervisor_harness_test
