// One remote path described with its host metadata: members, objects,
// libraries, the QSYS root, IFS paths and links into QSYS, against host-sim.

#include "rudiv/tests/enrich_host/support.hpp"

#include "rudiv/src/enrichment/directory_entries.hpp"
#include "rudiv/src/qsys/paths.hpp"

namespace enrich_test {
namespace {

using rudiv::enrichment::enrich_directory_entries;
using rudiv::enrichment::ListingResult;
using rudiv::enrichment::MemberReference;

using Outcome = std::expected<ListingResult, std::string>;

// The identity expected for HELLO however the path spells it: native name, source-type extension,
// lower case or link. Comparing with one constant shows that all these routes end at the same
// member.
const MemberReference kHello{"SRCLIB", "QRPGLESRC", "HELLO", std::nullopt};

// Each test takes a session pair, describes one path and reads the outcome through these helpers.
// An outcome holds either an error text or a list of items with a list of warnings. Metadata that
// cannot be read ends up among the warnings, while a path that cannot be found or resolved makes
// the whole outcome an error.
class DirectoryEntryEnrichment : public HostFixture {
protected:
    // The one item of a successful description.
    static const rudiv::enrichment::ListingItem& item_of(const Outcome& outcome) {
        // The streamed text is evaluated only when the check fails, so error() is read only from
        // an outcome that holds one.
        EXPECT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->first.size(), 1u);
        // The reference points into the outcome, so callers keep the outcome in a named variable
        // for as long as they use the item.
        return outcome->first.front();
    }
    static std::vector<std::string> warnings_of(const Outcome& outcome) {
        // A failed outcome yields an empty list too. No warnings therefore does not mean success,
        // and the tests also pass the same outcome to item_of.
        return outcome ? outcome->second : std::vector<std::string>{};
    }
    // Only the start of a warning is compared: which metadata is unavailable and for what. The
    // reason after the colon is left open and printed on a mismatch.
    static bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }
};

TEST_F(DirectoryEntryEnrichment, MembersCarryTheirDescriptionAndFileMetadata) {
    auto p = pair();
    // Three spellings of one member: the native name, the source type as extension, and a
    // backslash path without .LIB and .FILE whose member name is followed by its title. The title
    // must be dropped before the host is asked.
    for (const char* path :
         {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.rpgle",
          "\\qsys\\SRCLIB\\QRPGLESRC\\HELLO-say-hello.rpgle"}) {
        SCOPED_TRACE(path);
        auto described = run(enrich_directory_entries(p->borrow(), path, false));
        ASSERT_TRUE(described) << described.error();
        const auto& item = item_of(described);
        EXPECT_TRUE(described->second.empty());
        EXPECT_EQ(item.member, kHello);
        EXPECT_EQ(item.entry.member_name, "HELLO");
        EXPECT_EQ(item.entry.source_type, "RPGLE");
        EXPECT_EQ(item.entry.text, "Say hello");
        ASSERT_TRUE(item.entry.member_details);
        EXPECT_EQ(*item.entry.member_details,
                  (rudiv::ifs::EntryMemberDetail{"SRCLIB", "QRPGLESRC", "HELLO", "RPGLE", "Say hello", 37, 92}));
        // HELLO has two lines in host_config, so 160 bytes are expected: full record width counts,
        // not the length of the text in the lines.
        EXPECT_EQ(item.entry.size, 2u * 80u);  // two records of 92 - 12 bytes
        EXPECT_FALSE(item.entry.object_description);
        EXPECT_EQ(item.display_name, "HELLO.rpgle");
    }
    // The last argument asks for the longer display name. The text "Say hello" is lower-cased,
    // joined with hyphens and put between name and type, where false gives HELLO.rpgle.
    auto extended = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", true));
    EXPECT_EQ(item_of(extended).display_name, "HELLO-say-hello.rpgle");
    // Names spelled in lower case reach the host upper-cased.
    auto lower = run(enrich_directory_entries(p->borrow(), "/qsys/srclib/qrpglesrc/hello.rpgle", false));
    EXPECT_TRUE(warnings_of(lower).empty());
    EXPECT_EQ(item_of(lower).entry.member_name, "HELLO");
    EXPECT_EQ(item_of(lower).entry.source_type, "RPGLE");
}

