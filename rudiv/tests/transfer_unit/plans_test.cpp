// Destination plans and inventories as JSON, the restore-destination options
// of an import, and the list operations the transfer steps share.

#include "rudiv/src/transfer/import/evidence.hpp"
#include "rudiv/src/transfer/import/restore_plan.hpp"
#include "rudiv/src/transfer/plans.hpp"
#include "rudiv/src/transfer/restore.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;

// Keys come out sorted, so the expected strings below don't depend on the order in which a builder
// inserts its keys. The result is dereferenced unchecked, so a value that can't be written must
// not be passed here.
std::string json(const boost::json::value& value) { return *base::json::write_sorted(value); }

TEST(TransferPlans, RecordsAreWrittenWithSortedKeys) {
    // The plan holds three fields and the JSON four: "action" is derived while writing. A library
    // that doesn't exist under CreateIfMissing gives "create"; an existing one under ExistingOnly
    // gives "reuse".
    EXPECT_EQ(json(destination_library::library_plan_json({"NEWLIB", false, CreationPolicy::CreateIfMissing})),
              R"({"action":"create","destination":"NEWLIB","exists":false,"policy":"createIfMissing"})");
    EXPECT_EQ(json(destination_library::optional_library_plan_json(
                  destination_library::DestinationPlan{"OLD", true, CreationPolicy::ExistingOnly})),
              R"({"action":"reuse","destination":"OLD","exists":true,"policy":"existingOnly"})");
    // An absent plan becomes JSON null, while an empty list of container plans stays an array, so
    // a reader can tell "no plan" from "nothing in it".
    EXPECT_EQ(json(destination_library::optional_library_plan_json(std::nullopt)), "null");
    EXPECT_EQ(json(destination_library::container_plans_json({{"/QSYS.LIB/A.LIB/X.PGM", "/QSYS.LIB/B.LIB/X.PGM", true}})),
              R"([{"destination":"/QSYS.LIB/B.LIB/X.PGM","exists":true,"source":"/QSYS.LIB/A.LIB/X.PGM"}])");
    EXPECT_EQ(json(destination_library::container_plans_json({})), "[]");
    EXPECT_EQ(json(archive_import::inventory_json({{"QRPGLESRC", "*FILE", "HELLO", "PF"}})),
              R"([{"attribute":"PF","member":"HELLO","name":"QRPGLESRC","objectType":"*FILE"}])");
    // The object's empty third field is left out here, whereas the inventory rows above do write a
    // "member" key. The expected text is a raw literal, so its backslashes are the JSON escapes of
    // the quotes in the text.
    EXPECT_EQ(json(archive_import::objects_json({{{"PAY", "*PGM", "", "RPGLE"}, "QPGMR", "Pay \"run\""}})),
              R"([{"attribute":"RPGLE","name":"PAY","objectType":"*PGM","owner":"QPGMR","text":"Pay \"run\""}])");
}

TEST(TransferPlans, ImportDestinationOptions) {
    // Two things are wrong at once: the destination is empty, and a source-file policy is given
    // although the fourth argument says this is no members package. The policy error wins, so the
    // order of the checks is part of the contract.
    const auto refused = import::check_source_file_policy("", false, CreationPolicy::CreateIfMissing, false, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Source-file creation policy requires a members package");  // checked first
    EXPECT_EQ(import::check_source_file_policy("", false, {}, true, {}).error().display(),
              "restore destination is required");
    // The two policies are deliberately different values. Were the third and fifth arguments
    // swapped on their way into the options, both comparisons below would fail.
    const auto options =
        import::check_source_file_policy("DEST", true, CreationPolicy::ExistingOnly, true, CreationPolicy::CreateIfMissing);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->overwrite);
    EXPECT_EQ(options->member_container_policy, CreationPolicy::ExistingOnly);
    EXPECT_EQ(options->library_creation_policy, CreationPolicy::CreateIfMissing);
    // A policy that wasn't given stays unset instead of turning into a default, which lets later
    // steps tell "not asked for" from an explicit ExistingOnly.
    EXPECT_FALSE(import::check_source_file_policy("DEST", false, {}, false, {})->member_container_policy);
}

