// Export of a selection against host-sim as its own process: a plan made for
// another operation is refused before any command and the endpoint is still
// cleaned up; a whole export saves, proves, streams, verifies and removes its
// staging.

#include "endpoints.hpp"

#include "rudiv/src/transfer/export.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::run;

// Exports objects and source members from a simulated host and checks the refusals, a lost
// connection, a damaged read and one complete run. A plan comes from export_step or is built by
// hand, and export_selection takes it together with an operation id, writes the archive to an
// ArchiveOutput and returns a result, evidence and a command record. The id must equal the plan's
// and also names the staging directory, which has to be gone after success and failure alike. Each
// call to export_selection gets a newly opened endpoint, since the first test shows that it closes
// the sessions.
class Export : public rudiv::testing::SimSuite<Export> {
public:
    // The refusal cases rely on what is left out here: NOLIB, NOPE, NOFILE and the member NOPE
    // must not be added. HELLO is the one member that can be exported.
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
              {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]}]}]}]
        })")
            .as_object();
    }
};

// Despite its name it keeps every byte in memory, so that the length and digest of what was really
// delivered can be compared with what the export reports.
class NoOutput final : public stream::ArchiveOutput {
public:
    base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
        // The span does not own its bytes, so they are copied before the coroutine returns.
        // Reporting the full size tells the caller that nothing is left to write.
        data.insert(data.end(), bytes.begin(), bytes.end());
        co_return bytes.size();
    }
    base::async::Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
    std::vector<std::uint8_t> data;
};

TEST_F(Export, APlanOfAnotherOperationIsRefusedBeforeAnyCommandAndTheSessionsAreClosed) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto request = export_request_for_container("SRCLIB", 1 << 20);
    ASSERT_TRUE(request);
    // The plan carries the id beginning 0123 while the call below passes the one beginning fedc.
    // The request itself is valid, so the differing ids are the reason for the refusal.
    const export_::ExportPlan plan{"0123456789abcdef0123456789abcdef", *request};
    auto [sender, receiver] = base::async::watch(ProgressSnapshot{});
    NoOutput output;
    // The host's own count is taken as well as the record, so a command that was sent but not
    // recorded would still be noticed.
    const auto before = counts().request("command", "run-command");
    const auto outcome = run(export_::export_selection(endpoint, "fedcba9876543210fedcba9876543210", plan, output,
                                                       new_cancel_flag(), &sender));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().display(), "export plan belongs to another source session");
    EXPECT_EQ(outcome.result.error().category(), zezuz::error::ErrorCategory::InvalidInput);
    EXPECT_TRUE(outcome.record.commands.empty());
    EXPECT_EQ(counts().request("command", "run-command"), before);
    // The receiver shows the last phase published, so the clean-up was announced even though the
    // export did no work.
    EXPECT_EQ(receiver.borrow().phase, TransferPhase::CleaningUp);
    EXPECT_EQ(outcome.record.phase, TransferPhase::Validating);  // publishing the clean-up stores nothing
    EXPECT_TRUE(outcome.record.cleanup_warnings.empty());
    // The sessions are emptied in the caller's own endpoint, so it cannot be used for another
    // export.
    EXPECT_FALSE(endpoint.command.has_value());
    EXPECT_FALSE(endpoint.files.has_value());
    EXPECT_FALSE(outcome.remote_outcome_unknown);
}

TEST_F(Export, ASelectionTheHostDoesNotHoldIsRefusedBeforeAnythingIsCreated) {
    struct Case {
        std::string what;
        zezuz::Result<ExportRequest> request;
        std::string error;
    };
    // These paths and names are well formed and pass request validation, which the assertion in
    // the loop confirms. The refusal can therefore come just from asking the host.
    const std::vector<Case> cases = {
        {"missing object", object_export_request({"/QSYS.LIB/SRCLIB.LIB/NOPE.PGM"}, 1 << 20),
         "selected source object is missing"},
        {"missing library", export_request_for_container("NOLIB", 1 << 20), "source path is not an ZID i library"},
        {"members of no source file", member_export_request({"/QSYS.LIB/SRCLIB.LIB/NOFILE.FILE/A.MBR"}, 1 << 20),
         "selected members require a source physical file"},
    };
    const std::string id = "0123456789abcdef0123456789abcdef";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.request);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        NoOutput output;
        // Building the plan by hand with the matching id passes the ownership check and skips
        // export_step, so export_selection has to find the missing object by itself.
        const auto outcome = run(export_::export_selection(endpoint, id, export_::ExportPlan{id, *c.request}, output,
                                                           new_cancel_flag(), nullptr));
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().display(), c.error);
        for (const auto& command : outcome.record.commands) {
            // CHKOBJ looks at an object without changing anything. The loop also accepts an empty
            // record, since a case may be refused without running a command.
            EXPECT_TRUE(command.command.starts_with("QSYS/CHKOBJ ")) << command.command;
        }
        EXPECT_TRUE(outcome.record.cleanup_warnings.empty());
        EXPECT_FALSE(outcome.remote_outcome_unknown);
    }
}

