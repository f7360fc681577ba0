// The mount program's three line-protocol tool modes (`--archive-export`,
// `--archive-import`, `--library-copy`) driven by a peer of their own
// (mount/tests/program/python/tool_modes_peer_check.py, standard library
// only), as the desktop's command runner starts and speaks to them: the
// script serves the source mount's command pipe itself, checks every line
// on standard output, the packages it is handed (zipfile, unzip -t) and
// refuses to restore packages it built to lie, then cuts the host
// connections at seeded points of an export, an import and a library copy
// and compares each final report with what the two host-sims hold.
// QV_TOOL_MODES_CUT_ROUNDS and QV_TOOL_MODES_CUT_SEED give the long form.

#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/drive_support.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace program_test {
namespace {

namespace json = boost::json;

// Lines of `count` records, each of a width that fills most of a source
// record, numbered so that no two members are alike.
json::array numbered_member_lines(int member, int count) {
    json::array lines;
    for (int i = 0; i < count; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "// member %03d line %05d: %s", member, i,
                      "the quick brown fox jumps over the lazy dog");
        lines.emplace_back(line);
    }
    return lines;
}

// The source library: one source file whose members make a save file of
// several transfer blocks, and a second small file.
json::object source_config(int members, int lines) {
    json::array described;
    for (int m = 0; m < members; ++m) {
        char name[16];
        std::snprintf(name, sizeof name, "M%03d", m);
        described.push_back(json::object{
            {"name", name}, {"type", "RPGLE"}, {"text", std::string("member ") + name}, {"lines", numbered_member_lines(m, lines)}});
    }
    return json::object{
        {"serialNumber", "PEERSRC1"},
        {"ifsRoot", "ifs"},
        {"libraries",
         json::array{json::object{
             {"name", "SRCLIB"},
             {"text", "peer sources"},
             {"sourceFiles",
              json::array{json::object{{"name", "QRPGLESRC"},
                                       {"recordLength", 92},
                                       {"ccsid", 37},
                                       {"text", "RPG sources"},
                                       {"attribute", "PF-SRC"},
                                       {"members", std::move(described)}},
                          json::object{{"name", "QCLSRC"},
                                       {"recordLength", 92},
                                       {"ccsid", 37},
                                       {"text", "CL sources"},
                                       {"attribute", "PF-SRC"},
                                       {"members", json::array{json::object{
                                                       {"name", "START"},
                                                       {"type", "CLLE"},
                                                       {"text", "start"},
                                                       {"lines", json::array{"PGM", "ENDPGM"}}}}}}}}}}}};
}

TEST(ToolModesPeer, ExportImportAndCopyAnswerTheirDriverAndSurviveCutConnections) {
    const auto checker = python_check("zipfile", "tool_modes_peer_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    constexpr int kMembers = 12;
    constexpr int kLines = 1200;
    auto source = hostsim::testing::HostSim::start(
        {.tls = hostsim::testing::TlsIdentity::None, .extra = source_config(kMembers, kLines)});
    ASSERT_TRUE(source) << source.error();
    // The destination: the same ports on 127.0.0.2, its own serial number,
    // a library that is already there, and one library for each member copy
    // and import of the sweep (their baselines and every cut), whose source
    // file holds older versions of two of the copied members and one that
    // is not copied.
    int cuts = 2;
    if (const char* rounds = std::getenv("QV_TOOL_MODES_CUT_ROUNDS")) cuts = std::max(0, std::atoi(rounds));
    const int member_copies = 2 * (cuts + 1);  // a copy and an import, each a baseline and its cuts
    json::array libraries{json::object{{"name", "TAKENLIB"}, {"text", "already here"}}};
    // MBUDGET (the last) takes a copy of every member over the file-size budget.
    for (int n = 0; n <= member_copies; ++n) {
        json::array members;
        for (const char* name : {"M000", "M001", "KEEP"}) {
            members.push_back(json::object{{"name", name},
                                           {"type", "RPGLE"},
                                           {"text", std::string("older ") + name},
                                           {"lines", json::array{std::string("// older ") + name, "return;"}}});
        }
        libraries.push_back(json::object{
            {"name", n < member_copies ? "MCUT" + std::to_string(n) : std::string("MBUDGET")},
            {"text", "member copies"},
            {"sourceFiles", json::array{json::object{{"name", "QRPGLESRC"},
                                                     {"recordLength", 92},
                                                     {"ccsid", 37},
                                                     {"text", "RPG sources"},
                                                     {"attribute", "PF-SRC"},
                                                     {"members", std::move(members)}}}}});
    }
    json::object extra{{"serialNumber", "PEERDST2"},
                       {"ifsRoot", "ifs"},
                       {"listenAddress", "127.0.0.2"},
                       {"ports", json::object{{"signon", (*source)->port("signon")},
                                              {"command", (*source)->port("command")},
                                              {"file", (*source)->port("file")}}},
                       {"libraries", std::move(libraries)}};
    auto destination = hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = extra});
    if (!destination) GTEST_SKIP() << "a second host-sim on 127.0.0.2 did not start: " << destination.error();

    std::map<std::string, std::string> variables{
        {"PEER_MOUNT_BINARY", base::testing::build_path(VODUZO_MOUNT_BINARY)},
        {"PEER_SIGNON_PORT", std::to_string((*source)->port("signon"))},
        {"PEER_COMMAND_PORT", std::to_string((*source)->port("command"))},
        {"PEER_FILE_PORT", std::to_string((*source)->port("file"))},
        {"PEER_SOURCE_CONTROL", std::to_string((*source)->control_port())},
        {"PEER_DESTINATION_CONTROL", std::to_string((*destination)->control_port())},
        {"PEER_MEMBERS", std::to_string(kMembers)},
        {"PEER_MEMBER_COPY_LIBRARIES", std::to_string(member_copies)},
        {"PEER_LINES", std::to_string(kLines)},
        {"PEER_PASSWORD", "Secret1"},
        {"PEER_USER", "TESTUSER"}};
    for (const char* name : {"QV_TOOL_MODES_CUT_ROUNDS", "QV_TOOL_MODES_CUT_SEED", "QV_TOOL_MODES_TRACE"}) {
        if (const char* value = std::getenv(name)) variables[name] = value;
    }
    const auto run = run_script(*checker + " \"$@\"", variables);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace program_test
