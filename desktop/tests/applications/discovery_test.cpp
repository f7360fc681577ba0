// Discovery over two roots built as fixture trees: what is listed in which
// order, every folder that cannot be used with its message, links and
// unreadable folders, duplicates within and across roots, the registry
// swapped whole (and left alone by a failing run), and the local view
// folders granted to their own application until the next run.

#include "package_fixture.hpp"

#include "desktop/src/packages/application/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace discovery = quovanta::application::discovery;
namespace registry = quovanta::application::registry;
using quovanta::application::ApplicationPackageRegistry;
using quovanta::application::CallingView;
using quovanta::application::LocalFileGrants;
using quovanta_test::make_package;
using quovanta_test::manifest_json;

// The values are raw JSON text, so strings bring their own quotes and the order goes in bare.
// manifest_of("late", 5) sets id "late", name "late app" and order 5.
std::string manifest_of(const std::string& id, int order = 0, const std::string& extra_key = "",
                        const std::string& extra = "") {
    quovanta_test::ManifestChanges changes{
        {"id", "\"" + id + "\""}, {"name", "\"" + id + " app\""}, {"order", std::to_string(order)}};
    // An empty key means no further member. The value is JSON as well, so a permission list is
    // passed as an array literal and not as a plain string.
    if (!extra_key.empty()) changes.emplace_back(extra_key, extra);
    return manifest_json(changes);
}

// Keeps the scan's order, so comparing the result with a vector checks the sorting as well as the
// members.
std::vector<std::string> ids(const discovery::ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.applications) out.push_back(m.id);
    return out;
}

// Pairs the folder with its message in the order reported, so one comparison catches a missing, an
// extra and a misplaced diagnostic.
std::vector<std::pair<std::string, std::string>> diagnostics(const discovery::ScanResult& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : r.diagnostics) out.emplace_back(d.folder, d.message);
    return out;
}

// SetUp names the two roots but does not create them; a root comes into being when a test puts a
// package in it. The registry and the grants last for the whole test, so a later discover() call
// works on what an earlier one left.
class DiscoveryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        install = tree / "install/applications";
        local = tree / "data/Quovanta/applications";
    }
    // Runs the discovery coroutine to its end before returning, so the local caller outlives it.
    // The roots come as an expected value so that a test can also pass in a failure to find them.
    std::expected<std::string, std::string> discover(std::expected<std::vector<fs::path>, std::string> roots,
                                                     const std::string& label = "main") {
        CallingView caller{label, std::nullopt};
        return quovanta_test::run(discovery::discover_applications(caller, registry_, grants, std::move(roots)));
    }

    quovanta_test::PackageTree tree;
    fs::path install;
    fs::path local;
    ApplicationPackageRegistry registry_;
    LocalFileGrants grants;
};

