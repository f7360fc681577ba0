// The subsystem supervisor: discovery of packages, the start in id order with
// required and optional failures, routing between subsystems, the drain
// tracker's verdicts and the stop, with fake subsystems as real children.
#include "support.hpp"

#include "desktop/src/system/subsystem/discovery.hpp"
#include "desktop/src/system/subsystem/manager.hpp"
#include "desktop/src/system/subsystem/manifest.hpp"
#include "desktop/src/system/subsystem/routing.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"

#include "base/log/log.hpp"
#include "base/testing/name_swapper.hpp"
#include "base/testing/random_json.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>

namespace subsystem_test {
namespace {

using namespace quovanta::system;
using namespace quovanta_test;
using base::async::Awaitable;
namespace fs = std::filesystem;

// The lifecycle events a manager emitted.
struct EventLog {
    std::mutex mutex;
    std::vector<LifecycleEvent> events;
    LifecycleSink sink() {
        return [this](const LifecycleEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.to_json());
        return out;
    }
    // The events other than "subsystemOutput".
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find("\"subsystemOutput\"") == std::string::npos) out.push_back(l);
        return out;
    }
    bool output_contains(const std::string& id, const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& e : events)
            if (e.kind == LifecycleEvent::Kind::SubsystemOutput && e.subsystem_id == id &&
                e.message.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// The status of an entry and its starts again, read under the lock the
// supervisor's tasks change them under; polled until it is `status` with
// `restarts` (false after 30 s).
Awaitable<bool> reaches(SubsystemManager& manager, base::async::Mutex& lock, const std::string& id, SubsystemStatus status,
                        unsigned restarts) {
    auto& real = base::async::steady_clock();
    const auto until = real.now() + std::chrono::seconds(30);
    while (real.now() < until) {
        {
            auto guard = co_await lock.lock();
            const auto* e = manager.entry(id);
            if (e && e->status == status && e->restarts == restarts) co_return true;
        }
        co_await real.sleep_for(std::chrono::milliseconds(2));
    }
    co_return false;
}

SubsystemEntry fake_entry(const std::string& id, std::vector<std::string> args, bool required = false,
                          bool messaging = false) {
    SubsystemEntry e;
    e.id = id;
    e.required = required;
    e.messaging = messaging;
    e.launch.executable = fake_subsystem();
    e.launch.arguments = {"--id", id};
    for (auto& a : args) e.launch.arguments.push_back(std::move(a));
    e.launch.startup_deadline = std::chrono::seconds(30);
    e.launch.stop_deadline = std::chrono::seconds(30);
    e.launch.working_directory = fs::temp_directory_path().string();
    return e;
}

base::async::Executor executor() { return runtime().executor(); }

// ---- Manifests and discovery ----

TEST(SubsystemManifest, ReadingRules) {
    struct Row {
        std::string text;
        std::string error;  // empty: read
    } rows[] = {
        {R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p","other":{"x":[1]}})", ""},
        {R"(["a","A","1",1,"p"])", ""},
        {R"(["a","A","1",1])", "invalid length 4, expected struct Manifest with 15 elements"},
        {R"({"id":"a","id":"b","name":"A","version":"1","protocolVersion":1,"executable":"p"})", "duplicate field `id`"},
        {R"({"name":"A","version":"1","protocolVersion":1,"executable":"p"})", "missing field `id`"},
        {R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p","stopTimeoutMs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p","stopTimeoutMs":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"a","name":"A","version":"1","protocolVersion":4294967296,"executable":"p"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p","enabled":null})",
         "invalid type: null, expected a boolean"},
        {R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p","drainTimeoutMs":null,"build":null})", ""},
        {"\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"A\",\"version\":\"1\",\"protocolVersion\":1,\"executable\":\"p\"}", "?"},
        {R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p"} x)", "?"},
    };
    for (const auto& r : rows) {
        auto m = read_manifest(r.text);
        if (r.error.empty()) {
            EXPECT_TRUE(m.has_value()) << r.text << ": " << (m ? "" : m.error());
        } else {
            ASSERT_FALSE(m.has_value()) << r.text;
            if (r.error != "?") {
                EXPECT_EQ(m.error(), r.error) << r.text;
            }
        }
    }
    auto env = read_manifest(
        R"({"id":"a","name":"A","version":"1","protocolVersion":1,"executable":"p","environment":{"B":"1","A":"2","B":"3"}})");
    ASSERT_TRUE(env);
    ASSERT_EQ(env->environment.size(), 2u);
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(env->environment[0], Pair("A", "2"));
    EXPECT_EQ(env->environment[1], Pair("B", "3"));
}

class Discovery : public ::testing::Test {
public:
    fs::path resource_root() { return dir.path() / "res" / "resources/subsystems"; }
    fs::path user_root() { return dir.path() / "user"; }

    // A package folder with a manifest and an executable file "prog".
    fs::path package(const fs::path& root, const std::string& folder, const std::string& manifest) {
        const fs::path p = root / folder;
        write_file(p / kManifestFile, manifest);
        write_file(p / "prog", "#!/bin/sh\n");
        fs::permissions(p / "prog", fs::perms::owner_all);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        return p;
    }
    static std::string manifest(const std::string& id, const std::string& extra = "") {
        return R"({"id":")" + id + R"(","name":"N","version":"1","protocolVersion":1,"executable":"./prog")" + extra + "}";
    }
    std::expected<std::vector<std::string>, std::string> discover() {
        fs::create_directories(user_root());
        SubsystemManager manager(nullptr, executor());
        auto r = discover_subsystems(manager, {resource_root(), user_root()}, dir.path() / "res",
                                     DiscoveryOptions{.host_dir = "/host"});
        if (!r) return std::unexpected(r.error());
        issues = *r;
        EXPECT_EQ(manager.package_issues, issues);
        entries.clear();
        for (const auto& [id, e] : manager.entries()) entries.push_back(e);
        return manager.ids();
    }

    TempDir dir;
    std::vector<SubsystemEntry> entries;
    std::vector<PackageIssue> issues;
};
// The suite's name: the MCP broker's discovery tests, in the same test
// program, are the suite Discovery.
using SubsystemDiscovery = Discovery;

