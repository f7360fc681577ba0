// Member delete, rename, create, retype and description against host-sim:
// what reaches the host, what the host refuses with which category, and the
// source-file check in front of every member command.

#include "rudiv/tests/member_host/support.hpp"

#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"
#include "rudiv/src/qsys/session/source_member/member_operations.hpp"
#include "rudiv/src/qsys/source_file/physical_file.hpp"

namespace {

using namespace rudiv;
using member_test::MemberHost;
using member_test::run;
namespace sm = qsys::session::source_member;

// Calls the member operations on a simulated host and checks both sides of the call: the value or
// error handed back, and what the host itself reports afterwards through command counts and member
// lists. One host process serves the whole suite, so counts are compared before and after rather
// than as absolute numbers, and tests that change members work in a file they create. Faults set
// through knob stay in force until they are used up or cleared, which SetUp does before each test.
// The path test stands apart: it works on the channel alone and touches no member.
class MemberOperations : public MemberHost {};

TEST_F(MemberOperations, NamesAreCheckedBeforeAnythingIsSent) {
    auto p = pair();
    ASSERT_TRUE(p);
    // The baseline is taken here because other tests on the same host may already have run these
    // commands.
    const auto rnmm = command_count("RNMM");
    const auto rmvm = command_count("RMVM");
    struct Case {
        std::string member;
        std::string error;
    };
    // TOOLONGNAME has eleven characters, one more than an IBM i name may have.
    const Case cases[] = {
        {"TOOLONGNAME", R"(invalid ZID i member name "TOOLONGNAME")"},
        {"A.B", R"(invalid ZID i member name "A.B")"},
        {"A-B", R"(invalid ZID i member name "A-B")"},
        {"", R"(invalid ZID i member name "")"},
    };
    // The bad name goes in as the rename's source while the destination is valid, so the expected
    // message can only stem from the source name.
    for (const auto& c : cases) {
        auto deleted = run(sm::delete_member(p->command, "DEVLIB", "QRPGLESRC", c.member));
        ASSERT_FALSE(deleted) << c.member;
        EXPECT_EQ(deleted.error().display(), c.error);
        auto renamed = run(sm::rename_member(p->command, "DEVLIB", "QRPGLESRC", c.member, "OTHER"));
        ASSERT_FALSE(renamed) << c.member;
        EXPECT_EQ(renamed.error().display(), c.error);
    }
    // Names are compared without regard to case: "hello" is the same member as "HELLO", so the
    // rename is refused instead of being sent.
    auto same = run(sm::rename_member(p->command, "DEVLIB", "QRPGLESRC", "HELLO", "hello"));
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().display(), "source-member rename requires a different member name");
    // Unchanged counts prove that the refusals came from the client side, not from a command the
    // host turned down.
    EXPECT_EQ(command_count("RNMM"), rnmm);
    EXPECT_EQ(command_count("RMVM"), rmvm);

