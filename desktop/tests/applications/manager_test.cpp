// The application manager over a fixture local application directory: what
// the list shows (manifests read loosely, links anywhere refused, names
// sorted by bytes), the folder checks, and removals as the host interface
// drives them: nothing running, a running application that is stopped or
// does not acknowledge in time, a second removal or a refresh meanwhile, a
// link that appears during the stop, folders outside the directory.

#include "package_fixture.hpp"

#include "desktop/src/packages/application/manager.hpp"

#include "base/async/task.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace manager = quovanta::application::manager;
using namespace quovanta::application;

// The shell's own view, which carries no application id. The refused callers below do carry one.
const CallingView kMain{"main", std::nullopt};

// The shell's side, recording what the manager asks of it.
struct RecordingPeers : ManagerPeers {
    // Guards the three lists below: the removal runs on the runtime's executor and writes them
    // while the test's thread may be polling request_id().
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> changed;
    std::vector<std::string> stopping;
    // Runs inside destroy_windows, in the middle of a stop, so a test can change the disk between
    // the manager's first check and the deletion.
    std::function<void()> on_destroy_windows;

    void record(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
    std::expected<void, std::string> emit_changed(std::string payload) override {
        std::lock_guard guard(lock);
        changed.push_back(std::move(payload));
        return {};
    }
    std::expected<void, std::string> emit_stopping(std::string payload) override {
        std::lock_guard guard(lock);
        stopping.push_back(std::move(payload));
        return {};
    }
    base::async::Awaitable<std::expected<void, std::string>> destroy_windows(std::string id) override {
        record("windows " + id);
        // record() has released the lock by now, so the hook may itself use members that take it.
        if (on_destroy_windows) on_destroy_windows();
        co_return std::expected<void, std::string>{};
    }
    base::async::Awaitable<std::expected<void, std::string>> stop_terminals(std::string id) override {
        record("terminals " + id);
        co_return std::expected<void, std::string>{};
    }
    base::async::Awaitable<std::expected<void, std::string>> stop_processes(std::string id) override {
        record("processes " + id);
        co_return std::expected<void, std::string>{};
    }
    base::async::Awaitable<std::expected<void, std::string>> clear_tray_items(std::string id, std::string name) override {
        record("tray " + id + " " + name);
        co_return std::expected<void, std::string>{};
    }
    // Takes the id from the newest stop request, or gives nothing before the first. A value
    // therefore tells a waiting test that a removal has asked for its stop; after a second removal
    // the first id is no longer returned.
    std::optional<std::string> request_id() {
        std::lock_guard guard(lock);
        if (stopping.empty()) return std::nullopt;
        return std::string(boost::json::parse(stopping.back()).at("requestId").as_string());
    }
};

// Wraps the members in braces and fills in nothing, so a manifest holds exactly what the test
// wrote.
std::string loose(const std::string& members) { return "{" + members + "}"; }

// A removal started here meets the same manager state, registry and recording peers as the test's
// own calls, which lets a test interfere while it is waiting.
class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override { root = tree.folder("data/Quovanta/applications"); }

    fs::path app(const std::string& folder, const std::string& manifest) {
        fs::create_directories(root / folder);
        quovanta_test::write_file(root / folder / "quovanta.package.json", manifest);
        return root / folder;
    }
    // Replaces the whole registry, so afterwards only this id is registered. The name "Running
    // tool" differs from the manifest's own, which shows where a name used later came from.
    void register_here(const std::string& id, const fs::path& folder) {
        RegisteredPackages packages;
        packages[id] = {"Running " + id, fs::canonical(folder), fs::canonical(folder), {}};
        ASSERT_TRUE(registry.replace_all(std::move(packages)));
    }
    // Returns while the removal is still running, so that the test can acknowledge the stop,
    // refuse it or let its time run out.
    base::async::JoinHandle<std::expected<void, std::string>> start_removal(const std::string& folder,
                                                                           const CallingView& caller = kMain) {
        manager::RemovalContext context{state, registry, peers, clock};
        return base::async::spawn(quovanta_test::runtime().executor(),
                                  manager::remove_application(caller, context, root, folder));
    }
    // Two results lie inside each other: the outer one says whether the task could be joined, the
    // inner one is the removal's own answer.
    std::expected<void, std::string> finish(base::async::JoinHandle<std::expected<void, std::string>>& handle) {
        auto joined = quovanta_test::run(handle.join());
        if (!joined) return std::unexpected(std::string("the removal task failed"));
        return *joined;
    }
    // For removals that end without an acknowledgement. Nothing here answers a stop request, and
    // the manual clock does not move by itself, so a removal that asks for a stop would not
    // return.
    std::expected<void, std::string> remove(const std::string& folder, const CallingView& caller = kMain) {
        auto handle = start_removal(folder, caller);
        return finish(handle);
    }