// The folder names are chosen so that order number, folder name and id would each sort the
// packages differently.
TEST_F(DiscoveryFixture, BothRootsListedInOrderWithEveryUnusableFolderReported) {
    make_package(install, "b", manifest_of("beta"));
    make_package(install, "A", manifest_of("alpha.upper"));
    make_package(install, "a", manifest_of("alpha"));
    make_package(install, "late", manifest_of("late", 5));
    make_package(install, "early", manifest_of("early", -1));
    make_package(install, "shared", manifest_of("shared"));
    // A name of two blanks counts as empty, so the package is refused with the message for an
    // empty name.
    make_package(install, "broken", manifest_json({{"name", "\"  \""}}));
    // A folder without a manifest gets no diagnostic. In the next one the manifest's name belongs
    // to a directory, and that is reported.
    fs::create_directories(install / "empty");
    fs::create_directories(install / "folder-manifest/quovanta.package.json");
    // A plain file directly in a root is passed over without a diagnostic.
    quovanta_test::write_file(install / "plain-file", "x");
    // A linked package folder is never installed, even a valid one.
    auto elsewhere = make_package(tree / "elsewhere", "linked", manifest_of("linked"));
    tree.link("install/applications/linked", elsewhere);
    // A manifest that is a link to a file counts as the file.
    auto real = make_package(tree / "elsewhere", "real", manifest_of("via-link"));
    fs::create_directories(install / "manifest-link");
    // The page is written beside the link and not taken from the target's folder, because the
    // package's root is the folder that holds the link.
    quovanta_test::write_file(install / "manifest-link/index.html", "x");
    fs::create_symlink(real / "quovanta.package.json", install / "manifest-link/quovanta.package.json");

    // Clashes with install/shared, the case across two roots.
    make_package(local, "shared-copy", manifest_of("shared"));
    // The clash within one root. The differing order numbers, 5 here and none given for x2, do not
    // make either one the winner.
    make_package(local, "x1", manifest_of("twice", 5));
    make_package(local, "x2", manifest_of("twice"));
    make_package(local, "mine", manifest_of("mine", 5));
    make_package(local, "old", manifest_json({{"id", "\"old\""}, {"engines", R"({"quovanta":"^2"})"}}));

    // A manifest that is a device or a pipe is refused unread.
    fs::create_directories(install / "manifest-device");
    // This device never reaches an end of file, so reading the manifest before checking its type
    // would not finish.
    fs::create_symlink("/dev/zero", install / "manifest-device/quovanta.package.json");
    fs::create_directories(install / "manifest-pipe");
    // An ordinary open of a pipe for reading blocks until a writer comes, and none does here, so
    // the type has to be checked first or the test hangs.
    ASSERT_EQ(::mkfifo((install / "manifest-pipe/quovanta.package.json").c_str(), 0600), 0);

    auto result = discovery::scan_application_directories({install, local});
    // The order number decides first: early has -1, late and mine have 5, the rest 0. Equal
    // numbers follow the folder names by bytes and not the ids: folder "A" (alpha.upper) comes
    // before "a" (alpha), although "alpha" is the smaller id.
    EXPECT_EQ(ids(result), (std::vector<std::string>{"early", "alpha.upper", "alpha", "beta", "via-link", "late", "mine"}));
    using D = std::vector<std::pair<std::string, std::string>>;
    // An id that two folders declare is neither's: both are left out, each
    // named with the other, within one root and across the two.
    EXPECT_EQ(diagnostics(result),
              (D{
                  {"broken", "application name cannot be empty"},
                  {"folder-manifest", "the manifest is not a regular file"},
                  {"linked", "the package folder is a link; it is not loaded"},
                  {"manifest-device", "the manifest is not a regular file"},
                  {"manifest-pipe", "the manifest is not a regular file"},
                  {"old", "application requires Quovanta ^2; current version is 1.1.24"},
                  {"shared", "duplicate application id: shared also declared by " + (local / "shared-copy").string()},
                  {"shared-copy", "duplicate application id: shared also declared by " + (install / "shared").string()},
                  {"x1", "duplicate application id: twice also declared by " + (local / "x2").string()},
                  {"x2", "duplicate application id: twice also declared by " + (local / "x1").string()},
              }));
    // The same seven as in the list above; a folder with a diagnostic leaves no entry in the map.
    EXPECT_EQ(result.packages.size(), 7u);
    EXPECT_FALSE(result.packages.contains("shared"));
    EXPECT_FALSE(result.packages.contains("twice"));
    // The root is the package folder itself and not the folder the manifest link points to, so
    // files are looked up beside the link.
    EXPECT_EQ(result.packages.at("via-link").root, fs::canonical(install / "manifest-link"));
}

