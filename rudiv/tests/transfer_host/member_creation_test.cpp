// Member creation against host-sim as its own process. The transferred save
// file is made by host-sim's own save in the destination job's QTEMP.

#include "endpoints.hpp"

#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/members/creation.hpp"
#include "rudiv/src/transfer/members/verification.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::outcome;
using rudiv::testing::run;

// The fixture adds only the host's contents; sim_, the simulated host that the tests open their
// endpoints on, comes from the base. QTEMP belongs to a single job, so whatever a test stages
// there must be made through the same endpoint that create_members later gets.
class MemberCreation : public rudiv::testing::SimSuite<MemberCreation> {
public:
    // SRCLIB is the source of each request here. DESTLIB holds a HELLO to replace, a KEEP that no
    // request names, and no BYE. ROLLLIB has a HELLO of its own, used by the last test alone, so
    // its before-and-after comparison does not rest on what the others publish into DESTLIB. A
    // source record gives 12 bytes to sequence number and date, so length 92 leaves 80 for text
    // and 112 leaves 100; together with the differing ccsid, a record has to be refitted, not just
    // moved.
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [
            {"name": "SRCLIB", "text": "sources", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "HELLO", "type": "RPGLE", "text": "says hello", "lines": ["**FREE", "dsply 'hello';", "return;"]},
                {"name": "BYE", "type": "RPGLE", "lines": ["**FREE", "return;"]}]}]},
            {"name": "DESTLIB", "text": "destination", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 273, "members": [
                {"name": "HELLO", "type": "RPGLE", "lines": ["old"]},
                {"name": "KEEP", "type": "RPGLE", "lines": ["kept"]}]}]},
            {"name": "ROLLLIB", "text": "rollback destination", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 273, "members": [
                {"name": "HELLO", "type": "RPGLE", "text": "the old one", "lines": ["old", "lines"]}]}]}]
        })")
            .as_object();
    }
};

// Turns bare member names into library paths, so HELLO becomes
// /QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR. The destination is DESTLIB throughout; a test
// that needs another library changes destination_library on the returned copy. The check is an
// EXPECT because an ASSERT can only be used in a function returning void, and its message is
// evaluated only on failure, when there is an error to show.
CopyRequest member_request(const std::vector<std::string>& members, bool overwrite) {
    std::vector<std::string> paths;
    for (const auto& m : members) paths.push_back("/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/" + m + ".MBR");
    auto request = member_copy_request(paths, "/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE", 1 << 24);
    EXPECT_TRUE(request) << request.error().display();
    request->overwrite = overwrite;
    return *request;
}

// The request's selection saved into the endpoint's save file by host-sim's
// own save, and the saved snapshot as its save report gives it.
zezuz::Result<NativeReport> saved_selection(NativeEndpoint& endpoint, const CopyRequest& request,
                                            OperationRecord& record) {
    // The save file has to exist by now, so the callers run create_staging first. The save writes
    // its report to SAVEOUT, and the query below reads that same name, so the two must change
    // together. Both steps log into the caller's record, which therefore already holds commands
    // before create_members starts.
    auto saved = run(native::run_copy_command(
        endpoint, native::savobj_select_command(request, endpoint.save_file_name, "SAVEOUT"), record));
    if (!saved) {
        return std::unexpected(std::move(saved.error()));
    }
    const auto text = run(native::fetch_report_text(
        endpoint, reports::outfile_rows_sql(reports::ReportKind::Save, 37, "SAVEOUT"), record));
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return reports::parse_copy_report(*text, false, request, {});
}