TEST_F(DirectoryEntryEnrichment, WithoutAFileCcsidTheMembersOwnIsAsked) {
    const char* path = "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR";
    // sim_ is a static member, so the lambda needs no capture. ASSERT_TRUE returns from the
    // enclosing void function, which is the lambda here and not the test.
    auto file_fault = [](std::string name, std::optional<std::int64_t> value) {
        ASSERT_TRUE(sim_->set_fault(
            {.name = std::move(name), .server = "file", .request = "open-file", .once = true, .value = value}));
    };
    auto p = pair();
    program_fault("ccsid-unknown", "QDBRTVFD");
    // 273 differs from the 37 configured for QRPGLESRC, so finding it in the details proves that
    // it came from the reply to opening the member.
    file_fault("data-ccsid", 273);
    auto described = run(enrich_directory_entries(p->borrow(), path, false));
    const auto& item = item_of(described);
    EXPECT_TRUE(warnings_of(described).empty());
    ASSERT_TRUE(item.entry.member_details);
    EXPECT_EQ(item.entry.member_details->ccsid, 273u);

    // A second pair keeps anything the first session has learned about the file out of this case.
    auto q = pair();
    program_fault("ccsid-unknown", "QDBRTVFD");
    // Now the open is refused as well and no source is left for the CCSID. The details are dropped
    // as a whole instead of being returned with a guessed value, but the member keeps its
    // identity.
    file_fault("return-code", 5);
    auto refused = run(enrich_directory_entries(q->borrow(), path, false));
    const auto& bare = item_of(refused);
    EXPECT_EQ(bare.member, kHello);
    EXPECT_FALSE(bare.entry.member_details);
    ASSERT_EQ(warnings_of(refused).size(), 1u);
    EXPECT_TRUE(starts_with(refused->second[0], std::string("ZID i source metadata is unavailable for ") + path + ": "))
        << refused->second[0];
}

TEST_F(DirectoryEntryEnrichment, AnExtensionThatIsNotTheSourceTypeNamesNoFile) {
    auto p = pair();
    // HELLO has type RPGLE and BLANK has none. RPG is refused although RPGLE begins with it, so
    // the whole type must match.
    for (const char* path : {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.clle", "/QSYS/SRCLIB/QRPGLESRC/BLANK.rpgle",
                             "/QSYS/SRCLIB/QRPGLESRC/HELLO.RPG"}) {
        SCOPED_TRACE(path);
        auto described = run(enrich_directory_entries(p->borrow(), path, false));
        ASSERT_FALSE(described);
        // The error repeats the path as the caller wrote it, not the native name it was converted
        // to.
        EXPECT_EQ(described.error(), std::string("file not found: ") + path);
    }
    // Named by .MBR, a member with a blank source type is described.
    auto blank = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/BLANK.MBR", false));
    const auto& item = item_of(blank);
    // A value is present here, unlike the unset source type left behind by a description that
    // failed.
    EXPECT_EQ(item.entry.source_type, "");
    EXPECT_EQ(item.entry.text, "No type");
}

