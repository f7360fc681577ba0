// Whole-file writes against host-sim: new members made with ADDPFM and
// removed again when their text cannot be written, existing members replaced
// under the create and overwrite rules, and IFS files; the host's members and
// files checked after each case.

#include "rudiv/tests/member_host/support.hpp"

#include "rudiv/src/filesystem/whole_file.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

#include <filesystem>
#include <fstream>

namespace {

using namespace rudiv;
using filesystem::Created;
using filesystem::FileWriteOutcome;
using member_test::MemberHost;
using member_test::run;

// Fixture shared by the cases below. Its two helpers turn test strings into the bytes a write
// takes, and read a member's text back through the file service, so what was stored is checked
// apart from what the write reported.
class WholeFile : public MemberHost {
protected:
    static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
    // The caller passes the native .MBR path, not the path with a source-type extension that the
    // write took. A failed read records a test failure and returns an empty string, so a case that
    // expects empty text cannot pass on a read error.
    static std::string member_text(ifs::FileServiceSession& files, const std::string& native) {
        // The 92 matches the RCDLEN(92) that the test gives each source file it creates.
        auto doc = run(ifs::read::read_source_document(92, files, native, 1 << 20));
        EXPECT_TRUE(doc) << (doc ? "" : doc.error()->display());
        return doc ? std::string(doc->bytes.begin(), doc->bytes.end()) : std::string();
    }
};

// One write against a fresh source file that already holds OLD. A refused case stops after the
// member map: the defaults then say that no ADDPFM was sent.
struct MemberWriteCase {
    std::string what;
    std::string component;  // the member component written in the case's own source file
    std::string content;
    bool create;
    bool overwrite;
    std::string error;                         // empty: the write succeeds
    std::map<std::string, std::string> after;  // the file's members afterwards
    // ADDPFM commands sent by the write alone. Replacing OLD with text costs one, for the staging
    // member; a new member with text costs two.
    int addpfm = 0;
    bool normalized = false;
    Created created = Created::No;
    // Compared only after a success. The empty new member keeps the default, so it must read back
    // as no text.
    std::string stored = "";  // the member's text read back after a success
};

TEST_F(WholeFile, MembersAreMadeOrReplacedAsTheFlagsAllow) {
    auto p = pair();
    ASSERT_TRUE(p);
    // The whole member list is compared, so this also shows that a staging member is gone again:
    // the replaced case sends one ADDPFM and must still end with OLD alone.
    const std::map<std::string, std::string> only_old{{"OLD", "RPGLE"}};
    const MemberWriteCase cases[] = {
        {"new empty member",
         "NEW.RPGLE",
         "",
         true,
         false,
         "",
         {{"NEW", "RPGLE"}, {"OLD", "RPGLE"}},
         1,
         false,
         Created::Yes},
        // The text goes in through a staging member (one ADDPFM more).
        {"new member with text",
         "NEW.RPGLE",
         "**FREE\nreturn;\n",
         true,
         false,
         "",
         {{"NEW", "RPGLE"}, {"OLD", "RPGLE"}},
         2,
         false,
         Created::Yes,
         "**FREE\nreturn;\n"},
        {"existing member replaced", "OLD.RPGLE", "**FREE\nx = 1;\n", false, true, "", only_old, 1, false, Created::No,
         "**FREE\nx = 1;\n"},
        {"existing fixed-format member with a tab", "OLD.RPGLE", "a\n\tb\n", false, true,
         "source member DEVLIB/W4(OLD), line 2: a tab at column 1 cannot be stored in a source member; nothing was "
         "written. The member keeps its old text.",
         only_old},
        {"new member without a type", "NEW.MBR", "", true, false,
         "new source members require a friendly name with a source-type extension", only_old},
        {"missing member without create", "NEW.RPGLE", "x", false, true,
         "source member does not exist and create=false", only_old},
        {"existing member without overwrite", "OLD.RPGLE", "x", true, false,
         "source member already exists and overwrite=false", only_old},
        {"unknown extension", "OLD.XYZ", "x", false, true,
         R"(unsupported ZID i source type "XYZ"; use an extension that names a ZID i source type, such as RPGLE, SQLRPGLE, CLLE or TXT)",
         only_old},
        {"text that is not UTF-8", "OLD.RPGLE", "ok\xff", false, true,
         "source-member content is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2", only_old},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file per case keeps members from carrying over. The order of the cases matters: the
        // tab case is fourth, and its expected error names W4.
        const std::string file = "W" + std::to_string(++index);
        must_run(p->command, "CRTSRCPF FILE(DEVLIB/" + file + ") RCDLEN(92)");
        must_run(p->command, "ADDPFM FILE(DEVLIB/" + file + ") MBR(OLD) SRCTYPE(RPGLE)");
        const std::string path = "/QSYS.LIB/DEVLIB.LIB/" + file + ".FILE/" + c.component;
        // Taken after the setup has added OLD, so the difference checked below leaves that ADDPFM
        // out.
        const auto addpfm = command_count("ADDPFM");
        const auto content = bytes(c.content);
        auto written = run(filesystem::write_whole_file(p->borrow(), path, content, c.create, c.overwrite));
        if (c.error.empty() && !written) {
            ADD_FAILURE() << written.error().display();
        } else if (c.error.empty()) {
            // The size is that of the bytes handed in: "**FREE\nreturn;\n" gives 15. The first
            // flag is true for members, while the IFS cases below expect false there.
            EXPECT_EQ(*written, (FileWriteOutcome{path, content.size(), true, c.normalized, c.created}));
            // Cuts the source type off, since the read needs the native name: NEW.RPGLE becomes
            // NEW, then NEW.MBR.
            const auto member = c.component.substr(0, c.component.find('.'));
            const auto native = "/QSYS.LIB/DEVLIB.LIB/" + file + ".FILE/" + member + ".MBR";
            EXPECT_EQ(member_text(p->files, native), c.stored);
        } else if (written) {
            ADD_FAILURE() << "written, expected: " << c.error;
        } else {
            EXPECT_EQ(written.error().display(), c.error);
        }
        EXPECT_EQ(command_count("ADDPFM") - addpfm, static_cast<std::uint64_t>(c.addpfm));
        // Runs for refused writes too, as the checks above record failures without ending the
        // test.
        EXPECT_EQ(members_of(p->command, "DEVLIB", file), c.after);
    }
    // Uses W1, left by the first case with OLD still in it. The message was compared in the loop;
    // here the error must also carry the conflict kind callers can branch on.
    auto conflict =
        run(filesystem::write_whole_file(p->borrow(), "/QSYS.LIB/DEVLIB.LIB/W1.FILE/OLD.RPGLE", {}, false, false));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().conflict_kind(), zezuz::ConflictKind::AlreadyExists);
}