// Two refusals at different depths: a selection of whole objects is turned away before a single
// command is sent, while the leftover file is found only by asking the host, so there the test
// checks which commands were sent instead of expecting none.
TEST_F(MemberCreation, OnlyAMemberSelectionIsPublishedAndALeftoverStagingFileIsRefused) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    record.operation_id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    auto objects = object_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE"}, "DESTLIB", 1 << 20);
    ASSERT_TRUE(objects);
    // The last value is empty here; further down it is true where host_config already has the
    // destination source file and false for the library that was missing at preview. Objects and
    // owners can stay empty, since the refusal comes from the kind of selection.
    const members::MemberCreationInput wrong{*objects, {}, {}, false, std::nullopt};
    EXPECT_EQ(outcome(run(members::create_members(endpoint, wrong, new_cancel_flag(), record, nullptr))),
              "member publication requires a member selection");
    EXPECT_TRUE(record.commands.empty());

    // A file of the saved name already in QTEMP: nothing is restored.
    ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/QRPGLESRC)", record))), "<ok>");
    const auto request = member_request({"HELLO"}, true);
    // The save file just created is a *FILE object named QRPGLESRC, the name the saved source file
    // would take when restored into QTEMP. HELLO may be overwritten in this request, yet that
    // permission covers the destination member and not a file found in the staging library.
    const members::MemberCreationInput leftover{request, {}, {}, false, true};
    const auto refused = run(members::create_members(endpoint, leftover, new_cancel_flag(), record, nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "member staging file already exists in the owning job");
    EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Conflict);
    // The log also holds the CRTSAVF from above and whatever create_members asked before refusing,
    // so only restores are ruled out.
    for (const auto& command : record.commands) {
        EXPECT_FALSE(command.command.starts_with("QSYS/RSTOBJ")) << command.command;
    }
}

TEST_F(MemberCreation, MembersAreWrittenIntoAnExistingSourceFileOfAnotherLayout) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    // The backup name expected below follows from this id: IB, then its first five characters in
    // upper case (a1b2c gives A1B2C), then 001. That makes IBA1B2C001, ten characters, the longest
    // name an IBM i object or member can have. Changing the id means changing that name too.
    record.operation_id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    ASSERT_EQ(outcome(run(native::create_staging(endpoint, record, new_cancel_flag()))), "<ok>");
    const auto request = member_request({"HELLO", "BYE"}, true);
    const auto report = saved_selection(endpoint, request, record);
    ASSERT_TRUE(report) << report.error().display();
    // One entry for each selected member, in place before create_members runs, as the outcome of a
    // member is read back from its entry (see items[0] in the tests below). Two members are
    // requested here, hence 2.
    record.items.resize(2);
    const members::MemberCreationInput input{request, report->objects, report->owners, false, true};
    const auto created = run(members::create_members(endpoint, input, new_cancel_flag(), record, nullptr));
    ASSERT_EQ(outcome(created), "<ok>");
    EXPECT_EQ(record.destination_state, DestinationState::Verified);
    EXPECT_TRUE(record.recovery_paths.empty());
    // The old HELLO went through a backup name, BYE only through a candidate.
    bool backup = false;
    for (const auto& command : record.commands) {
        backup = backup || command.command == "QSYS/RNMM FILE(DESTLIB/QRPGLESRC) MBR(HELLO) NEWMBR(IBA1B2C001)";
    }
    EXPECT_TRUE(backup);
    const auto members = run(members::list_destination_members(endpoint, "DESTLIB", "QRPGLESRC"));
    ASSERT_TRUE(members);
    // DESTLIB starts with HELLO and KEEP; replacing HELLO adds nothing and BYE adds one, which
    // gives 3. A candidate or backup member left behind would raise the count.
    EXPECT_EQ(members->size(), 3u);  // HELLO, BYE and the untouched KEEP
    run(native::cleanup_staging(endpoint, record));
    EXPECT_TRUE(record.cleanup_warnings.empty());
}

