// Renames on the drive against host-sim: members renamed and retyped in
// their own source file, the rename undone when the retype fails, the host's
// members checked after each case; IFS entries renamed by the file server.

#include "rudiv/tests/member_host/support.hpp"

#include "rudiv/src/filesystem/rename.hpp"

#include <filesystem>
#include <fstream>

namespace {

using namespace rudiv;
using member_test::MemberHost;
using member_test::run;

// Sends pairs of paths through rename_path and checks the outcome or error text, then looks at
// what is really left on the host. Members run through a table in which each row gets a new source
// file, so no row can disturb the next, and command counts tell how a result came about. The other
// tests cover QSYS paths that must be refused and IFS entries, whose effect is read straight from
// the directory that backs the simulated file system.
class DriveRename : public MemberHost {};

using Members = std::map<std::string, std::string>;

// One host fault, limited to the named CL command. With pass_first set to 1 on RNMM, the first
// rename goes through and the second, the undo, is refused.
struct RenameKnob {
    std::string name;
    std::string command;
    std::optional<std::int64_t> pass_first;  // matching commands that pass before it hits
};

struct MemberRenameCase {
    std::string what;
    std::string from;  // member components in a source file of the case's own
    std::string to;
    std::vector<RenameKnob> knobs;
    // Placeholders are filled in per row: F{} is the row's source file, {from} the full source
    // path, and a leading @ the whole CHGPFM refusal.
    std::string error;  // empty: the rename succeeds
    Members after;      // the file's members afterwards
    // The counts separate cases that end alike: a rename that was undone and one that was refused
    // up front both leave OLD as RPGLE, but the first sends two RNMM and the second none. Refused
    // commands count as well.
    int rnmm = 0;       // RNMM and CHGPFM commands sent
    int chgpfm = 0;
    std::optional<std::string> source_type = std::nullopt;
};

TEST_F(DriveRename, MembersAreRenamedAndRetypedOrLeftAsTheyWere) {
    auto p = pair();
    ASSERT_TRUE(p);
    // The message names member NEW because the rename runs before the retype, so CHGPFM already
    // addresses the new name.
    const std::string chgpfm_refused =
        "change source member type failed with return code 1024: CPF3203: Cannot allocate member NEW file F{} in "
        "library "
        "DEVLIB.; CPF3220: Cannot do operation on file F{} in DEVLIB.";
    // A source ending in MBR matches whatever type the member has, while any other extension must
    // be the member's real type. A title after the name must match the member text, with hyphens
    // for blanks and case ignored: payroll-report fits 'Payroll report'. In the row where the undo
    // fails too, RNMM to NEW passes, CHGPFM is refused and RNMM back to OLD is refused, which
    // gives counts of 2 and 1 and leaves NEW with its old type RPGLE.
    const MemberRenameCase cases[] = {
        {"rename only", "OLD.RPGLE", "NEW.RPGLE", {}, "", {{"NEW", "RPGLE"}}, 1, 0, "RPGLE"},
        {"retype only", "OLD.RPGLE", "OLD.SQLRPGLE", {}, "", {{"OLD", "SQLRPGLE"}}, 0, 1, "SQLRPGLE"},
        {"rename and retype", "OLD.RPGLE", "new.sqlrpgle", {}, "", {{"NEW", "SQLRPGLE"}}, 1, 1, "SQLRPGLE"},
        {"letter case only", "old.rpgle", "OLD.RPGLE", {}, "", {{"OLD", "RPGLE"}}, 0, 0, "RPGLE"},
        {"native source name", "OLD.MBR", "OLD.CLLE", {}, "", {{"OLD", "CLLE"}}, 0, 1, "CLLE"},
        {"titles that match the text",
         "OLD-payroll-report.RPGLE",
         "NEW-Payroll-Report.RPGLE",
         {},
         "",
         {{"NEW", "RPGLE"}},
         1,
         0,
         "RPGLE"},
        {"retype refused: rename undone",
         "OLD.RPGLE",
         "NEW.SQLRPGLE",
         {{"member-in-use", "CHGPFM", std::nullopt}},
         "@; the member rename was rolled back successfully",
         {{"OLD", "RPGLE"}},
         2,
         1},
        {"retype refused and the undo too",
         "OLD.RPGLE",
         "NEW.SQLRPGLE",
         {{"member-in-use", "CHGPFM", std::nullopt}, {"member-not-authorized", "RNMM", 1}},
         "@; additionally could not roll the member rename back: rename source member failed with return code 1024: "
         "CPF2189: Not authorized to object F{} in DEVLIB type *FILE.; CPF2207: Not authorized to use object F{} in "
         "library DEVLIB type *FILE.",
         {{"NEW", "RPGLE"}},
         2,
         1},
        {"source type that is not the member's",
         "OLD.CLLE",
         "NEW.CLLE",
         {},
         "file not found: {from}",
         {{"OLD", "RPGLE"}},
         0,
         0},
        {"title that is not the member's",
         "OLD-other.RPGLE",
         "NEW-other.RPGLE",
         {},
         "file not found: {from}",
         {{"OLD", "RPGLE"}},
         0,
         0},
        {"title dropped",
         "OLD-payroll-report.RPGLE",
         "NEW.RPGLE",
         {},
         "source-member extended titles cannot be renamed; change only the member name or source type extension",
         {{"OLD", "RPGLE"}},
         0,
         0},
        {"no destination type",
         "OLD.RPGLE",
         "NEW.MBR",
         {},
         "source-member renames require a destination extension",
         {{"OLD", "RPGLE"}},
         0,
         0},
        {"no source extension",
         "OLD",
         "NEW.RPGLE",
         {},
         "source-member rename requires a source filename",
         {{"OLD", "RPGLE"}},
         0,
         0},
        {"unknown destination type",
         "OLD.RPGLE",
         "OLD.XYZ",
         {},
         R"(unsupported ZID i source type "XYZ"; use an extension that names a ZID i source type, such as RPGLE, SQLRPGLE, CLLE or TXT)",
         {{"OLD", "RPGLE"}},
         0,
         0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim().clear_faults());
        // The index rises before use, so the rows work in F1, F2 and so on.
        const std::string file = "F" + std::to_string(++index);
        must_run(p->command, "CRTSRCPF FILE(DEVLIB/" + file + ") RCDLEN(92)");
        // Each row starts from this one member; its type and text are what the source extension
        // and title are checked against.
        must_run(p->command, "ADDPFM FILE(DEVLIB/" + file + ") MBR(OLD) SRCTYPE(RPGLE) TEXT('Payroll report')");
        for (const auto& k : c.knobs) knob(k.name, k.command, k.pass_first.has_value(), k.pass_first);
        const std::string dir = "/QSYS.LIB/DEVLIB.LIB/" + file + ".FILE/";
        // Read after the setup, so the differences below belong to the rename alone.
        const auto rnmm = command_count("RNMM");
        const auto chgpfm = command_count("CHGPFM");
        auto renamed = run(filesystem::rename_path(p->command, p->files, dir + c.from, dir + c.to, false));
        // Builds the expected text for this row. The refusal behind @ holds F{} itself and is put
        // in after the first loop has run, so it needs its own replacement. For the seventh row,
        // "@; the member rename was rolled back successfully" becomes the CHGPFM refusal naming
        // F7, followed by the rest.
        auto expand = [&](std::string text) {
            for (std::size_t at; (at = text.find("F{}")) != std::string::npos;) text.replace(at, 3, file);
            if (auto at = text.find("{from}"); at != std::string::npos) text.replace(at, 6, dir + c.from);
            if (text.starts_with("@")) {
                std::string refused = chgpfm_refused;
                for (std::size_t at; (at = refused.find("F{}")) != std::string::npos;) refused.replace(at, 3, file);
                text = refused + text.substr(1);
            }
            return text;
        };
        if (c.error.empty()) {
            ASSERT_TRUE(renamed) << renamed.error().display();
            // The paths come back as they were given: new.sqlrpgle stays in lower case even though
            // the host's member is NEW.
            EXPECT_EQ(*renamed, (filesystem::RenameOutcome{dir + c.from, dir + c.to, c.source_type, true, false}));
        } else {
            ASSERT_FALSE(renamed);
            EXPECT_EQ(renamed.error().display(), expand(c.error));
        }
        // Checked after failures too. As the file began with a single member, a leftover or lost
        // one shows up here.
        EXPECT_EQ(members_of(p->command, "DEVLIB", file), c.after);
        EXPECT_EQ(command_count("RNMM") - rnmm, static_cast<std::uint64_t>(c.rnmm));
        EXPECT_EQ(command_count("CHGPFM") - chgpfm, static_cast<std::uint64_t>(c.chgpfm));
    }
}

TEST_F(DriveRename, NothingButMembersIsRenamedInQsys) {
    auto p = pair();
    ASSERT_TRUE(p);
    // Covers a library, a source file, and a member path on just one side, in both directions.
    // Replace is on for all of them, so it cannot be the cause of the refusal.
    const std::pair<std::string, std::string> cases[] = {
        {"/QSYS.LIB/DEVLIB.LIB", "/QSYS.LIB/NEWLIB.LIB"},
        {"/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE", "/QSYS.LIB/DEVLIB.LIB/QNEWSRC.FILE"},
        {"/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.RPGLE", "/tmp/hello.rpgle"},
        {"/tmp/hello.rpgle", "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.RPGLE"},
    };
    for (const auto& [from, to] : cases) {
        auto renamed = run(filesystem::rename_path(p->command, p->files, from, to, true));
        ASSERT_FALSE(renamed) << from;
        EXPECT_EQ(renamed.error().display(), "QSYS libraries, containers, and objects cannot be renamed");
    }
    // OTHERLIB does have a QRPGLESRC, so the move is refused for changing the library and not for
    // a missing target file.
    auto moved = run(filesystem::rename_path(p->command, p->files, "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.RPGLE",
                                             "/QSYS.LIB/OTHERLIB.LIB/QRPGLESRC.FILE/HELLO.RPGLE", true));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "source members cannot be moved to another library or source file");
    EXPECT_EQ(members_of(p->command, "DEVLIB", "QRPGLESRC"), (Members{{"BLANK", "RPGLE"}, {"HELLO", "RPGLE"}}));
}