    quovanta_test::PackageTree tree;
    fs::path root;
    ApplicationPackageManager state;
    ApplicationPackageRegistry registry;
    RecordingPeers peers;
    // Time passes only when a test advances it, so the wait for an acknowledgement cannot run out
    // by chance on a slow machine.
    base::async::ManualClock clock;
};

TEST_F(ManagerFixture, TheListShowsWhatTheFolderChecksAndLooseManifestsLetThrough) {
    app("z-plain", loose(R"("id":"plain","name":"Beta","version":"1.0.0")"));
    // An unknown permission and a numeric version do not hide the folder: it is listed, and the
    // version is shown as empty text.
    app("rejected", loose(R"("id":"rejected","name":"alpha","permissions":["not:a-permission"],"version":2)"));
    app("upper", loose(R"("id":"upper","name":"Alpha","contributes":{"viewContainers":[{"icon":"quovanta:"}]})"));
    // Without a name the id takes its place, "app2". The icon has both a light and a dark path, so
    // the object is passed on whole, with its extra member.
    app("noname", loose(R"("id":"app2","contributes":{"viewContainers":[{"icon":{"light":"./l.svg","dark":"./d.svg","x":1}}]})"));
    // A name that is present but empty stays empty and is not replaced by the id. An icon with
    // only a light path falls back to the default one.
    app("empty-name", loose(R"("id":"e","name":"","contributes":{"viewContainers":[{"icon":{"light":"./l.svg"}}]})"));
    // A plain path is not taken as an icon here, so the default appears; "quovanta:" in the folder
    // above is kept although nothing follows the prefix.
    app("app", loose(R"("name":"app","id":"app","contributes":{"viewContainers":[{"icon":"./icon.svg"}]})"));
    // This folder and the next two are not listed: the id is empty, is a number, or cannot be read
    // at all.
    app("no-id", loose(R"("id":"")"));
    app("number-id", loose(R"("id":7)"));
    app("not-json", "{");
    fs::create_directories(root / "no-manifest");
    quovanta_test::write_file(root / "plain-file", "{}");
    auto inner = app("inner-link", loose(R"("id":"inner")"));
    // A link inside the folder is enough to keep it out of the list, although its manifest has a
    // valid id.
    fs::create_symlink(tree / "data", inner / "escape");
    auto elsewhere = tree.folder("elsewhere/linked");
    quovanta_test::write_file(elsewhere / "quovanta.package.json", loose(R"("id":"linked")"));
    fs::create_symlink(elsewhere, root / "linked");

    auto listed = quovanta_test::run(manager::list_applications(kMain, root));
    ASSERT_TRUE(listed) << listed.error();
    // Sorted by the bytes of the shown name: "", "Alpha", "Beta", "alpha", "app", "app2". Capitals
    // come before small letters, so "Beta" stands before "alpha".
    EXPECT_EQ(*listed,
              R"([{"folder":"empty-name","id":"e","name":"","version":"","icon":"quovanta:extensions"},)"
              R"({"folder":"upper","id":"upper","name":"Alpha","version":"","icon":"quovanta:"},)"
              R"({"folder":"z-plain","id":"plain","name":"Beta","version":"1.0.0","icon":"quovanta:extensions"},)"
              R"({"folder":"rejected","id":"rejected","name":"alpha","version":"","icon":"quovanta:extensions"},)"
              R"({"folder":"app","id":"app","name":"app","version":"","icon":"quovanta:extensions"},)"
              R"({"folder":"noname","id":"app2","name":"app2","version":"","icon":{"light":"./l.svg","dark":"./d.svg","x":1}}])");

    // A missing directory is an empty list and not an error.
    EXPECT_EQ(quovanta_test::run(manager::list_applications(kMain, tree / "missing")), "[]");
    EXPECT_EQ(quovanta_test::run(manager::list_applications(CallingView{"application-1", "app"}, root)),
              std::unexpected(std::string(kShellOnly)));
}