// The library was missing at preview and another job created it before this
// operation could: the members are staged in QTEMP, then refused before
// anything is written into that library.
TEST_F(MemberCreation, ALibraryCreatedElsewhereAfterAPreviewThatSawItMissingIsRefused) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    record.operation_id = "5eed5eed5eed5eed5eed5eed5eed5eed";
    ASSERT_EQ(outcome(run(native::create_staging(endpoint, record, new_cancel_flag()))), "<ok>");
    auto request = member_request({"HELLO"}, false);
    // The request was built for DESTLIB and is now pointed at a library absent from host_config.
    // All the fields must agree: a library missing at preview cannot hold a source file, so both
    // the library and the file are marked for creation. The std::get relies on member_request
    // always giving a member selection; it would throw on any other kind.
    request.destination_library = "LATELIB";
    request.library_at_preview = PreviewExistence::Missing;
    request.library_creation_policy = CreationPolicy::CreateIfMissing;
    std::get<MemberItems>(request.selection).source_file_creation = CreationPolicy::CreateIfMissing;
    const auto report = saved_selection(endpoint, request, record);
    ASSERT_TRUE(report) << report.error().display();
    // A second endpoint stands for the other job. It logs into scratch, so its CRTLIB does not
    // appear among the commands of the operation under test. LATELIB is an ordinary library, so
    // the first endpoint sees it as well, unlike something made in QTEMP.
    auto other = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord scratch;
    ASSERT_EQ(outcome(run(native::run_copy_command(other, "QSYS/CRTLIB LIB(LATELIB)", scratch))), "<ok>");
    record.items.resize(1);
    // Staging and save are already in the log; the loop below starts here so that it judges only
    // what create_members sent.
    const std::size_t first = record.commands.size();
    const members::MemberCreationInput input{request, report->objects, report->owners, false, false};
    const auto created = run(members::create_members(endpoint, input, new_cancel_flag(), record, nullptr));
    EXPECT_EQ(outcome(created), "destination library changed after preview; make a new plan");
    EXPECT_FALSE(record.created_destination_library);
    for (std::size_t i = first; i < record.commands.size(); ++i) {
        const std::string& command = record.commands[i].command;
        // A restore as such is allowed, since the members are staged in QTEMP first. It is the
        // target that matters, and RSTLIB can stand anywhere in the command, hence a search
        // instead of a prefix test.
        EXPECT_FALSE(command.starts_with("QSYS/CRTLIB") || command.find("RSTLIB(LATELIB)") != std::string::npos)
            << command;
    }
    // A query that itself fails counts as true through value_or, so the check passes only when the
    // host positively answered that the file is not there.
    EXPECT_FALSE(run(restore::check_object_exists(other, "LATELIB", "QRPGLESRC", "FILE", scratch)).value_or(true));
    run(native::cleanup_staging(endpoint, record));
    EXPECT_TRUE(record.cleanup_warnings.empty());
}

// A step of a publication whose reply says it failed (the host ran it or not):
// the publication is rolled back and proven, or, when the rollback cannot
// prove the old member, left with its paths and a warning for reconciliation.
TEST_F(MemberCreation, AFailedPublicationIsRolledBackOrLeftForReconciliation) {
    struct Case {
        std::string command;  // the command whose reply reports a failure
        bool confirmed;
    };
    // The order counts, as both rounds work on the same DESTLIB. The CHGPFM round ends with the
    // old HELLO in place and no IC or IB names, so the next one can start from it. The RNMM round
    // may leave such names behind, which would break the listing check of a CHGPFM round run after
    // it.
    for (const auto& c : {Case{"CHGPFM", true}, Case{"RNMM", false}}) {
        SCOPED_TRACE(c.command);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
        OperationRecord record;
        record.operation_id = "c0ffee00c0ffee00c0ffee00c0ffee00";
        ASSERT_EQ(outcome(run(native::create_staging(endpoint, record, new_cancel_flag()))), "<ok>");
        const auto request = member_request({"HELLO"}, true);
        const auto report = saved_selection(endpoint, request, record);
        ASSERT_TRUE(report) << report.error().display();
        // The reference is read from the host in each round instead of being taken from
        // host_config, because another test here publishes into this same member.
        const auto before = run(members::export_member_verification(endpoint, "DESTLIB", "QRPGLESRC", "HELLO", record));
        ASSERT_TRUE(before) << before.error().display();
        record.items.resize(1);
        // Set after the save and the reference export, so that the failing reply falls to a
        // command of create_members and not to the preparation.
        fault("return-code", "command", c.command, 1);
        const members::MemberCreationInput input{request, report->objects, report->owners, false, true};
        const auto created = run(members::create_members(endpoint, input, new_cancel_flag(), record, nullptr));
        ASSERT_FALSE(created);
        EXPECT_FALSE(record.items[0].verified);
        EXPECT_NE(record.destination_state, DestinationState::Verified);
        const auto listed = run(members::list_destination_members(endpoint, "DESTLIB", "QRPGLESRC"));
        ASSERT_TRUE(listed);
        bool unconfirmed = false;
        // Other warnings may stand in the same list, so one match is enough. The text after the
        // colon is the cause and is left open.
        for (const auto& w : record.cleanup_warnings) unconfirmed = unconfirmed || w.starts_with("member HELLO rollback is unconfirmed: ");
        if (c.confirmed) {
            EXPECT_FALSE(unconfirmed);
            EXPECT_TRUE(record.recovery_paths.empty());
            const auto after = run(members::export_member_verification(endpoint, "DESTLIB", "QRPGLESRC", "HELLO", record));
            ASSERT_TRUE(after) << after.error().display();
            EXPECT_EQ(*after, *before);  // the old member, as it was
            for (const auto& [name, entry] : *listed) EXPECT_FALSE(name.starts_with("IC") || name.starts_with("IB")) << name;
        } else {
            // The old member was moved to its backup name but the reply said
            // otherwise: the rollback cannot prove it, so its paths stay.
            EXPECT_TRUE(unconfirmed);
            EXPECT_EQ(record.recovery_paths.size(), 2u);
            for (const auto& path : record.recovery_paths) {
                EXPECT_TRUE(path.starts_with("/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE/IB") ||
                            path.starts_with("/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE/IC"))
                    << path;
            }
        }
        // The warnings are not required to be empty afterwards, as in other tests: in the RNMM
        // round the list rightly still holds the rollback warning.
        run(native::cleanup_staging(endpoint, record));
    }
}

}  // namespace