import::ArchiveEvidence archive_of(ExportSelection selection) {
    import::ArchiveEvidence archive;
    // Evidence fields not set here keep their defaults. The archives differ in their selection
    // alone, so differing requests for the same options come from the kind of selection.
    archive.source_library = "SRC";
    archive.selection = std::move(selection);
    archive.archive_length = 528;
    return archive;
}

TEST(TransferPlans, RestoreRequestsOfAnImport) {
    // The archive itself says ExistingOnly and leaves one of its two file names empty. The request
    // built from it further down must still name QRPGLESRC and carry the policy of the options.
    const auto members = archive_of(MemberItems{"QRPGLESRC", {}, {{"QRPGLESRC", "*FILE", "A"}, {"QRPGLESRC", "*FILE", "B"}},
                                                CreationPolicy::ExistingOnly});
    // The dot in PAY.RUN checks that the type is appended after the whole name: "*PGM" loses its
    // star and gives PAY.RUN.PGM, with nothing cut at the first dot.
    const auto objects = archive_of(ObjectItems{{{"PAY.RUN", "*PGM", ""}, {"DATA", "*FILE", ""}}});
    const auto library = archive_of(LibrarySelection{});
    EXPECT_EQ(import::selection_item_paths("SRC", members.selection),
              (std::vector<std::string>{"/QSYS.LIB/SRC.LIB/QRPGLESRC.FILE/A.MBR", "/QSYS.LIB/SRC.LIB/QRPGLESRC.FILE/B.MBR"}));
    EXPECT_EQ(import::selection_item_paths("SRC", objects.selection),
              (std::vector<std::string>{"/QSYS.LIB/SRC.LIB/PAY.RUN.PGM", "/QSYS.LIB/SRC.LIB/DATA.FILE"}));
    // A whole library lists no single items, so an empty result is normal here and not a sign of
    // failure.
    EXPECT_TRUE(import::selection_item_paths("SRC", library.selection).empty());

    EXPECT_EQ(import::default_import_options("").error().display(), "restore destination is required");
    auto options = *import::default_import_options("DEST");
    EXPECT_FALSE(options.overwrite);

    // Without a library policy only a whole library may create its destination.
    auto request = import::build_restore_request(objects, options);
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->library_creation_policy, CreationPolicy::ExistingOnly);
    EXPECT_EQ(request->destination_library, "DEST");
    // An object selection passes into the request with its items unchanged; unlike members, it
    // needs no destination file filled in.
    EXPECT_EQ(selection_items_of(request->selection), selection_items_of(objects.selection));
    request = import::build_restore_request(library, options);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->library_creation_policy, CreationPolicy::CreateIfMissing);
    EXPECT_TRUE(std::holds_alternative<LibrarySelection>(request->selection));

    // Members: the destination source file is the saved one; the container
    // policy, when given, decides whether it may be created.
    options.overwrite = true;
    options.member_container_policy = CreationPolicy::CreateIfMissing;
    // An explicit library policy replaces the fallback checked above, so even a members import may
    // now create its destination library.
    options.library_creation_policy = CreationPolicy::CreateIfMissing;
    request = import::build_restore_request(members, options);
    ASSERT_TRUE(request);
    // This reference points into the current request. Assigning a new request before the checks
    // below have run would change or invalidate what they read.
    const auto& built = std::get<MemberItems>(request->selection);
    EXPECT_EQ(built.destination_file, "QRPGLESRC");
    // The policy from the options replaces the archive's ExistingOnly. It is carried twice, in the
    // selection and in the request itself, and both places have to agree.
    EXPECT_EQ(built.source_file_creation, CreationPolicy::CreateIfMissing);
    EXPECT_EQ(request->member_container_policy, CreationPolicy::CreateIfMissing);
    EXPECT_EQ(request->library_creation_policy, CreationPolicy::CreateIfMissing);
    EXPECT_TRUE(request->overwrite);
    // The options are the ones just accepted for members. An objects archive has no source file to
    // create, so the container policy is refused rather than ignored.
    EXPECT_EQ(import::build_restore_request(objects, options).error().display(),
              "source-container policy applies only to Members archives");
    // Nothing but the destination changes from the accepted members request, so the refusal must
    // come from the library name.
    options.destination = "QGPL";
    EXPECT_EQ(import::build_restore_request(members, options).error().display(),
              "system libraries are unavailable for this copy operation");
}

