// Listings of source files: members completed from one member list, the
// spellings that do and do not mark a member, and the metadata that is missing.

#include "support.hpp"

#include "rudiv/src/qsys/session/command_session.hpp"

#include <gmock/gmock.h>

namespace srclist_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs listings of source files against a simulated host and checks both halves of each result:
// the entries and the warnings. An entry gets its details from a member list, matched by name,
// with the CCSID and record length of the file added. Most tests first set a fault that changes
// one host answer, then list, then check which entries are completed, which stay bare and what is
// warned about. A metadata problem is expected as a warning beside a successful listing, not as a
// failed call.
constexpr const char* kRpg = "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE";
constexpr const char* kMissingPrefix = "QUSLMBR did not return source metadata for ";

using SourceFileListing = ListingHost;

// Compares the detail block and the separate entry fields, which must agree with each other. The
// ASSERT ends only this helper, so a caller goes on after a missing detail block; it is there to
// guard the dereference below.
void expect_member(const ListingItem& item, const rudiv::ifs::EntryMemberDetail& detail) {
    ASSERT_TRUE(item.entry.member_details) << item.entry.name;
    EXPECT_EQ(*item.entry.member_details, detail);
    EXPECT_EQ(item.entry.member_name, detail.member);
    EXPECT_EQ(item.entry.source_type, detail.source_type);
    EXPECT_EQ(item.entry.text, detail.text);
}

// The host configuration gives no change times, so only the presence of the value and its length
// of 13 characters can be checked.
void expect_changed(const ListingItem& item) {
    ASSERT_TRUE(item.member && item.member->last_change) << item.entry.name;
    EXPECT_EQ(item.member->last_change->size(), 13u);
}

TEST_F(SourceFileListing, MembersCarryTheirMetadataInEverySpellingOfThePath) {
    struct Case {
        const char* path;
        const char* library;
        const char* file;
    };
    // Library and file come back as the caller spelled them: the second path yields 'devlib' and
    // 'qrpglesrc', while the member names stay in upper case.
    for (const auto& c : {Case{kRpg, "DEVLIB", "QRPGLESRC"}, Case{"/qsys/devlib/qrpglesrc", "devlib", "qrpglesrc"}}) {
        SCOPED_TRACE(c.path);
        auto result = list(c.path);
        ASSERT_TRUE(result) << result.error();
        EXPECT_THAT(result->second, IsEmpty());
        // Name order, although the configuration declares ORDERS before HELLO. The indexes used
        // below rely on it, hence the ASSERT.
        ASSERT_THAT(entry_names(*result), ElementsAre("HELLO.MBR", "ORDERS.MBR", "ZAP.MBR"));
        const auto& hello = result->first[0];
        // 37 and 112 are the ccsid and recordLength configured for QRPGLESRC; type and text belong
        // to the member.
        expect_member(hello, {c.library, c.file, "HELLO", "RPGLE", "Say hello", 37, 112});
        expect_member(result->first[2], {c.library, c.file, "ZAP", "SQLRPGLE", "Zap it", 37, 112});
        // The display name swaps the MBR suffix for the source type in lower case: RPGLE gives
        // 'HELLO.rpgle'.
        EXPECT_EQ(hello.display_name, "HELLO.rpgle");
        for (const auto& item : result->first) {
            expect_changed(item);
            EXPECT_EQ(item.member->library, c.library);
            EXPECT_EQ(item.member->file, c.file);
        }
        EXPECT_EQ(hello.member->member, "HELLO");
    }
}

TEST_F(SourceFileListing, OnlyAnUpperCaseSuffixMarksAMember) {
    // 'hello.MBR' is the member HELLO; 'HELLO.mbr' is no member at all.
    fault("member-spelling", "file", "list-attributes", 1);
    auto lower_stem = list(kRpg);
    ASSERT_TRUE(lower_stem) << lower_stem.error();
    EXPECT_THAT(lower_stem->second, IsEmpty());
    ASSERT_EQ(lower_stem->first.front().entry.name, "hello.MBR");
    expect_member(lower_stem->first.front(), {"DEVLIB", "QRPGLESRC", "HELLO", "RPGLE", "Say hello", 37, 112});
    expect_changed(lower_stem->first.front());
    // The member reference keeps the spelling of the entry, 'hello', while the details above carry
    // the name from the member list, 'HELLO'.
    EXPECT_EQ(lower_stem->first.front().member->member, "hello");

    // The value selects the spelling: 1 gave 'hello.MBR', 2 gives 'HELLO.mbr'. Each fault is used
    // up by one listing, so the second must be set after the first list().
    fault("member-spelling", "file", "list-attributes", 2);
    auto lower_suffix = list(kRpg);
    ASSERT_TRUE(lower_suffix) << lower_suffix.error();
    EXPECT_THAT(lower_suffix->second, IsEmpty());
    // An entry that is no member stays in the listing as a plain file: no details, no reference
    // and, as checked above, no warning.
    const auto& plain = lower_suffix->first.front();
    ASSERT_EQ(plain.entry.name, "HELLO.mbr");
    EXPECT_FALSE(plain.entry.member_details);
    EXPECT_FALSE(plain.entry.member_name);
    EXPECT_FALSE(plain.member);
    expect_member(lower_suffix->first[1], {"DEVLIB", "QRPGLESRC", "ORDERS", "RPGLE", "Order entry", 37, 112});
}

