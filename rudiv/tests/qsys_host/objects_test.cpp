// Lists, descriptions, storage, source-file metadata, path resolution and the
// library list against host-sim.

#include "rudiv/tests/qsys_host/support.hpp"

#include "rudiv/src/filesystem/session_check.hpp"
#include "rudiv/src/qsys/library_list.hpp"
#include "rudiv/src/qsys/objects.hpp"
#include "rudiv/src/qsys/session/logical_members/logical_members.hpp"
#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/src/qsys/storage/storage.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace rudiv::qsys;
using hostsim::testing::Fault;
using qsys_test::Host;
using qsys_test::run;

// Exercises the QSYS operations against one simulated host that the whole suite shares, while the
// tests open sessions or session pairs of their own. Most tests check a good answer first and then
// plant a fault for a named request, so that the next matching request gets a damaged reply and
// the client's checks have to refuse it. A fault must be set right before the call it is meant
// for, because a `once` fault is used up by the first match and the others stay until cleared.
// TearDown clears what is left, so no fault reaches the next test.
class QsysHost : public ::testing::Test {
protected:
    // The suite takes over the raw pointer and deletes it in TearDownTestSuite. If the start fails
    // the pointer is null.
    static void SetUpTestSuite() { host_ = Host::start().release(); }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, which is why the bodies use host_
        // without a check. TearDown still runs after a skip and so needs its own null check.
        if (!host_) GTEST_SKIP() << "host-sim did not start";
    }
    void TearDown() override {
        if (host_) (void)host_->sim->clear_faults();
    }
    static Host* host_;
};
Host* QsysHost::host_ = nullptr;

TEST_F(QsysHost, MembersAreListedSortedWithTheirDescriptions) {
    auto session = host_->session();
    auto members = run(session::list_members(session, "devlib", "qrpglesrc"));
    // Stands before the ASSERT, which would otherwise report the error as a failure before the
    // skip could apply. Later calls in the test need no such line, since the first one has shown
    // that the program is there.
    if (!members) QSYS_SKIP_IF_NO_PROGRAM(members.error());
    ASSERT_TRUE(members) << members.error().display();
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].name, "HELLO");
    EXPECT_EQ((*members)[0].source_type, "RPGLE");
    EXPECT_EQ((*members)[0].text, "Say hello!");
    EXPECT_EQ((*members)[0].changed.size(), 13u);
    EXPECT_EQ((*members)[1].name, "ORDERS");
    // Session state, set by the first listing; the calls below run on the same session for that
    // reason.
    EXPECT_TRUE(session.state.list_space_ready);

    // The second list reuses the space; an incomplete list is refused.
    ASSERT_TRUE(
        host_->sim->set_fault(Fault{.name = "list-status", .server = "command", .request = "QUSLMBR", .once = true}));
    auto incomplete = run(session::list_members(session, "DEVLIB", "QRPGLESRC"));
    ASSERT_FALSE(incomplete);
    // The list status is checked before any entry is used: a partial list is an error, not a
    // shorter result.
    EXPECT_EQ(incomplete.error().display(), "QUSLMBR returned incomplete list status \"I\"");

    ASSERT_TRUE(host_->sim->set_fault(
        Fault{.name = "list-used-size", .server = "command", .request = "QUSLMBR", .once = true}));
    auto oversized = run(session::list_members(session, "DEVLIB", "QRPGLESRC"));
    ASSERT_FALSE(oversized);
    // One byte over the limit, so this pins the boundary: 16000000 is the size of the space, and a
    // list claiming 16000001 is refused.
    EXPECT_EQ(oversized.error().display(), "QUSLMBR requires 16000001 bytes, exceeding the 16000000 byte user space");

    // Also shows that the session can still be used after two refused lists: the error here is the
    // host's own answer.
    auto missing = run(session::list_members(session, "DEVLIB", "NOFILE"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("list source members failed with 0x"))
        << missing.error().display();
}

