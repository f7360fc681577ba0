// Library folders and the QSYS root completed from one object list, with the
// source-file catalog asked at most once, against host-sim in CCSID 277 (whose
// object lists show #, @ and $ as Æ, Ø and Å).

#include "rudiv/tests/listing_host/support.hpp"

#include "rudiv/src/enrichment/library_objects.hpp"
#include "rudiv/src/qsys/records.hpp"

#include <algorithm>

namespace listing_test {
namespace {

using namespace rudiv;
using hostsim::testing::Fault;
using listing_test::run;

boost::json::object host_config() {
    return boost::json::parse(R"({"libraries": [
      {"name": "LISTLIB", "text": "Listing library",
       "sourceFiles": [
         {"name": "QRPGLESRC", "attribute": "PF-SRC", "text": "RPG sources", "members": [
           {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**free", "return;"]}]},
         {"name": "QCLSRC", "text": "CL sources"},
         {"name": "#SRC", "text": "National sources"}],
       "logicalFiles": [{"name": "CLBYNAME", "basedOn": "QCLSRC", "text": "CL by name"}],
       "objects": [{"name": "HELLO", "type": "*PGM", "attribute": "RPGLE", "text": "Say hello"},
                   {"name": "#ORD@$", "type": "*PGM", "attribute": "CLLE", "text": "National program"}]},
      {"name": "OTHERLIB", "text": "Other things"},
      {"name": "QSYS", "sourceFiles": [{"name": "QSYSSRC", "text": "System sources"}]}]})")
        .as_object();
}

ifs::AttributeEntry named(std::string name) {
    ifs::AttributeEntry e;
    e.name = std::move(name);
    return e;
}

std::vector<std::string> names_of(const std::vector<ifs::AttributeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

const ifs::AttributeEntry* find(const std::vector<ifs::AttributeEntry>& entries, std::string_view name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

class LibraryObjects : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = listing_test::Host::start(host_config(), 277).release();
        if (!host_) return;
        // A data file beside the source files: attribute PF as well, not in the catalog.
        auto session = host_->command_session();
        ASSERT_TRUE(session);
        auto made =
            run(qsys::session::run_cl_command(*session, qsys::runsql_command("CREATE TABLE LISTLIB.DATA (N INTEGER)")));
        ASSERT_TRUE(made && made->return_code == 0) << (made ? made->debug() : made.error().display());
    }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    void SetUp() override {
        if (!host_) GTEST_SKIP() << "host-sim did not start";
        command_ = host_->command_session();
        files_ = host_->file_session();
        ASSERT_TRUE(command_ && files_);
    }
    void TearDown() override {
        if (host_) (void)host_->sim->clear_faults();
    }

    std::vector<ifs::AttributeEntry> listing(const std::string& path) {
        auto entries = run(ifs::list_directory(*files_, path));
        EXPECT_TRUE(entries) << (entries ? "" : entries.error()->display());
        return entries ? std::move(*entries) : std::vector<ifs::AttributeEntry>{};
    }
    std::vector<std::string> enrich(std::vector<ifs::AttributeEntry>& entries,
                                    const filesystem::ListingFilters& filters, std::string library = "LISTLIB",
                                    bool libraries = false) {
        std::vector<std::string> warnings;
        auto enriched = run(enrichment::enrich_library_objects({*command_, *files_}, std::move(library), entries,
                                                               warnings, filters, libraries));
        EXPECT_TRUE(enriched) << (enriched ? "" : enriched.error().display());
        return warnings;
    }
    // How many catalog queries ran since `before` (each makes one CPYTOIMPF
    // when it gets that far, and one RUNSQL for its table at least).
    static std::int64_t ran(const std::map<std::string, std::int64_t>& before, const std::string& command) {
        auto now = host_->command_counts();
        auto at = [&](const std::map<std::string, std::int64_t>& m) {
            auto it = m.find(command);
            return it == m.end() ? 0 : it->second;
        };
        return at(now) - at(before);
    }

    static listing_test::Host* host_;
    std::unique_ptr<qsys::CommandSession> command_;
    std::unique_ptr<ifs::FileServiceSession> files_;
};
listing_test::Host* LibraryObjects::host_ = nullptr;

TEST_F(LibraryObjects, DescribesEveryObjectAndAsksTheCatalogOnce) {
    auto entries = listing("/QSYS.LIB/LISTLIB.LIB");
    const auto listed = names_of(entries);
    ASSERT_EQ(listed.size(), 7u) << ::testing::PrintToString(listed);
    const auto before = host_->command_counts();
    auto warnings = enrich(entries, {});
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    EXPECT_EQ(names_of(entries), listed);  // nothing dropped, order kept

    // Folders: the PF-SRC file, and the PF files the catalog names (the
    // national one under its invariant name); every other object is a file.
    const std::pair<const char*, std::uint16_t> kinds[] = {
        {"QRPGLESRC.FILE", 1}, {"QCLSRC.FILE", 1}, {"#SRC.FILE", 1}, {"DATA.FILE", 3},
        {"CLBYNAME.FILE", 3},  {"HELLO.PGM", 3},   {"#ORD@$.PGM", 3}};
    for (auto [name, kind] : kinds) {
        auto* e = find(entries, name);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->object_kind, kind) << name;
        ASSERT_TRUE(e->list_details) << name;
        EXPECT_EQ(e->list_details->library, "LISTLIB") << name;
    }
    auto* source = find(entries, "QRPGLESRC.FILE");
    EXPECT_EQ(*source->list_details, (qsys::ObjectDetails{"LISTLIB", "QRPGLESRC", "FILE", "PF-SRC", "RPG sources"}));
    EXPECT_EQ(source->text, "RPG sources");
    auto* national = find(entries, "#ORD@$.PGM");
    EXPECT_EQ(*national->list_details, (qsys::ObjectDetails{"LISTLIB", "ÆORDØÅ", "PGM", "CLLE", "National program"}));
    EXPECT_EQ(find(entries, "CLBYNAME.FILE")->list_details->attribute, "LF");

    // Three files with the attribute PF, one catalog query: one table made and
    // dropped, one export.
    EXPECT_EQ(ran(before, "CPYTOIMPF"), 1);
    EXPECT_EQ(ran(before, "RUNSQL"), 2);
}

// A library path in any letter case names the library (the host upper-cases
// an unquoted name); its source files are folders as under its own spelling.
TEST_F(LibraryObjects, ALibraryNamedInLowerCaseFindsItsSourceFilesInTheCatalog) {
    auto entries = listing("/QSYS.LIB/listlib.LIB");
    ASSERT_EQ(entries.size(), 7u);
    auto warnings = enrich(entries, {}, "listlib");
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    for (auto [name, kind] : {std::pair{"QCLSRC.FILE", 1}, {"#SRC.FILE", 1}, {"DATA.FILE", 3}}) {
        auto* e = find(entries, name);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->object_kind, kind) << name;
    }
}

TEST_F(LibraryObjects, AttributesThatDecideNeedNoCatalog) {
    std::vector<ifs::AttributeEntry> entries;
    entries.push_back(named("qrpglesrc.file"));  // letter case differs from the object's
    entries.push_back(named("HELLO.PGM"));
    entries.push_back(named("CLBYNAME.FILE"));
    const auto before = host_->command_counts();
    auto warnings = enrich(entries, {});
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].object_kind, 1);
    ASSERT_TRUE(entries[0].list_details);
    EXPECT_EQ(entries[0].list_details->name, "QRPGLESRC");
    EXPECT_EQ(entries[1].object_kind, 3);
    EXPECT_EQ(entries[2].object_kind, 3);

    // An empty listing still lists the objects, and says nothing.
    std::vector<ifs::AttributeEntry> none;
    EXPECT_TRUE(enrich(none, {}).empty());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(ran(before, "RUNSQL"), 0);
    EXPECT_EQ(ran(before, "CPYTOIMPF"), 0);
}

