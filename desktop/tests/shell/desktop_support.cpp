/*
 * Gives each test a complete desktop in a temporary home, driven through a fake shell.
 * Construction redirects the environment, writes the requested fake subsystem packages and then
 * assembles the application; setup is a separate step that a test may leave out. Calls go in
 * through the shell, and their answers arrive while pump_until runs the posted work on the test's
 * own thread. Destruction goes the other way: exit, stop the runtime, restore the environment,
 * delete the home.
 */
#include "desktop_support.hpp"

#include "desktop/src/boot/coordinator.hpp"
#include "desktop/src/context/context.hpp"
#include "desktop/src/main/assembly.hpp"
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/main/shutdown.hpp"

#include "base/testing/build_path.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quovanta::testing {

namespace {

std::chrono::seconds wait_budget() {
    // Text without a leading number becomes 0, and pump_until then gives up before its first
    // round.
    const char* text = std::getenv("QV_SHELL_WAIT_SECONDS");
    return std::chrono::seconds(text ? std::atoi(text) : 120);
}

void write_package(const std::filesystem::path& root, const Package& package) {
    const auto folder = root / package.id;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(base::testing::build_path(FAKE_SUBSYSTEM_BINARY), folder / "fake-subsystem");
    boost::json::array arguments{"--id", boost::json::string(package.id)};
    for (const auto& option : package.options) arguments.emplace_back(option);
    // manifest_extra is inserted as raw JSON between two members, so it must be empty or end with
    // a comma.
    std::ofstream(folder / "quovanta.subsystem.json")
        << R"({"id":")" << package.id << R"(","name":")" << package.id << R"(","version":"0.0.1","protocolVersion":1,)"
        << package.manifest_extra << R"("executable":"./fake-subsystem","messaging":true,"arguments":)"
        << boost::json::serialize(arguments) << "}\n";
}

}  // namespace

Desktop::Desktop(std::vector<Package> packages, base::async::Clock* clock)
    : clock(clock ? *clock : base::async::steady_clock()) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/qv-shell-XXXXXX";
    home = mkdtemp(folder);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
        const char* old = std::getenv(name);
        // An unset variable is kept apart from an empty one, so that the destructor can unset it
        // again.
        saved_environment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        const auto place = home / name;
        std::filesystem::create_directories(place);
        setenv(name, place.c_str(), 1);
    }
    const auto resources = home / "resources-folder";
    std::filesystem::create_directories(resources / "resources" / "subsystems");
    for (const auto& package : packages) write_package(resources / "resources" / "subsystems", package);
    parts.resource_dir = resources;

    EXPECT_TRUE(assemble(app, context::create_context(EmbeddedAssetTable{}), {}));
}

Desktop::~Desktop() {
    // Whatever still runs is stopped before the folders go.
    if (auto boot = app.boot(); boot && !boot->shutdown_started.load() && !app.has_exited()) {
        // An exit is requested only if the program was booted and is not already shutting down or
        // gone; a desktop that was never set up would otherwise wait for an exit in vain.
        app.request_exit(0);
        pump_until([&] { return app.has_exited(); });
    }
    runtime.shutdown();
    for (const auto& [name, value] : saved_environment_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

std::expected<void, std::string> Desktop::setup() { return setup_application(app, parts); }

void Desktop::start_call(const std::string& webview, const std::string& command, const std::string& args,
                         std::function<void(platform::webview::Answer)> done) {
    shell.invoke(webview, command, args, std::move(done));
}

platform::webview::Answer Desktop::call(const std::string& webview, const std::string& command,
                                        const std::string& args) {
    // The callback shares ownership of the slot and its mutex, so an answer that comes after the
    // wait has timed out still has somewhere to go.
    auto answer = std::make_shared<std::optional<platform::webview::Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    start_call(webview, command, args, [answer, mutex](platform::webview::Answer got) {
        std::lock_guard lock(*mutex);
        *answer = std::move(got);
    });
    const bool answered = pump_until([&] {
        std::lock_guard lock(*mutex);
        return answer->has_value();
    });
    EXPECT_TRUE(answered) << command << " was never answered";
    std::lock_guard lock(*mutex);
    return answer->value_or(std::unexpected(std::string("no answer")));
}

bool Desktop::pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + wait_budget();
    while (std::chrono::steady_clock::now() < until) {
        // Posted work runs before the condition is tested, so a condition it fulfils is seen in
        // the same round; the short sleep leaves time to other threads.
        shell.run_posted();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::string> Desktop::lifecycle_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& event : shell.events()) {
        // Counting the splash webview's events alone keeps a kind that is also sent to another
        // webview from being listed twice.
        if (event.event != "system://lifecycle" || event.webview_label != "splash") continue;
        kinds.emplace_back(boost::json::parse(event.payload_json).as_object().at("kind").as_string());
    }
    return kinds;
}

bool Desktop::has_lifecycle(std::string_view kind) const {
    const auto kinds = lifecycle_kinds();
    return std::ranges::find(kinds, kind) != kinds.end();
}

}  // namespace quovanta::testing