TEST_F(SubsystemDiscovery, PackagesAndTheirChecks) {
    struct Row {
        std::string name;
        std::function<void(Discovery&)> setup;
        std::vector<std::string> ids;  // registered
        std::string error;             // or the discovery error (a substring)
        std::string issue = {};        // a package left out, and why (a substring)
    } rows[] = {
        {"array form and a plain file beside the packages",
         [](Discovery& d) {
             d.package(d.resource_root(), "x", R"(["a","A","1",1,"./prog"])");
             write_file(d.resource_root() / "loose.txt", "");
         },
         {"a"}, ""},
        {"ids in byte order, a.b-c_D9 and 0 valid",
         [](Discovery& d) {
             d.package(d.resource_root(), "1", manifest("a.b-c_D9"));
             d.package(d.user_root(), "2", manifest("0", R"(,"required":true)"));
         },
         {"0", "a.b-c_D9"}, ""},
        // A package that fails its checks is left out, with its reason,
        // unless it is required; the others start.
        {"an id with a blank", [](Discovery& d) { d.package(d.resource_root(), "1", manifest("a b")); }, {}, "",
         "Invalid subsystem id in "},
        {"a required one with a non-ASCII id",
         [](Discovery& d) { d.package(d.resource_root(), "1", manifest("é", R"(,"required":true)")); }, {},
         "Invalid subsystem id"},
        {"the same id twice in one root, both disabled: neither",
         [](Discovery& d) {
             d.package(d.user_root(), "1", manifest("x", R"(,"enabled":false)"));
             d.package(d.user_root(), "2", manifest("x", R"(,"enabled":false)"));
             d.package(d.user_root(), "3", manifest("y"));
         },
         {"y"}, "", "Duplicate subsystem id: x"},
        {"the same id twice in one root, one required",
         [](Discovery& d) {
             d.package(d.user_root(), "1", manifest("x", R"(,"required":true)"));
             d.package(d.user_root(), "2", manifest("x"));
         },
         {}, "Duplicate subsystem id: x"},
        {"an optional user package whose manifest others may write, beside a good one",
         [](Discovery& d) {
             auto p = d.package(d.user_root(), "1", manifest("x"));
             fs::permissions(p / kManifestFile, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
             d.package(d.user_root(), "2", manifest("y"));
         },
         {"y"}, "", "quovanta.subsystem.json: writable by other users"},
        {"a required one whose manifest others may write",
         [](Discovery& d) {
             auto p = d.package(d.user_root(), "1", manifest("x", R"(,"required":true)"));
             fs::permissions(p / kManifestFile, fs::perms::others_write, fs::perm_options::add);
         },
         {}, "writable by other users"},
        {"a malformed manifest in the user root, beside a good one",
         [](Discovery& d) {
             d.package(d.user_root(), "1", R"({"id":"x",)");
             d.package(d.user_root(), "2", manifest("y"));
         },
         {"y"}, "", "quovanta.subsystem.json: "},
        {"the resource root wins over the user root, a disabled one too",
         [](Discovery& d) {
             d.package(d.resource_root(), "1", manifest("x", R"(,"enabled":false)"));
             d.package(d.user_root(), "2", manifest("x"));
             d.package(d.resource_root(), "3", manifest("y", R"(,"arguments":["from-resource"])"));
             d.package(d.user_root(), "4", manifest("y"));
         },
         {"y"}, ""},
        {"a broken disabled package still aborts",
         [](Discovery& d) { d.package(d.resource_root(), "1", R"({"id":"x","enabled":false})"); }, {}, "missing field `name`"},
        {"protocol 2, optional: left out",
         [](Discovery& d) {
             d.package(d.resource_root(), "1", R"({"id":"x","name":"N","version":"1","protocolVersion":2,"executable":"./prog"})");
         },
         {}, "", "Unsupported subsystem protocol: 2"},
        {"protocol 2, required",
         [](Discovery& d) {
             d.package(d.resource_root(), "1",
                       R"({"id":"x","name":"N","version":"1","protocolVersion":2,"executable":"./prog","required":true})");
         },
         {}, "Unsupported subsystem protocol: 2"},
        {"a stop deadline of 0",
         [](Discovery& d) { d.package(d.resource_root(), "1", manifest("x", R"(,"stopTimeoutMs":0,"required":true)")); },
         {}, "Subsystem lifecycle deadlines must be positive"},
        {"drain opt-in without a deadline",
         [](Discovery& d) {
             d.package(d.resource_root(), "1", manifest("x", R"(,"drainBeforeApplications":true,"drainTimeoutMs":null,"required":true)"));
         },
         {}, "Opt-in subsystem drain requires a positive drainTimeoutMs"},
        {"an executable that climbs out by its components",
         [](Discovery& d) {
             d.package(d.resource_root(), "1",
                       R"({"id":"x","name":"N","version":"1","protocolVersion":1,"executable":"bin/../prog","required":true})");
         },
         {}, "Subsystem executable must be inside its package"},
        {"an executable reached through a link outside",
         [](Discovery& d) {
             auto p = d.package(d.resource_root(), "1",
                                R"({"id":"x","name":"N","version":"1","protocolVersion":1,"executable":"./out","required":true})");
             fs::create_symlink("/bin/sh", p / "out");
         },
         {}, "Subsystem executable escapes its package or is not a file"},
        {"an executable that is a folder",
         [](Discovery& d) {
             auto p = d.package(d.resource_root(), "1",
                                R"({"id":"x","name":"N","version":"1","protocolVersion":1,"executable":"./bin","required":true})");
             fs::create_directories(p / "bin");
         },
         {}, "Subsystem executable escapes its package or is not a file"},
        {"a package others may write to",
         [](Discovery& d) {
             auto p = d.package(d.resource_root(), "1", manifest("x", R"(,"required":true)"));
             fs::permissions(p, fs::perms::others_write, fs::perm_options::add);
         },
         {}, "writable by other users"},
        {"the suffix placeholder is empty here",
         [](Discovery& d) {
             d.package(d.resource_root(), "1",
                       R"({"id":"x","name":"N","version":"1","protocolVersion":1,"executable":"./prog${exeSuffix}","required":true})");
         },
         {"x"}, ""},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "res");
        fs::remove_all(user_root());
        row.setup(*this);
        auto ids = discover();
        if (row.error.empty()) {
            ASSERT_TRUE(ids.has_value()) << ids.error();
            EXPECT_EQ(*ids, row.ids);
            std::string reasons;
            for (const auto& i : issues) reasons += i.folder + ": " + i.message + "\n";
            if (row.issue.empty()) EXPECT_TRUE(issues.empty()) << reasons;
            else EXPECT_NE(reasons.find(row.issue), std::string::npos) << reasons;
        } else {
            ASSERT_FALSE(ids.has_value());
            EXPECT_NE(ids.error().find(row.error), std::string::npos) << ids.error();
        }
    }
}

// Every file and folder a start depends on, from the root's parent down to
// the program, is refused once another user could change it.
TEST_F(SubsystemDiscovery, EveryFileAndFolderTheStartDependsOnIsClosedToOtherUsers) {
    const passwd* other = ::getpwnam("qvtest");
    const bool can_chown = ::geteuid() == 0 && other != nullptr;
    enum class Change { None, GroupWritable, OthersWritable, OtherOwner };
    struct Target {
        const char* name;
        std::function<fs::path(Discovery&, const fs::path&)> path;
    } targets[] = {
        {"the root's parent", [](Discovery& d, const fs::path&) { return d.resource_root().parent_path(); }},
        {"the root", [](Discovery& d, const fs::path&) { return d.resource_root(); }},
        {"the package", [](Discovery&, const fs::path& p) { return p; }},
        {"the manifest", [](Discovery&, const fs::path& p) { return p / kManifestFile; }},
        {"a folder on the way to the program", [](Discovery&, const fs::path& p) { return p / "bin"; }},
        {"the program", [](Discovery&, const fs::path& p) { return p / "bin/prog"; }},
    };
    const struct {
        Change change;
        const char* refusal;  // empty: accepted
    } changes[] = {
        {Change::None, ""},
        {Change::GroupWritable, "writable by other users"},
        {Change::OthersWritable, "writable by other users"},
        {Change::OtherOwner, "not owned by the current user"},
    };
    int skipped = 0;
    for (const auto& target : targets) {
        for (const auto& change : changes) {
            if (change.change == Change::OtherOwner && !can_chown) {
                ++skipped;
                continue;
            }
            SCOPED_TRACE(std::string(target.name) + ", change " + std::to_string(static_cast<int>(change.change)));
            fs::remove_all(dir.path() / "res");
            fs::remove_all(user_root());
            auto p = package(resource_root(), "1",
                             R"({"id":"x","name":"N","version":"1","protocolVersion":1,"executable":"bin/prog","required":true})");
            fs::create_directories(p / "bin");
            fs::permissions(p / "bin", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            write_file(p / "bin/prog", "#!/bin/sh\n");
            fs::permissions(p / "bin/prog", fs::perms::owner_all);
            const fs::path changed = target.path(*this, p);
            switch (change.change) {
                case Change::None: break;
                case Change::GroupWritable: fs::permissions(changed, fs::perms::group_write, fs::perm_options::add); break;
                case Change::OthersWritable: fs::permissions(changed, fs::perms::others_write, fs::perm_options::add); break;
                case Change::OtherOwner: ASSERT_EQ(::chown(changed.c_str(), other->pw_uid, other->pw_gid), 0); break;
            }
            auto ids = discover();
            if (!*change.refusal) {
                ASSERT_TRUE(ids.has_value()) << ids.error();
                EXPECT_EQ(*ids, std::vector<std::string>{"x"});
            } else {
                ASSERT_FALSE(ids.has_value()) << "accepted";
                EXPECT_NE(ids.error().find(change.refusal), std::string::npos) << ids.error();
            }
            // Made ours and closed again, so that the next row's removal works.
            if (change.change == Change::OtherOwner) (void)::chown(changed.c_str(), ::geteuid(), ::getegid());
        }
    }
    if (skipped > 0) std::cout << "[ NOTE ] " << skipped << " rows with another owner skipped: chown needs root and the "
                                              "account qvtest (scripts/setup.sh)\n";
}

// Another process flips the folder on the way to the program between a
// folder of the package and a link to a folder of its own, whose program
// leaves a mark when run. Whatever the flip does between discovery's check
// and the start, only the checked program runs. Bounded: 20 starts, at most
// 400 rounds (most rounds' checks see the link and refuse).
TEST_F(SubsystemDiscovery, ARaceOnTheProgramsFolderRunsOnlyTheCheckedProgram) {
    const fs::path p = package(resource_root(), "1",
                               R"({"id":"x","name":"N","version":"1","protocolVersion":1,"executable":"bin/prog",)"
                               R"("required":true,"arguments":["--id","x"],"startupTimeoutMs":30000,"stopTimeoutMs":30000})");
    fs::create_directories(p / "bin");
    fs::copy_file(fake_subsystem(), p / "bin/prog");
    fs::permissions(p / "bin/prog", fs::perms::owner_all);
    const fs::path marks = dir.path() / "marks";
    write_file(dir.path() / "outside/prog", "#!/bin/sh\necho ran >> '" + marks.string() + "'\n");
    fs::permissions(dir.path() / "outside/prog", fs::perms::owner_all);
    fs::create_directory_symlink(dir.path() / "outside", p / "bin-link");
    fs::create_directories(user_root());

    int started = 0;
    base::testing::NameSwapper swapper(p / "bin", p / "bin-link");
    for (int round = 0; round < 400 && started < 20; ++round) {
        run([&]() -> Awaitable<void> {
            SubsystemManager manager(nullptr, executor());
            auto found = discover_subsystems(manager, {resource_root(), user_root()}, dir.path() / "res");
            if (!found) co_return;  // the check saw the link
            auto ran = co_await start_subsystems(manager);
            if (ran && manager.entry("x")->status == SubsystemStatus::Running) ++started;
            (void)co_await stop_subsystems(manager);
        }());
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 0);
    EXPECT_GT(started, 0);
    EXPECT_FALSE(fs::exists(marks)) << "the swapped-in program ran";
}

// Placeholders are expanded once: a folder name that holds one stays as it is.
TEST(SubsystemPlaceholders, ExpandedInOnePass) {
    EXPECT_EQ(expand_placeholders("${resourceDir}|${packageDir}|${hostDir}", "/r${packageDir}", "/p${hostDir}", "/h"),
              "/r${packageDir}|/p${hostDir}|/h");
    EXPECT_EQ(expand_placeholders("${resourceDir", "/r", "/p", "/h"), "${resourceDir");
}

TEST_F(SubsystemDiscovery, LaunchDefinitionWithPlaceholders) {
    auto p = package(resource_root(), "pkg",
                     manifest("x", R"(,"arguments":["--a","${resourceDir}/r","${packageDir}","${hostDir}","${RESOURCEDIR}"],)"
                                   R"("environment":{"Z":"${hostDir}","A":"v","${hostDir}":"n"},"drainBeforeApplications":true,)"
                                   R"("drainTimeoutMs":1500,"stopTimeoutMs":2500,"messaging":true)"));
    auto ids = discover();
    ASSERT_TRUE(ids.has_value()) << ids.error();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    const std::string pkg = fs::canonical(p).string();
    EXPECT_EQ(e.launch.executable, pkg + "/prog");
    EXPECT_EQ(e.launch.working_directory, pkg);
    const std::vector<std::string> args{"--a", (dir.path() / "res").string() + "/r", pkg, "/host", "${RESOURCEDIR}"};
    EXPECT_EQ(e.launch.arguments, args);
    const std::vector<std::pair<std::string, std::string>> env{{"${hostDir}", "n"}, {"A", "v"}, {"Z", "/host"}};
    EXPECT_EQ(e.launch.environment, env);
    EXPECT_EQ(e.launch.stop_line, "{\"event\":\"stop\"}\n");
    EXPECT_EQ(e.launch.stop_deadline, std::chrono::milliseconds(2500));
    ASSERT_TRUE(e.launch.drain_deadline.has_value());
    EXPECT_EQ(*e.launch.drain_deadline, std::chrono::milliseconds(1500));
    EXPECT_TRUE(e.messaging);
    EXPECT_EQ(e.status, SubsystemStatus::Stopped);
}

TEST_F(SubsystemDiscovery, BudgetsLongerThanTheClockHoldsAreTheLongestItHolds) {
    // 2^64-1 ms once came out as -1 ms (a start that timed out at once, a
    // stop that killed at once), and 10^16 ms overflowed the clock's count.
    package(resource_root(), "never", manifest("never", R"(,"startupTimeoutMs":18446744073709551615,)"
                                                        R"("stopTimeoutMs":10000000000000000,"drainBeforeApplications":true,)"
                                                        R"("drainTimeoutMs":9223372036854775807)"));
    package(resource_root(), "long", manifest("long", R"(,"startupTimeoutMs":1000000000000)"));
    auto ids = discover();
    ASSERT_TRUE(ids.has_value()) << ids.error();
    ASSERT_EQ(entries.size(), 2u);
    const auto& never = entries[1];
    EXPECT_EQ(never.launch.startup_deadline, base::async::Duration::max());
    EXPECT_EQ(never.launch.stop_deadline, base::async::Duration::max());
    EXPECT_EQ(never.launch.drain_deadline, base::async::Duration::max());
    EXPECT_EQ(entries[0].launch.startup_deadline, std::chrono::milliseconds(1000000000000));
}

TEST(SubsystemRoots, TheUserRootIsCreated) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    auto roots = subsystem_roots("/opt/app");
    ASSERT_TRUE(roots.has_value()) << roots.error();
    ASSERT_EQ(roots->size(), 2u);
    EXPECT_EQ((*roots)[0], fs::path("/opt/app/resources/subsystems"));
    EXPECT_EQ((*roots)[1], dir.path() / "data/Quovanta/subsystems");
    EXPECT_TRUE(fs::is_directory((*roots)[1]));
}