TEST_F(ManagerFixture, FolderNamesThatAreNotOnePlainNameAreRefused) {
    app("app.", loose(R"("id":"dot")"));
    // Backslashes and colons are refused along with slashes, also on a system where they are legal
    // in a file name. A trailing dot, as in "app." below, is accepted.
    for (const char* name : {"", ".", "..", "a\\b", "C:", "x:y", "a/b", "../data"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(manager::validate_folder(root, name), std::unexpected(std::string(kInvalidFolder)));
    }
    EXPECT_TRUE(manager::validate_folder(root, "app."));
    quovanta_test::write_file(root / "file", "x");
    // "file" passes as a name but is not a folder, and "absent" gives the system's own error, so
    // three kinds of refusal stay distinct.
    EXPECT_EQ(manager::validate_folder(root, "file"), std::unexpected(std::string(kOutsideFolder)));
    EXPECT_EQ(manager::validate_folder(root, "absent"),
              std::unexpected(std::string("No such file or directory (os error 2)")));
    // A linked local application directory refuses every folder.
    fs::create_symlink(root, tree / "root-link");
    EXPECT_EQ(manager::validate_folder(tree / "root-link", "app."), std::unexpected(std::string(kLinkedFolder)));
}

TEST_F(ManagerFixture, AFolderNotRunningHereIsDeletedWithoutAStop) {
    app("tool", loose(R"("id":"tool")"));
    // The same id running from another root is not this folder's application.
    register_here("tool", tree.folder("install/applications/tool"));
    // Returns with no acknowledgement given. The id is registered, but with the folder under
    // install, and the manager goes by the folder and not by the id alone.
    ASSERT_TRUE(remove("tool"));
    EXPECT_FALSE(fs::exists(root / "tool"));
    EXPECT_TRUE(peers.stopping.empty());
    EXPECT_TRUE(peers.calls.empty());
    EXPECT_EQ(peers.changed, std::vector<std::string>{R"({"applicationId":"tool","removed":true})"});
    EXPECT_TRUE(fs::exists(tree / "install/applications/tool"));
}

TEST_F(ManagerFixture, ARunningApplicationIsStoppedThenDeleted) {
    auto folder = app("tool", loose(R"("id":"tool","name":"Tool")"));
    // A file two levels down, so that deleting needs more than removing an empty folder.
    quovanta_test::write_file(folder / "deep/er/file.txt", "x");
    register_here("tool", folder);
    auto removal = start_removal("tool");
    // The stop request shows that the removal is under way. Without this wait the second removal
    // below could start first, and the refusals would depend on timing.
    ASSERT_TRUE(quovanta_test::eventually_blocking([&] { return peers.request_id().has_value(); }));
    // Meanwhile nothing else may remove or refresh.
    EXPECT_EQ(remove("tool"), std::unexpected(std::string(kRemovalInProgress)));
    EXPECT_EQ(manager::refresh(kMain, state, peers), std::unexpected(std::string(kRefreshDuringRemoval)));
    // An application's own view cannot acknowledge the stop, even with the right request id.
    EXPECT_EQ(manager::stopped(CallingView{"application-1", "tool"}, state, *peers.request_id(), std::nullopt),
              std::unexpected(std::string(kShellOnly)));
    ASSERT_TRUE(manager::stopped(kMain, state, *peers.request_id(), std::nullopt));
    EXPECT_TRUE(finish(removal));
    EXPECT_FALSE(fs::exists(folder));
    // The whole order is checked: windows, terminals, processes, then the tray. "Tool" is the
    // manifest's name; the registry would have given "Running tool".
    EXPECT_EQ(peers.calls, (std::vector<std::string>{"windows tool", "terminals tool", "processes tool", "tray tool Tool"}));
    EXPECT_EQ(peers.stopping.size(), 1u);
    EXPECT_EQ(boost::json::parse(peers.stopping[0]).at("applicationId"), "tool");
    EXPECT_EQ(peers.changed, std::vector<std::string>{R"({"applicationId":"tool","removed":true})"});
    // The registry is discovery's: the entry stays until the next one.
    EXPECT_TRUE(registry::application_name(registry, "tool"));
    EXPECT_TRUE(manager::refresh(kMain, state, peers));
    // A refresh names no application, so its message has no applicationId.
    EXPECT_EQ(peers.changed.back(), R"({"removed":false})");
}

TEST_F(ManagerFixture, WithoutAnAcknowledgementTheFilesAreKept) {
    auto folder = app("tool", loose(R"("id":"tool")"));
    register_here("tool", folder);
    auto removal = start_removal("tool");
    // Moves the manual clock by the full budget, so the time limit is reached without really
    // waiting for it.
    ASSERT_TRUE(quovanta_test::run(quovanta_test::advance_when_asleep(clock, kStopAcknowledgeBudget)));
    EXPECT_EQ(finish(removal), std::unexpected(std::string(kNotAcknowledged)));
    EXPECT_TRUE(fs::exists(folder / "quovanta.package.json"));
    // None of the stopping steps ran: they come after the acknowledgement, so without one neither
    // the windows nor the processes are touched.
    EXPECT_TRUE(peers.calls.empty());
    EXPECT_EQ(peers.changed, std::vector<std::string>{R"({"applicationId":"tool","removed":false})"});
    // A late answer is taken and changes nothing.
    EXPECT_TRUE(manager::stopped(kMain, state, *peers.request_id(), std::nullopt));
    EXPECT_TRUE(manager::stopped(kMain, state, "not-a-request", std::nullopt));

    // An answer with an error, even an empty one, keeps the files too.
    auto again = start_removal("tool");
    // Waits for the second request and not just for an id: request_id() would at once return the
    // first removal's, and the answer would go to a request that is already over.
    ASSERT_TRUE(quovanta_test::eventually_blocking([&] { return peers.stopping.size() == 2; }));
    // An empty string is still an error and is returned as the removal's result; only nullopt
    // means that the stop succeeded.
    ASSERT_TRUE(manager::stopped(kMain, state, *peers.request_id(), std::string()));
    EXPECT_EQ(finish(again), std::unexpected(std::string()));
    EXPECT_TRUE(fs::exists(folder));
}

TEST_F(ManagerFixture, ALinkThatAppearsDuringTheStopKeepsTheFolder) {
    auto folder = app("tool", loose(R"("id":"tool")"));
    const auto keep = tree.file("keep/precious.txt");
    register_here("tool", folder);
    // The folder has no link when the removal starts, so the first check passes. The link appears
    // after the acknowledgement, and only a second check before deleting can find it.
    peers.on_destroy_windows = [&] { fs::create_symlink(tree / "keep", folder / "sneaky"); };
    auto removal = start_removal("tool");
    ASSERT_TRUE(quovanta_test::eventually_blocking([&] { return peers.request_id().has_value(); }));
    ASSERT_TRUE(manager::stopped(kMain, state, *peers.request_id(), std::nullopt));
    EXPECT_EQ(finish(removal), std::unexpected(std::string(kLinkedFolder)));
    EXPECT_TRUE(fs::exists(folder / "quovanta.package.json"));
    // The link's target must survive as well: a deletion that followed the link would have taken
    // this file.
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_EQ(peers.changed.back(), R"({"applicationId":"tool","removed":false})");
}

TEST_F(ManagerFixture, FoldersOutsideOrLinkedAreNeverTouched) {
    const auto outside = tree.folder("outside/app");
    quovanta_test::write_file(outside / "quovanta.package.json", loose(R"("id":"outside")"));
    fs::create_symlink(outside, root / "linked");
    EXPECT_EQ(remove("linked"), std::unexpected(std::string(kLinkedFolder)));
    EXPECT_EQ(remove("../../outside/app"), std::unexpected(std::string(kInvalidFolder)));
    EXPECT_EQ(remove("x:y"), std::unexpected(std::string(kInvalidFolder)));
    // The same linked folder gave kLinkedFolder above. Here the caller is refused first, so an
    // application's view learns nothing about the folder.
    EXPECT_EQ(remove("linked", CallingView{"application-1", "outside"}), std::unexpected(std::string(kShellOnly)));
    app("no-id", loose(R"("name":"x")"));
    // Without an id there is no application to stop or to name in a message, so the folder is left
    // in place.
    EXPECT_EQ(remove("no-id"), std::unexpected(std::string(kNoManifestId)));
    EXPECT_TRUE(fs::exists(outside / "quovanta.package.json"));
    EXPECT_TRUE(fs::exists(root / "no-id"));
    // A removal refused by these checks sends no change message, unlike one that fails after its
    // stop was requested.
    EXPECT_TRUE(peers.changed.empty());
}

}  // namespace
