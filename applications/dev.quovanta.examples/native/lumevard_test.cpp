// The example application as the desktop finds it (its package discovered
// from the build tree's applications root) with lumevard run as that
// application's program through the SDK's process service: the start
// message, and removals of generated example applications only.

#include "desktop/tests/support.hpp"

#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/sdk/process.hpp"

#include <gtest/gtest.h>

namespace lumevard_test {
namespace {

namespace fs = std::filesystem;
using namespace quovanta::sdk::programs;

// The service is given a sink, but these tests read just the captured output, so events are
// accepted and dropped.
class NoEvents final : public quovanta::sdk::EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

struct Examples {
    Examples() {
        auto scan = quovanta::application::discovery::scan_application_directories(
            {fs::path(base::testing::build_path(EXAMPLES_PACKAGE_ROOT))});
        // Scan problems are recorded without stopping, since a fatal assertion cannot be used in a
        // constructor.
        for (const auto& d : scan.diagnostics) ADD_FAILURE() << d.folder << ": " << d.message;
        EXPECT_TRUE(registry.replace_all(std::move(scan.packages)));
    }
    // Looks the program up by application id and path on each run. An error means that it could
    // not be resolved or captured; a program that ran and exited with 1 still comes back as a
    // Capture holding that code.
    std::expected<Capture, std::string> run(std::vector<std::string> args, EnvironmentPairs env = {}) {
        auto program = resolve_executable(registry, "dev.quovanta.examples", "bin/lumevard");
        if (!program) return std::unexpected(program.error());
        return quovanta_test::run(service.capture("dev.quovanta.examples", *program, std::move(args), std::move(env)));
    }
    quovanta::application::ApplicationPackageRegistry registry;
    ApplicationProcessService service{std::make_shared<NoEvents>(), quovanta_test::runtime().executor()};
};

TEST(Lumevard, StartedAsTheExampleApplicationsProcess) {
    Examples examples;
    // Removal needs exactly two arguments, the option and one id. With no arguments, a missing id,
    // an extra one or unknown words, the program prints its start message and exits with 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--remove-app"}, {"--remove-app", "a", "b"}, {"x", "y"}}) {
        auto ran = examples.run(args);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->stdout_text, "Quovanta Examples native process started successfully.\n");
        EXPECT_EQ(ran->code, 0);
    }
}

TEST(Lumevard, RemovesOnlyGeneratedExampleApplications) {
    Examples examples;
    quovanta_test::TempDir data;
    const fs::path applications = data.path() / "Quovanta" / "applications";
    fs::create_directories(applications / "dev.quovanta.example.demo" / "dist");
    fs::create_directories(applications / "dev.quovanta.other");
    // The child process finds its applications folder through XDG_DATA_HOME, so removals happen in
    // the temporary folder and not in the user's own data.
    const EnvironmentPairs env{{"XDG_DATA_HOME", data.path().string()}};
    const std::string refused = "only generated SDK example applications can be removed\n";
    // An id without a folder counts as removed. The refused ones fail on the case-sensitive prefix
    // or on a slash, backslash or colon: dev.quovanta.example./../dev.quovanta.other has the right
    // prefix but would lead to the neighbouring folder.
    struct Case {
        std::string id;
        int code;
        std::string out, err;
    } cases[] = {
        {"dev.quovanta.example.demo", 0, "Application removed successfully.\n", ""},
        {"dev.quovanta.example.never-made", 0, "Application removed successfully.\n", ""},
        {"dev.quovanta.other", 1, "", refused},
        {"DEV.quovanta.example.demo", 1, "", refused},
        {"dev.quovanta.example.\\..\\dev.quovanta.other", 1, "", refused},
        {"dev.quovanta.example./../dev.quovanta.other", 1, "", refused},
        {"dev.quovanta.example.c:x", 1, "", refused},
    };
    for (const auto& c : cases) {
        auto ran = examples.run({"--remove-app", c.id}, env);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->code, c.code) << c.id;
        EXPECT_EQ(ran->stdout_text, c.out) << c.id;
        EXPECT_EQ(ran->stderr_text, c.err) << c.id;
    }
    EXPECT_FALSE(fs::exists(applications / "dev.quovanta.example.demo"));
    EXPECT_TRUE(fs::exists(applications / "dev.quovanta.other"));
}

}  // namespace
}  // namespace lumevard_test