TEST(SubsystemRoots, AUserRootMadeUnderALaxUmaskPassesItsOwnCheck) {
    // With umask 002 the root was made group-writable, and discovery then
    // refused it: the first start of a user with that umask failed.
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    const mode_t before = ::umask(002);
    auto roots = subsystem_roots("/opt/app");
    ::umask(before);
    ASSERT_TRUE(roots.has_value()) << roots.error();
    for (const fs::path& folder : {dir.path() / "data", dir.path() / "data/Quovanta", (*roots)[1]}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
    }
    SubsystemManager manager(nullptr, executor());
    auto found = discover_subsystems(manager, *roots, "/opt/app");
    EXPECT_TRUE(found.has_value()) << found.error();
}

// ---- Start and stop ----

TEST(SubsystemStart, InIdOrderWithAnOptionalFailure) {
    EventLog log;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor());
        // Its failure names it and carries its own last word.
        CO_ASSERT(manager.register_entry(fake_entry("beta", {"--stderr", "beta: no licence", "--exit-before-ready", "3"})));
        CO_ASSERT(manager.register_entry(fake_entry("Zeta", {})));
        CO_ASSERT(manager.register_entry(fake_entry("alpha", {})));
        EXPECT_FALSE(manager.register_entry(fake_entry("alpha", {})).has_value());
        auto started = co_await start_subsystems(manager);
        CO_ASSERT(started.has_value());
        EXPECT_EQ(started->size(), 2u);
        EXPECT_EQ(manager.entry("beta")->status, SubsystemStatus::Failed);
        EXPECT_EQ(manager.entry("alpha")->status, SubsystemStatus::Running);
        // A second start: the running ones cannot start again.
        auto again = co_await start_subsystems(manager);
        EXPECT_TRUE(again.has_value());
        (void)co_await stop_subsystems(manager);
    }());
    const std::vector<std::string> expected{
        R"({"kind":"starting","subsystemCount":3})",
        R"({"kind":"subsystemStarting","subsystemId":"Zeta"})",
        R"({"kind":"subsystemRunning","subsystemId":"Zeta","processId":1})",
        R"({"kind":"subsystemStarting","subsystemId":"alpha"})",
        R"({"kind":"subsystemRunning","subsystemId":"alpha","processId":2})",
        R"({"kind":"subsystemStarting","subsystemId":"beta"})",
        R"({"kind":"subsystemFailed","subsystemId":"beta","message":"beta exited before it was ready (exit status 3): beta: no licence"})",
        R"({"kind":"running"})",
        // The second start: beta (Failed) may start again and fails again.
        R"({"kind":"starting","subsystemCount":3})",
        R"({"kind":"subsystemStarting","subsystemId":"beta"})",
        R"({"kind":"subsystemFailed","subsystemId":"beta","message":"beta exited before it was ready (exit status 3): beta: no licence"})",
        R"({"kind":"running"})",
        R"({"kind":"stopping"})",
        R"({"kind":"subsystemStopping","subsystemId":"alpha"})",
        R"({"kind":"subsystemStopped","subsystemId":"alpha"})",
        R"({"kind":"subsystemStopping","subsystemId":"Zeta"})",
        R"({"kind":"subsystemStopped","subsystemId":"Zeta"})",
        R"({"kind":"stopped"})",
    };
    EXPECT_EQ(log.steps(), expected);
    // What a subsystem writes while it starts is shown.
    EXPECT_TRUE(log.output_contains("alpha", "starting"));
}

TEST(SubsystemStart, ARequiredFailureStopsTheOthersInReverseOrder) {
    EventLog log;
    run([&]() -> Awaitable<void> {
        base::async::ManualClock clock;
        SubsystemManager manager(log.sink(), executor(), clock);
        CO_ASSERT(manager.register_entry(fake_entry("a", {})));
        CO_ASSERT(manager.register_entry(fake_entry("b", {})));
        auto c = fake_entry("c", {"--ready", "never"}, true);
        c.launch.startup_deadline = std::chrono::seconds(5);
        CO_ASSERT(manager.register_entry(c));
        auto start = base::async::spawn(executor(), start_subsystems(manager));
        // a and b start for real; c's readiness runs out on the clock.
        CO_WAIT_UNTIL(log.output_contains("c", "starting"));
        CO_ASSERT(co_await advance_when_asleep(clock, std::chrono::seconds(5)));
        auto result = co_await start.join();
        CO_ASSERT(result.has_value());
        CO_ASSERT(!result->has_value());
        // What it wrote once asked to stop after its budget is not its last word.
        EXPECT_EQ(result->error().display(), "c did not become ready within 5 s");
        EXPECT_EQ(manager.entry("c")->status, SubsystemStatus::Failed);
        EXPECT_EQ(manager.entry("a")->status, SubsystemStatus::Stopped);
        EXPECT_EQ(manager.processes().size(), 0u);
    }());
    auto steps = log.steps();
    const std::vector<std::string> tail{
        R"({"kind":"subsystemFailed","subsystemId":"c","message":"c did not become ready within 5 s"})",
        R"({"kind":"stopping"})",
        R"({"kind":"subsystemStopping","subsystemId":"b"})",
        R"({"kind":"subsystemStopped","subsystemId":"b"})",
        R"({"kind":"subsystemStopping","subsystemId":"a"})",
        R"({"kind":"subsystemStopped","subsystemId":"a"})",
        R"({"kind":"stopped"})",
        R"({"kind":"failed","message":"c did not become ready within 5 s"})",
    };
    ASSERT_GE(steps.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(steps.end() - tail.size(), steps.end()), tail);
}

