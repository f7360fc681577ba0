// Listings of the QSYS root, of a library and of IFS directories with links
// into QSYS.

#include "support.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include <gmock/gmock.h>

namespace srclist_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using FolderListing = ListingHost;

TEST_F(FolderListing, TheQsysRootInEverySpellingListsDescribedLibraries) {
    for (const char* path : {"/QSYS.LIB", "/qsys", "\\QSYS\\"}) {
        SCOPED_TRACE(path);
        auto result = list(path);
        ASSERT_TRUE(result) << result.error();
        const auto* devlib = find_item(*result, "DEVLIB.LIB");
        ASSERT_TRUE(devlib);
        ASSERT_TRUE(devlib->entry.list_details);
        EXPECT_EQ(devlib->entry.list_details->name, "DEVLIB");
        EXPECT_EQ(devlib->entry.list_details->text, "Development library");
        for (const auto& item : result->first) EXPECT_FALSE(item.member) << item.entry.name;
    }
}

TEST_F(FolderListing, LibraryFiltersApplyToTheRootByName) {
    rudiv::filesystem::ListingFilters filters;
    filters.library.push_back({.name = "DEVLIB"});
    auto result = list("/QSYS.LIB", filters);
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(entry_names(*result), ElementsAre("DEVLIB.LIB"));
}

TEST_F(FolderListing, ALibraryListsItsDescribedObjects) {
    for (const char* path : {"/QSYS.LIB/DEVLIB.LIB", "/qsys/devlib"}) {
        SCOPED_TRACE(path);
        auto result = list(path);
        ASSERT_TRUE(result) << result.error();
        const auto* source = find_item(*result, "QRPGLESRC.FILE");
        const auto* program = find_item(*result, "PROG.PGM");
        ASSERT_TRUE(source && program);
        ASSERT_TRUE(source->entry.list_details && program->entry.list_details);
        EXPECT_EQ(source->entry.list_details->library, "DEVLIB");
        EXPECT_EQ(program->entry.list_details->object_type, "PGM");
        EXPECT_EQ(program->entry.list_details->text, "A program");
        EXPECT_FALSE(source->member);
    }
}