// The connection lost while the selection is checked: the export fails with
// the lost connection and an unknown outcome, never as a selection the host
// refused (a library that is no library, a file that is no source file).
TEST_F(Export, AConnectionLostWhileTheSelectionIsCheckedIsNotARefusedSelection) {
    // The server and point name the request at which the connection is closed, so each case breaks
    // a different check of the selection.
    struct Case {
        std::string what;
        zezuz::Result<ExportRequest> request;
        std::string server;
        std::string point;
    };
    const std::vector<Case> cases = {
        {"the library's attributes", export_request_for_container("SRCLIB", 1 << 20), "file", "list-attributes"},
        {"the source file's description",
         member_export_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"}, 1 << 20), "command",
         "call-program"},
    };
    const std::string id = "0123456789abcdef0123456789abcdef";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.request);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        // The fault is set after the endpoint is open, so that it meets the export's own requests
        // and not those that open the sessions.
        fault("close", c.server, c.point, 0);
        NoOutput output;
        const auto outcome = run(export_::export_selection(endpoint, id, export_::ExportPlan{id, *c.request}, output,
                                                           new_cancel_flag(), nullptr));
        (void)sim_->clear_faults();
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().category(), zezuz::error::ErrorCategory::Connection)
            << outcome.result.error().display();
        // Both refusal texts are tested in both cases, because either one would wrongly tell the
        // user that the selection is at fault.
        EXPECT_NE(outcome.result.error().display(), "source path is not an ZID i library");
        EXPECT_NE(outcome.result.error().display(), "selected members require a source physical file");
        // In the missing-object cases this flag is false, because the host answered. Here the
        // answer was lost, so the outcome on the host has to be reported as unknown.
        EXPECT_TRUE(outcome.remote_outcome_unknown);
    }
}

TEST_F(Export, AMemberSelectionIsSavedProvenStreamedAndVerified) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto request = member_export_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"}, 1 << 24);
    ASSERT_TRUE(request);
    const std::string id = "00112233445566778899aabbccddeeff";
    // A member the source does not hold is refused when the export is planned.
    auto missing = member_export_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/NOPE.MBR"}, 1 << 24);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(run(export_::export_step(endpoint, id, *missing)));
    // The same endpoint and id are used again after the refused planning, which shows that a
    // refusal at this stage leaves the sessions open.
    const auto planned = run(export_::export_step(endpoint, id, *request));
    ASSERT_TRUE(planned) << planned.error().display();
    // This is a reference into planned, so planned must live until the export has finished.
    const export_::ExportPlan& plan = *planned;
    EXPECT_EQ(plan.operation_id, id);
    NoOutput output;
    const auto outcome = run(export_::export_selection(endpoint, id, plan, output, new_cancel_flag(), nullptr));
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(outcome.result->size, output.data.size());
    // A save file consists of whole 528-byte records, so any remainder would mean a cut or padded
    // archive.
    EXPECT_EQ(outcome.result->size % 528, 0u);
    ASSERT_TRUE(outcome.evidence);
    // The member is listed under its source file, with the file's type and attribute in the same
    // entry.
    EXPECT_TRUE(outcome.evidence->inventory.contains(LibraryObject{"QRPGLESRC", "*FILE", "HELLO", "PF"}));
    EXPECT_TRUE(outcome.record.cleanup_warnings.empty());
    // The staging directory is named after the operation id and the endpoint's role, and the check
    // reads the host's directory on disk instead of asking the client.
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "tmp" / ("zezuz-copy-" + id + "-source")));

    // The export's evidence is what an import of its archive accepts.
    const auto evidence = export_::archive_evidence(outcome);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->archive_length, output.data.size());
    // The digest is computed from the bytes that the output received, so it would differ if the
    // evidence described anything other than the delivered archive.
    EXPECT_EQ(evidence->archive_sha256, rudiv::testing::sha256_hex(std::string(output.data.begin(), output.data.end())));
    EXPECT_EQ(evidence->source_name_ccsid, 37);
    EXPECT_EQ(rudiv::testing::outcome(import::validate_manifest(*evidence, 1 << 24)), "<ok>");
    // The copy still holds its evidence and has just its result replaced. Evidence left over from
    // an export that failed must therefore not be handed out.
    auto failed = outcome;
    failed.result = std::unexpected(data_error("exported/source archive SHA-256 mismatch"));
    EXPECT_FALSE(export_::archive_evidence(failed));

    // The archive's last byte (past the end of the smaller report files read
    // before it) read differently once, in the download: the verify read
    // finds another archive, and the staging still goes.
    fault("read-flip", "file", "", static_cast<std::int64_t>(outcome.result->size - 1));
    NoOutput other;
    // A second id gives this run its own staging directory, so the check at the end cannot be met
    // by the removal of the first one.
    const std::string again = "ffeeddccbbaa99887766554433221100";
    auto second = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    // The flipped offset was taken from the size of the first archive. Exporting the same member
    // again should give an archive at least that long, otherwise the fault would never be reached.
    const auto replanned = run(export_::export_step(second, again, *request));
    ASSERT_TRUE(replanned) << replanned.error().display();
    const auto refused = run(export_::export_selection(second, again, *replanned, other, new_cancel_flag(), nullptr));
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().display(), "exported/source archive SHA-256 mismatch");
    // The host answered throughout, so a digest mismatch is a known failure and not an uncertain
    // one.
    EXPECT_FALSE(refused.remote_outcome_unknown);
    EXPECT_FALSE(std::filesystem::exists(ifs_root() / "tmp" / ("zezuz-copy-" + again + "-source")));
}

}  // namespace