TEST_F(DiscoveryFixture, TheAnswerAndTheRegistryAreReplacedWhole) {
    // The permission is given twice on purpose: the repeat must neither cost the package its place
    // nor add a diagnostic.
    make_package(install, "one", manifest_of("one", 0, "permissions", R"(["window:create","window:create"])"));
    make_package(
        local, "two",
        manifest_json(
            {{"id", "\"two\""},
             {"main", "\"./dist/app.js\""},
             {"contributes", R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}]})"}}));
    quovanta_test::write_file(local / "two/dist/app.js", "x");
    auto answer = discover(std::vector<fs::path>{install, local});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto json = boost::json::parse(*answer).as_object();
    // A Boost.JSON object keeps its members in the order they were inserted, so begin() shows
    // which key is written first.
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json.begin()->key(), "applications");
    ASSERT_EQ(json.at("applications").as_array().size(), 2u);
    const auto& two = json.at("applications").as_array()[1].as_object();
    // The answer repeats the path as the manifest wrote it, while the registry below gives the
    // resolved folder of the same file, two/dist.
    EXPECT_EQ(two.at("main"), "./dist/app.js");
    // The manifest gave no tooltip; the member is left out of the answer and not written as null.
    EXPECT_FALSE(two.at("contributes").at("viewContainers").as_array()[0].as_object().contains("tooltip"));
    EXPECT_TRUE(json.at("diagnostics").as_array().empty());

    EXPECT_EQ(registry::has_permission(registry_, "one", "window:create"), true);
    // Permission names are compared with their case: "Window:create" is not "window:create".
    EXPECT_EQ(registry::has_permission(registry_, "one", "Window:create"), false);
    EXPECT_EQ(registry::main_directory(registry_, "two"), fs::canonical(local / "two/dist"));
    EXPECT_EQ(registry::application_name(registry_, "one"), "one app");

    // A run that fails before the swap leaves every answer as it was.
    EXPECT_EQ(discover(std::unexpected(std::string("could not resolve the Quovanta executable: gone"))),
              std::unexpected(std::string("could not resolve the Quovanta executable: gone")));
    EXPECT_EQ(registry::has_permission(registry_, "one", "window:create"), true);
    // Discovery replaces what every application may do: the shell's interface only.
    EXPECT_EQ(discover(std::vector<fs::path>{install, local}, "application-1234"),
              std::unexpected(std::string(discovery::kDiscoveryShellOnly)));

    // With its folder gone, the next run drops "one" completely: the permission check turns false
    // and the name becomes an error, while "two" is kept.
    fs::remove_all(install / "one");
    ASSERT_TRUE(discover(std::vector<fs::path>{install, local}).has_value());
    EXPECT_EQ(registry::has_permission(registry_, "one", "window:create"), false);
    EXPECT_EQ(registry::application_name(registry_, "one"),
              std::unexpected(std::string("application package is not registered")));
    EXPECT_TRUE(registry::main_directory(registry_, "two").has_value());
}

// Three questions separate the limits of a grant: the same folder for the same application, the
// same folder for another application, and another folder for the same application.
TEST_F(DiscoveryFixture, LocalViewFoldersAreGrantedToTheirOwnApplicationUntilTheNextRun) {
    const auto page = tree.file("pages/view.html");
    tree.file("pages/other.js");
    const auto secret = tree.file("secret/key.txt");
    const std::string contributes =
        R"({"viewContainers":[{"id":"c","title":"C","location":"left","icon":"quovanta:x"}],)"
        R"("views":[{"id":"v","title":"V","container":"c","entry":"file://)" +
        page.string() + "\"}]}";
    make_package(
        local, "viewer",
        manifest_json({{"id", "\"viewer\""}, {"permissions", R"(["fs:readWrite"])"}, {"contributes", contributes}}));
    make_package(local, "neighbour", manifest_of("neighbour"));
    ASSERT_TRUE(discover(std::vector<fs::path>{install, local}).has_value());
    const auto other = fs::canonical(tree / "pages/other.js");
    // The manifest names only view.html, yet other.js beside it is allowed: the grant covers the
    // page's folder and not just the page.
    EXPECT_TRUE(grants.allows("viewer", other));
    EXPECT_FALSE(grants.allows("neighbour", other));
    EXPECT_FALSE(grants.allows("viewer", fs::canonical(secret)));

    fs::remove_all(local / "viewer");
    ASSERT_TRUE(discover(std::vector<fs::path>{install, local}).has_value());
    // The file still exists; the grant went because the new run no longer found the package that
    // asked for it.
    EXPECT_FALSE(grants.allows("viewer", other));
}