TEST(TransferPlans, SavedSourceTypes) {
    // An empty type maps to *NONE and the others come back unchanged. Ten characters is the
    // longest accepted; digits, dots and underscores may follow the first character, and the
    // two-byte letter Ä may even begin the name. In such literals a hex escape takes in following
    // hex digits, so a letter from A to F right after one would alter the byte.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "*NONE"}, {"RPGLE", "RPGLE"}, {"SQLRPGLE", "SQLRPGLE"}, {"#X.Y_1$@", "#X.Y_1$@"},
             {"\xC3\x84RPG", "\xC3\x84RPG"}, {"ABCDEFGHIJ", "ABCDEFGHIJ"}}) {
        const auto mapped = import::saved_source_type(text);
        ASSERT_TRUE(mapped) << text;
        EXPECT_EQ(*mapped, expected);
    }
    // These break one rule each: an embedded blank, a leading digit, eleven characters, a leading
    // underscore, a control character, a UTF-8 sequence cut short, and a well-formed character
    // (the euro sign) that isn't allowed in a name.
    for (const std::string text : {"RPG LE", "1RPG", "ABCDEFGHIJK", "_RPG", "RPG\x01", "\xC3", "A\xE2\x82\xAC"}) {
        const auto refused = import::saved_source_type(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().display(), "saved source type is not a native simple name");
    }
}

TEST(TransferPlans, TheTransferReportIsTakenOutOfTheRecord) {
    OperationRecord record;
    record.operation_id = "0123456789abcdef0123456789abcdef";
    record.source_library = "SRC";
    record.destination_library = "DEST";
    record.source_job = "123456/USER/SOURCE";
    record.destination_job = "654321/USER/DEST";
    // Both entries share name and type and differ in the member, so the two rows expected in the
    // report show that member entries aren't folded into their file.
    record.saved_inventory = {{"F", "*FILE", "", "PF"}, {"F", "*FILE", "M", "PF"}};
    record.commands = {{"QSYS/CHGJOB INQMSGRPY(*DFT)", {}, "destination"}};
    record.cleanup_warnings = {"cleanup"};
    record.restore_warnings = {"restore"};
    record.items = {{"/QSYS.LIB/SRC.LIB/F.FILE/M.MBR", "/QSYS.LIB/DEST.LIB/F.FILE/M.MBR", true, true}};
    record.recovery_paths = {"/tmp/x"};
    record.archive_sha256 = "ab";
    record.created_member_container = "/QSYS.LIB/DEST.LIB/F.FILE";
    record.created_destination_library = "/QSYS.LIB/DEST.LIB";
    record.bytes_copied = 1056;
    record.remote_outcome_unknown = true;
    record.destination_state = DestinationState::Verified;
    record.phase = TransferPhase::CleaningUp;

    // The call empties parts of the record, so the record can't be const and whatever is still
    // needed from its lists must be read beforehand.
    const auto report = import::take_transfer_report(record);
    // Comparing with the record after the call also shows that the id was copied, not moved out;
    // the second report below relies on that.
    EXPECT_EQ(report.operation_id, record.operation_id);
    EXPECT_EQ(report.source_job, "");  // an import has no source job
    EXPECT_EQ(report.destination_job, "654321/USER/DEST");
    EXPECT_EQ(report.rows.size(), 2u);
    EXPECT_EQ(report.commands.size(), 1u);
    EXPECT_EQ(report.cleanup_warnings, std::vector<std::string>{"cleanup"});
    EXPECT_EQ(report.restore_warnings, std::vector<std::string>{"restore"});
    EXPECT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.recovery_paths, std::vector<std::string>{"/tmp/x"});
    EXPECT_EQ(report.created_member_container, "/QSYS.LIB/DEST.LIB/F.FILE");
    EXPECT_EQ(report.created_destination_library, "/QSYS.LIB/DEST.LIB");
    EXPECT_EQ(report.archive_sha256, "ab");
    EXPECT_EQ(report.bytes_copied, 1056u);
    EXPECT_TRUE(report.remote_outcome_unknown);
    EXPECT_EQ(report.destination_state, DestinationState::Verified);
    EXPECT_EQ(report.phase, TransferPhase::CleaningUp);
    // The lists and created names moved out; a second report holds none of them.
    EXPECT_TRUE(record.commands.empty() && record.items.empty() && record.recovery_paths.empty() &&
                record.saved_inventory.empty() && record.cleanup_warnings.empty() && record.restore_warnings.empty());
    // Moving from a std::optional leaves it engaged, so these names have to be reset explicitly.
    // Otherwise a second report would claim that something with an empty name was created.
    EXPECT_FALSE(record.created_member_container || record.created_destination_library);
    const auto again = import::take_transfer_report(record);
    EXPECT_TRUE(again.commands.empty());
    EXPECT_EQ(again.operation_id, record.operation_id);
}

