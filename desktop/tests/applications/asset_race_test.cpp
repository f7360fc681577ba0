// Package files and granted local folders served while another local user,
// who owns the folder they lie in, swaps a folder on the way for a link to a
// private folder of the desktop's user (RENAME_EXCHANGE, as fast as it can):
// what is served is always the file inside, or a refusal, never the private
// file.

#include "desktop/src/packages/application/asset_paths.hpp"
#include "desktop/src/packages/application/protocol.hpp"

#include "base/testing/name_swapper.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace asset_race_test {
namespace {

namespace fs = std::filesystem;
using namespace quovanta::application;

TEST(AssetRace, NeitherSchemeServesAFileFromOutsideWhileAFolderOnTheWayIsSwapped) {
    base::testing::LinkSwapScene tree;
    ASSERT_TRUE(tree.ready());
    ApplicationPackageRegistry registry;
    RegisteredPackages packages;
    packages["race.app"] = {"Race", tree.shared(), tree.shared(), {"window:create", "fs:readWrite"}};
    ASSERT_TRUE(registry.replace_all(std::move(packages)));
    LocalFileGrants grants;
    grants.grant_window_folder("race.app", tree.shared());
    const protocol::SdkModules sdk;
    struct Case {
        std::string name;
        std::function<platform::webview::Asset()> serve;
    };
    const std::vector<Case> cases = {
        {"package file", [&] {
             return protocol::serve_application_asset(
                 registry, sdk, {.uri = "quovanta-ui://race.app/sub/f.txt", .path = "/sub/f.txt"});
         }},
        {"local file", [&] {
             const std::string path = "/" + encode_url_component((tree.shared() / "sub/f.txt").string());
             return protocol::serve_local_asset(grants, std::string("race.app"),
                                                {.uri = "asset://localhost" + path, .path = path});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.serve().bytes, "inside");
        auto swapper = tree.swapper();
        int served = 0, outside = 0;
        for (int i = 0; swapper->racing(i, 2000, 101); ++i) {
            const auto answer = c.serve();
            if (answer.status == 200 && answer.bytes == "inside") ++served;
            if (answer.bytes.find("SECRET") != std::string::npos) ++outside;
        }
        swapper->stop();
        EXPECT_GT(swapper->swaps(), 100) << "the swapper hardly ran: the race was not tried";
        EXPECT_GT(served, 0);
        EXPECT_EQ(outside, 0) << "a file from outside the folder was served";
    }
}

}  // namespace
}  // namespace asset_race_test