    // A cache that belongs to another channel: refused before any exchange.
    auto other = pair();
    ASSERT_TRUE(other);
    // Swapping the state alone leaves each channel in place, so p now pairs its own channel with
    // the state that belongs to the other one. Both pairs must stay alive until the end of the
    // test.
    std::swap(p->command.state, other->command.state);
    auto foreign = run(sm::delete_member(p->command, "DEVLIB", "QRPGLESRC", "HELLO"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().category(), zezuz::ErrorCategory::InvalidInput);
    auto description = run(sm::retrieve_member_description(p->command, "DEVLIB", "QRPGLESRC", "HELLO"));
    ASSERT_FALSE(description);
    EXPECT_EQ(description.error().category(), zezuz::ErrorCategory::InvalidInput);
    EXPECT_EQ(command_count("RMVM"), rmvm);
}

TEST_F(MemberOperations, OnlySourcePhysicalFilesTakeMemberCommands) {
    auto p = pair();
    ASSERT_TRUE(p);
    // An SQL table is a physical file too, but not a source file. On IBM i its member carries the
    // table's name, which is why the delete below names DATAF twice.
    must_run(p->command, qsys::runsql_command("CREATE TABLE DEVLIB.DATAF (X INTEGER)"));
    const auto rmvm = command_count("RMVM");
    auto deleted = run(sm::delete_member(p->command, "DEVLIB", "DATAF", "DATAF"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().display(), "database file is not a source physical file");
    EXPECT_EQ(command_count("RMVM"), rmvm);
    auto created = run(sm::create_member(p->command, "DEVLIB", "DATAF", "NEW", "RPGLE"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), "database file is not a source physical file");

    // A fresh description answers the second check without the host: a failing
    // QDBRTVFD goes unnoticed.
    auto first = run(qsys::source_file::require_source_physical_file(p->command.channel, p->command.state.metadata,
                                                                     "DEVLIB", "QCLSRC"));
    ASSERT_TRUE(first) << first.error().display();
    // Without the once flag this fault stays set, so a second check that asked the host again
    // would fail.
    knob("api-exception", "QDBRTVFD");
    // Lower-case names must find the entry that the upper-case call stored in the metadata cache.
    auto second = run(qsys::source_file::require_source_physical_file(p->command.channel, p->command.state.metadata,
                                                                      "devlib", "qclsrc"));
    EXPECT_TRUE(second) << second.error().display();
}

TEST_F(MemberOperations, HostRefusalsKeepTheirCategory) {
    auto p = pair();
    ASSERT_TRUE(p);
    // The lock has to belong to a different job, since a job does not conflict with its own lock.
    // This session must outlive the table below, or HELD would be free again.
    auto holder = pair();
    ASSERT_TRUE(holder);
    must_run(p->command, "CRTSRCPF FILE(DEVLIB/REFUSE) RCDLEN(92)");
    for (const auto* m : {"ONE", "TWO", "HELD"})
        must_run(p->command, std::string("ADDPFM FILE(DEVLIB/REFUSE) MBR(") + m + ")");
    // WAIT(0) makes the allocation succeed or fail at once, so must_run shows immediately whether
    // the lock is in place.
    must_run(holder->command, "ALCOBJ OBJ((DEVLIB/REFUSE *FILE *SHRRD HELD)) WAIT(0)");

    using Category = zezuz::ErrorCategory;
    using Kind = zezuz::ConflictKind;
    // An empty knob means the refusal arises from the host's real state, such as a missing or
    // locked member. A set knob forces a refusal that the state alone would not give.
    struct Case {
        std::string what;
        std::function<zezuz::Result<void>()> operation;
        std::string knob;  // on the command the operation sends
        Category category;
        std::optional<Kind> kind;
        std::string text;
    };
    auto& c = p->command;
    // The lambdas capture by reference and run when the loop calls them, so building this table
    // sends nothing and each row's fault can be set first.
    const Case cases[] = {
        {"delete of a missing member", [&] { return run(sm::delete_member(c, "DEVLIB", "REFUSE", "NONE")); }, "",
         Category::RemotePath, std::nullopt, "delete source member failed with return code"},
        {"rename onto an existing member", [&] { return run(sm::rename_member(c, "DEVLIB", "REFUSE", "ONE", "TWO")); },
         "", Category::Conflict, Kind::AlreadyExists, "rename source member failed with return code"},
        {"create of an existing member", [&] { return run(sm::create_member(c, "DEVLIB", "REFUSE", "ONE", "RPGLE")); },
         "", Category::Conflict, Kind::AlreadyExists, "create source member failed with return code"},
        {"delete of a member another job holds", [&] { return run(sm::delete_member(c, "DEVLIB", "REFUSE", "HELD")); },
         "", Category::Conflict, Kind::Busy, "cannot allocate member"},
        {"delete without authority", [&] { return run(sm::delete_member(c, "DEVLIB", "REFUSE", "ONE")); },
         "member-not-authorized", Category::Permission, std::nullopt, "Not authorized to object REFUSE"},
        {"retype of a member in use",
         [&] { return run(sm::change_member_type(c, "DEVLIB", "REFUSE", "ONE", "SQLRPGLE")); }, "member-in-use",
         Category::Conflict, Kind::Busy, "change source member type failed with return code"},
        {"retype to an unknown type", [&] { return run(sm::change_member_type(c, "DEVLIB", "REFUSE", "ONE", "XYZ")); },
         "", Category::Unsupported, std::nullopt, "unsupported ZID i source type \"XYZ\""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // Clearing here keeps the faults of two rows from adding up. The last row has no knob, so
        // member-in-use is still set while it runs, and the unsupported type must be reported
        // regardless.
        if (!row.knob.empty()) {
            ASSERT_TRUE(sim().clear_faults());
            knob(row.knob, "*");
        }
        auto result = row.operation();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().category(), row.category) << result.error().display();
        EXPECT_EQ(result.error().conflict_kind(), row.kind);
        // The text is searched as a part, ignoring case, because the full message also carries the
        // host's own wording.
        std::string lower = qsys::ascii_lower(result.error().display());
        EXPECT_NE(lower.find(qsys::ascii_lower(row.text)), std::string::npos) << result.error().display();
    }
    ASSERT_TRUE(sim().clear_faults());
    EXPECT_EQ(members_of(c, "DEVLIB", "REFUSE"),
              (std::map<std::string, std::string>{{"HELD", ""}, {"ONE", ""}, {"TWO", ""}}))
        << "every refusal left the members as they were";

    // The same operations go through once nothing stands in the way.
    ASSERT_TRUE(run(sm::create_member(c, "DEVLIB", "REFUSE", "NEW", "RPGLE")));
    ASSERT_TRUE(run(sm::change_member_type(c, "DEVLIB", "REFUSE", "ONE", "SQLRPGLE")));
    ASSERT_TRUE(run(sm::rename_member(c, "DEVLIB", "REFUSE", "TWO", "ZWEI")));
    ASSERT_TRUE(run(sm::delete_member(c, "DEVLIB", "REFUSE", "NEW")));
    // HELD is untouched, NEW was created and deleted again, and ZWEI keeps the empty type of TWO
    // because a rename leaves the type alone.
    EXPECT_EQ(members_of(c, "DEVLIB", "REFUSE"),
              (std::map<std::string, std::string>{{"HELD", ""}, {"ONE", "SQLRPGLE"}, {"ZWEI", ""}}));
}

TEST_F(MemberOperations, DescriptionsAreTrimmed) {
    auto p = pair();
    ASSERT_TRUE(p);
    // The name is given in lower case and comes back in the host's upper case.
    auto hello = run(sm::retrieve_member_description(p->command, "DEVLIB", "QRPGLESRC", "hello"));
    ASSERT_TRUE(hello) << hello.error().display();
    EXPECT_EQ(*hello, (qsys::MemberDescription{"HELLO", "RPGLE", "Say hello"}));
    auto blank = run(sm::retrieve_member_description(p->command, "DEVLIB", "QRPGLESRC", "BLANK"));
    ASSERT_TRUE(blank) << blank.error().display();
    // A member without text must yield an empty string, not a run of blanks.
    EXPECT_EQ(*blank, (qsys::MemberDescription{"BLANK", "RPGLE", ""}));
}

TEST_F(MemberOperations, PathsConvertToQsysNames) {
    auto p = pair();
    ASSERT_TRUE(p);
    namespace pr = qsys::session::path_resolution;
    const std::string refused =
        "path resolution requires an absolute literal path without null bytes (maximum 16384 "
        "UTF-8 bytes)";
    struct Case {
        // A row has three possible outcomes: a native name, success without a name for a path
        // outside QSYS such as /tmp, or an error.
        std::string path;
        std::optional<std::string> qsys;  // the native name, or none
        std::string error;                // when it fails; "*": the host's answer, whatever it is
    };
    // The slash plus 16383 letters makes exactly 16384 bytes, the longest path accepted; one more
    // letter is refused. The last row passes its length of 8 explicitly, since a plain literal
    // would end at the null byte and become the valid path /tmp/a.
    const Case cases[] = {
        {"/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", ""},
        {"/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE", "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE", ""},
        {"/QSYS.LIB/DEVLIB.LIB", "/QSYS.LIB/DEVLIB.LIB", ""},
        {"/tmp", std::nullopt, ""},
        {"/" + std::string(16383, 'a'), std::nullopt, "*"},
        {"/" + std::string(16384, 'a'), std::nullopt, refused},
        {"relative/path", std::nullopt, refused},
        {"", std::nullopt, refused},
        {"/QSYS.LIB/DEVLIB.LIB/*", std::nullopt, refused},
        {std::string("/tmp/a\0b", 8), std::nullopt, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        auto converted = run(pr::convert_path_to_qsys_name(p->command.channel, c.path));
        // The host may reject so long a name for its own reasons, so success and every error
        // except the local length refusal pass.
        if (c.error == "*") {
            EXPECT_TRUE(converted || converted.error().display() != refused) << "the longest path is sent";
            continue;
        }
        if (!c.error.empty()) {
            ASSERT_FALSE(converted);
            EXPECT_EQ(converted.error().display(), c.error);
            EXPECT_EQ(converted.error().category(), zezuz::ErrorCategory::InvalidInput);
            continue;
        }
        ASSERT_TRUE(converted) << converted.error().display();
        // For /tmp this compares a successful result that holds an empty optional, which differs
        // from a failed conversion.
        EXPECT_EQ(*converted, c.qsys);
    }
}

}  // namespace
