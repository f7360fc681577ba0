// Which remote paths name a source member (directly or through a link into
// QSYS) and the extra rules for writing, against host-sim.

#include "rudiv/tests/enrich_host/support.hpp"

#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/qsys/paths.hpp"

namespace enrich_test {
namespace {

using rudiv::filesystem::member_from_resolved_name;
using rudiv::filesystem::MemberTarget;
using rudiv::filesystem::require_member_for_write;
using rudiv::filesystem::require_member_target;

constexpr std::string_view kLinkedObject = "linked QSYS object content is not supported; a source member is required";
constexpr std::string_view kUnsafeName =
    "resolved QSYS name cannot be represented safely; this target is not supported";
constexpr std::string_view kLinkedWrite =
    "ordinary file writes through a linked QSYS container are not supported; a resolved source member is required";

std::string error_of(const MemberTarget& target) {
    return target ? std::string("<no error>") : target.error().display();
}

TEST(ResolvedMemberName, OnlyCanonicalMemberNamesAreAccepted) {
    const struct {
        std::string_view resolved;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", ""},
        {"/qsys.lib/srclib.lib/qrpglesrc.file/hello.mbr", ""},  // letter case only
        {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE", kLinkedObject},
        {"/QSYS.LIB/SRCLIB.LIB", kLinkedObject},
        {"/QSYS.LIB/SRCLIB.LIB/ORDPGM.PGM", kLinkedObject},
        {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/ÆNATION.MBR", kUnsafeName},  // becomes #NATION
        {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/A-B.MBR", kUnsafeName},      // the title is cut off
        {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.RPGLE", kUnsafeName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolved);
        auto target = member_from_resolved_name(c.resolved);
        if (c.error.empty()) {
            ASSERT_TRUE(target) << target.error().display();
            ASSERT_TRUE(*target);
            // Names stay as the host spelled them.
            EXPECT_TRUE(rudiv::qsys::ascii_iequals((*target)->member, "HELLO"));
            EXPECT_TRUE(rudiv::qsys::ascii_iequals((*target)->native_path, c.resolved));
        } else {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().display(), c.error);
            EXPECT_EQ(target.error().category(), zezuz::ErrorCategory::Unsupported);
        }
    }
}

class LinkedMemberTarget : public HostFixture {};

TEST_F(LinkedMemberTarget, QsysPathsAreDecidedWithoutTheHost) {
    auto p = pair();
    // Any exchange would take one of these faults away.
    ASSERT_TRUE(sim_->set_fault({.name = "close", .server = "command", .request = "call-program", .once = true}));
    ASSERT_TRUE(sim_->set_fault({.name = "close", .server = "file", .request = "list-attributes", .once = true}));

    auto native = run(require_member_target(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"));
    ASSERT_TRUE(native && *native) << error_of(native);
    EXPECT_EQ((*native)->library, "SRCLIB");
    EXPECT_EQ((*native)->file, "QRPGLESRC");
    EXPECT_EQ((*native)->member, "HELLO");
    EXPECT_FALSE((*native)->source_type);

    auto friendly = run(require_member_target(p->borrow(), "\\qsys\\SRCLIB\\QRPGLESRC\\HELLO-say-hello.rpgle"));
    ASSERT_TRUE(friendly && *friendly) << error_of(friendly);
    EXPECT_EQ((*friendly)->native_path, "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR");
    EXPECT_EQ((*friendly)->source_type, "RPGLE");

    for (const char* object :
         {"/QSYS.LIB/SRCLIB.LIB/ORDPGM.PGM", "/QSYS/SRCLIB", "/qsys.lib", "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE"}) {
        SCOPED_TRACE(object);
        auto refused = run(require_member_target(p->borrow(), object));
        EXPECT_EQ(error_of(refused), "QSYS object content is unavailable");
        auto write = run(require_member_for_write(p->borrow(), object));
        EXPECT_EQ(error_of(write), "QSYS object content is unavailable");
    }
    EXPECT_EQ(pending_faults(), 2u);
}

TEST_F(LinkedMemberTarget, LinksIntoQsysMustEndAtAMember) {
    auto p = pair();
    for (const char* path : {"/links/hello.rpgle", "/links/rpg/HELLO.MBR", "/links/lib/QRPGLESRC.FILE/hello.mbr"}) {
        SCOPED_TRACE(path);
        auto member = run(require_member_target(p->borrow(), path));
        ASSERT_TRUE(member && *member) << error_of(member);
        EXPECT_EQ((*member)->native_path, "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR");
    }
    for (const char* path : {"/links/rpg", "/links/lib/", "\\links\\lib\\ORDPGM.PGM"}) {
        SCOPED_TRACE(path);
        auto refused = run(require_member_target(p->borrow(), path));
        EXPECT_EQ(error_of(refused), kLinkedObject);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::Unsupported);
    }
}

TEST_F(LinkedMemberTarget, OrdinaryIfsEntriesAreNoMember) {
    auto p = pair();
    for (const char* path : {"/plain/a.txt", "plain/a.txt", "/plain", "/"}) {
        SCOPED_TRACE(path);
        auto none = run(require_member_target(p->borrow(), path));
        ASSERT_TRUE(none) << error_of(none);
        EXPECT_FALSE(*none);
    }
    // A missing entry, which the host reports as a missing path (CPFA0A7), is
    // looked for in its directory: not there, so an ordinary entry.
    auto missing = run(require_member_target(p->borrow(), "/plain/missing.txt"));
    ASSERT_TRUE(missing) << error_of(missing);
    EXPECT_FALSE(*missing);
    // Other conversion failures are returned as they come.
    program_fault("api-exception", "QZRUCLSP", 0xA0A9);
    auto failed = run(require_member_target(p->borrow(), "/plain/a.txt"));
    EXPECT_EQ(error_of(failed), "resolve IFS target failed: CPFA0A9");
}

TEST_F(LinkedMemberTarget, WritesFollowTheMemberAndContainerRules) {
    auto p = pair();
    // Members: the rules for source-type extensions of the written name.
    auto native = run(require_member_for_write(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.RPGLE"));
    ASSERT_TRUE(native && *native) << error_of(native);
    auto unknown_type = run(require_member_for_write(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.NOSUCH"));
    EXPECT_FALSE(unknown_type);
    auto linked_mbr = run(require_member_for_write(p->borrow(), "/links/rpg/HELLO.MBR"));
    ASSERT_TRUE(linked_mbr && *linked_mbr) << error_of(linked_mbr);
    auto linked_typed = run(require_member_for_write(p->borrow(), "/links/hello.rpgle"));
    ASSERT_TRUE(linked_typed && *linked_typed) << error_of(linked_typed);
    // A link whose name carries no source type cannot be written as a member.
    auto linked_other = run(require_member_for_write(p->borrow(), "/links/hello.json"));
    ASSERT_FALSE(linked_other);
    EXPECT_TRUE(linked_other.error().display().starts_with("linked source-member write is not supported for "))
        << linked_other.error().display();

    // Ordinary files: the directory must not be QSYS; /a.txt checks the root.
    for (const char* path : {"/a.txt", "/plain/a.txt"}) {
        SCOPED_TRACE(path);
        auto ordinary = run(require_member_for_write(p->borrow(), path));
        ASSERT_TRUE(ordinary) << error_of(ordinary);
        EXPECT_FALSE(*ordinary);
    }

    // The host calls the target no QSYS object, but its directory is a linked
    // source file: only members may be written there.
    program_fault("api-exception", "QZRUCLSP", 0xA0DB);
    auto inside = run(require_member_for_write(p->borrow(), "/links/rpg/notes.txt"));
    EXPECT_EQ(error_of(inside), kLinkedWrite);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().category(), zezuz::ErrorCategory::Unsupported);

    // A new file in an existing ordinary directory may be written.
    auto fresh = run(require_member_for_write(p->borrow(), "/plain/new.txt"));
    ASSERT_TRUE(fresh) << error_of(fresh);
    EXPECT_FALSE(*fresh);
    // A failing conversion of the directory (here: it does not exist) is returned.
    program_fault("api-exception", "QZRUCLSP", 0xA0DB);
    auto orphan = run(require_member_for_write(p->borrow(), "/nowhere/new.txt"));
    EXPECT_EQ(error_of(orphan), "resolve IFS target failed: CPFA0A7");
}

}  // namespace
}  // namespace enrich_test
