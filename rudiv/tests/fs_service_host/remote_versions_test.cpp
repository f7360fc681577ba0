// Versions of remote entries against host-sim: the IFS attribute request per
// path, and one member list plus one listing per source file for members.

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

#include "rudiv/tests/fs_service_host/support.hpp"

#include <map>

namespace fs_service_test {
namespace {

using rudiv::filesystem::remote_versions;
using rudiv::filesystem::RemoteVersion;

// Compares the versions reported for remote paths with what the host's own member list and
// directory listing say. A batch mixes IFS paths, answered from their attributes, with members,
// whose change token and type come from the member list and whose modification time comes from the
// listing. Request counters pin down how many exchanges a batch, a single path or a long member
// list may cost, and injected faults show what happens when the member list is incomplete or
// fails.
class RemoteVersionsTest : public HostFixture {
protected:
    // What the host itself reports for the members of one source file: the
    // member list's change stamps and the listing's modification times.
    struct HostMember {
        std::string changed;
        std::uint32_t seconds = 0;
        std::uint32_t nanos = 0;
    };
    // Merges two sources by member name: the member list supplies the change stamp, the directory
    // listing the times. A member found in only one of them still gets an entry, with the other
    // fields left empty or zero.
    static std::map<std::string, HostMember> host_members(Pair& p, const std::string& file) {
        std::map<std::string, HostMember> out;
        auto listed = run(rudiv::qsys::session::list_members(p.command, "FSLIB", file));
        EXPECT_TRUE(listed);
        if (listed)
            for (const auto& m : *listed) out[m.name].changed = m.changed;
        auto entries = run(rudiv::ifs::list_directory(p.files, "/QSYS.LIB/FSLIB.LIB/" + file + ".FILE"));
        EXPECT_TRUE(entries);
        if (entries)
            for (const auto& e : *entries) {
                // Cuts the four characters of ".MBR", so "HELLO.MBR" lands under the key "HELLO"
                // that the member list uses.
                auto& m = out[e.name.substr(0, e.name.size() - 4)];
                m.seconds = e.modified_seconds;
                m.nanos = e.modified_nanos;
            }
        return out;
    }
};

TEST_F(RemoteVersionsTest, EmptyListNeedsNoHostExchange) {
    auto p = pair();
    // Counted after the pair is open, so the traffic of connecting does not show up in the
    // comparison.
    const auto before = counts();
    auto versions = run(remote_versions(p->borrow(), {}));
    ASSERT_TRUE(versions) << versions.error().display();
    EXPECT_TRUE(versions->empty());
    const auto after = counts();
    EXPECT_EQ(after.server_total("file"), before.server_total("file"));
    EXPECT_EQ(after.server_total("command"), before.server_total("command"));
}

TEST_F(RemoteVersionsTest, MixedPathsComeBackInInputOrder) {
    auto p = pair();
    const auto rpg = host_members(*p, "QRPGLESRC");
    // This local hides the fixture's cl() helper for the rest of the test, so no CL command can be
    // run by that name here.
    const auto cl = host_members(*p, "QCLSRC");
    // The checks below address these paths by position, so a new path belongs at the end. Index 5
    // repeats index 1, and index 6 asks for HELLO as clle although the member is of type RPGLE.
    const std::vector<std::string> paths = {
        "/docs/a.txt",
        "/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR",
        "/docs/sub",
        "/QSYS/FSLIB/QCLSRC/START.clle",
        "/docs/missing.txt",
        "/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR",
        "/QSYS/FSLIB/QRPGLESRC/HELLO.clle",
        "/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/NOPE.MBR",
        "/QSYS/FSLIB/QRPGLESRC/ORDERS.sqlrpgle",
    };
    auto versions = run(remote_versions(p->borrow(), paths));
    ASSERT_TRUE(versions) << versions.error().display();
    ASSERT_EQ(versions->size(), paths.size());
    // The path comes back in the spelling that was asked for, including for entries that do not
    // exist; callers can match answers by position or by path.
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*versions)[i].path, paths[i]);

    const auto& file = (*versions)[0];
    EXPECT_TRUE(file.exists);
    EXPECT_FALSE(file.directory);
    // The file holds the ten characters "0123456789".
    EXPECT_EQ(file.size, 10u);
    EXPECT_NE(file.modified_unix_seconds, 0u);
    // Change tokens belong to members; an IFS file is told apart by its size and modification
    // time.
    EXPECT_FALSE(file.change_token);