TEST_F(LibraryObjects, EntriesTheListLacksAreClassifiedByName) {
    std::vector<ifs::AttributeEntry> entries;
    entries.push_back(named("MYLIB.LIB"));
    entries.push_back(named("NOPERIOD"));
    entries.push_back(named("GONE.FILE"));
    entries.push_back(named("HELLO.PGM"));
    filesystem::ListingFilters filters;
    filters.object.push_back({.name = "MY* HELLO"});
    auto warnings = enrich(entries, filters);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "ZID i object metadata is unavailable for LISTLIB/MYLIB.LIB; folder status is unconfirmed",
                  "ZID i object metadata is unavailable for LISTLIB/NOPERIOD; folder status is unconfirmed",
                  "ZID i object metadata is unavailable for LISTLIB/GONE.FILE; folder status is unconfirmed"}));
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"MYLIB.LIB", "HELLO.PGM"}));
    EXPECT_EQ(entries[0].object_kind, 1);
    EXPECT_FALSE(entries[0].list_details);
    EXPECT_FALSE(entries[0].text);
    EXPECT_TRUE(entries[1].list_details);

    std::vector<ifs::AttributeEntry> bare;
    bare.push_back(named("NOPERIOD"));
    EXPECT_EQ(enrich(bare, {}).size(), 1u);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].object_kind, 3);
}