// The move of the candidate under the member's name succeeded, but the member
// then reads back differently (another job changed it right after the
// rename): the rollback removes what was published, brings a replaced member
// back from its backup and proves it, in that order, and the destination file
// holds exactly what it held before.
TEST_F(MemberCreation, APublishedMemberThatReadsBackDifferentlyIsRolledBackToTheDestinationAsItWas) {
    struct Case {
        std::string member;
        std::int64_t renames_before;     // renames that pass before the knob hits
        std::vector<std::string> moves;  // member commands after the candidate was proven
    };
    // The count picks the rename that puts the candidate under its final name. For HELLO the first
    // rename moves the old member to its backup, so 1 passes and the second is hit; BYE has
    // nothing to back up, so 0 pass. In the rollback RMVM has to come before the rename from IB,
    // since the name HELLO must be free before the backup can take it again.
    const Case cases[] = {
        {"HELLO", 1, {"RNMM HELLO IB", "RNMM IC HELLO", "RMVM HELLO", "RNMM IB HELLO"}},  // replaces a member
        {"BYE", 0, {"RNMM IC BYE", "RMVM BYE"}},                                          // a new member
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
        OperationRecord record;
        record.operation_id = "0ddba11c0ffee0000ddba11c0ffee000";
        ASSERT_EQ(outcome(run(native::create_staging(endpoint, record, new_cancel_flag()))), "<ok>");
        // Takes the reference exports made before and after the operation, so that record holds
        // only what belongs to the operation itself.
        OperationRecord setup;
        const auto listed_before = run(members::list_destination_members(endpoint, "ROLLLIB", "QRPGLESRC"));
        ASSERT_TRUE(listed_before) << listed_before.error().display();
        // Guards the premise of the round: HELLO must be there to be replaced and BYE must not, or
        // the expected moves would be wrong.
        ASSERT_EQ(listed_before->contains(c.member), c.member == "HELLO");
        std::optional<std::vector<members::VerificationRecord>> records_before;
        if (c.member == "HELLO") {
            auto exported = run(members::export_member_verification(endpoint, "ROLLLIB", "QRPGLESRC", "HELLO", setup));
            ASSERT_TRUE(exported) << exported.error().display();
            records_before = std::move(*exported);
        }
        auto request = member_request({c.member}, true);
        request.destination_library = "ROLLLIB";
        const auto report = saved_selection(endpoint, request, record);
        ASSERT_TRUE(report) << report.error().display();
        record.items.resize(1);
        fault("member-changed-after-rename", "command", "RNMM", c.renames_before);
        const std::size_t first = record.commands.size();
        const members::MemberCreationInput input{request, report->objects, report->owners, false, true};
        const auto created = run(members::create_members(endpoint, input, new_cancel_flag(), record, nullptr));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().display(),
                  "published member records or descriptive metadata differ from the saved snapshot");

        // The member commands from the first rename on, candidate and backup
        // names shown by their prefixes.
        std::vector<std::string> moves;
        // Cuts a generated name to its prefix, so the expected lists need not repeat the part that
        // comes from the operation id. HELLO and BYE pass through unchanged.
        const auto shown = [](std::string name) {
            return name.starts_with("IC") || name.starts_with("IB") ? name.substr(0, 2) : name;
        };
        // Returns what stands between the opening text and the next closing parenthesis. NEWMBR(
        // also contains MBR(, so looking for MBR( gives the old name only because that keyword
        // comes first in the command: MBR(HELLO) NEWMBR(IB...) yields HELLO. An absent keyword
        // yields a question mark, which then shows up in the comparison of moves.
        const auto between = [](const std::string& text, const std::string& open) {
            const auto at = text.find(open);
            if (at == std::string::npos) return std::string("?");
            const auto start = at + open.size();
            return text.substr(start, text.find(')', start) - start);
        };
        for (std::size_t i = first; i < record.commands.size(); ++i) {
            const std::string& command = record.commands[i].command;
            if (command.starts_with("QSYS/RNMM FILE(ROLLLIB/QRPGLESRC) ")) {
                moves.push_back("RNMM " + shown(between(command, "MBR(")) + " " + shown(between(command, "NEWMBR(")));
            } else if (command.starts_with("QSYS/RMVM FILE(ROLLLIB/QRPGLESRC) ")) {
                moves.push_back("RMVM " + shown(between(command, "MBR(")));
            } else if (!moves.empty()) {
                // Once the first rename is seen, nothing may add, fill or describe a member any
                // more: the candidate must be complete before the old member is touched. The blank
                // after CPYF keeps longer command names, such as CPYFRMSTMF, from matching.
                EXPECT_FALSE(command.starts_with("QSYS/ADDPFM") || command.starts_with("QSYS/CPYF ") ||
                             command.starts_with("QSYS/CPYSRCF ") || command.starts_with("QSYS/CHGPFM"))
                    << command;
            }
        }
        EXPECT_EQ(moves, c.moves);
        EXPECT_TRUE(record.items[0].attempted);
        EXPECT_FALSE(record.items[0].verified);
        EXPECT_TRUE(record.recovery_paths.empty());
        for (const auto& w : record.cleanup_warnings) EXPECT_FALSE(w.starts_with("member ")) << w;

        const auto listed_after = run(members::list_destination_members(endpoint, "ROLLLIB", "QRPGLESRC"));
        ASSERT_TRUE(listed_after) << listed_after.error().display();
        // A rename moves a member's change time on; everything else is as it was.
        const auto described = [](const members::MemberList& list) {
            // The creation time is kept in the line, so an old member that was deleted and built
            // anew, instead of being renamed back, would differ here even with equal records.
            std::vector<std::string> out;
            for (const auto& [name, e] : list)
                out.push_back(name + "|" + e.source_type + "|" + e.text + "|" + e.created);
            return out;
        };
        EXPECT_EQ(described(*listed_after), described(*listed_before));
        if (records_before) {
            const auto after =
                run(members::export_member_verification(endpoint, "ROLLLIB", "QRPGLESRC", "HELLO", setup));
            ASSERT_TRUE(after) << after.error().display();
            EXPECT_EQ(*after, *records_before);
        }
        run(native::cleanup_staging(endpoint, record));
        // The front() in the message is evaluated only when the check fails, and then the list has
        // an entry.
        EXPECT_TRUE(record.cleanup_warnings.empty()) << record.cleanup_warnings.front();
    }
}
