// Window entries and package files as an application's windows and the
// asset protocol meet them: entries and their URLs or messages, paths that
// climb out of the package through "..", links or encoded separators, and
// local folders readable only by the application that opened them.

#include "package_fixture.hpp"

#include "desktop/src/packages/application/asset_paths.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace window = quovanta::application::sdk::window;
using namespace quovanta::application;

// Each test gets a new temporary package tree, a registry holding two applications over the same
// package folder, and an initially empty set of file grants. The applications differ in
// permissions: sample_app may only create windows, while files_app also holds fs:readWrite, so one
// entry can succeed for one and be refused for the other.
class AssetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        package = tree.folder("pkg");
        // The files must exist before the registrations below, because fs::canonical throws on a
        // missing path.
        tree.file("pkg/ui/index.html");
        tree.file("pkg/My Page.html");
        // The folder's name is literally "%2e%2e", so a resolver that percent-decoded paths would
        // turn it into ".." and miss this file.
        tree.file("pkg/%2e%2e/odd.txt");
        tree.file("pkg/data");
        tree.file("outside/secret.txt");
        tree.file("pkgsibling/x.html");
        // One link to a file and one to a folder, both with targets outside pkg; their paths
        // contain no "..", so only following the links reveals the escape.
        tree.link("pkg/ui/out.html", tree / "outside/secret.txt");
        tree.link("pkg/ui/up", tree / "outside");
        local_page = tree.file("pages/view.html");
        tree.file("pages/style.css");
        RegisteredPackages packages;
        // Although ui is given as the second path, "./My Page.html" still resolves from the
        // package root.
        packages["sample_app"] = {"Sample", fs::canonical(package), fs::canonical(package / "ui"), {"window:create"}};
        packages["files_app"] = {
            "Files", fs::canonical(package), fs::canonical(package), {"window:create", "fs:readWrite"}};
        // A fatal failure here keeps the test body from running against an empty registry.
        ASSERT_TRUE(registry.replace_all(std::move(packages)));
    }

    quovanta_test::PackageTree tree;
    fs::path package;
    fs::path local_page;
    ApplicationPackageRegistry registry;
    LocalFileGrants grants;
};

TEST_F(AssetFixture, EntriesBecomeTheirUrlsOrSayWhyNot) {
    // A dot segment is refused right after the leading "./" but kept and encoded further in:
    // "././index.html" fails, while "./ui/./index.html" becomes "ui/%2E/index%2Ehtml". Backslashes
    // and surrounding blanks are normalized for entries, unlike for asset paths.
    const std::pair<std::string, std::string> cases[] = {
        {"./ui/index.html", "quovanta-ui://sample_app/ui/index%2Ehtml"},
        {" .\\ui\\index.html\t", "quovanta-ui://sample_app/ui/index%2Ehtml"},
        {"./ui//index.html", "quovanta-ui://sample_app/ui//index%2Ehtml"},
        {"./ui/./index.html", "quovanta-ui://sample_app/ui/%2E/index%2Ehtml"},
        {"./My Page.html", "quovanta-ui://sample_app/My%20Page%2Ehtml"},
        {"./", "invalid application asset path"},
        {"././index.html", "invalid application asset path"},
        {"./../other/index.html", "invalid application asset path"},
        {"./ui/../index.html", "invalid application asset path"},
        {"./ui/out.html", "application asset escapes its package"},
        {"./ui/up/secret.txt", "application asset escapes its package"},
        {"./ui", "application asset escapes its package"},
        {"./ui/none.html", "application asset does not exist"},
        {"index.html", "invalid window URL: missing-scheme-non-relative-URL"},
        {"ftp://example.com/", "window entry must be an absolute file path or use ./, file://, http://, or https://"},
        {"c:page.html", "window entry must be an absolute file path or use ./, file://, http://, or https://"},
        {"HTTPS://Example.COM/a b", "https://example.com/a%20b"},
        {"file://host.example/x.html", "window entry is not a valid local file URL"},
        // A local page opens its folder: only with the file permission.
        {local_page.string(), "application sample_app does not have permission fs:readWrite"},
    };
    for (const auto& [entry, want] : cases) {
        SCOPED_TRACE(entry);
        // The URL and the error are both text, so a single expected column covers success and
        // refusal.
        auto url = window::resolve_window_entry(registry, grants, "sample_app", entry);
        EXPECT_EQ(url ? *url : url.error(), want);
    }
    // The entry is valid for sample_app, so the unknown id alone causes this error.
    EXPECT_EQ(window::resolve_window_entry(registry, grants, "nobody", "./ui/index.html"),
              std::unexpected(std::string("application package is not registered")));
}

