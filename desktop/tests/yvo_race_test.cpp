// The environment manager's file routes and artifacts against another local
// process that swaps a folder for a link while the requests run: an artifact
// is never read from outside its folder, a removal never reaches through a
// link, a save leaves no temporary file behind; and a path names one file,
// "#" and "?" included.
#include "yvo_support.hpp"

#include "base/testing/name_swapper.hpp"

namespace yvo_race_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace server = quovanta::yvo::server;

using Swapper = base::testing::NameSwapper;

// One request on its own connection, the token as a bearer header.
HttpReply request(unsigned short port, const std::string& method, const std::string& target, const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return parse_reply(raw_exchange(port, text));
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

TEST(YvoRace, AnArtifactIsNeverReadFromOutsideItsFolder) {
    TempDir data, outside;
    server::Config config;
    config.data_dir = data.path().string();
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    const fs::path artifacts = data.path() / "ai/s1/.codex/artifacts";
    write_file(artifacts / "race/f.txt", "inside");
    write_file(outside.path() / "f.txt", "SECRET");
    fs::create_symlink(outside.path(), artifacts / "race_link");
    Swapper swapper(artifacts / "race", artifacts / "race_link");
    int served = 0, leaked = 0;
    for (int i = 0; swapper.racing(i, 1000, 101); ++i) {
        const auto reply = request(yvo->port(), "GET", "/api/artifacts/race%2Ff.txt");
        if (reply.status == 200 && reply.body == "inside") ++served;
        if (reply.body.find("SECRET") != std::string::npos) ++leaked;
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 100) << "the swapper hardly ran: the race was not tried";
    EXPECT_GT(served, 0);
    EXPECT_EQ(leaked, 0) << "an artifact was read through a link to outside its folder";
}

TEST(YvoRace, ARemovedTreeNeverReachesThroughALinkSwappedIn) {
    TempDir dir, outside;
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    for (int i = 0; i < 20; ++i) write_file(outside.path() / ("keep" + std::to_string(i)), "keep");
    const fs::path tree = dir.path() / "tree";
    Swapper swapper(tree / "inner", tree / "inner_link");
    int removed = 0;
    for (int i = 0; swapper.racing(i, 1000, 101); ++i) {
        std::error_code ec;
        fs::create_directories(tree / "inner", ec);
        write_file(tree / "inner/a.txt", "a");
        fs::create_symlink(outside.path(), tree / "inner_link", ec);
        const auto reply = request(yvo->port(), "POST", "/api/ifs/remove", "{\"path\":" + quoted(tree) + "}");
        if (reply.status == 200) ++removed;
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 100) << "the swapper hardly ran: the race was not tried";
    EXPECT_GT(removed, 0);
    // (The test's own writes may land there through the link; its removals never.)
    int left = 0;
    for (int i = 0; i < 20; ++i) left += fs::exists(outside.path() / ("keep" + std::to_string(i)));
    EXPECT_EQ(left, 20) << "a removal reached through a link into another folder";
}

TEST(YvoRace, ASaveLeavesNoTemporaryFileWhateverItsFolderBecomes) {
    TempDir dir, outside;
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    fs::create_directories(dir.path() / "sw");
    fs::create_symlink(outside.path(), dir.path() / "sw_link");
    Swapper swapper(dir.path() / "sw", dir.path() / "sw_link");
    int saved = 0;
    for (int i = 0; swapper.racing(i, 1000, 101); ++i) {
        const auto reply = request(yvo->port(), "POST", "/api/ifs/save",
                                   "{\"path\":" + quoted(dir.path() / "sw/x.json") + ",\"content\":{\"i\":" + std::to_string(i) + "}}");
        if (reply.status == 200) ++saved;
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 100) << "the swapper hardly ran: the race was not tried";
    EXPECT_GT(saved, 0);
    for (const fs::path& folder : {dir.path(), outside.path()})
        for (const auto& e : fs::recursive_directory_iterator(folder))
            EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();
}

// Saves into a folder of another local user, who swaps it for a link to the
// desktop user's private folder while they run: no save lands there.
TEST(YvoRace, ASaveIntoAnotherUsersFolderNeverLandsWhereTheirLinkLeads) {
    base::testing::LinkSwapScene scene;
    ASSERT_TRUE(scene.ready());
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    auto swapper = scene.swapper();
    if (!scene.by_other_user()) {
        swapper->stop();
        GTEST_SKIP() << "needs root and the account qvother (scripts/setup.sh): a link of the user's own is followed";
    }
    int saved = 0;
    for (int i = 0; swapper->racing(i, 500, 101); ++i) {
        const auto target = scene.shared() / "sub" / ("x" + std::to_string(i) + ".json");
        saved += request(yvo->port(), "POST", "/api/ifs/save", "{\"path\":" + quoted(target) + ",\"content\":[1]}").status == 200;
    }
    swapper->stop();
    EXPECT_GT(swapper->swaps(), 100) << "the swapper hardly ran: the race was not tried";
    EXPECT_GT(saved, 0);
    std::size_t outside = 0;
    for (const auto& entry : fs::directory_iterator(scene.private_folder())) outside += entry.path().filename() != "f.txt";
    EXPECT_EQ(outside, 0u) << "saves landed in the private folder";
}

// "#" and "?" are characters of a name: the page's path names that file only.
TEST(YvoLocalPaths, AHashOrAQuestionMarkNamesItsOwnFile) {
    TempDir dir;
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    write_file(dir.path() / "victim", "keep");
    write_file(dir.path() / "tree/inner.txt", "keep");
    write_file(dir.path() / "tree?old/x.txt", "old");
    write_file(dir.path() / "doc", "keep");
    write_file(dir.path() / "doc#x", "gone soon");
    auto saved = request(yvo->port(), "POST", "/api/ifs/save",
                         "{\"path\":" + quoted(dir.path() / "victim#2.json") + ",\"content\":[1]}");
    EXPECT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
    EXPECT_EQ(read_file(dir.path() / "victim#2.json"), "[\n  1\n]");
    EXPECT_EQ(request(yvo->port(), "POST", "/api/ifs/remove", "{\"path\":" + quoted(dir.path() / "tree?old") + "}").status, 200u);
    EXPECT_TRUE(fs::exists(dir.path() / "tree/inner.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree?old"));
    // Escapes decoded once, as the page encoded them.
    EXPECT_EQ(request(yvo->port(), "POST", "/api/ifs/remove", "{\"path\":" + quoted(dir.path() / "doc%23x") + "}").status, 200u);
    EXPECT_EQ(read_file(dir.path() / "doc"), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "doc#x"));
}

}  // namespace
}  // namespace yvo_race_test