TEST_F(LibraryObjects, FailedCatalogQueryWarnsOnceAndLeavesFiles) {
    // The catalog view refuses the user once; a second query would succeed
    // and turn the source files into folders.
    ASSERT_TRUE(host_->sim->set_fault(
        Fault{.name = "sql-not-authorized", .server = "command", .request = "SYSTABLES", .once = true}));
    auto entries = listing("/QSYS.LIB/LISTLIB.LIB");
    const auto before = host_->command_counts();
    auto warnings = enrich(entries, {});
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(
        warnings[0].starts_with("ZID i bulk source-file metadata is unavailable for LISTLIB: query source-file catalog "
                                "failed with return code"))
        << warnings[0];
    EXPECT_NE(warnings[0].find("SQL0551"), std::string::npos) << warnings[0];
    EXPECT_EQ(entries.size(), 7u);
    for (auto name : {"QCLSRC.FILE", "#SRC.FILE", "DATA.FILE"}) {
        auto* e = find(entries, name);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->object_kind, 3) << name;
        EXPECT_TRUE(e->list_details) << name;
    }
    EXPECT_EQ(find(entries, "QRPGLESRC.FILE")->object_kind, 1);
    EXPECT_EQ(ran(before, "RUNSQL"), 1);  // the refused CREATE TABLE; nothing to drop
    EXPECT_EQ(ran(before, "CPYTOIMPF"), 0);
}

TEST_F(LibraryObjects, ObjectListFailureFiltersAndClassifiesByName) {
    ASSERT_TRUE(
        host_->sim->set_fault(Fault{.name = "list-status", .server = "command", .request = "QUSLOBJ", .once = true}));
    auto entries = listing("/QSYS.LIB/LISTLIB.LIB");
    entries.push_back(named("MYLIB.LIB"));
    filesystem::ListingFilters filters;
    filters.object.push_back({.name = "Q* MY*"});
    filters.object.push_back({.name = "DATA", .type = "PF"});  // needs a type the failed list cannot give
    const auto before = host_->command_counts();
    auto warnings = enrich(entries, filters);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "ZID i object metadata is unavailable for library LISTLIB: QUSLOBJ returned incomplete "
                            "list status \"I\""}));
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"QCLSRC.FILE", "QRPGLESRC.FILE", "MYLIB.LIB"}));
    EXPECT_EQ(entries[0].object_kind, 3);
    EXPECT_EQ(entries[1].object_kind, 3);
    EXPECT_EQ(entries[2].object_kind, 1);
    for (const auto& e : entries) EXPECT_FALSE(e.list_details) << e.name;
    EXPECT_EQ(ran(before, "RUNSQL"), 0);
}

TEST_F(LibraryObjects, SourceFileTypeFilterKeepsSourceFilesOnly) {
    auto entries = listing("/QSYS.LIB/LISTLIB.LIB");
    filesystem::ListingFilters filters;
    filters.object.push_back({.type = "PF-SRC"});
    auto warnings = enrich(entries, filters);
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    auto names = names_of(entries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"#SRC.FILE", "QCLSRC.FILE", "QRPGLESRC.FILE"}));
    for (const auto& e : entries) EXPECT_EQ(e.object_kind, 1) << e.name;
}

TEST_F(LibraryObjects, QsysRootTestsTheLibraryFiltersFirst) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        // QSYSSRC (attribute PF) survives only as a source file the library filters admit.
        {"LISTLIB QSYSSRC", {"LISTLIB.LIB", "QSYSSRC.FILE"}},
        {"LISTLIB", {"LISTLIB.LIB"}},
    };
    for (const auto& [libraries, expected] : cases) {
        auto entries = listing("/QSYS.LIB");
        ASSERT_TRUE(find(entries, "QSYSSRC.FILE"));
        filesystem::ListingFilters filters;
        filters.library.push_back({.name = libraries});
        filters.object.push_back({.type = "LIB PF-SRC"});
        const auto before = host_->command_counts();
        auto warnings = enrich(entries, filters, "QSYS", true);
        for (const auto& w : warnings) EXPECT_EQ(w.find("bulk"), std::string::npos) << w;
        EXPECT_EQ(names_of(entries), expected) << libraries;
        for (const auto& e : entries) {
            EXPECT_EQ(e.object_kind, 1) << e.name;
            EXPECT_TRUE(e.list_details) << e.name;
        }
        // The catalog of QSYS is asked only when a PF file got past the filters.
        EXPECT_EQ(ran(before, "CPYTOIMPF"), expected.size() == 2 ? 1 : 0) << libraries;
    }
}

}  // namespace
}  // namespace listing_test
