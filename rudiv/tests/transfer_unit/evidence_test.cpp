// The evidence an archive declares against the save file's own listing.

#include "rudiv/src/transfer/import/evidence.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::import;

// Builds the listing half of a matching pair: declared() states the same library, owner and rows,
// so check_native_provenance passes on the two unchanged. Each test alters one half at a time,
// which leaves a single possible cause for the error it expects. A change to these values has to
// be made in declared() as well.
inspection::InspectedSave inspected() {
    inspection::InspectedSave save;
    save.library = "SRC";
    save.save_command = "SAVOBJ";
    save.release = "V7R4M0";
    // The empty third field marks the row of the file itself; the member has its own row in
    // save.members. The owner stands only here, because members carry none of their own.
    save.objects = {{{"QRPGLESRC", "*FILE", "", "PF"}, "QPGMR", "sources"}};
    save.members = {{"QRPGLESRC", "*FILE", "HELLO", "PF"}};
    return save;
}

// Only the shape counts here: 64 lowercase hex digits. No archive is hashed in these tests, so the
// value need not belong to any content.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Declares a save of one selected member. It passes both the comparison with inspected() and
// validate_manifest, so it is the base for the cases about members, name encoding and releases.
ArchiveEvidence declared() {
    ArchiveEvidence evidence;
    evidence.source_library = "SRC";
    // The file name appears twice, as the source file and inside the item, and the two have to
    // agree. Changing only the first to QCLSRC makes the selection noncanonical.
    evidence.selection = MemberItems{"QRPGLESRC", {}, {{"QRPGLESRC", "*FILE", "HELLO"}}, CreationPolicy::ExistingOnly};
    // The selection names just the member, yet the inventory also holds the row of its containing
    // file. Without the second row the declared members no longer equal the selection.
    evidence.inventory = {{"QRPGLESRC", "*FILE", "", "PF"}, {"QRPGLESRC", "*FILE", "HELLO", "PF"}};
    evidence.owners = {{"QRPGLESRC", "*FILE", "QPGMR"}};
    evidence.source_name_ccsid = 37;
    // Four records of 528 bytes, 2112 in all. The length has to be a multiple of 528 and may equal
    // the budget: the "members" case passes with exactly 528 * 4.
    evidence.archive_length = 528 * 4;
    evidence.archive_sha256 = kDigest;
    return evidence;
}

// Declares a save of two whole objects, picked by name. Unlike declared() it also fills the legacy
// object view and sets no name CCSID, and it still validates.
ArchiveEvidence declared_objects() {
    ArchiveEvidence evidence;
    evidence.source_library = "SRC";
    evidence.selection = ObjectItems{{{"PAY.RUN", "*PGM", ""}, {"DATA", "*FILE", ""}}};
    // The view is a second copy of the selected items and is compared with them. A case that edits
    // the selection has to derive the view again, or the two copies disagree and that difference
    // may be reported instead of the intended error.
    evidence.legacy_object_view = selection_items_of(evidence.selection);
    evidence.requested_target_release = "V7R3M0";
    // DATA is selected once but gives two rows, the file and its member. The member row does not
    // count as an unselected object, and it needs no owner: three rows go with two owners.
    evidence.inventory = {{"PAY.RUN", "*PGM", "", "RPGLE"}, {"DATA", "*FILE", "", "PF"}, {"DATA", "*FILE", "DATA", "PF"}};
    evidence.owners = {{"PAY.RUN", "*PGM", "QPGMR"}, {"DATA", "*FILE", "QPGMR"}};
    evidence.archive_length = 528;
    evidence.archive_sha256 = kDigest;
    return evidence;
}

// Declares a save of a whole library. The selection lists no names, so an inventory row can be
// added without touching it, as the estimate test does with thousands of programs.
ArchiveEvidence declared_library() {
    ArchiveEvidence evidence;
    evidence.source_library = "SRC";
    evidence.selection = LibrarySelection{};
    // The library is itself an inventory row of type *LIB, with its own owner below. Tests that
    // edit a program therefore use index 1, not 0.
    evidence.inventory = {{"SRC", "*LIB", "", "PROD"}, {"P", "*PGM", "", "CLP"}};
    evidence.owners = {{"SRC", "*LIB", "QSECOFR"}, {"P", "*PGM", "QPGMR"}};
    evidence.archive_length = 528;
    evidence.archive_sha256 = kDigest;
    return evidence;
}