    // Builds the expected version of a member from the host's own figures. Fields not named here,
    // size among them, keep their defaults.
    const auto member_version = [](const std::string& path, const HostMember& host) {
        return RemoteVersion{.path = path,
                             .exists = true,
                             .modified_unix_seconds = host.seconds,
                             .modified_nanoseconds = host.nanos,
                             .change_token = host.changed};
    };
    EXPECT_EQ((*versions)[1], member_version(paths[1], rpg.at("HELLO")));
    // A path given twice gets the full answer twice, not a gap or a shortened list.
    EXPECT_EQ((*versions)[5], (*versions)[1]);
    EXPECT_EQ((*versions)[3], member_version(paths[3], cl.at("START")));
    EXPECT_EQ((*versions)[8], member_version(paths[8], rpg.at("ORDERS")));
    EXPECT_EQ((*versions)[1].change_token->size(), 13u);

    EXPECT_TRUE((*versions)[2].exists);
    EXPECT_TRUE((*versions)[2].directory);
    // Missing IFS entry, member of another type, missing member.
    for (std::size_t i : {4u, 6u, 7u}) EXPECT_EQ((*versions)[i], rudiv::filesystem::missing_version(paths[i])) << i;
}

TEST_F(RemoteVersionsTest, MembersCostOneMemberListAndOneListingPerSourceFile) {
    auto p = pair();
    std::vector<std::string> paths;
    // Five rounds over three members give 15 paths in one source file, and the START path below
    // adds a second file.
    for (int round = 0; round < 5; ++round)
        for (const char* member : {"HELLO.MBR", "ORDERS.MBR", "EMPTY.MBR"})
            paths.push_back(std::string("/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/") + member);
    paths.push_back("/QSYS.LIB/FSLIB.LIB/QCLSRC.FILE/START.MBR");
    const auto before = counts();
    auto versions = run(remote_versions(p->borrow(), paths));
    ASSERT_TRUE(versions) << versions.error().display();
    const auto after = counts();
    // 16 paths but two source files, so two member lists and, below, two listings. A lookup per
    // path would show 16.
    EXPECT_EQ(after.program("QUSLMBR") - before.program("QUSLMBR"), 2);
    EXPECT_EQ(after.request("file", "list-attributes") - before.request("file", "list-attributes"), 2);
    for (const auto& v : *versions) EXPECT_TRUE(v.exists) << v.path;
}

TEST_F(RemoteVersionsTest, MemberMissingFromTheMemberListHasNoTokenAndNoTypeToMatch) {
    auto p = pair();
    // QUSLMBR leaves the first member (EMPTY, by name) out of its list.
    ASSERT_TRUE(sim_->set_fault({.name = "list-omit", .server = "command", .request = "QUSLMBR", .once = true}));
    // Both paths name EMPTY in one source file, so the single faulty member list serves both. The
    // .MBR spelling needs only the directory entry, so the member exists but has no token. The
    // .rpgle spelling also needs the type, which only the missing list entry could confirm, so it
    // counts as absent.
    auto versions = run(remote_versions(
        p->borrow(), {"/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/EMPTY.MBR", "/QSYS/FSLIB/QRPGLESRC/EMPTY.rpgle"}));
    ASSERT_TRUE(versions) << versions.error().display();
    EXPECT_TRUE((*versions)[0].exists);
    EXPECT_FALSE((*versions)[0].change_token);
    EXPECT_FALSE((*versions)[1].exists);
}

TEST_F(RemoteVersionsTest, FailingMemberListFailsTheWholeBatch) {
    auto p = pair();
    // START needs the member list, while /docs/a.txt does not. The call must still fail as a whole
    // and not return the one version it could have determined.
    ASSERT_TRUE(sim_->set_fault({.name = "api-exception", .server = "command", .request = "QUSLMBR", .once = true}));
    auto versions = run(remote_versions(p->borrow(), {"/docs/a.txt", "/QSYS.LIB/FSLIB.LIB/QCLSRC.FILE/START.MBR"}));
    EXPECT_FALSE(versions);
}

TEST_F(RemoteVersionsTest, VersionMovesWhenAMemberIsRemovedAndAddedAgain) {
    auto p = pair();
    const std::string path = "/QSYS/FSLIB/QRPGLESRC/FRESH.rpgle";
    // The same path is asked for three times over one pair, so an answer remembered from an
    // earlier call would fail one of the later checks.
    auto absent = run(remote_versions(p->borrow(), {path}));
    ASSERT_TRUE(absent) << absent.error().display();
    EXPECT_FALSE((*absent)[0].exists);

    cl(*p, "ADDPFM FILE(FSLIB/QRPGLESRC) MBR(FRESH) SRCTYPE(RPGLE)");
    auto added = run(remote_versions(p->borrow(), {path}));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_TRUE((*added)[0].exists);
    EXPECT_TRUE((*added)[0].change_token);

    // Removed outside the version call by a CL command, so the next answer has to come from the
    // host again.
    cl(*p, "RMVM FILE(FSLIB/QRPGLESRC) MBR(FRESH)");
    auto removed = run(remote_versions(p->borrow(), {path}));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_FALSE((*removed)[0].exists);
}

