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

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::import;
using rudiv::testing::outcome;
using rudiv::testing::run;

class Import : public rudiv::testing::SimSuite<Import> {
public:
    static boost::json::object host_config() {
        auto config = boost::json::parse(R"({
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
        // One destination of another layout for every point of the cut sweep
        // below, each holding an older HELLO beside KEEP.
        auto& libraries = config.at("libraries").as_array();
        for (int i = 0; i < kCutLibraries; ++i) {
            libraries.push_back(boost::json::parse(R"({"name": ")" + cut_library(i) + R"(", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 273, "members": [
                {"name": "HELLO", "type": "RPGLE", "lines": ["old"]},
                {"name": "KEEP", "type": "RPGLE", "lines": ["kept"]}]}]})"));
        }
        return config;
    }
    static constexpr int kCutLibraries = 64;
    static std::string cut_library(int i) { return "CUTM" + std::to_string(100 + i).substr(1); }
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
    auto restore_request = build_restore_request(evidence, options);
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

// The QTEMP objects still on the host once the jobs of the connections
// closed before have ended: a job ends a moment after its connection goes.
boost::json::array qtemp_left(hostsim::testing::HostSim& sim) {
    boost::json::array left;
    for (int look = 0; look < 2000; ++look) {
        auto answer = sim.control(boost::json::object{{"leftovers", true}});
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return left;
        left = answer->at("qtemp").as_array();
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return left;
}

std::vector<std::string> staging_left(hostsim::testing::HostSim& sim) {
    auto answer = sim.control(boost::json::object{{"leftovers", true}});
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> left;
    for (const auto& d : answer->at("directories").as_array()) left.emplace_back(d.as_string());
    return left;
}

// The records of `member` in `library`/QRPGLESRC as host-sim holds them, a
// line each with its trailing blanks dropped.
std::string held_text(hostsim::testing::HostSim& sim, const std::string& library, const std::string& member) {
    auto answer = sim.control(boost::json::object{
        {"memberRecords", boost::json::object{{"library", library}, {"file", "QRPGLESRC"}, {"member", member}}}});
    std::string all;
    if (!answer) return all;
    for (const auto& r : answer->at("records").as_array()) {
        std::string line(r.at("text").as_string());
        while (!line.empty() && line.back() == ' ') line.pop_back();
        all += line + "\n";
    }
    return all;
}

// After a restore of the saved HELLO over an older one into `library`
// (beside KEEP) that ended `done` or not: KEEP as it was; HELLO the old one
// or the saved one (the saved one when done, and then only if the report
// says the restore was attempted or names it), or gone with its backup
// left; every other member named among the recovery paths.
void expect_members_as_reported(hostsim::testing::HostSim& sim, NativeEndpoint& reader, const std::string& library,
                                bool done, const TransferReport& receipt) {
    const auto named = [&](const std::string& path) {
        return std::find(receipt.recovery_paths.begin(), receipt.recovery_paths.end(), path) !=
               receipt.recovery_paths.end();
    };
    std::string recovery;
    for (const auto& path : receipt.recovery_paths) recovery += path + "\n";
    const std::string saved = "**FREE\ndsply 'hello';\nreturn;\n";
    const auto listed = run(members::list_destination_members(reader, library, "QRPGLESRC"));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(held_text(sim, library, "KEEP"), "kept\n");
    const auto hello = held_text(sim, library, "HELLO");
    if (done) {
        EXPECT_EQ(hello, saved);
    }
    if (listed->contains("HELLO")) {
        EXPECT_TRUE(hello == "old\n" || hello == saved) << hello;
        if (hello == saved && !done) {
            EXPECT_TRUE(receipt.destination_state == DestinationState::RestoreAttempted ||
                        named("/QSYS.LIB/" + library + ".LIB/QRPGLESRC.FILE/HELLO.MBR"))
                << recovery;
        }
    } else {
        EXPECT_FALSE(done);
        bool backup = false;
        for (const auto& [name, entry] : *listed) backup = backup || name.starts_with("IB");
        EXPECT_TRUE(backup) << "the old HELLO is gone without a backup";
    }
    for (const auto& [name, entry] : *listed) {
        if (name == "KEEP" || name == "HELLO") continue;
        EXPECT_TRUE(named("/QSYS.LIB/" + library + ".LIB/QRPGLESRC.FILE/" + name + ".MBR")) << name << "\n"
                                                                                            << recovery;
    }
}

// What the host holds after a restore into `library` that ended `done` or
// not, read once its job has ended (`qtemp`: the QTEMP objects of the jobs
// alive then): none of the staging's QTEMP objects, the staging directory
// removed or named, and the destination as expect_members_as_reported
// says, or a new library that exists only when done or named.
void expect_host_as_reported(hostsim::testing::HostSim& sim, const boost::json::array& qtemp,
                             const std::vector<std::string>& qtemp_names, const std::string& staging,
                             const std::string& library, bool new_library, bool done, const TransferReport& receipt) {
    std::string recovery;
    for (const auto& path : receipt.recovery_paths) recovery += path + "\n";
    for (const auto& o : qtemp) {
        const std::string name(o.at("name").as_string());
        EXPECT_EQ(std::find(qtemp_names.begin(), qtemp_names.end(), name), qtemp_names.end()) << name;
        EXPECT_FALSE(name.starts_with("IX")) << name;
    }
    const auto directories = staging_left(sim);
    if (std::find(directories.begin(), directories.end(), staging) != directories.end()) {
        EXPECT_NE(std::find(receipt.recovery_paths.begin(), receipt.recovery_paths.end(), staging),
                  receipt.recovery_paths.end())
            << recovery;
    }
    auto reader = rudiv::testing::open_endpoint(sim, "destination", base::async::steady_clock());
    reader.staging_directory = "/tmp";
    if (!new_library) {
        expect_members_as_reported(sim, reader, library, done, receipt);
        return;
    }
    OperationRecord scratch;
    auto exists = run(restore::object_exists(reader, "QSYS", library, "LIB", scratch));
    ASSERT_TRUE(exists) << exists.error().display();
    if (done) {
        EXPECT_TRUE(*exists);
    }
    if (*exists && !done) {
        bool listed = false;
        for (const auto& path : receipt.recovery_paths) listed = listed || path.starts_with("/QSYS.LIB/" + library + ".LIB");
        EXPECT_TRUE(listed || receipt.created_destination_library) << recovery;
    }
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

// A member's records, source type and text as host-sim holds them.
boost::json::object member_records(hostsim::testing::HostSim& sim, const std::string& library, const std::string& member) {
    auto answer = sim.control(boost::json::object{
        {"memberRecords", boost::json::object{{"library", library}, {"file", "QRPGLESRC"}, {"member", member}}}});
    EXPECT_TRUE(answer) << library << "/" << member << ": " << answer.error();
    if (!answer) return {};
    answer->erase("changed");
    return *answer;
}

TEST_F(Import, MembersAreRestoredIntoALibraryAndFileCreatedForThem) {
    auto options = options_for("MBRLIB");
    options.library_creation_policy = CreationPolicy::CreateIfMissing;
    options.member_container_policy = CreationPolicy::CreateIfMissing;
    const std::vector<std::string> paths = {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR",
                                            "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/BYE.MBR"};
    auto prepared = prepare(*sim_, ifs_root(), paths, true, options);
    EXPECT_FALSE(prepared->plan.destination.library.exists);
    EXPECT_TRUE(prepared->plan.destination.library.create);
    ASSERT_TRUE(prepared->plan.destination.container);
    EXPECT_FALSE(prepared->plan.destination.container->exists);
    const auto staging = *prepared->session.endpoint.staging_directory;
    auto done = run(execute_restore_plan(prepared->session, prepared->plan));
    ASSERT_EQ(outcome(done.result), "<ok>") << [&] {
        std::string all;
        for (const auto& c : done.receipt.commands) all += c.command + "\n";
        return all;
    }();
    const TransferReport& receipt = done.receipt;
    EXPECT_EQ(receipt.destination_state, DestinationState::Verified);
    EXPECT_FALSE(receipt.remote_outcome_unknown);
    EXPECT_TRUE(receipt.recovery_paths.empty()) << receipt.recovery_paths.front();
    EXPECT_TRUE(receipt.cleanup_warnings.empty());
    ASSERT_EQ(receipt.items.size(), 2u);
    EXPECT_TRUE(receipt.items[0].verified && receipt.items[1].verified);
    EXPECT_TRUE(prepared->session.finished);
    const auto left = staging_left(*sim_);
    EXPECT_EQ(std::find(left.begin(), left.end(), staging), left.end());
    const auto qtemp = qtemp_left(*sim_);
    EXPECT_TRUE(qtemp.empty()) << boost::json::serialize(qtemp);
    for (const std::string member : {"HELLO", "BYE"}) {
        EXPECT_EQ(member_records(*sim_, "MBRLIB", member), member_records(*sim_, "SRCLIB", member)) << member;
    }
    auto reader = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    const auto listed = run(members::list_destination_members(reader, "MBRLIB", "QRPGLESRC"));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 2u);

    // Another job creates the library between preview and execution: refused,
    // and nothing is restored into it.
    auto raced = prepare(*sim_, ifs_root(), {paths[0]}, true, [] {
        auto o = options_for("RACELIB");
        o.library_creation_policy = CreationPolicy::CreateIfMissing;
        o.member_container_policy = CreationPolicy::CreateIfMissing;
        return o;
    }());
    OperationRecord scratch;
    ASSERT_EQ(outcome(run(native::run_copy_command(reader, "QSYS/CRTLIB LIB(RACELIB)", scratch))), "<ok>");
    auto refused = run(execute_restore_plan(raced->session, raced->plan));
    EXPECT_EQ(outcome(refused.result), "destination library changed after preview; make a new plan");
    for (const auto& command : refused.receipt.commands) {
        EXPECT_FALSE(command.command.starts_with("QSYS/RSTOBJ") || command.command.starts_with("QSYS/CRTLIB"))
            << command.command;
    }
    EXPECT_FALSE(run(restore::check_object_exists(reader, "RACELIB", "QRPGLESRC", "FILE", scratch)).value_or(true));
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

    // A library that stays missing until execution is created for the object.
    auto fresh_options = options;
    fresh_options.destination = "OBJLIB";
    auto fresh = prepare(*sim_, ifs_root(), {"/QSYS.LIB/SRCLIB.LIB/QCLSRC.FILE"}, false, fresh_options);
    EXPECT_TRUE(fresh->plan.destination.library.create);
    auto created = run(execute_restore_plan(fresh->session, fresh->plan));
    ASSERT_EQ(outcome(created.result), "<ok>");
    EXPECT_EQ(created.receipt.destination_state, DestinationState::Verified);
    EXPECT_EQ(created.receipt.created_destination_library, "/QSYS.LIB/OBJLIB.LIB");
    EXPECT_TRUE(created.receipt.recovery_paths.empty()) << created.receipt.recovery_paths.front();

    // The object now exists: a new preview says so.
    auto again = prepare(*sim_, ifs_root(), {"/QSYS.LIB/SRCLIB.LIB/QCLSRC.FILE"}, false, options);
    ASSERT_EQ(again->plan.destination.items.size(), 1u);
    EXPECT_TRUE(again->plan.destination.items[0].exists);
    const auto receipt = run(finish_staging(again->session));
    EXPECT_TRUE(again->session.finished);
    EXPECT_TRUE(receipt.cleanup_warnings.empty());
}

// The two restores the sweeps below break at each of their steps.
struct RestoreScenario {
    std::string what;
    std::vector<std::string> paths;
    bool members;
    bool new_library;
};
const RestoreScenario kRestoreScenarios[] = {
    {"members over an older HELLO", {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"}, true, false},
    {"objects into a new library", {"/QSYS.LIB/SRCLIB.LIB/QCLSRC.FILE"}, false, true},
};

// The command connection of an import cut at one step of its restore, at
// points drawn from a fixed seed among the steps of each kind: the request
// cut on its way in, its reply lost, or its reply cut short. Nothing is
// reported done that the host did not complete, the endpoint refuses every
// later command at once, and whatever the host holds afterwards (read from a
// new connection and host-sim's own state) is either as it was, as reported,
// or named among the recovery paths.
TEST_F(Import, ACommandConnectionCutAtAnyStepOfARestoreLeavesTheHostAsReported) {
    const auto& scenarios = kRestoreScenarios;
    struct Point {
        std::size_t scenario;
        std::string command;  // the CL command hit, as its text starts after "QSYS/"
        std::string mode;     // "cut-request", "close" or "truncate" (the first run only)
        std::string which;    // "first", "last" or "drawn": which run of the command
    };
    const Point points[] = {
        {0, "RSTOBJ", "cut-request", "first"}, {0, "RSTOBJ", "close", "first"},
        {0, "CPYSRCF", "truncate", "first"},   {0, "ADDPFM", "close", "first"},
        {0, "RNMM", "cut-request", "drawn"},   {0, "RNMM", "close", "drawn"},
        {0, "RMVM", "truncate", "first"},      {0, "CHGPFM", "close", "first"},
        {0, "DLTF", "truncate", "first"},      {0, "RMVLNK", "close", "drawn"},
        {0, "RMVLNK", "close", "last"},        {0, "RMVDIR", "cut-request", "last"},
        {0, "DLTF", "cut-request", "last"},    {1, "CRTLIB", "close", "first"},
        {1, "RSTOBJ", "truncate", "first"},    {1, "RSTOBJ", "cut-request", "first"},
        {1, "DLTF", "close", "drawn"},         {1, "RMVDIR", "truncate", "first"},
    };
    ASSERT_LE(std::size(points) + std::size(scenarios), static_cast<std::size_t>(kCutLibraries));
    std::mt19937 draw(20261221);
    int next_library = 0;
    const auto options_of = [&](const RestoreScenario& s) {
        auto options =
            options_for(s.new_library ? "CUTN" + std::to_string(10 + next_library) : cut_library(next_library));
        ++next_library;
        options.overwrite = true;
        if (s.new_library) options.library_creation_policy = CreationPolicy::CreateIfMissing;
        return options;
    };
    // Each scenario once whole: the commands it runs, in order.
    std::vector<std::vector<std::string>> baselines;
    for (const RestoreScenario& s : scenarios) {
        auto prepared = prepare(*sim_, ifs_root(), s.paths, s.members, options_of(s));
        const std::size_t first = prepared->session.record.commands.size();
        auto done = run(execute_restore_plan(prepared->session, prepared->plan));
        ASSERT_EQ(outcome(done.result), "<ok>") << s.what << [&] {
            std::string all;
            for (const auto& c : done.receipt.commands) all += c.command.substr(0, 90) + "\n";
            return all;
        }();
        std::vector<std::string> commands;
        for (std::size_t i = first; i < done.receipt.commands.size(); ++i) {
            commands.push_back(done.receipt.commands[i].command);
        }
        baselines.push_back(std::move(commands));
    }
    const auto text = [](const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    };
    for (const Point& p : points) {
        const RestoreScenario& s = scenarios[p.scenario];
        const auto& baseline = baselines[p.scenario];
        // The runs of the command in the whole run, and the one hit.
        std::vector<std::size_t> runs;
        for (std::size_t i = 0; i < baseline.size(); ++i) {
            if (baseline[i].starts_with("QSYS/" + p.command + " ")) runs.push_back(i);
        }
        ASSERT_FALSE(runs.empty()) << p.command << "\n" << text(baseline);
        const std::size_t nth = p.which == "first" ? 0
                                : p.which == "last"
                                    ? runs.size() - 1
                                    : std::uniform_int_distribution<std::size_t>(0, runs.size() - 1)(draw);
        const std::size_t at = runs[nth];
        const auto options = options_of(s);
        SCOPED_TRACE(s.what + ": " + p.mode + " at " + p.command + " (" + std::to_string(at) + ") into " +
                     options.destination);
        auto prepared = prepare(*sim_, ifs_root(), s.paths, s.members, options);
        DestinationSession& session = prepared->session;
        const std::size_t first = session.record.commands.size();
        const std::string staging = *session.endpoint.staging_directory;
        const std::vector<std::string> qtemp_names = {session.endpoint.save_file_name, session.endpoint.outfile_name,
                                                      "QRPGLESRC", "QCLSRC"};
        const auto before = counts().request("command", "run-command");
        if (p.mode == "cut-request") {
            fault("cut-request", "command", "run-command", static_cast<std::int64_t>(at));
        } else if (p.mode == "close") {
            fault("close", "command", p.command, static_cast<std::int64_t>(nth));
        } else {
            // Fewer bytes than a reply's header.
            fault("truncate", "command", p.command, std::uniform_int_distribution<std::int64_t>(1, 19)(draw));
            ASSERT_EQ(nth, 0u);
        }
        auto cut = run(execute_restore_plan(session, prepared->plan));
        (void)sim_->clear_faults();
        const TransferReport& receipt = cut.receipt;
        // The commands before the cut ran and were answered; none after it
        // reached the host.
        const auto verb = [](const std::string& command) { return command.substr(0, command.find(' ')); };
        std::vector<std::string> answered, expected;
        for (std::size_t i = first; i < receipt.commands.size(); ++i)
            answered.push_back(verb(receipt.commands[i].command));
        for (std::size_t i = 0; i < at; ++i) expected.push_back(verb(baseline[i]));
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(counts().request("command", "run-command") - before, at + 1);
        OperationRecord scratch;
        EXPECT_EQ(outcome(run(native::run_copy_command(session.endpoint, "QSYS/CHKOBJ OBJ(QSYS/SRCLIB) OBJTYPE(*LIB)",
                                                       scratch))),
                  "library-copy command transport is unusable");
        // A step of the restore itself cut: failed, its outcome open.
        std::size_t cleanup_from = baseline.size();
        while (cleanup_from > 0 && (baseline[cleanup_from - 1].starts_with("QSYS/DLTF ") ||
                                    baseline[cleanup_from - 1].starts_with("QSYS/RMVDIR ") ||
                                    baseline[cleanup_from - 1].starts_with("QSYS/RMVLNK "))) {
            --cleanup_from;
        }
        const bool cleanup = at >= cleanup_from;
        if (!cleanup) {
            EXPECT_FALSE(cut.result);
            EXPECT_TRUE(receipt.remote_outcome_unknown);
            EXPECT_NE(receipt.destination_state, DestinationState::Verified);
        }
        if (!cut.result) {
            EXPECT_NE(receipt.destination_state, DestinationState::Verified);
        }

        // What the host holds: the job and its QTEMP gone, the staging
        // directory removed or named, the destination as reported.
        auto left = sim_->control(boost::json::object{{"leftovers", true}});
        ASSERT_TRUE(left) << left.error();
        expect_host_as_reported(*sim_, left->at("qtemp").as_array(), qtemp_names, staging, options.destination,
                                s.new_library, cut.result.has_value(), receipt);
    }
}

// The same two restores with one CL command refused by the host (CPF9898, as
// an object in use makes it): each command's first run, and the member
// renames, removals and changes at every run, so that a backout meets the
// refusal too. The host answered, so the connection stays and the job
// cleans up: its QTEMP staging goes, the staging directory goes or is
// named, and the destination is either as it was, as reported, or named
// among the recovery paths. A refusal is never reported done.
TEST_F(Import, ACommandTheHostRefusesAtAnyStepOfARestoreLeavesTheHostAsReported) {
    const auto& scenarios = kRestoreScenarios;
    // The libraries after those of the cut sweep above.
    int next_library = 30;
    int next_new = 60;
    const auto options_of = [&](const RestoreScenario& s) {
        auto options = options_for(s.new_library ? "REFN" + std::to_string(next_new++) : cut_library(next_library++));
        options.overwrite = true;
        if (s.new_library) options.library_creation_policy = CreationPolicy::CreateIfMissing;
        return options;
    };
    const auto verb = [](const std::string& command) {
        const auto name = command.substr(0, command.find(' '));
        return name.starts_with("QSYS/") ? name.substr(5) : name;
    };
    struct Point {
        std::size_t scenario;
        std::string command;
        bool every_run;
    };
    std::vector<Point> points;
    for (std::size_t i = 0; i < std::size(scenarios); ++i) {
        const RestoreScenario& s = scenarios[i];
        auto prepared = prepare(*sim_, ifs_root(), s.paths, s.members, options_of(s));
        const std::size_t first = prepared->session.record.commands.size();
        auto done = run(execute_restore_plan(prepared->session, prepared->plan));
        ASSERT_EQ(outcome(done.result), "<ok>") << s.what;
        std::set<std::string> seen;
        for (std::size_t c = first; c < done.receipt.commands.size(); ++c) {
            const auto name = verb(done.receipt.commands[c].command);
            if (!seen.insert(name).second) continue;
            points.push_back({i, name, false});
            if (name == "RNMM" || name == "RMVM" || name == "CHGPFM") points.push_back({i, name, true});
        }
    }
    ASSERT_LE(next_library + std::count_if(points.begin(), points.end(), [](const Point& p) { return p.scenario == 0; }),
              kCutLibraries);
    for (const Point& p : points) {
        const RestoreScenario& s = scenarios[p.scenario];
        const auto options = options_of(s);
        SCOPED_TRACE(s.what + ": " + p.command + (p.every_run ? " refused at every run" : " refused once") + " into " +
                     options.destination);
        auto prepared = prepare(*sim_, ifs_root(), s.paths, s.members, options);
        DestinationSession& session = prepared->session;
        const std::string staging = *session.endpoint.staging_directory;
        const std::vector<std::string> qtemp_names = {session.endpoint.save_file_name, session.endpoint.outfile_name,
                                                      "QRPGLESRC", "QCLSRC"};
        fault("fail-command", "command", p.command, std::nullopt, !p.every_run);
        auto refused = run(execute_restore_plan(session, prepared->plan));
        (void)sim_->clear_faults();
        const TransferReport& receipt = refused.receipt;
        // The refused command was sent, and answered.
        bool sent = false;
        for (const auto& c : receipt.commands) sent = sent || verb(c.command) == p.command;
        EXPECT_TRUE(sent);
        if (refused.result) {
            EXPECT_EQ(receipt.destination_state, DestinationState::Verified);
            EXPECT_FALSE(receipt.cleanup_warnings.empty()) << "a refusal that changed nothing";
        } else {
            EXPECT_NE(receipt.destination_state, DestinationState::Verified);
            EXPECT_NE(refused.result.error().category(), zezuz::error::ErrorCategory::Connection)
                << refused.result.error().display();
        }
        EXPECT_TRUE(session.finished);

        // The job's QTEMP gone with it, the staging directory removed or
        // named, the destination as reported.
        expect_host_as_reported(*sim_, qtemp_left(*sim_), qtemp_names, staging, options.destination, s.new_library,
                                refused.result.has_value(), receipt);
    }
}

}  // namespace
