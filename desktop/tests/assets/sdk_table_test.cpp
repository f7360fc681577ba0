// The installed applications' SDK as the program embeds it (desktop/sdk's
// build, packed at build time): exactly the files the scheme's SDK paths
// name, each answered through the scheme with its content type, and every
// module's imports naming files of the same table, since a module the
// table lacks could never load in a page.
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/packages/application/protocol.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quovanta {
namespace {

const std::vector<std::string> kSdkPaths = {
    "sdk/runtime.js", "sdk/view-api.js",     "sdk/theme.js",    "sdk/os.js",       "sdk/fs.js",
    "sdk/http.js",    "sdk/process.js",      "sdk/terminal.js", "sdk/window.js",   "sdk/dialog.js",
    "sdk/notification.js", "sdk/shortcut.js", "sdk/secrets.js", "sdk/tray.js",     "sdk/help.js",
    "sdk/appbar.js",  "sdk/icons.js",        "sdk/form.css",    "sdk/list.css",    "sdk/icons.css",
    "sdk/codicon.ttf"};

application::protocol::SdkModules unpacked() {
    auto files = unpack_table(sdk_asset_table());
    EXPECT_TRUE(files) << files.error();
    return files ? std::move(*files) : application::protocol::SdkModules{};
}

TEST(SdkTable, HoldsExactlyTheServedPaths) {
    const auto files = unpacked();
    std::set<std::string> held;
    for (const auto& [path, bytes] : files) {
        held.insert(path);
        EXPECT_FALSE(bytes.empty()) << path;
    }
    EXPECT_EQ(held, std::set<std::string>(kSdkPaths.begin(), kSdkPaths.end()));
}

TEST(SdkTable, AnswersEachPathWithItsContentType) {
    const auto files = unpacked();
    const application::ApplicationPackageRegistry registry;
    for (const auto& path : kSdkPaths) {
        for (std::string method : {"GET", "HEAD"}) {
            const auto answer = application::protocol::serve_application_asset(
                registry, files, {.uri = "quovanta-ui://app.one/" + path, .path = "/" + path, .method = method, .headers = {}});
            EXPECT_EQ(answer.status, 200) << path;
            const std::string expected = path.ends_with(".css")   ? "text/css; charset=utf-8"
                                         : path.ends_with(".ttf") ? "font/ttf"
                                                                  : "text/javascript; charset=utf-8";
            EXPECT_EQ(answer.mime, expected) << path;
            EXPECT_EQ(answer.bytes, method == "GET" ? files.at(path) : std::string()) << path;
        }
    }
}

TEST(SdkTable, ModulesImportOnlyModulesOfTheTableAndTheIconSheetItsFont) {
    const auto files = unpacked();
    const std::regex import_from(R"re(\bfrom\s+'(\./[^']+)')re");
    std::size_t imports = 0;
    for (const auto& [path, text] : files) {
        if (!path.ends_with(".js")) continue;
        for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it) {
            ++imports;
            EXPECT_TRUE(files.contains("sdk/" + (*it)[1].str().substr(2))) << path << " imports " << (*it)[1];
        }
    }
    // Every service module goes through the runtime.
    EXPECT_GE(imports, 14u);
    EXPECT_NE(files.at("sdk/icons.css").find("url(\"./codicon.ttf"), std::string::npos);
    EXPECT_NE(files.at("sdk/icons.css").find(".codicon-check:before"), std::string::npos);
    EXPECT_NE(files.at("sdk/list.css").find("@import url(\"/sdk/icons.css\")"), std::string::npos);
}

}  // namespace
}  // namespace quovanta
