/*
 * Runs JSON configurations through two stages: parse_config turns the text into a structure or an
 * error, and validate then judges the finished structure as a whole. Some input must fail in the
 * first stage, while other input has to parse and fail only in the second. The last test also
 * writes source files to a temporary directory, which it hands to the parser as the place to find
 * them.
 */
#include "host-sim/src/config/config.hpp"
#include "host-sim/src/control/control.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {
using hostsim::config::parse_config;

TEST(HostSimConfig, ReadsUsersLibrariesAndFaults) {
    auto c = parse_config(R"({
      "passwordLevel": 0, "jobCcsid": 273, "ports": {"signon": 0, "command": 8475},
      "users": [{"name": "dev", "password": "pw", "status": "expired", "libraryList": ["devlib"]}],
      "libraries": [{"name": "devlib", "sourceFiles": [{"name": "qrpglesrc", "recordLength": 112,
         "members": [{"name": "hello", "type": "rpgle", "lines": ["a", "b"]}]}]}],
      "faults": [{"fault": "hang", "server": "command"}]
    })");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->password_level, 0);
    EXPECT_EQ(c->ports.at("command"), 8475);
    ASSERT_EQ(c->users.size(), 1u);
    // Names are folded to upper case while parsing, so "dev" is stored as DEV and "devlib" as
    // DEVLIB.
    EXPECT_EQ(c->users[0].name, "DEV");
    EXPECT_EQ(c->users[0].status, hostsim::config::UserStatus::Expired);
    EXPECT_EQ(c->users[0].library_list[0], "DEVLIB");
    EXPECT_EQ(c->libraries[0].files[0].members[0].lines.size(), 2u);
    // The fault in the text names no request, so "connect" is what the parser fills in.
    EXPECT_EQ(c->faults[0].request, "connect");
    EXPECT_TRUE(hostsim::config::validate(*c));
}

TEST(HostSimConfig, RefusesWhatTheHostCannotRun) {
    const char* bad[] = {
        R"({"passwordLevel": 4})",
        R"({"unknownKey": 1})",
        R"({"users": [{"name": "x"}]})",
        R"({"users": [{"name": "bad name", "password": "p"}]})",
        R"({"libraries": [{"name": "1LIB"}]})",
        R"({"faults": [{"fault": "explode"}]})",
        R"({"ports": {"signon": 70000}})",
        R"({"jobCcsid": 37, "jobCcsid": 273})",
        R"({"passwordLevel": 1,})",
        R"([1, 2])",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_config(text)) << text;
    // A CCSID of 930 is a well-formed number and parses; only validate turns it down, hence the
    // separate check that parsing succeeded.
    auto c = parse_config(R"({"jobCcsid": 930})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(hostsim::config::validate(*c));
    // "a" and "A" become the same user name once folded, and the clash is reported by validate
    // rather than by the parser.
    auto twice = parse_config(R"({"users": [{"name": "a", "password": "p"}, {"name": "A", "password": "q"}]})");
    ASSERT_TRUE(twice);
    EXPECT_FALSE(hostsim::config::validate(*twice));
}

TEST(HostSimConfig, MemberSourceFilesAreReadUpToTheirCap) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    auto dir = fs::path(::testing::TempDir()) / ("config-src-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // parser reads it.
    std::ofstream(dir / "small.rpgle", std::ios::binary) << "line one\r\nline two\n";
    // A sparse file one byte over the cap: refused without reading it whole.
    std::ofstream(dir / "huge.rpgle", std::ios::binary).put('x');
    // resize_file needs an existing file, which is why one byte is written first.
    fs::resize_file(dir / "huge.rpgle", hostsim::config::kMaxSourceFileBytes + 1);
    auto member = [&](const std::string& file) {
        return parse_config(R"({"libraries": [{"name": "L", "sourceFiles": [{"name": "QSRC",
            "members": [{"name": "M", "sourceFile": ")" +
                                file + R"("}]}]}]})",
                            dir.string());
    };
    auto small = member("small.rpgle");
    ASSERT_TRUE(small) << small.error();
    // Both CR LF and a bare LF end a line and are stripped, and the final newline adds no empty
    // third line.
    EXPECT_EQ(small->libraries[0].files[0].members[0].lines, (std::vector<std::string>{"line one", "line two"}));
    auto huge = member("huge.rpgle");
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("is longer than"), std::string::npos) << huge.error();
    EXPECT_FALSE(member("missing.rpgle"));
    // With an error code passed in, a failed removal is ignored instead of throwing out of the
    // test.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