// One path's version on its own: for a member its entry and its description,
// never its whole source file's member list, with the batch's answer.
TEST_F(RemoteVersionsTest, OnePathsVersionIsTheBatchsAnswerWithoutTheMemberList) {
    auto p = pair();
    const std::vector<std::string> paths = {
        "/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "/QSYS/FSLIB/QCLSRC/START.clle",
        "/QSYS/FSLIB/QRPGLESRC/HELLO.clle",  // another type
        "/QSYS.LIB/FSLIB.LIB/QRPGLESRC.FILE/NOPE.MBR", "/docs/a.txt", "/docs/missing.txt"};
    auto batch = run(remote_versions(p->borrow(), paths));
    ASSERT_TRUE(batch) << batch.error().display();
    // Each path is asked for singly and must equal its entry in the batch, missing and mismatched
    // ones included.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const auto before = counts();
        auto one = run(rudiv::filesystem::remote_version(p->borrow(), paths[i]));
        ASSERT_TRUE(one) << one.error().display();
        const auto after = counts();
        EXPECT_EQ(*one, (*batch)[i]);
        // Listing a whole source file to answer for one member would be wasteful, so QUSLMBR must
        // not run at all.
        EXPECT_EQ(after.program("QUSLMBR"), before.program("QUSLMBR"));
        // A member: its entry's attributes and its description.
        if (i < 4) {
            // The first four paths are members. Two exchanges are the ceiling over both servers
            // together; a missing member may need fewer, hence less or equal.
            EXPECT_LE(after.server_total("file") + after.server_total("command"),
                      before.server_total("file") + before.server_total("command") + 2);
        }
    }
    EXPECT_TRUE((*batch)[0].change_token);
    // The stamp alone, as the member list gives it.
    auto stamp = run(rudiv::filesystem::member_change_stamp(p->borrow(), paths[0]));
    ASSERT_TRUE(stamp) << stamp.error().display();
    EXPECT_EQ(*stamp, (*batch)[0].change_token);
}

// A member list comes back whole in one retrieval of the list space while it
// fits the first read, in two when it is larger.
TEST_F(RemoteVersionsTest, MemberListsAreRetrievedWholeInAsFewReadsAsTheySpan) {
    auto p = pair();
    // A source file of its own keeps the member count under this test's control.
    cl(*p, "CRTSRCPF FILE(FSLIB/QMANY) RCDLEN(92)");
    // Lists the members once, checks the count and the last name, and returns how many QUSRTVUS
    // calls that took.
    const auto listed_with_reads = [&](std::size_t expected_members) {
        const auto before = counts();
        auto listed = run(rudiv::qsys::session::list_members(p->command, "FSLIB", "QMANY"));
        EXPECT_TRUE(listed) << listed.error().display();
        const auto after = counts();
        EXPECT_EQ(listed ? listed->size() : 0, expected_members);
        if (listed && !listed->empty()) {
            // Names start at M1000, so 200 members end at M1199. Numbers of equal width keep name
            // order and numeric order the same, and a right last name shows that the tail of the
            // list arrived.
            EXPECT_EQ(listed->back().name, "M" + std::to_string(expected_members - 1 + 1000));
        }
        return after.program("QUSRTVUS") - before.program("QUSRTVUS");
    };
    for (int i = 0; i < 3; ++i) cl(*p, "ADDPFM FILE(FSLIB/QMANY) MBR(M" + std::to_string(1000 + i) + ") SRCTYPE(RPGLE)");
    EXPECT_EQ(listed_with_reads(3), 1);
    // 100-byte entries: 200 of them pass the first read.
    for (int i = 3; i < 200; ++i) cl(*p, "ADDPFM FILE(FSLIB/QMANY) MBR(M" + std::to_string(1000 + i) + ") SRCTYPE(RPGLE)");
    // The second loop adds 197 members to the three already there. At 100 bytes each the list is
    // 20000 bytes, which takes one further read for the rest, not one per entry.
    EXPECT_EQ(listed_with_reads(200), 2);
}

}  // namespace
}  // namespace fs_service_test