TEST_F(AssetFixture, PackageFilesStayInsideTheirPackage) {
    // Paths here are taken undecoded: "..%2Foutside%2Fsecret.txt" is one odd file name that does
    // not exist, not a climb. The last row passes length 15 (13 characters, a NUL and "x");
    // without it the string would end at the NUL and equal the valid first row.
    const std::pair<std::string, std::string> cases[] = {
        {"ui/index.html", fs::canonical(package / "ui/index.html").string()},
        {"ui/index.html/", fs::canonical(package / "ui/index.html").string()},
        {"%2e%2e/odd.txt", fs::canonical(package / "%2e%2e/odd.txt").string()},
        {"", "invalid application asset path"},
        {"ui\\index.html", "invalid application asset path"},
        {"/etc/passwd", "invalid application asset path"},
        {"./ui/index.html", "invalid application asset path"},
        {"ui/../../outside/secret.txt", "invalid application asset path"},
        {"..%2Foutside%2Fsecret.txt", "application asset does not exist"},
        {"../pkgsibling/x.html", "invalid application asset path"},
        {"ui/out.html", "application asset escapes its package"},
        {"ui", "application asset escapes its package"},
        {std::string("ui/index.html\0x", 15), "invalid application asset path"},
    };
    for (const auto& [relative, want] : cases) {
        SCOPED_TRACE(relative);
        auto asset = window::resolve_asset_path(registry, "sample_app", relative);
        EXPECT_EQ(asset ? asset->path.string() : asset.error(), want);
    }
    auto html = window::resolve_asset_path(registry, "sample_app", "ui/index.html");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->content_type, "text/html");
    // A name without an extension gets the generic binary type.
    EXPECT_EQ(window::resolve_asset_path(registry, "sample_app", "data")->content_type, "application/octet-stream");
    // An empty id is reported as an invalid path, not as an unregistered package.
    EXPECT_EQ(window::resolve_asset_path(registry, "", "ui/index.html"),
              std::unexpected(std::string("invalid application asset path")));
}

TEST_F(AssetFixture, ALocalPageIsReadableOnlyByItsApplication) {
    // The path is absolute, so the URL has three slashes and an empty host. Resolving it also
    // records the grant that the checks below depend on.
    auto url = window::resolve_window_entry(registry, grants, "files_app", "file://" + local_page.string());
    ASSERT_TRUE(url) << url.error();
    const auto canonical = fs::canonical(local_page);
    EXPECT_EQ(*url, "asset://localhost/" + encode_url_component(canonical.string()));
    // The stylesheet was never opened itself; it is readable because the grant covers the page's
    // folder.
    const std::string style = encode_url_component(fs::canonical(tree / "pages/style.css").string());
    EXPECT_TRUE(window::resolve_local_asset(grants, "files_app", style));
    // Another application's views, and files beside the folder, stay closed.
    EXPECT_FALSE(window::resolve_local_asset(grants, "sample_app", style));
    // The text begins with the granted folder and the target exists, so a plain prefix comparison
    // would let it through.
    const std::string climb = encode_url_component(canonical.parent_path().string() + "/../outside/secret.txt");
    EXPECT_FALSE(window::resolve_local_asset(grants, "files_app", climb));
    // The granted folder itself is not an asset; only files within it are.
    EXPECT_FALSE(
        window::resolve_local_asset(grants, "files_app", encode_url_component(canonical.parent_path().string())));
    EXPECT_EQ(window::resolve_window_entry(registry, grants, "files_app", (tree / "pages").string()),
              std::unexpected(std::string("local window entry is not a file")));

    // The grant lasts while the application is registered.
    grants.replace_view_grants({}, {"files_app"});
    EXPECT_TRUE(window::resolve_local_asset(grants, "files_app", style));
    // With files_app absent from the second list its grant is dropped, though the file is still on
    // disk. This must follow the check that keeps it.
    grants.replace_view_grants({}, {});
    EXPECT_FALSE(window::resolve_local_asset(grants, "files_app", style));
}

}  // namespace