// Making the member and writing its text are separate steps on the host, so a failure in the
// second has to undo the first.
TEST_F(WholeFile, ANewMemberWhoseTextFailsIsRemovedAgain) {
    struct Case {
        std::string what;
        bool removal_refused;
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {"removed", false, {}},
        // The staging member of the failed text cannot be removed either.
        {"removal refused too", true, {{"NEW", "RPGLE"}, {source_write::staging_member_name("N2", "NEW"), ""}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim().clear_faults());
        auto p = pair();
        ASSERT_TRUE(p);
        // The second case's expected staging name is built from N2, so that case has to stay
        // second.
        const std::string file = "N" + std::to_string(++index);
        must_run(p->command, "CRTSRCPF FILE(DEVLIB/" + file + ") RCDLEN(92)");
        // The file server writes the text short once.
        ASSERT_TRUE(sim().set_fault({.name = "short-write", .server = "file", .request = "write-file", .once = true}));
        // Set only after the setup commands. With RMVM refused, both NEW and the staging member
        // stay behind.
        if (c.removal_refused) knob("member-not-authorized", "RMVM");
        const auto content = bytes("**free\ndsply 'new';\n");
        auto written = run(filesystem::write_whole_file(p->borrow(), "/QSYS.LIB/DEVLIB.LIB/" + file + ".FILE/NEW.RPGLE",
                                                        content, true, false));
        ASSERT_FALSE(written);
        const auto text = written.error().display();
        // The removal's failure is added to the write's own error and does not replace it. It must
        // be absent when the removal worked.
        const auto addition = text.find("; additionally could not remove the incomplete source member: ");
        EXPECT_EQ(addition != std::string::npos, c.removal_refused) << text;
        // Cleared before the member list is read, so that an armed fault cannot disturb the check.
        ASSERT_TRUE(sim().clear_faults());
        EXPECT_EQ(members_of(p->command, "DEVLIB", file), c.after);
    }
}

TEST_F(WholeFile, IfsFilesFollowTheCreateAndOverwriteFlags) {
    auto p = pair();
    ASSERT_TRUE(p);
    const auto root = sim().dir() / "ifs" / "whole";
    std::filesystem::create_directories(root);
    // Reads the host's directory directly, bypassing the write path. No value means no file, which
    // differs from an empty file; binary mode keeps CR LF as stored.
    auto disk = [&](const std::string& name) -> std::optional<std::string> {
        std::ifstream in(root / name, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        std::string what;
        std::string name;
        std::optional<std::string> before;  // the file's content before, or none
        bool create;
        bool overwrite;
        bool fails;
        std::optional<std::string> after;
        // With both flags set the outcome is Unknown whether or not the file existed, as cases f
        // and g show.
        Created created = Created::No;
    };
    // IFS content is stored byte for byte: the invalid UTF-8 byte that a member write refuses, and
    // the CR LF, must both arrive unchanged.
    const std::string bad = "raw\xff\r\n";
    const Case cases[] = {
        {"neither flag", "a", "old", false, false, true, "old"},
        {"overwrite of an existing file", "b", "old content", false, true, false, "new", Created::No},
        {"overwrite of a missing file", "c", std::nullopt, false, true, true, std::nullopt},
        {"create of a missing file", "d", std::nullopt, true, false, false, "new", Created::Yes},
        {"create of an existing file", "e", "old", true, false, true, "old"},
        {"both, existing", "f", "old", true, true, false, "new", Created::Unknown},
        {"both, missing", "g", std::nullopt, true, true, false, "new", Created::Unknown},
        {"bytes that are not UTF-8", "h", std::nullopt, true, false, false, bad, Created::Yes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream closes at the end of this statement, so the old content is on disk
        // before the write starts.
        if (c.before) std::ofstream(root / c.name, std::ios::binary) << *c.before;
        // A failing case sends "new" and not its expected content. Case a expects "old"
        // afterwards, and sending "old" would hide an overwrite that should not have happened.
        const auto content = bytes(c.after && !c.fails ? *c.after : "new");
        const std::string path = "/whole/" + c.name;
        auto written = run(filesystem::write_whole_file(p->borrow(), path, content, c.create, c.overwrite));
        if (c.fails) {
            EXPECT_FALSE(written);
        } else {
            ASSERT_TRUE(written) << written.error().display();
            EXPECT_EQ(*written, (FileWriteOutcome{path, content.size(), false, false, c.created}));
        }
        EXPECT_EQ(disk(c.name), c.after);
    }
    auto neither = run(filesystem::write_whole_file(p->borrow(), "/whole/a", bytes("x"), false, false));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().display(), "write handles require create or overwrite to be enabled");

    // Neither path names a member. Both flags are on below, so the refusal comes from the path and
    // not from the flags.
    const std::pair<std::string, std::string> refused[] = {
        {"/QSYS.LIB/DEVLIB.LIB/NEW.FILE",
         "ordinary file writes in QSYS are not supported; a source member is required"},
        {"/QSYS.LIB/DEVLIB.LIB", "ordinary file writes in QSYS are not supported; a source member is required"},
    };
    for (const auto& [path, error] : refused) {
        auto written = run(filesystem::write_whole_file(p->borrow(), path, bytes("x"), true, true));
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error().display(), error);
    }
}

TEST_F(WholeFile, AContentOverTheLimitSendsNothing) {
    auto p = pair();
    ASSERT_TRUE(p);
    auto limit = zezuz::limits::max_file_size_bytes();
    ASSERT_TRUE(limit);
    // One byte over the limit, which is taken from the library so that the test follows its value.
    const std::vector<std::uint8_t> content(*limit + 1, 'x');
    const auto addpfm = command_count("ADDPFM");
    auto written = run(filesystem::write_whole_file(p->borrow(), "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/BIG.RPGLE",
                                                    content, true, true));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "file write exceeds maximum size");
    // BIG would be a new member, so an unchanged count shows that the size is checked before a
    // member is added.
    EXPECT_EQ(command_count("ADDPFM"), addpfm);
}

}  // namespace