// Turns success into "<ok>", so one string comparison covers both outcomes and a failed
// expectation prints the actual error text.
std::string error_of(const zezuz::Result<void>& r) { return r ? std::string("<ok>") : r.error().display(); }

TEST(TransferEvidence, TheListingMustProveWhatTheArchiveDeclares) {
    EXPECT_EQ(error_of(check_native_provenance(declared(), inspected())), "<ok>");

    auto other_library = declared();
    other_library.source_library = "ELSE";
    EXPECT_EQ(error_of(check_native_provenance(other_library, inspected())),
              "native archive differs from declared source or save kind");
    // The listing says SAVOBJ, which does not fit a whole-library selection. Source library and
    // save kind share one message, so the text alone does not tell which of them differed.
    auto library_kind = declared();
    library_kind.selection = LibrarySelection{};
    EXPECT_EQ(error_of(check_native_provenance(library_kind, inspected())),
              "native archive differs from declared source or save kind");

    // The rows still agree and only the owner differs. The error prints both owner lists in full,
    // the listing's as actual and the archive's as expected.
    auto owner = declared();
    owner.owners[0].owner = "OTHER";
    EXPECT_EQ(error_of(check_native_provenance(owner, inspected())),
              "native archive saved owners differ: actual [((\"QRPGLESRC\", \"*FILE\"), \"QPGMR\")]; expected "
              "[((\"QRPGLESRC\", \"*FILE\"), \"OTHER\")]");

    // Here the listing holds more than was declared. Every declared row is still found, so
    // "missing" stays empty and the added member appears under "unexpected".
    auto extra = inspected();
    extra.members.push_back({"QRPGLESRC", "*FILE", "BYE", "PF"});
    EXPECT_EQ(error_of(check_native_provenance(declared(), extra)),
              "native archive inventory differs: missing []; unexpected [LibraryObject { name: \"QRPGLESRC\", "
              "object_type: \"*FILE\", member: \"BYE\", attribute: \"PF\" }]");

    // A national member name that differs cannot be reconciled without the CCSID it was read in.
    auto national = inspected();
    // The two escapes are the UTF-8 bytes of one letter. The literal is split because a hex escape
    // takes in every hex digit that follows, and the B of "BLE" would otherwise become part of it.
    national.members.push_back({"QRPGLESRC", "*FILE", "\xC3\x86" "BLE", "PF"});
    auto legacy = declared();
    // declared() sets CCSID 37, so it has to be removed to reach this path. The category checked
    // below is Unsupported, which lets a caller tell this refusal from a plain inventory
    // difference.
    legacy.source_name_ccsid.reset();
    const auto refused = check_native_provenance(legacy, national);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Unsupported);
    EXPECT_TRUE(refused.error().display().starts_with("legacy package lacks sourceNameCcsid"));
}

TEST(TransferEvidence, TheSavedLibraryDescription) {
    auto save = inspected();
    // With no *LIB row in the listing the check still succeeds: the name comes from the save
    // itself, the containing library is QSYS and the attribute stays empty.
    auto description = check_saved_library(save);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "SRC");
    EXPECT_EQ(description->library, "QSYS");
    EXPECT_TRUE(description->attribute.empty());  // a SAVOBJ save has no library entry
    // Attribute, owner and text are now taken from this row. It goes in at the front, which is why
    // the change further down reaches it as objects[0].
    save.objects.insert(save.objects.begin(), {{"SRC", "*LIB", "", "TEST"}, "QSECOFR", "the sources"});
    description = check_saved_library(save);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->attribute, "TEST");
    EXPECT_EQ(description->owner, "QSECOFR");
    EXPECT_EQ(description->text, "the sources");
    // An empty attribute and TEST are accepted, but a value outside the supported set is an error
    // and is not passed on to the caller.
    save.objects[0].identity.attribute = "SYS";
    EXPECT_EQ(check_saved_library(save).error().display(), "unsupported saved library attribute");
}