TEST_F(SourceFileListing, AMemberTheListLacksIsWarnedAboutAndKeptBare) {
    // The value 2 drops the second member by name, which is ORDERS although the configuration
    // declares it first.
    fault("list-omit", "command", "QUSLMBR", 2);  // ORDERS
    auto result = list(kRpg);
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(result->second,
                ElementsAre(std::string(kMissingPrefix) + "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/ORDERS.MBR"));
    const auto* orders = find_item(*result, "ORDERS.MBR");
    ASSERT_TRUE(orders);
    EXPECT_FALSE(orders->entry.member_details);
    // The reference is still there because the entry name is enough to make it; only last_change
    // needs the member list.
    ASSERT_TRUE(orders->member);
    EXPECT_EQ(orders->member->member, "ORDERS");
    EXPECT_FALSE(orders->member->last_change);
    expect_changed(*find_item(*result, "ZAP.MBR"));
}

// Both spellings match the one member HELLO. The first entry uses it up, so the twin is handled
// like a member the list lacks: a warning, a reference in its own spelling and no change time.
TEST_F(SourceFileListing, OfTwoEntriesDifferingInCaseOnlyTheFirstGetsTheMember) {
    fault("member-spelling", "file", "list-attributes", 3);
    auto result = list(kRpg);
    ASSERT_TRUE(result) << result.error();
    ASSERT_THAT(entry_names(*result), ElementsAre("HELLO.MBR", "hello.MBR", "ORDERS.MBR", "ZAP.MBR"));
    EXPECT_THAT(result->second,
                ElementsAre(std::string(kMissingPrefix) + "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/hello.MBR"));
    expect_member(result->first[0], {"DEVLIB", "QRPGLESRC", "HELLO", "RPGLE", "Say hello", 37, 112});
    expect_changed(result->first[0]);
    const auto& twin = result->first[1];
    EXPECT_FALSE(twin.entry.member_details);
    ASSERT_TRUE(twin.member);
    EXPECT_EQ(twin.member->member, "hello");
    EXPECT_FALSE(twin.member->last_change);
}

TEST_F(SourceFileListing, NationalLettersOfMemberNamesMatchTheFileServiceSpelling) {
    // A CCSID 277 job reads the member '#NATION' as 'ÆNATION'; the file service
    // lists it as '#NATION.MBR'.
    open_sessions("NORDIC");
    auto result = list("/QSYS.LIB/DEVLIB.LIB/NATSRC.FILE");
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(result->second, IsEmpty());
    ASSERT_THAT(entry_names(*result), ElementsAre("#NATION.MBR"));
    // The expected name is 'ÆNATION' in UTF-8; the escape ends before the N because N is no hex
    // digit. Entry and member name differ here, so a plain comparison of the two would find no
    // match.
    expect_member(result->first[0], {"DEVLIB", "NATSRC", "\xC3\x86NATION", "C", "National", 277, 92});
    expect_changed(result->first[0]);
}

TEST_F(SourceFileListing, AMetadataCcsidSparesTheMemberCcsidRequest) {
    // Any open of a member would fail.
    fault("return-code", "file", "open-file", 2, false);
    // The description of QRPGLESRC already gives CCSID 37, so no member has to be opened. An
    // attempt would meet the fault and show up as a warning.
    auto result = list(kRpg);
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(result->second, IsEmpty());
    expect_member(result->first[0], {"DEVLIB", "QRPGLESRC", "HELLO", "RPGLE", "Say hello", 37, 112});
}

TEST_F(SourceFileListing, WithoutAMetadataCcsidTheFirstMemberIsAskedForIt) {
    // With the CCSID missing from the file description, 277 can only come from opening a member.
    fault("ccsid-unknown", "command", "QDBRTVFD");
    auto result = list("/QSYS.LIB/DEVLIB.LIB/NATSRC.FILE");
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(result->second, IsEmpty());
    // The name reads '#NATION' here because TESTUSER, unlike NORDIC, has no CCSID 277 job.
    expect_member(result->first[0], {"DEVLIB", "NATSRC", "#NATION", "C", "National", 277, 92});

    // Without any member entry there is no one to ask, and nothing to warn about.
    open_sessions("TESTUSER");
    fault("ccsid-unknown", "command", "QDBRTVFD");
    // Turns the only entry into '#NATION.mbr', which marks no member. The open-file fault on the
    // next line would then expose an attempt to open it anyway.
    fault("member-spelling", "file", "list-attributes", 2);
    fault("return-code", "file", "open-file", 2, false);
    auto no_member = list("/QSYS.LIB/DEVLIB.LIB/NATSRC.FILE");
    ASSERT_TRUE(no_member) << no_member.error();
    EXPECT_THAT(no_member->second, IsEmpty());
    ASSERT_THAT(entry_names(*no_member), ElementsAre("#NATION.mbr"));
    EXPECT_FALSE(no_member->first[0].entry.member_details);
}