TEST_F(QsysHost, ObjectsAndLibrariesAreListed) {
    auto session = host_->session();
    // Object types are written without the asterisk here, `ALL`, `LIB` and `FILE`, and come back
    // that way too, while the special name `*ALL` keeps it.
    auto objects = run(session::list_objects(session, "*ALL", "DEVLIB", "ALL"));
    if (!objects) QSYS_SKIP_IF_NO_PROGRAM(objects.error());
    ASSERT_TRUE(objects) << objects.error().display();
    auto rpg = std::find_if(objects->begin(), objects->end(), [](const auto& o) { return o.name == "QRPGLESRC"; });
    ASSERT_NE(rpg, objects->end());
    EXPECT_EQ(rpg->library, "DEVLIB");
    EXPECT_EQ(rpg->object_type, "FILE");
    EXPECT_EQ(rpg->text, "RPG sources");

    // Libraries are themselves objects of type LIB in library QSYS, so the same call lists them.
    // Only membership is checked, as the host may hold other libraries.
    auto libraries = run(session::list_objects(session, "*ALL", "QSYS", "LIB"));
    ASSERT_TRUE(libraries) << libraries.error().display();
    std::vector<std::string> names;
    for (const auto& l : *libraries) names.push_back(l.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "DEVLIB"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "OTHERLIB"), names.end());

    auto& channel = session.channel;
    // Passes the bare channel instead of the session, so this form works without session state.
    // The generic name `QRPG*` leaves out QCLSRC, hence exactly one result.
    auto bare = run(session::list_objects(channel, "QRPG*", "DEVLIB", "FILE"));
    ASSERT_TRUE(bare) << bare.error().display();
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ(bare->front().name, "QRPGLESRC");
}

TEST_F(QsysHost, StorageFigures) {
    auto session = host_->session();
    auto figures = run(storage::retrieve_system_storage(session.channel));
    if (!figures) QSYS_SKIP_IF_NO_PROGRAM(figures.error());
    ASSERT_TRUE(figures) << figures.error().display();
    EXPECT_GT(figures->system_asp_capacity, 0u);
    // The highest usage accepted is 1000000; the fault below reports 1000001, the first value
    // outside the range.
    EXPECT_LE(figures->system_asp_usage, 1'000'000u);
    ASSERT_TRUE(
        host_->sim->set_fault(Fault{.name = "asp-usage", .server = "command", .request = "QWCRSSTS", .once = true}));
    auto invalid = run(storage::retrieve_system_storage(session.channel));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "system ASP reported invalid usage value 1000001");
}

// The check runs the file-service request even after the storage query failed
// (a once fault on it is used up) and reports the storage query's error first.
TEST_F(QsysHost, SessionPairCheckRunsBothRequestsAndReportsTheFirstFailure) {
    const Fault storage_fails{.name = "asp-usage", .server = "command", .request = "QWCRSSTS", .once = true};
    const Fault root_fails{
        .name = "return-code", .server = "file", .request = "list-attributes", .once = true, .value = 3};
    enum class Outcome { Success, StorageError, FileServiceError };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        Outcome outcome;
    };
    // The second row alone would not show that the file service was asked, since it plants no
    // fault there. The third row does: its file fault is used up although the storage error is the
    // one reported.
    const Case cases[] = {
        {"both answer", {}, Outcome::Success},
        {"storage query fails", {storage_fails}, Outcome::StorageError},
        {"both fail", {storage_fails, root_fails}, Outcome::StorageError},
        {"only the file service fails", {root_fails}, Outcome::FileServiceError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair of connections for each row, so a failed request in one row cannot influence
        // the next.
        auto pair = rudiv::testing::open_pair(*host_->sim);
        ASSERT_TRUE(pair) << pair.error();
        for (const auto& f : c.faults) ASSERT_TRUE(host_->sim->set_fault(f));
        auto checked = run(rudiv::filesystem::check_session_pair((*pair)->command.channel, (*pair)->files));
        switch (c.outcome) {
            case Outcome::Success:
                EXPECT_TRUE(checked) << checked.error().display();
                break;
            case Outcome::StorageError:
                ASSERT_FALSE(checked);
                EXPECT_EQ(checked.error().display(), "system ASP reported invalid usage value 1000001");
                break;
            case Outcome::FileServiceError:
                ASSERT_FALSE(checked);
                EXPECT_EQ(checked.error().category(), zezuz::ErrorCategory::RemotePath) << checked.error().display();
                break;
        }
        // A `once` fault leaves the list when a request meets it, so one that is still listed
        // means its request was never sent.
        auto left = host_->sim->control(boost::json::object{{"listFaults", true}});
        ASSERT_TRUE(left) << left.error();
        EXPECT_TRUE(left->at("faults").as_array().empty()) << "a request was not made";
        (void)host_->sim->clear_faults();
    }
}