// A child that ends on its own while it runs: reported at once with its end
// and its last word, taken up, started again after its back-off on the
// clock while it has starts left; a required one that keeps ending stops
// the run with its reason; the stop reports one left ended as failed.
TEST(SubsystemRunning, AnEndedChildIsReportedAndBroughtBackAsItsRulesAllow) {
    enum class Ends { Once, Always, Killed };
    struct Row {
        const char* name;
        bool required;
        Ends ends;
        unsigned attempts;
        std::vector<std::string> steps;  // the events after the start's, "running" aside
    };
    const std::string x_end = R"j("x exited while running (exit status 5): x: lost the host")j";
    const std::string y_end = R"j("Why (y) exited while running (exit status 7): y: bad config")j";
    const std::string y_reason = R"j("Why (y) exited while running (exit status 7): y: bad config (started again 2 times)")j";
    const std::string z_end = R"j("z exited while running (signal 9)")j";
    const Row rows[] = {
        {"optional, ends once: started again",
         false,
         Ends::Once,
         3,
         {R"j({"kind":"subsystemFailed","subsystemId":"x","message":)j" + x_end + "}",
          R"j({"kind":"subsystemStarting","subsystemId":"x"})j", R"j({"kind":"subsystemRunning","subsystemId":"x","processId":2})j",
          R"j({"kind":"stopping"})j", R"j({"kind":"subsystemStopping","subsystemId":"x"})j",
          R"j({"kind":"subsystemStopped","subsystemId":"x"})j", R"j({"kind":"stopped"})j"}},
        {"required, ends every time: the run ends with its reason",
         true,
         Ends::Always,
         2,
         {R"j({"kind":"subsystemFailed","subsystemId":"y","message":)j" + y_end + "}",
          R"j({"kind":"subsystemStarting","subsystemId":"y"})j", R"j({"kind":"subsystemRunning","subsystemId":"y","processId":2})j",
          R"j({"kind":"subsystemFailed","subsystemId":"y","message":)j" + y_end + "}",
          R"j({"kind":"subsystemStarting","subsystemId":"y"})j", R"j({"kind":"subsystemRunning","subsystemId":"y","processId":3})j",
          R"j({"kind":"subsystemFailed","subsystemId":"y","message":)j" + y_end + "}", R"j({"kind":"stopping"})j",
          R"j({"kind":"subsystemFailed","subsystemId":"y","message":)j" + y_reason + "}",
          R"j({"kind":"failed","message":)j" + y_reason + "}", R"j({"kind":"stopped"})j"}},
        {"optional, killed, no starts left: the stop reports it failed",
         false,
         Ends::Killed,
         0,
         {R"j({"kind":"subsystemFailed","subsystemId":"z","message":)j" + z_end + "}", R"j({"kind":"stopping"})j",
          R"j({"kind":"subsystemFailed","subsystemId":"z","message":)j" + z_end + "}",
          R"j({"kind":"failed","message":)j" + z_end + "}", R"j({"kind":"stopped"})j"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EventLog log;
        run([&]() -> Awaitable<void> {
            base::async::ManualClock clock;
            SubsystemManager manager(log.sink(), executor(), clock);
            base::async::Mutex lock;
            std::string id;
            SubsystemEntry entry;
            if (row.ends == Ends::Once) {
                id = "x";
                entry = fake_entry(id, {"--stderr", "x: lost the host", "--exit-once", (dir.path() / "ended").string(), "5"});
            } else if (row.ends == Ends::Always) {
                id = "y";
                entry = fake_entry(id, {"--stderr", "y: bad config", "--exit-after-ready", "7"}, row.required);
                entry.name = "Why";
            } else {
                id = "z";
                entry = fake_entry(id, {"--report-pid"});
            }
            CO_ASSERT(manager.register_entry(entry));
            {
                auto guard = co_await lock.lock();
                CO_ASSERT((co_await start_subsystems(manager)).has_value());
            }
            const RestartPolicy policy{.attempts = row.attempts, .first_delay = std::chrono::seconds(1)};
            auto keeper = base::async::spawn(executor(), keep_subsystems_running(manager, lock, policy));
            if (row.ends == Ends::Killed) {
                CO_WAIT_UNTIL(log.output_contains(id, "pid "));
                std::string pid;
                {
                    std::lock_guard hold(log.mutex);
                    for (const auto& e : log.events)
                        if (e.kind == LifecycleEvent::Kind::SubsystemOutput && e.message.starts_with("pid ")) pid = e.message.substr(4);
                }
                ::kill(std::stoi(pid), SIGKILL);
            }
            // Each end taken up, then the back-off (1 s, then 2 s) on the clock.
            for (unsigned n = 0; n < std::min(row.attempts, row.ends == Ends::Once ? 1u : row.attempts); ++n) {
                CO_ASSERT(co_await reaches(manager, lock, id, SubsystemStatus::Failed, n));
                CO_ASSERT(co_await advance_when_asleep(clock, std::chrono::seconds(1) * (1u << n)));
            }
            if (row.ends == Ends::Always) {
                auto reason = co_await keeper.join();
                CO_ASSERT(reason.has_value() && reason->has_value());
                EXPECT_EQ(**reason, R"j(Why (y) exited while running (exit status 7): y: bad config (started again 2 times))j");
                EXPECT_EQ(manager.entry(id)->status, SubsystemStatus::Failed);
                co_return;
            }
            if (row.ends == Ends::Once) CO_ASSERT(co_await reaches(manager, lock, id, SubsystemStatus::Running, 1));
            else CO_ASSERT(co_await reaches(manager, lock, id, SubsystemStatus::Failed, 0));
            auto guard = co_await lock.lock();
            auto stopped = co_await stop_subsystems(manager);
            EXPECT_EQ(stopped.has_value(), row.ends == Ends::Once);
            keeper.abort();
            (void)co_await keeper.join();
        }());
        auto steps = log.steps();
        std::erase(steps, R"j({"kind":"running"})j");
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(steps.begin() + 3, steps.end()), row.steps);
    }
}

// A subsystem's output lines are shown within its share of a minute; what
// is over is counted in one line of its own.
TEST(SubsystemOutput, AFloodBeyondItsShareIsCountedNotShown) {
    EventLog log;
    run([&]() -> Awaitable<void> {
        base::async::ManualClock clock;
        SubsystemManager manager(log.sink(), executor(), clock);
        manager.output_share = OutputShare{.bytes = 200, .per = std::chrono::minutes(1)};
        CO_ASSERT(manager.register_entry(fake_entry("x", {"--flood", "50", "--exit-after-ready", "0"})));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        CO_WAIT_UNTIL(log.output_contains("x", "of output dropped"));
        (void)co_await stop_subsystems(manager);
    }());
    std::vector<std::string> shown;
    {
        std::lock_guard hold(log.mutex);
        for (const auto& e : log.events)
            if (e.kind == LifecycleEvent::Kind::SubsystemOutput && e.subsystem_id == "x") shown.push_back(e.message);
    }
    ASSERT_GE(shown.size(), 3u);
    // The lines in order up to the share's end, then the count of the rest.
    std::size_t first = 0;
    while (first < shown.size() && !shown[first].starts_with("line ")) ++first;
    std::size_t n = 0;
    while (first + n < shown.size() && shown[first + n] == "line " + std::to_string(n)) ++n;
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 50u);
    EXPECT_EQ(shown.back(), std::to_string(50 - n) + " lines (" + std::to_string([&] {
                                std::size_t bytes = 0;
                                for (std::size_t i = n; i < 50; ++i) bytes += ("line " + std::to_string(i)).size();
                                return bytes;
                            }()) + " bytes) of output dropped: more than 200 bytes in its share of time");
}

TEST(SubsystemStop, NothingRegistered) {
    EventLog log;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor());
        auto started = co_await start_subsystems(manager);
        EXPECT_TRUE(started && started->empty());
        EXPECT_TRUE((co_await stop_subsystems(manager)).has_value());
    }());
    const std::vector<std::string> expected{R"({"kind":"starting","subsystemCount":0})", R"({"kind":"running"})",
                                            R"({"kind":"stopping"})", R"({"kind":"stopped"})"};
    EXPECT_EQ(log.lines(), expected);
}

TEST(SubsystemOutput, TextsOfLinesThatAreNotRouted) {
    struct Row {
        std::string line, text;
    } rows[] = {
        {R"({"event":"error","message":"X"})", "error: X"},
        {R"({"event":"error"})", "error"},
        {R"({"event":"starting","stage":"S"})", "S"},
        {R"({"event":"starting","stage":3,"message":"X"})", "starting"},
        {R"({"event":"starting","message":"X"})", "X"},
        {R"({"event":"ready"})", "ready"},
        {R"({"event":"stopped","code":0})", "stopped"},
        {"42", "42"},
        {"", ""},
    };
    for (const auto& r : rows) {
        auto parsed = mcp::json::read(r.line);
        EXPECT_EQ(output_text(r.line, parsed ? &*parsed : nullptr), r.text) << r.line;
    }
}