// A library's object list and its source-file catalog decide which files are
// folders. When the sessions fail under either, the listing fails: a listing
// that went on by name would show the source file as a plain file, and whoever
// keeps that listing would refuse every path through the source file.
TEST_F(FolderListing, ASessionFailureUnderTheObjectListOrTheCatalogFailsTheListing) {
    using hostsim::testing::Fault;
    struct Case {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        {"command channel closed at the object list",
         {.name = "close", .server = "command", .request = "QUSLOBJ", .once = true}},
        {"the object list's first program call cut on its way",
         {.name = "cut-request", .server = "command", .request = "call-program", .once = true}},
        {"object list reply cut short",
         {.name = "truncate", .server = "command", .request = "QUSLOBJ", .once = true, .value = 12}},
        {"command channel closed once the catalog table is made",
         {.name = "close", .server = "command", .request = "RUNSQL", .once = true}},
        {"catalog export cut on its way",
         {.name = "cut-request", .server = "command", .request = "run-command", .once = true, .value = 1}},
        {"command channel closed after the catalog export",
         {.name = "close", .server = "command", .request = "CPYTOIMPF", .once = true}},
        {"file service cut as the catalog's stream file is made",
         {.name = "cut-request", .server = "file", .request = "open-file-for-write", .once = true}},
        {"file service cut while the catalog is read",
         {.name = "cut-request", .server = "file", .request = "read-file", .once = true}},
        {"command channel closed after the catalog table is dropped",
         {.name = "close", .server = "command", .request = "RUNSQL", .once = true, .value = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_sessions("TESTUSER");
        ASSERT_TRUE(sim_->set_fault(c.fault));
        auto result = list("/QSYS.LIB/DEVLIB.LIB");
        (void)sim_->clear_faults();
        if (result) {
            const auto* source = find_item(*result, "QRPGLESRC.FILE");
            ADD_FAILURE() << "listed"
                          << (source ? " with QRPGLESRC.FILE of kind " + std::to_string(source->entry.object_kind)
                                     : " without QRPGLESRC.FILE")
                          << "; warnings " << ::testing::PrintToString(result->second);
            continue;
        }
        EXPECT_FALSE(result.error().empty());
        EXPECT_THAT(result.error(), Not(HasSubstr("is unavailable for")));
    }
    // With the host whole again, the source files are folders.
    open_sessions("TESTUSER");
    auto result = list("/QSYS.LIB/DEVLIB.LIB");
    ASSERT_TRUE(result) << result.error();
    for (const char* name : {"QRPGLESRC.FILE", "NATSRC.FILE"}) {
        const auto* source = find_item(*result, name);
        ASSERT_TRUE(source) << name;
        EXPECT_EQ(source->entry.object_kind, rudiv::qsys::kContainerKind) << name;
    }
    EXPECT_THAT(result->second, IsEmpty());
}

class IfsListing : public ListingHost {
protected:
    static void SetUpTestSuite() {
        ListingHost::SetUpTestSuite();
        if (!sim_) return;
        const auto dev = ifs_root() / "home" / "dev";
        fs::create_directories(dev / "sub");
        std::ofstream(dev / "notes.txt") << "notes\n";
        fs::create_symlink("/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", dev / "src.mbr");
        fs::create_symlink("/QSYS.LIB/DEVLIB.LIB/PROG.PGM", dev / "prog");
    }
};

TEST_F(IfsListing, ALinkToASourceMemberShowsTheMemberUnderItsOwnName) {
    auto result = list("/home/dev/");
    ASSERT_TRUE(result) << result.error();
    const auto* link = find_item(*result, "src.mbr");
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->entry.member_details);
    EXPECT_EQ(link->entry.member_details->member, "HELLO");
    EXPECT_EQ(link->entry.member_details->source_type, "RPGLE");
    EXPECT_EQ(link->entry.member_details->record_length, 112u);
    EXPECT_FALSE(link->member);
    const auto* notes = find_item(*result, "notes.txt");
    ASSERT_TRUE(notes);
    EXPECT_FALSE(notes->entry.member_details);
    EXPECT_EQ(notes->display_name, "notes.txt");
    EXPECT_TRUE(find_item(*result, "sub"));
}

TEST_F(IfsListing, ALinkThatIsNoSourceMemberIsListedAsItIsWithAWarning) {
    auto result = list("/home/dev");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->first.size(), 4u);
    const auto* program = find_item(*result, "prog");
    ASSERT_TRUE(program);
    EXPECT_FALSE(program->entry.member_details);
    EXPECT_FALSE(program->member);
    ASSERT_EQ(result->second.size(), 1u) << ::testing::PrintToString(result->second);
    EXPECT_THAT(result->second[0], StartsWith("ZID i source metadata is unavailable for link /home/dev/prog: "));
    EXPECT_THAT(result->second[0], HasSubstr("a source member is required"));
    // The member link beside it is still described.
    const auto* link = find_item(*result, "src.mbr");
    ASSERT_TRUE(link && link->entry.member_details);
}

// A link's own fault only costs that link its metadata; a lost connection or a
// broken exchange is the sessions' failure and fails the whole listing rather
// than leaving every later link without metadata.
TEST_F(IfsListing, ASessionFailureAtALinkFailsTheListing) {
    using hostsim::testing::Fault;
    struct Case {
        const char* name;
        Fault fault;
        bool fails;
    };
    const Case cases[] = {
        {"command channel closed at the first link's resolution",
         {.name = "close", .server = "command", .request = "QZRUCLSP", .once = true},
         true},
        {"malformed resolution reply",
         {.name = "short-reply", .server = "command", .request = "QZRUCLSP", .once = true, .value = 24},
         true},
        {"command channel closed while the linked member is described",
         {.name = "close", .server = "command", .request = "QDBRTVFD", .once = true},
         true},
        {"the linked member's file description fails",
         {.name = "api-exception", .server = "command", .request = "QDBRTVFD", .once = true},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_sessions("TESTUSER");
        ASSERT_TRUE(sim_->set_fault(c.fault));
        auto result = list("/home/dev");
        if (c.fails) {
            ASSERT_FALSE(result) << ::testing::PrintToString(result->second);
            EXPECT_FALSE(result.error().empty());
            EXPECT_THAT(result.error(), Not(HasSubstr("is unavailable for link")));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->first.size(), 4u);
            ASSERT_TRUE(find_item(*result, "src.mbr"));
        }
        (void)sim_->clear_faults();
    }
}

TEST_F(IfsListing, ADirectoryThatCannotBeListedFailsTheListing) {
    auto result = list("/home/nosuch");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace srclist_test