TEST_F(QsysHost, SourceFileMetadataIsCachedUntilACommandRuns) {
    auto session = host_->session();
    auto metadata = run(session::source_file_metadata(session, "devlib", "qrpglesrc"));
    if (!metadata) QSYS_SKIP_IF_NO_PROGRAM(metadata.error());
    ASSERT_TRUE(metadata) << metadata.error().display();
    // Two layers: the call succeeded, and it found a source file. That is why the value is read
    // through a double dereference below.
    ASSERT_TRUE(*metadata);
    EXPECT_EQ((*metadata)->record_length, 112u);
    EXPECT_EQ((*metadata)->ccsid, 37);

    // While QDBRTVFD fails, the cache still answers.
    ASSERT_TRUE(host_->sim->set_fault(Fault{.name = "api-exception", .server = "command", .request = "QDBRTVFD"}));
    // Asks in upper case for what was stored under lower case names, so the cache has to treat
    // both spellings as one entry.
    auto cached = run(session::source_physical_file_metadata_checked(session, "DEVLIB", "QRPGLESRC"));
    ASSERT_TRUE(cached) << cached.error().display();
    EXPECT_EQ(*cached, **metadata);

    // Creates an unrelated library: any command empties the cache, whether or not it touches the
    // file, as its effects are not known.
    auto command = run(session::run_cl_command(session, "CRTLIB LIB(CACHELIB)"));
    ASSERT_TRUE(command) << command.error().display();
    auto asked_again = run(session::source_file_metadata(session, "DEVLIB", "QRPGLESRC"));
    ASSERT_FALSE(asked_again) << "the command emptied the cache, so the host is asked again";
    // The failed request stored nothing either, so a later call asks the host again.
    EXPECT_TRUE(session.state.metadata.descriptions.empty());
    ASSERT_TRUE(host_->sim->clear_faults());

    auto debug = rudiv::debug_providers::new_debug_metadata_provider(session.channel);
    auto via_debugger =
        run(rudiv::debug_providers::source_physical_file_metadata(debug, session.channel, "DEVLIB", "QCLSRC"));
    ASSERT_TRUE(via_debugger) << via_debugger.error().display();
    EXPECT_EQ(via_debugger->record_length, 92u);
    auto other = host_->session();
    // The provider is bound to the channel it was made with. Metadata from one job must not answer
    // for another, so a different channel is refused even for the same file.
    auto refused = run(rudiv::debug_providers::source_physical_file_metadata(debug, other.channel, "DEVLIB", "QCLSRC"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "debugger metadata belongs to another command channel");
}

TEST_F(QsysHost, PathsResolveToQsysNames) {
    auto session = host_->session();
    namespace pr = session::path_resolution;
    auto member = run(pr::convert_path_to_qsys_name(session.channel, "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"));
    if (!member) QSYS_SKIP_IF_NO_PROGRAM(member.error());
    ASSERT_TRUE(member) << member.error().display();
    EXPECT_EQ(*member, "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR");
    auto library = run(pr::convert_path_to_qsys_name(session.channel, "/QSYS.LIB/DEVLIB.LIB"));
    ASSERT_TRUE(library) << library.error().display();
    EXPECT_EQ(*library, "/QSYS.LIB/DEVLIB.LIB");
    auto ifs = run(pr::convert_path_to_qsys_name(session.channel, "/tmp"));
    ASSERT_TRUE(ifs) << ifs.error().display();
    // Success with an empty optional: a path outside QSYS.LIB is a valid answer and not an error,
    // unlike the missing object and the relative path below.
    EXPECT_FALSE(*ifs);
    auto missing = run(pr::convert_path_to_qsys_name(session.channel, "/QSYS.LIB/NOLIB.LIB/NOFILE.FILE"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().category(), zezuz::ErrorCategory::InvalidInput);
    EXPECT_EQ(missing.error().display(), "resolve IFS target failed: CPFA0A7");
    auto refused = run(pr::convert_path_to_qsys_name(session.channel, "relative/path"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
}

TEST_F(QsysHost, LibraryListCommandChangesTheJob) {
    auto session = host_->session();
    auto command = library_list_command({"devlib", std::vector<std::string>{"otherlib", "devlib"}});
    ASSERT_TRUE(command && *command);
    // Names are put in upper case, the library list keeps the given order, and the current library
    // may also stand in the list.
    EXPECT_EQ(**command, "QSYS/CHGLIBL LIBL(OTHERLIB DEVLIB) CURLIB(DEVLIB)");
    auto reply = run(session::run_cl_command(session, **command));
    ASSERT_TRUE(reply) << reply.error().display();
    // A reply only means that the host answered; whether the command worked is in its return code
    // and has to be checked separately. The unknown library at the end shows this: the run
    // succeeds and the check fails.
    ASSERT_TRUE(check_command_return_code("change library list", *reply))
        << check_command_return_code("x", *reply).error();
    // *LIBL now finds the source file through the new list.
    auto found = run(session::object_description(session, "*LIBL", "QRPGLESRC", "FILE"));
    if (!found) QSYS_SKIP_IF_NO_PROGRAM(found.error());
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->library, "DEVLIB");
    auto current = run(session::object_description(session, "*CURLIB", "QCLSRC", "FILE"));
    ASSERT_TRUE(current) << current.error().display();
    EXPECT_EQ(current->library, "DEVLIB");

    auto bad = run(session::run_cl_command(session, "QSYS/CHGLIBL LIBL(NOSUCHLIB)"));
    ASSERT_TRUE(bad) << bad.error().display();
    EXPECT_FALSE(check_command_return_code("change library list", *bad));
}

TEST_F(QsysHost, LogicalFileMembersAreCheckedAgainstTheRequest) {
    auto session = host_->session();
    auto members = run(session::logical_file_members(session, "DEVLIB", "ORDERSLF"));
    if (!members) QSYS_SKIP_IF_NO_PROGRAM(members.error());
    ASSERT_TRUE(members) << members.error().display();
    EXPECT_EQ(*members, (std::set<std::string>{"ALPHA", "MIDDLE", "ZETA"}));

    constexpr const char* kMismatch = "LF member list identity/type/count differs from request";
    // Names go to the comparison as given, so lower case is refused here, whereas list_members
    // accepts it.
    auto lower = run(session::logical_file_members(session, "devlib", "orderslf"));
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().display(), kMismatch);
    auto source = run(session::logical_file_members(session, "DEVLIB", "QRPGLESRC"));
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().display(), kMismatch);
    // Each value shapes the reply in another way, yet all five give the same error. Value 4 is
    // left out because its error has a different text, and it is tested on its own below.
    for (int knob : {1, 2, 3, 5, 6}) {
        ASSERT_TRUE(host_->sim->set_fault(
            Fault{.name = "lf-identity", .server = "command", .request = "QUSLMBR", .once = true, .value = knob}));
        auto shaped = run(session::logical_file_members(session, "DEVLIB", "ORDERSLF"));
        ASSERT_FALSE(shaped) << "knob " << knob;
        EXPECT_EQ(shaped.error().display(), kMismatch) << "knob " << knob;
    }
    ASSERT_TRUE(host_->sim->set_fault(
        Fault{.name = "lf-identity", .server = "command", .request = "QUSLMBR", .once = true, .value = 4}));
    auto duplicate = run(session::logical_file_members(session, "DEVLIB", "ORDERSLF"));
    ASSERT_FALSE(duplicate);
    // Checks only that the refusal carries some text, without fixing the wording.
    EXPECT_FALSE(duplicate.error().display().empty());
}

}  // namespace