TEST(SubsystemOutput, LinesAcrossChunksAndOverTheBound) {
    LineSplitter splitter(10);
    auto lines = [](const std::vector<LineSplitter::Piece>& pieces) {
        std::vector<std::string> out;
        for (const auto& p : pieces) out.push_back(p.dropped ? "dropped " + std::to_string(*p.dropped) : p.line);
        return out;
    };
    EXPECT_TRUE(splitter.feed("half").empty());
    EXPECT_EQ(lines(splitter.feed(" one\r\r\ntwo\n\nthree")), (std::vector<std::string>{"half one", "two", ""}));
    EXPECT_EQ(lines(splitter.feed("-and-more-than-eight")), std::vector<std::string>{});
    EXPECT_EQ(splitter.buffered(), 0u);
    EXPECT_EQ(lines(splitter.feed("\nok\n")), (std::vector<std::string>{"dropped 26", "ok"}));
    // The bound is on the line without its ending: one byte over it is
    // dropped too, whole or in pieces, and a line at it with CR LF is kept.
    EXPECT_EQ(lines(splitter.feed("0123456789\r\n0123456789a\n")), (std::vector<std::string>{"0123456789", "dropped 12"}));
    EXPECT_TRUE(splitter.feed("01234").empty());
    EXPECT_EQ(lines(splitter.feed("56789a\n")), (std::vector<std::string>{"dropped 12"}));
}

// ---- Routing ----

TEST(SubsystemRouting, MessagesErrorsAndUnavailableNotices) {
    EventLog log;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor());
        CO_ASSERT(manager.register_entry(fake_entry("ai", {"--echo"}, false, true)));
        CO_ASSERT(manager.register_entry(fake_entry(
            "mount-sql",
            {"--send", R"({"event":"message","target":"ai","id":"7","payload":{"b":1,"a":2}})", "--send",
             R"({"event":"message","target":"zz","id":"8","payload":null})", "--send",
             R"({"event":"message","target":"ai","payload":1})", "--send",
             R"({"event":"message","target":"quiet","id":"9"})", "--send",
             R"({"event":"message","target":"ai","id":"11","payload":[1e400]})", "--send",
             R"({ "payload" : { "t" : "caf\u00e9 \"x\"", "n" : 1.50 } , "event" : "message", "id" : "12", "target" : "ai" })", "--send",
             R"({"event":"message","target":"ai","id":"13","payload":{"k":1,"j":{"z":1e+20,"y":-0},"k":[2, 3]}})", "--send",
             "{\"event\":\"message\",\"target\":\"ai\",\"id\":\"10\",\"payload\":\"a\xff" "b\"}"},
            false, true)));
        CO_ASSERT(manager.register_entry(fake_entry("quiet", {}, false, false)));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        // ai receives the message with its source and the payload written
        // again from its parsed form (keys in byte order, no white space, a
        // name given twice keeping its last value), and echoes it.
        CO_WAIT_UNTIL(log.output_contains("ai", R"(got {"event":"message","id":"7","payload":{"a":2,"b":1},"source":"mount-sql"})"));
        CO_WAIT_UNTIL(log.output_contains("mount-sql", R"(got {"event":"message","id":"7","payload":{"a":2,"b":1},"source":"ai"})"));
        CO_WAIT_UNTIL(log.output_contains("ai", "got {\"event\":\"message\",\"id\":\"12\",\"payload\":{\"n\":1.5,\"t\":\"caf\xC3\xA9 \\\"x\\\"\"},\"source\":\"mount-sql\"}"));
        CO_WAIT_UNTIL(log.output_contains("ai", R"(got {"event":"message","id":"13","payload":{"j":{"y":-0.0,"z":1e20},"k":[2,3]},"source":"mount-sql"})"));
        // A line that is not UTF-8 is routed in its lossy form.
        CO_WAIT_UNTIL(log.output_contains("ai", "got {\"event\":\"message\",\"id\":\"10\",\"payload\":\"a\xef\xbf\xbd" "b\",\"source\":\"mount-sql\"}"));
        // A number beyond the doubles is no routed message: the line is
        // the subsystem's output (read before the one above).
        CO_ASSERT(log.output_contains("mount-sql", R"({"event":"message","target":"ai","id":"11","payload":[1e400]})"));
        CO_ASSERT(!log.output_contains("ai", R"("id":"11")"));
        // Unknown target, no id, a target that does not take messages.
        for (const char* answer :
             {R"(got {"event":"message-error","id":"8","message":"The requested subsystem is not available","target":"zz"})",
              R"(got {"event":"message-error","id":"","message":"The requested subsystem is not available","target":"ai"})",
              R"(got {"event":"message-error","id":"9","message":"The requested subsystem is not available","target":"quiet"})"})
            CO_WAIT_UNTIL(log.output_contains("mount-sql", answer));
        // When ai leaves, mount-sql is told.
        const auto ai_pid = *manager.entry("ai")->process_id;
        CO_ASSERT((co_await manager.processes().wait_for_terminal_state(ai_pid)).has_value());
        CO_WAIT_UNTIL(log.output_contains("mount-sql", R"(got {"event":"subsystem-unavailable","subsystem":"ai"})"));
        (void)co_await stop_subsystems(manager);
    }());
}