// A package replaced on disk after discovery: its files are not served and
// its old permissions are not held until the next discovery reads it anew.
TEST_F(DiscoveryFixture, APackageChangedOnDiskHoldsNothingUntilTheNextDiscovery) {
    make_package(local, "one", manifest_of("one", 0, "permissions", R"(["window:create"])"));
    ASSERT_TRUE(discover(std::vector<fs::path>{local}));
    EXPECT_EQ(registry::has_permission(registry_, "one", "window:create"), true);
    EXPECT_TRUE(registry::package_root(registry_, "one"));
    // The new manifest asks for no permissions, and the blank at its end is still valid JSON. The
    // file now differs from the one that was discovered.
    quovanta_test::write_file(local / "one/quovanta.package.json", manifest_of("one", 0, "permissions", "[]") + " ");
    // Here and after the next discovery the answer is false for different reasons: first because
    // the file changed, then because the new manifest grants nothing. package_root tells them
    // apart, with an error now and a folder later.
    EXPECT_EQ(registry::has_permission(registry_, "one", "window:create"), false);
    EXPECT_EQ(registry::package_root(registry_, "one"),
              std::unexpected(std::string(quovanta::application::kChangedOnDisk)));
    ASSERT_TRUE(discover(std::vector<fs::path>{local}));
    EXPECT_EQ(registry::has_permission(registry_, "one", "window:create"), false);
    EXPECT_TRUE(registry::package_root(registry_, "one"));
}

// A root's place in the list matters: the same blocked path is silent when it stands before the
// last root and gives one diagnostic when it is the last.
TEST_F(DiscoveryFixture, ARootThatCannotBeMadeOrReadIsOneDiagnostic) {
    quovanta_test::write_file(tree / "blocked", "a file where a folder should be");
    make_package(local, "fine", manifest_of("fine"));
    // The installation's root is only read: missing, it holds no packages
    // and is no package issue; the user's own root is made, or said why not.
    auto result = discovery::scan_application_directories({tree / "blocked/applications", tree / "missing", local});
    EXPECT_EQ(ids(result), std::vector<std::string>{"fine"});
    EXPECT_TRUE(result.diagnostics.empty());
    // Scanning must not create a root that is only read.
    EXPECT_FALSE(fs::exists(tree / "missing"));
    auto blocked = discovery::scan_application_directories({local, tree / "blocked/applications"});
    EXPECT_EQ(ids(blocked), std::vector<std::string>{"fine"});
    using D = std::vector<std::pair<std::string, std::string>>;
    // "blocked" is a file, so no folder can be made below it, and the system answers with error
    // 20.
    EXPECT_EQ(diagnostics(blocked),
              (D{{(tree / "blocked/applications").string(), "could not create application directory " +
                                                                (tree / "blocked/applications").string() +
                                                                ": Not a directory (os error 20)"}}));

    make_package(install, "hidden", manifest_of("hidden"));
    ::chmod(install.c_str(), 0);
    // Unlike a missing root, one that exists but cannot be listed is reported. The mode is put
    // back before the first check, so a skip or a failed check does not leave a folder that cannot
    // be cleaned up.
    auto unreadable = discovery::scan_application_directories({install, local});
    ::chmod(install.c_str(), 0700);
    // Permission bits do not stop root, so the expectations below would fail for that account.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder; the run as the ordinary account checks this";
    EXPECT_EQ(ids(unreadable), std::vector<std::string>{"fine"});
    EXPECT_EQ(diagnostics(unreadable),
              (D{{install.string(),
                  "could not read application directory " + install.string() + ": Permission denied (os error 13)"}}));
}

// Here the root can be listed and just one package folder is shut. That folder is left out without
// a diagnostic, and its neighbour is still found.
TEST_F(DiscoveryFixture, APackageFolderThatCannotBeEnteredIsSkipped) {
    make_package(local, "closed", manifest_of("closed"));
    make_package(local, "open", manifest_of("open"));
    ::chmod((local / "closed").c_str(), 0);
    auto result = discovery::scan_application_directories({local});
    ::chmod((local / "closed").c_str(), 0700);
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder; the run as the ordinary account checks this";
    EXPECT_EQ(ids(result), std::vector<std::string>{"open"});
    EXPECT_TRUE(result.diagnostics.empty());
}

}  // namespace