TEST(TransferEvidence, DeclaredEvidenceIsCheckedOnItsOwnFirst) {
    // One row of the table: a valid base, one change to it, the budget and the expected error
    // text.
    struct Case {
        std::string what;
        // A function and not a value, so each row starts from newly built evidence and no change
        // leaks into the next row.
        ArchiveEvidence (*base)();
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // lambda with a capture would not convert to it.
        void (*change)(ArchiveEvidence&);
        // Upper limit in bytes for the declared archive length. Zero is refused even for otherwise
        // valid evidence, and 1055 refuses a length of 1056. The limit itself need not be a
        // multiple of 528: 1 << 20 is not one.
        std::uint64_t budget;
        std::string error;  // "<ok>" for a pass
    };
    // The expected text also pins the order of the checks where a change breaks more than one
    // rule. The 100,001 owners are copies of one row, yet the row limit is reported and not the
    // duplicates, so the count is checked before the rows are compared. Moving a check in
    // validate_manifest can change which message such a row gets.
    const std::vector<Case> cases = {
        {"members", declared, [](ArchiveEvidence&) {}, 528 * 4, "<ok>"},
        {"objects", declared_objects, [](ArchiveEvidence&) {}, 528, "<ok>"},
        {"library", declared_library, [](ArchiveEvidence&) {}, 1 << 20, "<ok>"},
        {"unknown name CCSID", declared, [](ArchiveEvidence& e) { e.source_name_ccsid = 1208; }, 1 << 20,
         "native name provenance requires a supported EBCDIC encoding"},
        {"too many rows", declared,
         [](ArchiveEvidence& e) { e.owners.resize(100'001, {"QRPGLESRC", "*FILE", "QPGMR"}); }, 1 << 20,
         "declared archive evidence exceeds 100000 rows"},
        {"length over budget", declared_objects, [](ArchiveEvidence& e) { e.archive_length = 1056; }, 1055,
         "invalid archive length, budget or lowercase SHA-256"},
        {"length not a record multiple", declared_objects, [](ArchiveEvidence& e) { e.archive_length = 527; }, 1 << 20,
         "invalid archive length, budget or lowercase SHA-256"},
        {"zero budget", declared_objects, [](ArchiveEvidence&) {}, 0,
         "invalid archive length, budget or lowercase SHA-256"},
        {"upper-case digest", declared_objects, [](ArchiveEvidence& e) { e.archive_sha256[0] = 'A'; e.archive_sha256[1] = 'B'; },
         1 << 20, "invalid archive length, budget or lowercase SHA-256"},
        {"short digest", declared_objects, [](ArchiveEvidence& e) { e.archive_sha256.pop_back(); }, 1 << 20,
         "invalid archive length, budget or lowercase SHA-256"},
        {"lower-case library", declared_objects, [](ArchiveEvidence& e) { e.source_library = "src"; }, 1 << 20,
         "noncanonical source library"},
        {"library path", declared_library, [](ArchiveEvidence& e) { e.source_library = "/QSYS.LIB/SRC.LIB"; }, 1 << 20,
         "noncanonical source library"},
        {"301 objects", declared_objects,
         [](ArchiveEvidence& e) {
             // resize keeps the two existing items and appends 299 equal ones. The expected error
             // is the limit and not the repetition, so the number of items is judged before
             // duplicates.
             std::get<ObjectItems>(e.selection).items.resize(301, {"X", "*PGM", ""});
             e.legacy_object_view = selection_items_of(e.selection);
         },
         1 << 20, "declared archive fields exceed native name/selection limits"},
        {"member of 41 bytes", declared,
         [](ArchiveEvidence& e) { e.inventory[1].member = std::string(41, 'A'); }, 1 << 20,
         "declared archive fields exceed native name/selection limits"},
        {"legacy view differs", declared_objects, [](ArchiveEvidence& e) { e.legacy_object_view.pop_back(); }, 1 << 20,
         "legacy object view differs from explicit scope"},
        {"legacy view of a members archive", declared,
         [](ArchiveEvidence& e) { e.legacy_object_view = {{"QRPGLESRC", "*FILE", "HELLO"}}; }, 1 << 20,
         "noncanonical archive selection"},
        {"lower-case item", declared_objects,
         [](ArchiveEvidence& e) {
             // The lower-case name goes into both the selection and the view. They agree with each
             // other, so the refusal is about the spelling of the name.
             std::get<ObjectItems>(e.selection).items[1].name = "data";
             e.legacy_object_view = selection_items_of(e.selection);
         },
         1 << 20, "noncanonical archive selection"},
        {"members of another file", declared,
         [](ArchiveEvidence& e) { std::get<MemberItems>(e.selection).source_file = "QCLSRC"; }, 1 << 20,
         "noncanonical archive selection"},
        {"bad release", declared, [](ArchiveEvidence& e) { e.requested_target_release = "7.4"; }, 1 << 20,
         "target release must be *CURRENT or VnRnMn"},
        {"repeated row", declared, [](ArchiveEvidence& e) { e.inventory.push_back(e.inventory[0]); }, 1 << 20,
         "empty or duplicate declared archive evidence"},
        {"two owners", declared, [](ArchiveEvidence& e) { e.owners.push_back({"QRPGLESRC", "*FILE", "OTHER"}); },
         1 << 20, "empty or duplicate declared archive evidence"},
        {"empty inventory", declared_library,
         [](ArchiveEvidence& e) {
             // The owners are cleared along with the rows. Owners left behind would refer to
             // objects that are no longer listed, which is an error of its own.
             e.inventory.clear();
             e.owners.clear();
         },
         1 << 20, "empty or duplicate declared archive evidence"},
        {"type without asterisk", declared_library, [](ArchiveEvidence& e) { e.inventory[1].object_type = "PGM"; },
         1 << 20, "invalid native identity in declared evidence"},
        {"lower-case type", declared_library, [](ArchiveEvidence& e) { e.inventory[1].object_type = "*pgm"; }, 1 << 20,
         "invalid native identity in declared evidence"},
        {"member with a trailing blank", declared, [](ArchiveEvidence& e) { e.inventory[1].member = "HELLO "; },
         1 << 20, "invalid native identity in declared evidence"},
        {"owner of no object row", declared_library,
         [](ArchiveEvidence& e) { e.owners[1] = {"Q", "*PGM", "QPGMR"}; }, 1 << 20, "invalid declared saved owner"},
        {"lower-case owner", declared_library, [](ArchiveEvidence& e) { e.owners[1].owner = "qpgmr"; }, 1 << 20,
         "invalid declared saved owner"},
        {"object without owner", declared_library, [](ArchiveEvidence& e) { e.owners.pop_back(); }, 1 << 20,
         "missing declared saved owner"},
        {"unselected object", declared_objects,
         [](ArchiveEvidence& e) {
             // The added object brings its owner with it, so the ownership rules still hold and
             // only the comparison with the selected names can fail.
             e.inventory.push_back({"OTHER", "*PGM", "", ""});
             e.owners.push_back({"OTHER", "*PGM", "QPGMR"});
         },
         1 << 20, "saved object identities differ from the exact selection"},
        {"member missing", declared, [](ArchiveEvidence& e) { e.inventory.pop_back(); }, 1 << 20,
         "saved members differ from the exact selection"},
    };
    for (const auto& c : cases) {
        auto evidence = c.base();
        c.change(evidence);
        EXPECT_EQ(error_of(validate_manifest(evidence, c.budget)), c.error) << c.what;
        // inspect_manifest has to accept exactly the evidence that validate_manifest accepts.
        // Inside the loop this name hides the helper inspected() defined at the top.
        const auto inspected = inspect_manifest(evidence, c.budget);
        EXPECT_EQ(inspected.has_value(), c.error == "<ok>") << c.what;
        if (inspected) {
            // A successful inspection hands back the evidence and the budget as they were given,
            // so later steps can work from the result alone.
            EXPECT_EQ(inspected->evidence, evidence);
            EXPECT_EQ(inspected->budget, c.budget);
        }
    }
}

TEST(TransferEvidence, TheEvidenceEstimateHasItsOwnBudget) {
    // A library save of 20,000 programs with long attributes and owners:
    // every rule holds but the portable evidence would exceed 7 MiB.
    auto evidence = declared_library();
    // Names run from P100000 to P119999, all distinct and within ten characters. With the two base
    // rows that makes 20,002 inventory rows and as many owners, 40,004 together, well below the
    // 100,000 row limit, so that limit cannot be what refuses the evidence.
    for (int i = 0; i < 20'000; ++i) {
        const std::string name = "P" + std::to_string(100000 + i);
        evidence.inventory.push_back({name, "*PGM", "", "CLLE"});
        evidence.owners.push_back({name, "*PGM", "QPGMR"});
    }
    // The 1 << 20 given here limits the archive length, which is only 528. The metadata budget is
    // separate and cannot be raised through this argument.
    const auto refused = validate_manifest(evidence, 1 << 20);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "portable archive evidence exceeds the 7 MiB metadata budget");
    EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Data);
    // Keeps the two base rows and the first 10,000 programs. Both lists are cut to the same length
    // so that each remaining program still has its owner; the same kind of content then passes,
    // which shows that size was the only objection.
    evidence.inventory.resize(2 + 10'000);
    evidence.owners.resize(2 + 10'000);
    EXPECT_EQ(error_of(validate_manifest(evidence, 1 << 20)), "<ok>");
}

}  // namespace