// A routed payload reaches its target as the compact text of its parsed
// value (keys in byte order, each once, its last value kept; no white
// space; strings and numbers as the writer writes them): passed on as it
// stands when the source wrote it so, written again otherwise. Random
// payloads in every form, placed anywhere in the line.
TEST(SubsystemRouting, APayloadGoesOnAsWritingItsParsedValueGivesIt) {
    base::testing::RandomJson random(5);
    base::json::ObjectMembers members;
    OutputLine line;
    // The line's views point into the text read: it is kept until the next.
    std::string text_read;
    const auto read = [&](std::string text) {
        text_read = std::move(text);
        line.clear();
        read_output_line(text_read, true, members, line);
    };
    std::size_t as_written = 0, written_again = 0;
    for (int round = 0; round < 20000; ++round) {
        const bool noisy = round % 2 == 0;
        const std::string payload = random.value({.noisy = noisy, .escaped_names = noisy, .max_depth = 5});
        auto parsed = mcp::json::read(payload);
        ASSERT_TRUE(parsed) << payload;
        const std::string expected = mcp::json::write_compact(*parsed);
        const std::string members_before[] = {R"("event":"message","target":"ai","id":"r-1",)", R"("id" : "r-1", "event":"message",)",
                                              R"("payload":0,"event":"message","id":"r-1","target":"ai",)"};
        const std::string members_after[] = {"", R"(,"target":"ai")", R"( , "target" : "ai", "id":"r-1")"};
        const std::string text = "{" + members_before[round % 3] + R"("payload":)" + payload + members_after[round % 3] +
                                 "}" + (round % 5 == 0 ? "\r\n" : "");
        SCOPED_TRACE(text);
        read(text);
        ASSERT_TRUE(line.message);
        EXPECT_EQ(line.payload, expected);
        EXPECT_EQ(line.id, "r-1");
        EXPECT_EQ(line.target, "ai");
        ++(line.payload_written_again ? written_again : as_written);
        // The writer's own text is passed on as it stands (unless it holds a
        // name with an escape or a number left to the strict parser).
        read(R"({"event":"message","id":"r-1","payload":)" + expected + R"(,"target":"ai"})");
        EXPECT_EQ(line.payload, expected);
        if (!noisy) {
            EXPECT_FALSE(line.payload_written_again) << expected;
        }
    }
    EXPECT_GT(as_written, 4000u);
    EXPECT_GT(written_again, 4000u);

    // Number forms, a payload given twice, and lines the router reads the
    // slow way (a number beyond 64 bits, a line that is not UTF-8).
    const struct {
        std::string payload;
        std::string delivered;
        bool written_again;
    } cases[] = {
        {"1e20", "1e20", false},
        {"1e+20", "1e20", true},
        {"0.00001", "0.00001", false},
        {"1e-5", "0.00001", true},
        {"1e-05", "0.00001", true},
        {"1.5e300", "1.5e300", false},
        {"[100.0,-0.0,0.1,1.0]", "[100.0,-0.0,0.1,1.0]", false},
        {"[100,-0,1E2,1.50]", "[100,-0.0,100.0,1.5]", true},
        {"18446744073709551615", "18446744073709551615", true},  // left to the strict parser: written again
        {"18446744073709551616", "1.8446744073709552e19", true},
        {R"({"k":1,"k":2})", R"({"k":2})", true},
        {R"("\u00e9\/\u001F")", "\"\xC3\xA9/\\u001f\"", true},
        {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        read(R"({"event":"message","target":"ai","id":"7","payload":)" + c.payload + "}");
        ASSERT_TRUE(line.message);
        EXPECT_EQ(line.payload, c.delivered);
        EXPECT_EQ(line.payload_written_again, c.written_again);
    }
    read(R"({"event":"message","target":"ai","id":"7","payload":{"b":1},"payload":[1, 2]})");
    EXPECT_EQ(line.payload, "[1,2]");
    read(R"({"event":"message","target":"ai","id":"7"})");
    EXPECT_EQ(line.payload, "null");
    // The event and the id compared and taken decoded.
    read(R"({"event":"mess\u0061ge","target":"ai","id":"r\u002d1","payload":[1, 2]})");
    EXPECT_TRUE(line.message);
    EXPECT_EQ(line.id, "r-1");
    EXPECT_EQ(line.payload, "[1,2]");
    for (const char* other : {R"({"event":"messages","target":"ai","id":"7"})", R"({"event":["message"],"target":"ai","id":"7"})",
                              R"({"event":"Message","target":"ai","id":"7"})"}) {
        read(other);
        EXPECT_FALSE(line.message) << other;
    }
}

// What the agent page's stream relies on: a text frame as the relay writes
// it, whatever text it carries (the app server's own lines, in any form),
// is passed on as it stands, its text unchanged.
TEST(SubsystemRouting, TextFramesArePassedOnAsTheyStand) {
    base::testing::RandomJson random(9);
    base::json::ObjectMembers members;
    OutputLine line;
    for (int round = 0; round < 5000; ++round) {
        const std::string text = random.value({.noisy = round % 2 == 0});
        const std::string sent = quovanta::subsystems::protocol::text_frame_line("yvo", "relay-1", text);
        SCOPED_TRACE(sent);
        line.clear();
        read_output_line(sent, true, members, line);
        ASSERT_TRUE(line.message);
        EXPECT_FALSE(line.payload_written_again);
        auto payload = mcp::json::read(line.payload);
        ASSERT_TRUE(payload);
        EXPECT_EQ(mcp::json::write_compact(*payload), line.payload);
        ASSERT_NE(payload->get("frame"), nullptr);
        EXPECT_EQ(payload->get("frame")->get("data")->as_string(), text);
    }
}

// A text frame line in the AI subsystem's exact layout is taken by its
// layout; whatever its literals hold, the outcome is the members' read of
// the same members in another order (which takes the general way): the
// same id, target and payload, written again exactly when that read writes
// it again, and no message where that read finds none.
TEST(SubsystemRouting, TextFramesInTheRelaysLayoutReadAsTheirMembersRead) {
    base::testing::RandomJson random(13);
    base::json::ObjectMembers members;
    OutputLine laid_out, reordered;
    const auto read = [&](const std::string& text, OutputLine& out) {
        out.clear();
        read_output_line(text, true, members, out);
    };
    const auto compare = [&](const std::string& id, const std::string& data, const std::string& target) -> bool {
        const std::string payload = R"({"action":"frame","frame":{"data":)" + data + R"(,"kind":"text"}})";
        const std::string a = R"({"event":"message","id":)" + id + R"(,"payload":)" + payload + R"(,"target":)" + target + "}";
        const std::string b = R"({"target":)" + target + R"(,"event":"message","payload":)" + payload + R"(,"id":)" + id + "}";
        SCOPED_TRACE(a);
        read(a, laid_out);
        read(b, reordered);
        EXPECT_EQ(laid_out.message, reordered.message);
        if (!laid_out.message || !reordered.message) return false;
        EXPECT_EQ(laid_out.id, reordered.id);
        EXPECT_EQ(laid_out.target, reordered.target);
        EXPECT_EQ(laid_out.payload, reordered.payload);
        EXPECT_EQ(laid_out.payload_written_again, reordered.payload_written_again);
        auto parsed = mcp::json::read(laid_out.payload);
        EXPECT_TRUE(parsed && mcp::json::write_compact(*parsed) == laid_out.payload);
        return true;
    };
    std::size_t messages = 0, written_again = 0;
    for (int round = 0; round < 20000; ++round) {
        const bool noisy = round % 2 == 0;
        const auto is_literal = [](const std::string& t) { return t.size() >= 2 && t.front() == '"' && t.back() == '"'; };
        std::string text = random.value({.noisy = noisy, .max_depth = 3});
        for (int tries = 0; round % 3 == 0 && !is_literal(text) && tries < 16; ++tries)
            text = random.value({.noisy = noisy, .max_depth = 3});
        // A literal of any form, or the app server's line as the relay writes it.
        std::string data;
        if (round % 3 == 0 && is_literal(text)) {
            data = text;
        } else {
            mcp::json::append_string(data, text);
            // The layout is the one the relay writes.
            EXPECT_EQ(quovanta::subsystems::protocol::text_frame_line("yvo", "relay-1", text),
                      R"({"event":"message","id":"relay-1","payload":{"action":"frame","frame":{"data":)" + data +
                          R"(,"kind":"text"}},"target":"yvo"})");
        }
        if (compare(R"("relay-1")", data, R"("yvo")")) {
            ++messages;
            if (laid_out.payload_written_again) ++written_again;
        }
    }
    EXPECT_EQ(messages, 20000u);
    EXPECT_GT(written_again, 300u);
    const struct {
        std::string id, data, target;
    } cases[] = {
        {R"("r-1")", R"("")", R"("yvo")"},
        {R"("")", R"("a")", R"("yvo")"},
        {R"("r\u002d1")", R"("a")", R"("yvo")"},
        {R"("r-1")", R"("a")", "\"caf\xC3\xA9\""},
        {R"("r-1")", R"("a")", R"("")"},
        {R"("r-1")", R"("\/")", R"("yvo")"},
        {R"("r-1")", R"("\u0041\u00e9\u001F\u001f\ud83d\ude00")", R"("yvo")"},
        {R"("r-1")", "\"tab\tin\"", R"("yvo")"},
        {R"("r-1")", "\"a\xFF" "b\"", R"("yvo")"},
        {R"("r-1")", R"("\q")", R"("yvo")"},
        {R"("r-1")", R"("\ud800")", R"("yvo")"},
        {R"("r-1")", R"("a"b")", R"("yvo")"},
        {R"("r-1")", R"("a" )", R"("yvo")"},
        {R"("r-1")", R"( "a")", R"("yvo")"},
        {R"("r-1")", "\"a\"\n", R"("yvo")"},
        {R"("r-1")", R"("a\")", R"("yvo")"},
        {R"("r-1")", R"("a","kind":"text"},"x":{"data":"b")", R"("yvo")"},
        {R"("r-1")", R"(["a"])", R"("yvo")"},
        {R"("r-1")", R"("a")", R"("y"o")"},
        {R"("r"1")", R"("a")", R"("yvo")"},
    };
    for (const auto& c : cases) compare(c.id, c.data, c.target);
}

// The "got" lines a subsystem reported, in order.
std::vector<std::string> got_lines(EventLog& log, const std::string& id) {
    std::lock_guard lock(log.mutex);
    std::vector<std::string> out;
    for (const auto& e : log.events)
        if (e.kind == LifecycleEvent::Kind::SubsystemOutput && e.subsystem_id == id && e.message.rfind("got ", 0) == 0)
            out.push_back(e.message.substr(4));
    return out;
}

TEST(SubsystemRouting, MessagesWrittenTogetherReachEachPeerInOrder) {
    // One write of messages to two peers, interleaved, with an unknown
    // target and a message without an id among them, and lines long enough
    // that the write arrives in several pieces: each peer gets its own
    // messages in the order written, whole, and the sender the answers to
    // those that could not go.
    EventLog log;
    const std::string pad(3000, 'p');
    auto message = [](const std::string& target, const std::string& id, const std::string& payload) {
        return R"({"event":"message","target":")" + target + "\"" + (id.empty() ? "" : R"(,"id":")" + id + "\"") +
               R"(,"payload":")" + payload + "\"}";
    };
    const std::vector<std::string> sent = {
        message("a", "1", "one"), message("b", "2", pad),   message("a", "3", pad),   message("zz", "4", "four"),
        message("a", "5", pad),   message("a", "", "six"),   message("b", "7", "seven"), message("a", "8", "eight"),
    };
    auto delivered = [](const std::string& id, const std::string& payload) {
        return R"({"event":"message","id":")" + id + R"(","payload":")" + payload + R"(","source":"src"})";
    };
    std::vector<std::string> args{"--send-at-once"};
    for (const auto& line : sent) {
        args.push_back("--send");
        args.push_back(line);
    }
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor());
        CO_ASSERT(manager.register_entry(fake_entry("a", {}, false, true)));
        CO_ASSERT(manager.register_entry(fake_entry("b", {}, false, true)));
        CO_ASSERT(manager.register_entry(fake_entry("src", args, false, true)));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        CO_WAIT_UNTIL(got_lines(log, "a").size() == 4 && got_lines(log, "b").size() == 2 && got_lines(log, "src").size() == 2);
        EXPECT_EQ(got_lines(log, "a"),
                  (std::vector<std::string>{delivered("1", "one"), delivered("3", pad), delivered("5", pad), delivered("8", "eight")}));
        EXPECT_EQ(got_lines(log, "b"), (std::vector<std::string>{delivered("2", pad), delivered("7", "seven")}));
        EXPECT_EQ(got_lines(log, "src"),
                  (std::vector<std::string>{
                      R"({"event":"message-error","id":"4","message":"The requested subsystem is not available","target":"zz"})",
                      R"({"event":"message-error","id":"","message":"The requested subsystem is not available","target":"a"})"}));
        (void)co_await stop_subsystems(manager);
    }());
}