TEST_F(DriveRename, IfsEntriesAreRenamedByTheFileServer) {
    auto p = pair();
    ASSERT_TRUE(p);
    // The host is configured with "ifs" as its IFS root, so files made here appear to it under
    // /work.
    const auto root = sim().dir() / "ifs";
    std::filesystem::create_directories(root / "work" / "dir");
    // The temporary stream closes at the end of the statement, which puts the content on disk
    // before the rename.
    std::ofstream(root / "work" / "a.txt") << "a";
    std::ofstream(root / "work" / "b.txt") << "b";

    // Backslash paths are accepted and returned unchanged. The c.txt made here is the existing
    // destination that the replace checks further down depend on.
    auto file = run(filesystem::rename_path(p->command, p->files, "\\work\\a.txt", "\\work\\c.txt", false));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(*file, (filesystem::RenameOutcome{"\\work\\a.txt", "\\work\\c.txt", std::nullopt, false, false}));
    EXPECT_TRUE(std::filesystem::exists(root / "work" / "c.txt"));

    auto dir = run(filesystem::rename_path(p->command, p->files, "/work/dir", "/work/moved", false));
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_TRUE(dir->directory);
    EXPECT_TRUE(std::filesystem::is_directory(root / "work" / "moved"));

    auto kept = run(filesystem::rename_path(p->command, p->files, "/work/b.txt", "/work/c.txt", false));
    ASSERT_FALSE(kept) << "an existing destination stays without replace";
    auto replaced = run(filesystem::rename_path(p->command, p->files, "/work/b.txt", "/work/c.txt", true));
    ASSERT_TRUE(replaced) << replaced.error().display();
    std::ifstream c(root / "work" / "c.txt");
    // c.txt held "a" until now, so reading "b" proves that the content was replaced and not just
    // that the call succeeded.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(c), {}), "b");

    auto missing = run(filesystem::rename_path(p->command, p->files, "/work/none.txt", "/work/x.txt", false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().category(), zezuz::ErrorCategory::RemotePath) << missing.error().display();
    // Even with replace on, the root is refused as a destination.
    auto root_target = run(filesystem::rename_path(p->command, p->files, "/work/c.txt", "/", true));
    ASSERT_FALSE(root_target);
    EXPECT_EQ(root_target.error().display(), "refusing to modify the IFS root directory");
}

}  // namespace
