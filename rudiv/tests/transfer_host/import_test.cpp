// The execution of an import's restore plan against host-sim as its own
// process. The staged archive is a save host-sim made itself, copied into the
// staging directory as the upload would leave it; the evidence is written by
// the test from that save's listing and the file's bytes on disk.

#include "endpoints.hpp"

#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/import/restore_plan.hpp"
#include "rudiv/src/transfer/members/verification.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::import;
using rudiv::testing::outcome;
using rudiv::testing::run;

class Import : public rudiv::testing::SimSuite<Import> {
public:
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [
            {"name": "SRCLIB", "text": "sources", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "HELLO", "type": "RPGLE", "text": "says hello", "lines": ["**FREE", "dsply 'hello';", "return;"]},
                {"name": "BYE", "type": "RPGLE", "lines": ["**FREE", "return;"]}]},
              {"name": "QCLSRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "RUN", "type": "CLP", "lines": ["PGM", "ENDPGM"]}]}]},
            {"name": "DESTA", "text": "members", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "KEEP", "type": "RPGLE", "lines": ["kept"]}]}]},
            {"name": "DESTB", "text": "changes", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "KEEP", "type": "RPGLE", "lines": ["kept"]}]}]}]
        })")
            .as_object();
    }
};

// A session whose archive of `paths` (members or objects of SRCLIB) is staged
// and pinned, and the plan of its preview into `destination`.
struct Prepared {
    DestinationSession session;
    RestorePlan plan;
};