TEST(SubsystemRouting, AFloodLongerThanTheTargetsQueueArrivesWholeAndInOrder) {
    // Many short messages to one peer, read by the router in runs far longer
    // than the peer's input queue (32 lines): each run is delivered in
    // refills as the peer's writer gives places back, every message once and
    // in the order written, none answered as undelivered. The manager's
    // clock never moves, so no delivery may depend on a budget running out.
    // Also with the source's output held back at every few lines (a budget
    // of the router's untaken output far below the flood).
    for (const std::size_t held : {kHeldOutput, std::size_t(4096)}) {
        SCOPED_TRACE(held);
        EventLog log;
        base::async::ManualClock clock;
        constexpr int kMessages = 2000;
        run([&]() -> Awaitable<void> {
            SubsystemManager manager(log.sink(), executor(), clock);
            manager.set_held_output(held);
            CO_ASSERT(manager.register_entry(fake_entry("a", {}, false, true)));
            CO_ASSERT(manager.register_entry(
                fake_entry("src", {"--send-many", std::to_string(kMessages), "24", "a"}, false, true)));
            CO_ASSERT((co_await start_subsystems(manager)).has_value());
            CO_WAIT_UNTIL(got_lines(log, "a").size() == kMessages);
            const auto got = got_lines(log, "a");
            const std::string payload(24, 'p');
            for (int i = 0; i < kMessages; ++i)
                CO_ASSERT(got[static_cast<std::size_t>(i)] == R"({"event":"message","id":")" + std::to_string(i) +
                                                                  R"(","payload":")" + payload +
                                                                  R"(","source":"src"})");
            EXPECT_TRUE(got_lines(log, "src").empty());
            (void)co_await stop_subsystems(manager);
        }());
    }
}

TEST(SubsystemRouting, EachDeliveryFollowsTheRoutingTableAsItChanges) {
    // The router keeps the senders it looked up while the table stays as it
    // was: a route replaced between two messages gets the second, one removed
    // answers the third with message-error, and a route back again takes the
    // fourth. A router on queues of its own, fed its child's output by hand.
    run([]() -> Awaitable<void> {
        const auto ex = base::async::unstranded(co_await boost::asio::this_coro::executor);
        auto router = std::make_shared<SubsystemRouter>(base::async::steady_clock());
        router->set_executor(ex);
        auto [to_source, source_input] = quovanta::process::input_queue(32);
        auto [to_first, first_input] = quovanta::process::input_queue(32);
        auto [to_second, second_input] = quovanta::process::input_queue(32);
        co_await router->register_route("src", to_source);
        co_await router->register_route("b", to_first);
        auto [observer, events] = quovanta::process::observer_queue(kHeldOutput);
        auto [gate_tx, gate_rx] = base::async::oneshot<bool>();
        gate_tx.send(true);
        RouterInputs inputs{LifecycleSink{}, "src", router, true, std::move(events), std::move(gate_rx), nullptr};
        auto task = base::async::spawn(ex, route_subsystem_message(std::move(inputs)));
        using quovanta::process::ProcessEvent;
        const auto send = [&](const std::string& id) {
            const std::string line = R"({"event":"message","id":")" + id + R"(","payload":1,"target":"b"})";
            observer.send(ProcessEvent{ProcessEvent::Kind::Stdout, line + "\n", {}});
        };
        const auto delivered = [](const std::string& id) {
            return R"({"event":"message","id":")" + id + R"(","payload":1,"source":"src"})" + std::string("\n");
        };
        send("1");
        auto got = co_await first_input.recv();
        EXPECT_EQ(got, delivered("1"));
        co_await router->register_route("b", to_second);
        send("2");
        got = co_await second_input.recv();
        EXPECT_EQ(got, delivered("2"));
        co_await router->unregister("b");
        send("3");
        std::vector<std::string> told;
        for (int i = 0; i < 2; ++i) {
            auto line = co_await source_input.recv();
            CO_ASSERT(line.has_value());
            told.push_back(*line);
        }
        std::sort(told.begin(), told.end());
        const std::string error =
            R"({"event":"message-error","id":"3","message":"The requested subsystem is not available","target":"b"})";
        const std::string notice = R"({"event":"subsystem-unavailable","subsystem":"b"})";
        EXPECT_EQ(told, (std::vector<std::string>{error + "\n", notice + "\n"}));
        co_await router->register_route("b", to_first);
        send("4");
        got = co_await first_input.recv();
        EXPECT_EQ(got, delivered("4"));
        EXPECT_FALSE(first_input.try_recv().has_value());
        EXPECT_FALSE(second_input.try_recv().has_value());
        observer = {};
        (void)co_await task.join();
    }());
}

TEST(SubsystemRouting, OutputBeforeTheReadyLineIsNotHeldBackByAWaitingRouter) {
    // A child sends a message before its ready line, then more output than
    // its router may hold and a read takes (300 KB, fewer chunks than the
    // start's own event queue holds): the router waits for the start's gate
    // at the message, and the start must still read the ready line behind
    // that output (the budget holds the child back only once the start is
    // answered). The manager's clock never moves: a start that times out
    // would hang here.
    EventLog log;
    base::async::ManualClock clock;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor(), clock);
        manager.set_held_output(16 << 10);
        SubsystemEntry e = fake_entry("src", {}, false, true);
        e.launch.executable = "/bin/sh";
        const std::string message = R"({"event":"message","id":"1","payload":1,"target":"b"})";
        const std::string ready = R"({"event":"ready","protocolVersion":1,"subsystem":"src"})";
        e.launch.arguments = {"-c", "echo '" + message +
                                        "'; yes $(printf 'x%.0s' $(seq 1 1000)) | head -n 300; echo '" + ready +
                                        "'; echo after; cat > /dev/null"};
        CO_ASSERT(manager.register_entry(std::move(e)));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        CO_WAIT_UNTIL(log.output_contains("src", "after"));
        EXPECT_TRUE(log.output_contains("src", std::string(1000, 'x')));
        (void)co_await stop_subsystems(manager);
    }());
}

TEST(SubsystemRouting, APeerGoneInTheMiddleOfAFloodIsToldAtOnceForEveryMessageAfter) {
    // The peer leaves after its 100th message while the router delivers a
    // flood to it in refills (2 MiB, far more than its pipe and queue
    // hold): it got the first 100 in order, the messages the router still
    // held are each answered with message-error at once (the clock never
    // moves), in the order written and up to the last, and the sender goes on.
    EventLog log;
    base::async::ManualClock clock;
    constexpr int kMessages = 2000;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor(), clock);
        CO_ASSERT(manager.register_entry(fake_entry("a", {"--exit-after-messages", "100"}, false, true)));
        CO_ASSERT(manager.register_entry(fake_entry("src", {"--send-many", std::to_string(kMessages), "1024", "a"}, false, true)));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        const std::string last_error =
            R"({"event":"message-error","id":")" + std::to_string(kMessages - 1) + R"(","message":"The requested subsystem is not available","target":"a"})";
        CO_WAIT_UNTIL(log.output_contains("src", "got " + last_error));
        const auto got = got_lines(log, "a");
        CO_ASSERT(got.size() == 100u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::string id = R"("id":")" + std::to_string(i) + R"(")";
            CO_ASSERT(got[i].find(id) != std::string::npos);
        }
        std::vector<int> errors;
        for (const auto& line : got_lines(log, "src")) {
            if (line.find(R"("event":"message-error")") == std::string::npos) continue;
            const auto at = line.find(R"("id":")") + 6;
            errors.push_back(std::stoi(line.substr(at, line.find('"', at) - at)));
        }
        CO_ASSERT(!errors.empty());
        EXPECT_GE(errors.front(), 100);
        for (std::size_t i = 0; i < errors.size(); ++i) CO_ASSERT(errors[i] == errors.front() + static_cast<int>(i));
        EXPECT_EQ(errors.back(), kMessages - 1);
        (void)co_await stop_subsystems(manager);
    }());
}

TEST(SubsystemRouting, AMessageToAStalledSubsystemFailsAfterFiveSecondsAndTheSenderGoesOn) {
    // "slow" stops reading its input: its pipe (256 KiB) and its input queue (32) fill
    // with what "src" sends, and the next message waits for room. Each
    // waiting message fails after 5 seconds on the manager's clock (a warning
    // at once; the message-error reaches "src", whose status lines come
    // through its own router after its remaining messages), and the router
    // goes on with the next one.
    EventLog log;
    base::async::ManualClock clock;
    base::log::Capture warnings{base::log::Filter(base::log::Level::Warn)};
    auto undelivered = [&] {
        std::size_t n = 0;
        for (const auto& l : warnings.lines()) n += l.find("routed message not delivered") != std::string::npos;
        return n;
    };
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor(), clock);
        CO_ASSERT(manager.register_entry(fake_entry("slow", {"--stall-input"}, false, true)));
        CO_ASSERT(manager.register_entry(fake_entry("src", {"--send-many", "45", "32768", "slow"}, false, true)));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        // The router waits for room: a sleeper on the clock (the delivery's
        // budget) that stays, unlike those of deliveries that found room.
        auto& real = base::async::steady_clock();
        int steady = 0;
        for (int i = 0; i < 3000 && steady < 20; ++i) {
            steady = clock.sleepers() == 1 ? steady + 1 : 0;
            co_await real.sleep_for(std::chrono::milliseconds(10));
        }
        CO_ASSERT(steady == 20);
        clock.advance(std::chrono::milliseconds(4999));
        co_await real.sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(undelivered(), 0u);
        clock.advance(std::chrono::milliseconds(1));
        CO_WAIT_UNTIL(undelivered() == 1);
        // The next message waits its own 5 seconds, and so on to the last.
        for (int i = 0; i < 20 && !log.output_contains("src", R"("id":"44","message":"The requested subsystem is not available")");
             ++i)
            (void)co_await advance_when_asleep(clock, std::chrono::seconds(5), 1, std::chrono::milliseconds(500));
        EXPECT_TRUE(log.output_contains(
            "src", R"(got {"event":"message-error","id":"44","message":"The requested subsystem is not available","target":"slow"})"));
        // The stop: "slow" never reads its stop line and is killed after its
        // budget, on the same clock.
        auto stop = base::async::spawn(executor(), stop_subsystems(manager));
        for (int i = 0; i < 200 && !stop.is_finished(); ++i)
            (void)co_await advance_when_asleep(clock, std::chrono::seconds(30), 1, std::chrono::milliseconds(50));
        CO_ASSERT(stop.is_finished());
        (void)co_await stop.join();
        EXPECT_EQ(manager.processes().size(), 0u);
    }());
}