TEST_F(DirectoryEntryEnrichment, UnreadableMemberMetadataBecomesAWarning) {
    auto p = pair();
    // The description fails: the member stays identified, without details,
    // and its extension is not checked.
    program_fault("api-exception", "QUSRMBRD");
    // With a readable description this same path is an error, because HELLO is RPGLE. Without one
    // there is no type to compare, so the item is returned.
    auto no_description =
        run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.clle", false));
    const auto& item = item_of(no_description);
    EXPECT_EQ(item.member, kHello);
    EXPECT_FALSE(item.entry.member_details);
    EXPECT_FALSE(item.entry.source_type);
    ASSERT_EQ(warnings_of(no_description).size(), 1u);
    // The warning names the member by its native .MBR path although the caller wrote .clle.
    EXPECT_TRUE(starts_with(no_description->second[0],
                            "ZID i source metadata is unavailable for /QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR: "))
        << no_description->second[0];

    // The source file cannot be described: no member identity either.
    auto fresh = pair();
    program_fault("api-exception", "QDBRTVFD");
    auto no_file =
        run(enrich_directory_entries(fresh->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", false));
    const auto& bare = item_of(no_file);
    EXPECT_FALSE(bare.member);
    EXPECT_FALSE(bare.entry.member_details);
    ASSERT_EQ(warnings_of(no_file).size(), 1u);
    // This warning names library and file instead of the member's path, since the step that failed
    // concerns the file.
    EXPECT_TRUE(starts_with(no_file->second[0], "ZID i source-file metadata is unavailable for SRCLIB/QRPGLESRC: "))
        << no_file->second[0];
}

TEST_F(DirectoryEntryEnrichment, ObjectsAreDescribedAndOnlyContainersAreFolders) {
    auto p = pair();
    auto program = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/ORDPGM.PGM", false));
    const auto& pgm = item_of(program);
    EXPECT_TRUE(warnings_of(program).empty());
    EXPECT_EQ(pgm.entry.object_kind, rudiv::qsys::kNonContainerKind);
    ASSERT_TRUE(pgm.entry.object_description);
    EXPECT_EQ(pgm.entry.object_description->name, "ORDPGM");
    EXPECT_EQ(pgm.entry.object_description->object_type, "PGM");
    EXPECT_EQ(pgm.entry.object_description->attribute, "RPGLE");
    EXPECT_EQ(pgm.entry.object_description->source_file, "");
    EXPECT_EQ(pgm.entry.text, "Order program");
    EXPECT_FALSE(pgm.member);
    // The display name of an object adds its attribute and then its type, both in lower case.
    EXPECT_EQ(pgm.display_name, "ORDPGM.rpgle.pgm");

    auto library = run(enrich_directory_entries(p->borrow(), "/QSYS/SRCLIB", false));
    const auto& lib = item_of(library);
    EXPECT_TRUE(warnings_of(library).empty());
    EXPECT_EQ(lib.entry.object_kind, rudiv::qsys::kContainerKind);
    ASSERT_TRUE(lib.entry.object_description);
    EXPECT_EQ(lib.entry.object_description->object_type, "LIB");
    EXPECT_EQ(lib.entry.text, "Sources");
    EXPECT_EQ(lib.display_name, "SRCLIB");

    // A source file has the attribute PF: its description decides.
    auto source_file = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE", false));
    const auto& src = item_of(source_file);
    EXPECT_TRUE(warnings_of(source_file).empty());
    // DATAF in the next test is a physical file as well, yet no container. The attribute PF alone
    // cannot tell the two apart.
    EXPECT_EQ(src.entry.object_kind, rudiv::qsys::kContainerKind);
    EXPECT_EQ(src.entry.text, "RPG sources");
    ASSERT_TRUE(src.entry.object_description);
    EXPECT_EQ(src.entry.object_description->attribute, "PF");
}

TEST_F(DirectoryEntryEnrichment, DataAndLogicalFilesAreNoFoldersAndTheirMembersStayBare) {
    auto p = pair();
    // host_config has no data file, so one is made here. By default CRTPF also adds a member named
    // like the file, which the second loop asks for as DATAF.MBR.
    auto made = run(rudiv::qsys::session::run_cl_command(p->command, "CRTPF FILE(SRCLIB/DATAF) RCDLEN(40)"));
    ASSERT_TRUE(made && made->return_code == 0);
    // HELLOLF is built over the source file QRPGLESRC, but being based on source does not make a
    // logical file a folder.
    for (const char* path : {"/QSYS.LIB/SRCLIB.LIB/DATAF.FILE", "/QSYS.LIB/SRCLIB.LIB/HELLOLF.FILE"}) {
        SCOPED_TRACE(path);
        auto file = run(enrich_directory_entries(p->borrow(), path, false));
        const auto& item = item_of(file);
        EXPECT_TRUE(warnings_of(file).empty());
        EXPECT_EQ(item.entry.object_kind, rudiv::qsys::kNonContainerKind);
        ASSERT_TRUE(item.entry.object_description);
    }
    // A member of a file that is not a source file: the file service's entry
    // as it is, no member identity, no warning and no extension check.
    for (const char* path : {"/QSYS.LIB/SRCLIB.LIB/DATAF.FILE/DATAF.MBR", "/QSYS.LIB/SRCLIB.LIB/HELLOLF.FILE/ALL.MBR",
                             "/QSYS.LIB/SRCLIB.LIB/HELLOLF.FILE/ALL.rpgle"}) {
        SCOPED_TRACE(path);
        auto member = run(enrich_directory_entries(p->borrow(), path, false));
        const auto& item = item_of(member);
        EXPECT_TRUE(warnings_of(member).empty());
        EXPECT_FALSE(item.member);
        EXPECT_FALSE(item.entry.member_details);
        EXPECT_FALSE(item.entry.source_type);
        EXPECT_FALSE(item.entry.text);
        EXPECT_FALSE(item.entry.object_description);
    }
}

TEST_F(DirectoryEntryEnrichment, FailingDescriptionsLeaveTheContainerDecision) {
    // A library stays a folder when it cannot be described.
    auto p = pair();
    program_fault("api-exception", "QUSROBJD");
    auto library = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB", false));
    const auto& lib = item_of(library);
    // The program that describes objects has failed, so the kind can only follow from the path
    // naming a library.
    EXPECT_EQ(lib.entry.object_kind, rudiv::qsys::kContainerKind);
    EXPECT_FALSE(lib.entry.object_description);
    ASSERT_EQ(warnings_of(library).size(), 1u);
    EXPECT_TRUE(starts_with(library->second[0], "ZID i object metadata is unavailable for /QSYS.LIB/SRCLIB.LIB: "))
        << library->second[0];

    // A file without description and without file metadata: kind 3, two warnings in order.
    auto fresh = pair();
    // Both programs have to fail: the first would give the object description, the second would
    // still show that this is a source file. With neither known, the file is not offered as a
    // folder.
    program_fault("api-exception", "QUSROBJD");
    program_fault("api-exception", "QDBRTVFD");
    auto file = run(enrich_directory_entries(fresh->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE", false));
    const auto& src = item_of(file);
    EXPECT_EQ(src.entry.object_kind, rudiv::qsys::kNonContainerKind);
    ASSERT_EQ(warnings_of(file).size(), 2u);
    EXPECT_TRUE(
        starts_with(file->second[0], "ZID i object metadata is unavailable for /QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE: "))
        << file->second[0];
    EXPECT_TRUE(starts_with(file->second[1], "ZID i source-file metadata is unavailable for SRCLIB/QRPGLESRC: "))
        << file->second[1];
}

TEST_F(DirectoryEntryEnrichment, IfsPathsAndTheQsysRootKeepTheFileServiceEntry) {
    auto p = pair();
    for (const char* path : {"/plain/a.txt", "/QSYS.LIB", "/qsys"}) {
        SCOPED_TRACE(path);
        auto described = run(enrich_directory_entries(p->borrow(), path, false));
        const auto& item = item_of(described);
        EXPECT_TRUE(warnings_of(described).empty());
        EXPECT_FALSE(item.member);
        EXPECT_FALSE(item.entry.object_description);
        EXPECT_FALSE(item.entry.member_details);
        EXPECT_FALSE(item.entry.text);
    }
    // The QSYS root asks the file service alone.
    ASSERT_TRUE(sim_->set_fault({.name = "close", .server = "command", .request = "call-program", .once = true}));
    auto root = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB", false));
    EXPECT_EQ(item_of(root).display_name, "QSYS");
    EXPECT_EQ(pending_faults(), 1u);
    // Left in place, the fault would close the command connection at the next program call.
    ASSERT_TRUE(sim_->clear_faults());
    auto plain = run(enrich_directory_entries(p->borrow(), "/plain/a.txt", false));
    EXPECT_EQ(item_of(plain).display_name, "a.txt");
    EXPECT_EQ(item_of(plain).entry.size, 4u);

    // Unreadable metadata only warns, but an entry that does not exist fails the description.
    auto missing = run(enrich_directory_entries(p->borrow(), "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/NOSUCH.MBR", false));
    ASSERT_FALSE(missing);
}

TEST_F(DirectoryEntryEnrichment, LinksIntoQsysAreNamedByTheirLastComponent) {
    auto p = pair();
    // Extended names are requested, yet a link keeps its own name without the member's text.
    // Identity and source type still come from the target.
    auto member = run(enrich_directory_entries(p->borrow(), "/links/hello.rpgle", true));
    const auto& hello = item_of(member);
    EXPECT_EQ(hello.display_name, "hello.rpgle");
    EXPECT_EQ(hello.member, kHello);
    EXPECT_EQ(hello.entry.source_type, "RPGLE");

    // Backslashes and a trailing separator are accepted, and the last component is still rpg. The
    // object description below names the target, QRPGLESRC.
    auto file = run(enrich_directory_entries(p->borrow(), "\\links\\rpg\\", true));
    const auto& rpg = item_of(file);
    EXPECT_EQ(rpg.display_name, "rpg");
    EXPECT_EQ(rpg.entry.object_kind, rudiv::qsys::kContainerKind);
    ASSERT_TRUE(rpg.entry.object_description);
    EXPECT_EQ(rpg.entry.object_description->name, "QRPGLESRC");

    auto library = run(enrich_directory_entries(p->borrow(), "/links/lib", false));
    EXPECT_EQ(item_of(library).display_name, "lib");
    EXPECT_EQ(item_of(library).entry.object_kind, rudiv::qsys::kContainerKind);

    // A failing verification fails the description with its text.
    program_fault("api-exception", "QZRUCLSP", 0xA0A9);
    auto failed = run(enrich_directory_entries(p->borrow(), "/links/rpg", false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "resolve IFS target failed: CPFA0A9");
}

// In a folder the caller knows to be ordinary, an entry that is no link is
// described by its attributes alone (no command-server request), a missing
// one in one file-service request; a link still goes where it leads.
TEST_F(DirectoryEntryEnrichment, EntriesOfAnOrdinaryFolderNeedOnlyTheirAttributes) {
    auto p = pair();
    // Counted after the pair is connected, so that sign-on traffic stays out of the difference.
    const auto before = counts();
    // The fourth argument is the caller's word that the folder is an ordinary one.
    auto plain = run(enrich_directory_entries(p->borrow(), "/plain/a.txt", false, true));
    EXPECT_EQ(item_of(plain).display_name, "a.txt");
    EXPECT_EQ(item_of(plain).entry.size, 4u);
    auto folder = run(enrich_directory_entries(p->borrow(), "/plain", false, true));
    EXPECT_TRUE(item_of(folder).entry.is_directory());
    auto missing = run(enrich_directory_entries(p->borrow(), "/plain/missing.txt", false, true));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("not found"), std::string::npos) << missing.error();
    const auto after = counts();
    EXPECT_EQ(after.server_total("command"), before.server_total("command"));
    // One request each for the file, the folder and the missing entry. The counts are taken before
    // the link below, which needs more than its attributes.
    EXPECT_EQ(after.server_total("file") - before.server_total("file"), 3);

    auto member = run(enrich_directory_entries(p->borrow(), "/links/hello.rpgle", false, true));
    EXPECT_EQ(item_of(member).member, kHello);
}

}  // namespace
}  // namespace enrich_test