TEST(TransferPlans, SharedListOperations) {
    std::vector<std::string> paths = {"/QSYS.LIB/L.LIB/F.FILE/IC1.MBR", "/QSYS.LIB/L.LIB/F.FILE/IB1.MBR",
                                      "/QSYS.LIB/L.LIB/F.FILE/ib1.MBR", "/QSYS.LIB/L.LIB"};
    // Two paths go: the one given in full, and the one built from library L, file F and member
    // IB1. Matching is exact, so lower-case ib1 stays, and so does the library path although it is
    // a prefix of the removed ones.
    members::clear_publication_paths(paths, "/QSYS.LIB/L.LIB/F.FILE/IC1.MBR", std::string("IB1"), "L", "F");
    EXPECT_EQ(paths, (std::vector<std::string>{"/QSYS.LIB/L.LIB/F.FILE/ib1.MBR", "/QSYS.LIB/L.LIB"}));

    // The attribute is part of a row's identity, which is why the SRC library can appear twice.
    // Giving both rows the attribute TEST makes them equal, and the set shrinks from five to four.
    const std::set<LibraryObject> saved = {{"SRC", "*LIB", "", "PROD"},
                                           {"SRC", "*LIB", "", "TEST"},
                                           {"F", "*FILE", "", "PF"},
                                           {"F", "*FILE", "M", "PF"},
                                           {"P", "*PGM", "", ""}};
    const auto relabelled = restore::with_library_attribute(saved, "TEST");
    EXPECT_EQ(relabelled.size(), 4u);  // the two library rows became one
    EXPECT_TRUE(relabelled.contains(LibraryObject{"SRC", "*LIB", "", "TEST"}));
    // Pairs drop the member, so both rows of F fold into one, and the library's own row is left
    // out.
    EXPECT_EQ(restore::saved_object_pairs(saved), (std::set<ObjectKey>{{"F", "*FILE"}, {"P", "*PGM"}}));
    // One row matches PROD and the other doesn't; a single deviating row is enough. An empty
    // attribute, as in the next check, doesn't count as a difference.
    EXPECT_TRUE(restore::saved_library_differs(saved, "PROD"));
    EXPECT_FALSE(restore::saved_library_differs({{"SRC", "*LIB", "", ""}}, "PROD"));

    std::set<LibraryObject> identities = {{"LF", "*FILE", "A", "LF"}};
    logical::add_logical_member_identities(identities, "LF", {"A", "B"});
    // A was there already and B is new. The size would be 3 if the added rows carried an attribute
    // other than LF, since A would then no longer be equal to the existing entry.
    EXPECT_EQ(identities.size(), 2u);
}

}  // namespace