TEST(SubsystemRouting, AStopWhileTwoSubsystemsEchoEachOtherEndsBoth) {
    // Each sends the other a burst and echoes whatever comes, so messages
    // keep crossing the router in both directions when the stop comes: the
    // stop ends both (routers, writers and readers alike), nothing hangs.
    EventLog log;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor());
        CO_ASSERT(manager.register_entry(fake_entry("a", {"--echo", "--send-many", "100", "256", "b"}, false, true)));
        CO_ASSERT(manager.register_entry(fake_entry("b", {"--echo", "--send-many", "100", "256", "a"}, false, true)));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        CO_WAIT_UNTIL(log.output_contains("a", "got {\"event\":\"message\"") && log.output_contains("b", "got {\"event\":\"message\""));
        EXPECT_TRUE((co_await stop_subsystems(manager)).has_value());
        EXPECT_EQ(manager.entry("a")->status, SubsystemStatus::Stopped);
        EXPECT_EQ(manager.entry("b")->status, SubsystemStatus::Stopped);
        EXPECT_EQ(manager.processes().size(), 0u);
    }());
    auto steps = log.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), R"({"kind":"stopped"})");
}

// ---- Drain ----

// A tracker fed by hand, with the request taken from a synthetic input queue.
class DrainTable : public ::testing::Test {
protected:
    static std::string line(const std::string& text) { return text + "\n"; }
    static constexpr const char* kInstance = "4f6c1f1a-6d2e-4b9a-8c1d-0a1b2c3d4e5f";
    static std::string ready(const std::string& instance = kInstance, const std::string& id = "s") {
        return line(R"({"event":"ready","instanceId":")" + instance + R"(","protocolVersion":1,"subsystem":")" + id + "\"}");
    }
    static std::string receipt(const std::string& id, int seq, const std::string& code = "closed", bool verified = true,
                               const std::string& instance = kInstance) {
        return line(R"({"code":")" + code + R"(","connectionId":"9d1e5c3a-1b2c-4d5e-8f90-123456789abc","event":"drain-receipt","id":")" +
                    id + R"(","instanceId":")" + instance + R"(","receiptSeq":)" + std::to_string(seq) +
                    R"(,"verified":)" + (verified ? "true" : "false") + "}");
    }
    static std::string drained(const std::string& id, int count, int unverified, bool verified, const std::string& extra = "") {
        return line(R"({"event":"drained","id":")" + id + R"(","instanceId":")" + std::string(kInstance) +
                    R"(","receiptCount":)" + std::to_string(count) + R"(,"subsystem":"s","unverifiedCount":)" +
                    std::to_string(unverified) + R"(,"verified":)" + (verified ? "true" : "false") + extra + "}");
    }
};

TEST_F(DrainTable, Verdicts) {
    struct Row {
        std::string name;
        std::string before;  // fed before the drain
        // What the subsystem answers to the request (given its drain id).
        std::function<std::string(const std::string& id)> answer;
        DrainOutcome outcome;
        bool close_input = false;
    } rows[] = {
        {"only the summary", ready(), [](const std::string& id) { return drained(id, 0, 0, true); },
         {"s", "acknowledged", 0, 0, true}},
        {"two receipts, one unverified", ready(),
         [](const std::string& id) { return receipt(id, 1) + receipt(id, 2, "left-open", false) + drained(id, 2, 1, true); },
         {"s", "acknowledged", 2, 1, false}},
        {"a receipt out of sequence", ready(),
         [](const std::string& id) { return receipt(id, 1) + receipt(id, 3) + drained(id, 1, 0, true); },
         {"s", "invalid-evidence", 1, 0, false}},
        {"codes that break the rule", ready(),
         [](const std::string& id) {
             return receipt(id, 1, "") + receipt(id, 1, std::string(65, 'a')) + receipt(id, 1, "a.b") + drained(id, 0, 0, true);
         },
         {"s", "invalid-evidence", 0, 0, false}},
        {"a replayed summary", ready(), [](const std::string& id) { return drained(id, 0, 0, true, R"(,"replayed":true)"); },
         {"s", "invalid-evidence", 0, 0, false}},
        {"an empty line after the request", ready(), [](const std::string& id) { return "\n" + drained(id, 0, 0, true); },
         {"s", "invalid-evidence", 0, 0, false}},
        {"a line of more than 4096 bytes after the request", ready(),
         [](const std::string& id) { return std::string(4097, 'x') + "\n" + drained(id, 0, 0, true); },
         {"s", "invalid-evidence", 0, 0, false}},
        {"a summary of exactly 4096 bytes", ready(),
         [](const std::string& id) {
             std::string summary = drained(id, 0, 0, true);
             summary.insert(1, 4097 - summary.size(), ' ');
             return summary;
         },
         {"s", "acknowledged", 0, 0, true}},
        {"bad lines before the request do not count", "not json\n" + std::string(5000, 'x') + "\n" + ready(),
         [](const std::string& id) { return drained(id, 0, 0, true); }, {"s", "acknowledged", 0, 0, true}},
        {"answers for another drain and instance are ignored", ready(),
         [](const std::string& id) {
             return drained("00000000-0000-4000-8000-000000000000", 0, 0, true) +
                    receipt(id, 1, "closed", true, "11111111-1111-4111-8111-111111111111") + drained(id, 0, 0, true);
         },
         {"s", "acknowledged", 0, 0, true}},
        {"a new generation during the drain", ready(),
         [](const std::string&) { return ready("22222222-2222-4222-8222-222222222222"); },
         {"s", "generation-changed", 0, 0, false}},
        {"no ready with a usable instance id", ready("not-a-uuid"), nullptr, {"s", "process-ended", 0, 0, false}},
        {"a ready of another subsystem", ready(kInstance, "other"), nullptr, {"s", "missing-generation", 0, 0, false}},
        {"no answer", ready(), [](const std::string&) { return std::string(); }, {"s", "deadline-exceeded", 0, 0, false}},
        {"the input has closed", ready(), nullptr, {"s", "input-closed", 0, 0, false}, true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        run([&]() -> Awaitable<void> {
            base::async::ManualClock clock;
            auto tracker = std::make_shared<DrainTracker>("s");
            tracker->feed(row.before);
            auto [tx, rx] = quovanta::process::input_queue(4);
            if (row.close_input) rx.close();
            // Named records: GCC 12 copies a braced temporary passed to a
            // coroutine by value bit for bit.
            DrainHandle handle{"s", std::chrono::seconds(5), tracker, tx};
            auto drain = base::async::spawn(executor(), drain_one(std::move(handle), clock));
            if (row.answer && !row.close_input) {
                auto request = co_await rx.recv();
                CO_ASSERT(request.has_value());
                auto parsed = mcp::json::read(*request);
                CO_ASSERT(parsed.has_value());
                EXPECT_EQ(parsed->get("instanceId")->as_string(), kInstance);
                tracker->feed(row.answer(parsed->get("id")->as_string()));
            }
            CO_WAIT_UNTIL(drain.is_finished() || clock.sleepers() > 0);
            if (!drain.is_finished()) clock.advance(std::chrono::seconds(5));
            auto outcome = co_await drain.join();
            CO_ASSERT(outcome.has_value());
            EXPECT_EQ(*outcome, row.outcome);
            // A second drain of the same process answers the same and asks nothing.
            if (outcome->code != "missing-generation" && outcome->code != "process-ended" &&
                outcome->code != "input-closed") {
                DrainHandle again{"s", std::chrono::seconds(5), tracker, tx};
                auto op = drain_one(std::move(again), clock);
                auto second = co_await std::move(op);
                EXPECT_EQ(second, row.outcome);
                EXPECT_FALSE(rx.try_recv().has_value());
            }
        }());
    }
}

TEST(SubsystemDrain, AnOptedInSubsystemEndToEnd) {
    EventLog log;
    run([&]() -> Awaitable<void> {
        SubsystemManager manager(log.sink(), executor());
        auto e = fake_entry("s", {"--drain", "valid"});
        e.launch.drain_deadline = std::chrono::seconds(30);
        CO_ASSERT(manager.register_entry(e));
        auto never_started = fake_entry("t", {});
        never_started.launch.drain_deadline = std::chrono::seconds(30);
        never_started.launch.executable = "/nonexistent";
        CO_ASSERT(manager.register_entry(never_started));
        CO_ASSERT((co_await start_subsystems(manager)).has_value());
        auto outcomes = co_await drain_subsystems(manager);
        CO_ASSERT(outcomes.size() == 1);
        EXPECT_EQ(outcomes[0], (DrainOutcome{"s", "acknowledged", 2, 1, false}));
        (void)co_await stop_subsystems(manager);
    }());
}

}  // namespace
}  // namespace subsystem_test