TEST_F(SourceFileListing, MissingMetadataBecomesOneWarning) {
    struct Case {
        const char* name;
        std::vector<hostsim::testing::Fault> faults;
        const char* warning;
        // Whether entries still carry a member reference. They do once the file description has
        // arrived, even if a later step fails; without the description they get none.
        bool references;
    };
    const Case cases[] = {
        {"member list fails",
         {{.name = "api-exception", .server = "command", .request = "QUSLMBR", .once = true}},
         "ZID i source metadata is unavailable for DEVLIB/QRPGLESRC: ",
         true},
        {"member CCSID fails",
         {{.name = "ccsid-unknown", .server = "command", .request = "QDBRTVFD", .once = true},
          {.name = "return-code", .server = "file", .request = "open-file", .once = true, .value = 2}},
         "ZID i source metadata is unavailable for DEVLIB/QRPGLESRC: ",
         true},
        {"file description fails",
         {{.name = "api-exception", .server = "command", .request = "QDBRTVFD", .once = true}},
         "ZID i source-file metadata is unavailable for DEVLIB/QRPGLESRC: ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh sessions for each case, so that metadata fetched in an earlier case cannot answer
        // in place of the faulted request.
        open_sessions("TESTUSER");
        for (const auto& f : c.faults) ASSERT_TRUE(sim_->set_fault(f));
        auto result = list(kRpg);
        ASSERT_TRUE(result) << result.error();
        // One warning for the whole file, not one for each of its three members.
        ASSERT_EQ(result->second.size(), 1u) << ::testing::PrintToString(result->second);
        EXPECT_THAT(result->second[0], StartsWith(c.warning));
        // The expected prefix ends in ': ', so a longer text proves that a reason follows it.
        EXPECT_GT(result->second[0].size(), std::string_view(c.warning).size());
        ASSERT_EQ(result->first.size(), 3u);
        for (const auto& item : result->first) {
            EXPECT_FALSE(item.entry.member_details) << item.entry.name;
            EXPECT_EQ(item.member.has_value(), c.references) << item.entry.name;
            if (item.member) {
                EXPECT_FALSE(item.member->last_change) << item.entry.name;
            }
        }
        (void)sim_->clear_faults();
    }
}

TEST_F(SourceFileListing, FiltersRunByNameBeforeAndByTypeAfterTheMemberList) {
    // Any description of the file would fail: nothing may be asked for.
    fault("api-exception", "command", "QDBRTVFD", std::nullopt, false);
    // The name filter can be applied to the entry names alone. As nothing matches, the file
    // description is not requested, and the standing fault leaves no warning.
    rudiv::filesystem::ListingFilters none;
    none.member.push_back({.name = "NOMATCH"});
    auto empty = list(kRpg, none);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_THAT(empty->first, IsEmpty());
    EXPECT_THAT(empty->second, IsEmpty());
    (void)sim_->clear_faults();

    // The type is known only from the member list, so this filter has to wait for it: HELLO and
    // ORDERS are RPGLE and drop out, ZAP is SQLRPGLE and stays.
    rudiv::filesystem::ListingFilters sql_only;
    sql_only.member.push_back({.type = "SQLRPGLE"});
    auto typed = list(kRpg, sql_only);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_THAT(typed->second, IsEmpty());
    ASSERT_THAT(entry_names(*typed), ElementsAre("ZAP.MBR"));
    expect_changed(typed->first[0]);
}

TEST_F(SourceFileListing, ADataFileListsItsMemberWithoutMetadataOrWarnings) {
    // A file created with RCDLEN is a data file, and its one member takes the file's name. The
    // host lives as long as the suite, so DATAF remains in DEVLIB for the tests that follow.
    auto created = run(rudiv::qsys::session::run_cl_command(*command_, "CRTPF FILE(DEVLIB/DATAF) RCDLEN(80)"));
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_EQ(created->return_code, 0);
    auto result = list("/QSYS.LIB/DEVLIB.LIB/DATAF.FILE");
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(result->second, IsEmpty());
    ASSERT_THAT(entry_names(*result), ElementsAre("DATAF.MBR"));
    EXPECT_FALSE(result->first[0].entry.member_details);
    EXPECT_FALSE(result->first[0].member);
}

}  // namespace
}  // namespace srclist_test