std::unique_ptr<Prepared> prepare(hostsim::testing::HostSim& sim, const std::filesystem::path& ifs,
                                  const std::vector<std::string>& paths, bool members, const ImportOptions& options) {
    auto prepared = std::make_unique<Prepared>();
    DestinationSession& session = prepared->session;
    session.session_id = "import-session";
    session.endpoint = rudiv::testing::open_endpoint(sim, "destination", base::async::steady_clock());
    auto id = new_operation_id();
    EXPECT_TRUE(id);
    session.record.operation_id = *id;
    NativeEndpoint& endpoint = session.endpoint;
    OperationRecord& record = session.record;
    EXPECT_EQ(outcome(run(native::create_staging(endpoint, record, session.cancel))), "<ok>");
    const auto request = members ? member_copy_request(paths, "SRCLIB", 1 << 24) : object_copy_request(paths, "X", 1 << 24);
    EXPECT_TRUE(request) << request.error().display();
    const auto archive = native::staging_archive_path(endpoint);
    EXPECT_TRUE(archive);
    for (const std::string& command :
         {native::savobj_select_command(*request, endpoint.save_file_name, "SAVEOUT"),
          "QSYS/CPYTOSTMF FROMMBR('/QSYS.LIB/QTEMP.LIB/" + endpoint.save_file_name + ".FILE') TOSTMF('" + *archive +
              "') STMFOPT(*NONE)"}) {
        EXPECT_EQ(outcome(run(native::run_copy_command(endpoint, command, record))), "<ok>") << command;
    }
    endpoint.stream_files.push_back(*archive);
    auto listing = run(inspection::list_save_file(endpoint, session.cancel));
    EXPECT_TRUE(listing) << listing.error().display();

    // The evidence as the package declares it, from the listing and the bytes.
    std::ifstream in(ifs / archive->substr(1), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ArchiveEvidence evidence;
    evidence.source_library = "SRCLIB";
    if (members) {
        evidence.selection = MemberItems{std::get<MemberItems>(request->selection).source_file, {},
                                         selection_items_of(request->selection), CreationPolicy::ExistingOnly};
    } else {
        evidence.selection = ObjectItems{selection_items_of(request->selection)};
        evidence.legacy_object_view = selection_items_of(request->selection);
    }
    for (const auto& object : listing->objects) {
        evidence.inventory.push_back(object.identity);
        evidence.owners.push_back({object.identity.name, object.identity.object_type, object.owner});
    }
    evidence.inventory.insert(evidence.inventory.end(), listing->members.begin(), listing->members.end());
    evidence.source_name_ccsid = 37;
    evidence.archive_length = bytes.size();
    evidence.archive_sha256 = rudiv::testing::sha256_hex(bytes);
    EXPECT_EQ(outcome(validate_manifest(evidence, 1 << 24)), "<ok>");
    session.pinned = PinnedArchive{evidence, *listing};

    // The preview's decisions.
    auto restore_request = check_container_policy(evidence, options);
    EXPECT_TRUE(restore_request) << restore_request.error().display();
    auto destination = run(prepare_member_destination(endpoint, *restore_request, record));
    EXPECT_TRUE(destination) << destination.error().display();
    destination_library::record_preview_snapshot(*restore_request, destination->library.description);
    session.generation = 1;
    prepared->plan = RestorePlan{session.session_id, session.generation, *restore_request, *destination};
    return prepared;
}

ImportOptions options_for(std::string destination) {
    auto options = default_import_options(destination);
    EXPECT_TRUE(options);
    return *options;
}

std::vector<std::string> staging_left(hostsim::testing::HostSim& sim) {
    auto answer = sim.control(boost::json::object{{"leftovers", true}});
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> left;
    for (const auto& d : answer->at("directories").as_array()) left.emplace_back(d.as_string());
    return left;
}

TEST_F(Import, SelectedMembersAreRestoredAndProvenThenTheStagingIsGone) {
    auto prepared = prepare(*sim_, ifs_root(),
                            {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/BYE.MBR"},
                            true, options_for("DESTA"));
    const RestorePlan& plan = prepared->plan;
    ASSERT_TRUE(plan.destination.container);
    EXPECT_TRUE(plan.destination.container->exists);
    EXPECT_EQ(plan.destination.container->path, "/QSYS.LIB/DESTA.LIB/QRPGLESRC.FILE");
    ASSERT_EQ(plan.destination.items.size(), 2u);
    EXPECT_FALSE(plan.destination.items[0].exists);
    EXPECT_EQ(plan.destination.items[0].destination, "/QSYS.LIB/DESTA.LIB/QRPGLESRC.FILE/HELLO.MBR");

    const auto staging = *prepared->session.endpoint.staging_directory;
    auto outcome_ = run(execute_restore_plan(prepared->session, plan));
    ASSERT_EQ(outcome(outcome_.result), "<ok>") << [&] {
        std::string all;
        for (const auto& c : outcome_.receipt.commands) all += c.command + "\n";
        return all;
    }();
    const TransferReport& receipt = outcome_.receipt;
    EXPECT_EQ(receipt.source_job, "");
    EXPECT_EQ(receipt.destination_library, "DESTA");
    EXPECT_EQ(receipt.destination_state, DestinationState::Verified);
    EXPECT_FALSE(receipt.remote_outcome_unknown);
    EXPECT_TRUE(receipt.recovery_paths.empty());
    EXPECT_TRUE(receipt.cleanup_warnings.empty());
    ASSERT_EQ(receipt.items.size(), 2u);
    EXPECT_TRUE(receipt.items[0].verified && receipt.items[1].verified);
    EXPECT_EQ(receipt.rows.size(), 3u);  // the file and its two members
    EXPECT_TRUE(prepared->session.finished);
    const auto left = staging_left(*sim_);
    EXPECT_EQ(std::find(left.begin(), left.end(), staging), left.end());

    // Every restored member holds the saved records, with KEEP untouched.
    auto reader = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    reader.staging_directory = "/tmp";
    OperationRecord scratch;
    for (const std::string member : {"HELLO", "BYE"}) {
        const auto saved = run(members::export_member_verification(reader, "SRCLIB", "QRPGLESRC", member, scratch));
        const auto restored = run(members::export_member_verification(reader, "DESTA", "QRPGLESRC", member, scratch));
        ASSERT_TRUE(saved) << saved.error().display();
        ASSERT_TRUE(restored) << restored.error().display();
        EXPECT_EQ(*saved, *restored) << member;
    }
    const auto listed = run(members::list_destination_members(reader, "DESTA", "QRPGLESRC"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);

    // A second execution of the same plan: refused, and nothing runs again.
    auto again = run(execute_restore_plan(prepared->session, plan));
    EXPECT_EQ(outcome(again.result), "restore plan belongs to another session or has been superseded");
    EXPECT_TRUE(again.receipt.commands.empty());
}

TEST_F(Import, NothingIsRestoredWhenWhatThePreviewSawChanged) {
    struct Case {
        std::string what;
        std::function<void(Prepared&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a newer preview", [](Prepared& p) { ++p.session.generation; },
         "restore plan belongs to another session or has been superseded"},
        {"another session's plan", [](Prepared& p) { p.plan.session_id = "other"; },
         "restore plan belongs to another session or has been superseded"},
        {"no archive pinned", [](Prepared& p) { p.session.pinned.reset(); }, "no inspected archive"},
        {"a staged byte changed", [](Prepared&) { fault("read-flip", "file", "", 200); },
         "pinned archive changed after preview"},
        {"a listing that differs",
         [](Prepared& p) { p.session.pinned->listing.objects[0].text = "another text"; },
         "native archive contents changed after preview"},
        {"cancelled", [](Prepared& p) { cancel(p.session.cancel); }, "library copy cancelled"},
        {"the destination file removed",
         [](Prepared& p) {
             OperationRecord scratch;
             EXPECT_EQ(outcome(run(native::run_copy_command(p.session.endpoint, "QSYS/DLTF FILE(DESTB/QRPGLESRC)",
                                                           scratch))),
                       "<ok>");
         },
         "destination source-container creation/reuse decision changed after preview; make a new plan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = options_for("DESTB");
        options.member_container_policy = CreationPolicy::CreateIfMissing;
        auto prepared = prepare(*sim_, ifs_root(), {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"}, true, options);
        const auto staging = *prepared->session.endpoint.staging_directory;
        c.change(*prepared);
        auto outcome_ = run(execute_restore_plan(prepared->session, prepared->plan));
        EXPECT_EQ(outcome(outcome_.result), c.error);
        EXPECT_NE(outcome_.receipt.destination_state, DestinationState::Verified);
        for (const auto& command : outcome_.receipt.commands) {
            EXPECT_FALSE(command.command.starts_with("QSYS/RSTOBJ") || command.command.starts_with("QSYS/ADDPFM"))
                << command.command;
        }
        // The staging is removed whatever happened.
        EXPECT_TRUE(prepared->session.finished);
        const auto left = staging_left(*sim_);
        EXPECT_EQ(std::find(left.begin(), left.end(), staging), left.end());
        (void)sim_->clear_faults();
        // DESTB's HELLO was never written.
        auto reader = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
        const auto listed = run(members::list_destination_members(reader, "DESTB", "QRPGLESRC"));
        if (listed) { EXPECT_FALSE(listed->contains("HELLO")); }
    }
}

TEST_F(Import, ObjectsAreRestoredIntoALibraryCreatedForThemAndItsPreviewIsChecked) {
    auto options = options_for("NEWLIB");
    options.library_creation_policy = CreationPolicy::CreateIfMissing;
    // Someone creates the library between preview and execution.
    auto raced = prepare(*sim_, ifs_root(), {"/QSYS.LIB/SRCLIB.LIB/QCLSRC.FILE"}, false, options);
    EXPECT_FALSE(raced->plan.destination.library.exists);
    EXPECT_TRUE(raced->plan.destination.library.create);
    OperationRecord scratch;
    ASSERT_EQ(outcome(run(native::run_copy_command(raced->session.endpoint, "QSYS/CRTLIB LIB(NEWLIB)", scratch))),
              "<ok>");
    auto refused = run(execute_restore_plan(raced->session, raced->plan));
    EXPECT_EQ(outcome(refused.result), "destination library changed after preview; make a new plan");
    EXPECT_EQ(refused.result.error().category(), zezuz::error::ErrorCategory::Conflict);

    // A fresh preview of the library that now exists restores into it.
    auto prepared = prepare(*sim_, ifs_root(), {"/QSYS.LIB/SRCLIB.LIB/QCLSRC.FILE"}, false, options);
    EXPECT_TRUE(prepared->plan.destination.library.exists);
    ASSERT_EQ(prepared->plan.destination.items.size(), 1u);
    EXPECT_FALSE(prepared->plan.destination.items[0].exists);
    auto done = run(execute_restore_plan(prepared->session, prepared->plan));
    ASSERT_EQ(outcome(done.result), "<ok>");
    EXPECT_EQ(done.receipt.destination_state, DestinationState::Verified);
    auto reader = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    reader.staging_directory = "/tmp";
    const auto restored = run(members::export_member_verification(reader, "NEWLIB", "QCLSRC", "RUN", scratch));
    const auto saved = run(members::export_member_verification(reader, "SRCLIB", "QCLSRC", "RUN", scratch));
    ASSERT_TRUE(saved) << saved.error().display();
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, *saved);

    // The object now exists: a new preview says so.
    auto again = prepare(*sim_, ifs_root(), {"/QSYS.LIB/SRCLIB.LIB/QCLSRC.FILE"}, false, options);
    ASSERT_EQ(again->plan.destination.items.size(), 1u);
    EXPECT_TRUE(again->plan.destination.items[0].exists);
    const auto receipt = run(close_destination_session(again->session));
    EXPECT_TRUE(again->session.finished);
    EXPECT_TRUE(receipt.cleanup_warnings.empty());
}

}  // namespace
