// The workspace tools against a process that swaps a folder of the
// workspace for a link to a folder outside while the tools run: whatever a
// call reaches, it reads, lists and writes nothing outside.
#include "base/testing/name_swapper.hpp"
#include "base/testing/read_file.hpp"
#include "support.hpp"
#include "tool_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using mcp_test::call;

using Swapper = base::testing::NameSwapper;

// Sorted because directory iteration has no fixed order, and two listings are compared for
// equality.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WorkspaceRace, AFolderSwappedForALinkOutsideLetsNothingThrough) {
    mcp_test::WorkDir outside;
    mcp_test::WorkDir dir;  // the working directory
    fs::create_directories(dir.path() / "race");
    dir.write("race/p.json", "{\"n\":0}");
    dir.write("race/plain.txt", "inside");
    std::ofstream(outside.path() / "p.json") << "{\"outside\":true}";
    std::ofstream(outside.path() / "secret.txt") << "SECRET outside";
    fs::create_symlink(outside.path(), dir.path() / "race_link");
    // Taken before the swapper starts, so any name that appears later came from a tool call.
    const auto outside_before = names_in(outside.path());

    Swapper swapper(dir.path() / "race", dir.path() / "race_link");
    int written = 0, leaked = 0;
    for (int i = 0; swapper.racing(i, 1000, 101); ++i) {
        // Numbered names give each write its own file, so a stray one outside would show as a new
        // name.
        const std::string n = std::to_string(i);
        mcp_test::ToolAnswer a;
        // The calls rotate: 0 to 2 and 6 write, 3 to 5 read. Any of them may fail when the swap
        // hits at the wrong moment, so errors are not counted against the tools.
        switch (i % 7) {
            case 0: a = call("write_file", R"({"path":"race/w)" + n + R"(.txt","content":"x"})"); break;
            case 1: a = call("json_write", R"({"path":"race/j)" + n + R"(.json","content":{"i":1}})"); break;
            case 2:
                a = call("json_patch", R"({"path":"race/p.json","patch":[{"op":"replace","path":"/n","value":)" + n + "}]}");
                break;
            case 3: a = call("read_file_raw", R"({"path":"race/secret.txt"})"); break;
            case 4: a = call("list_dir", R"({"path":"race","recursive":true})"); break;
            case 5: a = call("search", R"({"pattern":"SECRET","path":"race"})"); break;
            case 6: a = call("write_file", R"({"path":"race/sub/w)" + n + R"(.txt","content":"x","create_dirs":true})"); break;
        }
        if (!a.is_error && i % 7 <= 2) ++written;
        // The outside file's content, or its name in a listing or a hit.
        const bool listing = i % 7 == 4 || i % 7 == 5;
        // The file's content is a leak in any answer, its name only in a listing or search. The
        // raw read asks for "race/secret.txt" itself, so that name in its answer would prove
        // nothing.
        if (a.text.find("SECRET outside") != std::string::npos ||
            (listing && a.text.find("race/secret.txt") != std::string::npos))
            ++leaked;
    }
    swapper.stop();
    // This check and the next keep the test from passing emptily: the swaps must really have
    // happened, and some writes must have succeeded.
    EXPECT_GT(swapper.swaps(), 100) << "the swapper hardly ran: the race was not tried";
    EXPECT_GT(written, 0);
    EXPECT_EQ(leaked, 0) << "a reading tool showed what lies outside";
    EXPECT_EQ(names_in(outside.path()), outside_before) << "a file or temporary file was written outside";
    // Equal names would not reveal a patch or overwrite of the outside p.json, which shares its
    // name with the one inside, so its content is compared too.
    EXPECT_EQ(base::testing::read_file(outside.path() / "p.json"), "{\"outside\":true}");
}

}  // namespace
