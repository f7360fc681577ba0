// Selections and requests: paths turned into checked native identities of one
// container, and the requests built on them.

#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/request.hpp"
#include "rudiv/src/transfer/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rudiv::transfer;
using zezuz::error::ErrorCategory;

// Folds a result into one string so a single EXPECT_EQ checks both that a call failed and why. An
// unexpected success turns into "<ok>", which equals none of the expected messages, so the
// comparison fails with readable output.
template <class T>
std::string error_text(const zezuz::Result<T>& result) {
    return result ? std::string("<ok>") : result.error().display();
}

// One row of the object table. A non-empty `error` marks the row as a refusal, and its `library`
// and `items` are then placeholders that are not compared.
struct ObjectCase {
    std::vector<std::string> paths;
    std::string library;              // expected on success
    std::vector<SelectionItem> items;  // expected on success
    std::string error;                // expected failure text, empty on success
};

// Covers both spellings of a QSYS path. Under /QSYS.LIB the library needs its .LIB suffix and the
// object its type, while under /QSYS the library is bare and an object without a type becomes a
// *FILE, as QRPGLESRC does. Slash direction, letter case and one trailing slash make no difference
// to the identity.
TEST(TransferSelection, ObjectPathsGiveUpperCasedIdentitiesOfOneLibrary) {
    // The rows also pin the order of checks. The 301 copies of "not even a path" must give the
    // count error, so counting comes before parsing. Duplicates are judged on the resulting
    // identity, not the spelling: "\\QSYS.LIB\\mylib.lib\\payroll.pgm" and
    // "/QSYS/MYLIB/PAYROLL.PGM" both collide with "/QSYS.LIB/MYLIB.LIB/PAYROLL.PGM".
    const std::vector<ObjectCase> cases = {
        {{"\\QSYS.LIB\\MYLIB.LIB\\PGM1.PGM"}, "MYLIB", {{"PGM1", "*PGM", ""}}, ""},
        {{"/qsys.lib/mylib.lib/pgm1.pgm/"}, "MYLIB", {{"PGM1", "*PGM", ""}}, ""},
        {{"/QSYS/MYLIB/QRPGLESRC"}, "MYLIB", {{"QRPGLESRC", "*FILE", ""}}, ""},
        {{"/QSYS/MYLIB/PAYROLL.PGM"}, "MYLIB", {{"PAYROLL", "*PGM", ""}}, ""},
        // A name may hold dots, a type may not: cut at the last dot.
        {{"/QSYS.LIB/MYLIB.LIB/A.B.PGM"}, "MYLIB", {{"A.B", "*PGM", ""}}, ""},
        {{"/QSYS.LIB/MYLIB.LIB/X.PGM", "/QSYS.LIB/MYLIB.LIB/X.FILE"},
         "MYLIB",
         {{"X", "*PGM", ""}, {"X", "*FILE", ""}},
         ""},
        {{"/QSYS.LIB/MYLIB.LIB/PAYROLL"}, "", {}, "object type is missing"},
        {{"/QSYS.LIB/MYLIB.LIB/X.usrprf"}, "", {}, "this object type is unavailable for selected-object copy"},
        {{"/QSYS.LIB/MYLIB.LIB/X.lib"}, "", {}, "this object type is unavailable for selected-object copy"},
        {{"/QSYS.LIB/MYLIB.LIB/X.mbr"}, "", {}, "this object type is unavailable for selected-object copy"},
        {{"/QSYS.LIB/MYLIB.LIB/X.all"}, "", {}, "this object type is unavailable for selected-object copy"},
        {{"/QSYS.LIB//MYLIB.LIB/X.PGM"}, "", {}, "object copy requires QSYS object paths"},
        {{"/home/a.txt"}, "", {}, "object copy requires QSYS object paths"},
        {{"/QSYS.LIB/MYLIB/X.PGM"}, "", {}, "invalid QSYS container"},
        {{"/QSYS.LIB/MYLIB.LIB/ABCDEFGHIJK.PGM"}, "", {}, "invalid unquoted ZID i library name"},
        {{"/QSYS.LIB/MYLIB.LIB/1ABC.PGM"}, "", {}, "invalid unquoted ZID i library name"},
        {{"/QSYS.LIB/MYLIB.LIB/ABC.P GM"}, "", {}, "invalid unquoted ZID i library name"},
        {{"/QSYS.LIB/MYLIB.LIB/PAYROLL.PGM", "\\QSYS.LIB\\mylib.lib\\payroll.pgm"},
         "",
         {},
         "the selection contains a duplicate native identity"},
        {{"/QSYS/MYLIB/PAYROLL.PGM", "/QSYS.LIB/MYLIB.LIB/PAYROLL.PGM"},
         "",
         {},
         "the selection contains a duplicate native identity"},
        // The second library is refused at once, before the duplicate check.
        {{"/QSYS.LIB/MYLIB.LIB/X.PGM", "/QSYS.LIB/MYLIB.LIB/X.PGM", "/QSYS.LIB/OTHERLIB.LIB/Y.PGM"},
         "",
         {},
         "a copy selection must belong to one library or source file"},
        {{}, "", {}, "select between 1 and 300 objects"},
        {std::vector<std::string>(301, "not even a path"), "", {}, "select between 1 and 300 objects"},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, so the row without paths gets a
        // placeholder label.
        SCOPED_TRACE(c.paths.empty() ? std::string("<none>") : c.paths.front());
        const auto result = selection::select_objects(c.paths);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, because the next lines dereference the result and must
            // not run on a failure.
            ASSERT_TRUE(result) << error_text(result);
            EXPECT_EQ(result->library, c.library);
            // Compares whole lists, so the order of the items and the empty member field of each
            // object count too.
            EXPECT_EQ(result->items, c.items);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
            // A refused path has to be reported as bad input, so the right text under another
            // category still fails.
            EXPECT_EQ(result.error().category(), ErrorCategory::InvalidInput);
        }
    }
}

// Pins the upper limit from both sides: 300 objects pass and 301 do not.
TEST(TransferSelection, ThreeHundredDistinctObjectsAreAccepted) {
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) {
        // The names P0 to P299 start with a letter because a leading digit is refused, and they
        // are all distinct, so neither the name rule nor the duplicate check can interfere with
        // the count.
        paths.push_back("/QSYS.LIB/MYLIB.LIB/P" + std::to_string(i) + ".PGM");
    }
    const auto result = selection::select_objects(paths);
    ASSERT_TRUE(result) << error_text(result);
    // Must stop the test on a wrong size, since index 299 is read next.
    ASSERT_EQ(result->items.size(), 300u);
    EXPECT_EQ(result->items[299].name, "P299");  // input order kept
    // The extra path is well formed and new, which leaves the count as the only reason to refuse
    // the list.
    paths.push_back("/QSYS.LIB/MYLIB.LIB/P300.PGM");
    EXPECT_EQ(error_text(selection::select_objects(paths)), "select between 1 and 300 objects");
}

// One row of the member table. `error` chooses the branch as in ObjectCase, and `members` lists
// only member names because library and file are shared by the whole selection.
struct MemberCase {
    std::vector<std::string> paths;
    std::string library;
    std::string file;
    std::vector<std::string> members;
    std::string error;
};

// In the /QSYS form the last suffix is dropped rather than checked, so PAYROLL.RPGLE gives member
// PAYROLL. That is why A.MBR and a.rpgle in the same file count as duplicates. The /QSYS.LIB form
// insists on .FILE and .MBR.
TEST(TransferSelection, MemberPathsGiveMembersOfOneSourceFile) {
    const std::vector<MemberCase> cases = {
        {{"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"}, "MYLIB", "QRPGLESRC", {"HELLO"}, ""},
        {{"\\qsys.lib\\mylib.lib\\qrpglesrc.file\\hello.mbr", "/QSYS/MYLIB/QRPGLESRC/PAYROLL.RPGLE"},
         "MYLIB",
         "QRPGLESRC",
         {"HELLO", "PAYROLL"},
         ""},
        {{"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE"}, "", "", {}, "member copy requires canonical member paths"},
        {{"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.SRC/HELLO.MBR"}, "", "", {}, "invalid QSYS container"},
        {{"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/HELLO"}, "", "", {}, "invalid QSYS container"},
        {{"/home/a.txt"}, "", "", {}, "member copy requires QSYS member paths"},
        {{"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/A.MBR", "/QSYS.LIB/MYLIB.LIB/QCLSRC.FILE/B.MBR"},
         "",
         "",
         {},
         "a copy selection must belong to one library or source file"},
        {{"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/A.MBR", "/QSYS/MYLIB/QRPGLESRC/a.rpgle"},
         "",
         "",
         {},
         "the selection contains a duplicate native identity"},
        {{}, "", "", {}, "select between 1 and 300 members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.empty() ? std::string("<none>") : c.paths.front());
        const auto result = selection::select_members(c.paths);
        // Failure rows end here, before anything dereferences the result. Going through error_text
        // means a wrongly accepted path shows up as "<ok>".
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(result), c.error);
            continue;
        }
        ASSERT_TRUE(result) << error_text(result);
        EXPECT_EQ(result->library, c.library);
        EXPECT_EQ(result->source_file, c.file);
        // Equal sizes are required before the loop, which indexes both lists with the same `i`.
        ASSERT_EQ(result->items.size(), c.members.size());
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            // A member's identity carries the source file as its name, *FILE as its type and the
            // member in the third field. HELLO in QRPGLESRC is therefore {"QRPGLESRC", "*FILE",
            // "HELLO"}, whereas plain objects leave that third field empty.
            EXPECT_EQ(result->items[i], (SelectionItem{c.file, "*FILE", c.members[i]}));
        }
    }
}

// Calls the check directly on ready-made items, without path parsing. Its message names objects
// and members together, unlike the ones from select_objects and select_members.
TEST(TransferSelection, CountCheckRefusesEmptyOverlongAndRepeatedLists) {
    EXPECT_EQ(error_text(selection::check_item_count({})), "select between 1 and 300 objects or members");
    // These 301 items are all equal, so the list breaks both rules, and the expected text shows
    // that the count is tested before duplicates.
    std::vector<SelectionItem> items(301, SelectionItem{"A", "*PGM", ""});
    EXPECT_EQ(error_text(selection::check_item_count(items)), "select between 1 and 300 objects or members");
    // Distinct by member alone, and a repeat far apart in the list.
    items = {{"F", "*FILE", "A"}, {"F", "*FILE", "B"}, {"G", "*FILE", "A"}};
    // F/A and F/B share a file, F/A and G/A share a member name, yet all three are accepted: only
    // a match in every field is a duplicate.
    EXPECT_TRUE(selection::check_item_count(items));
    // Repeats index 1 at index 3, so comparing only neighbours would not find it.
    items.push_back({"F", "*FILE", "B"});
    EXPECT_EQ(error_text(selection::check_item_count(items)), "the selection contains a duplicate native identity");
}

// One row for a library path. `expected` is compared with either the name or the error text, so
// `ok` is needed to tell which of the two was produced.
struct ContainerCase {
    std::string path;
    std::string expected;  // a name, or the error text
    bool ok;
};

// A bare name, /QSYS/NAME and /QSYS.LIB/NAME.LIB all lead to the same library. The suffix belongs
// to the .LIB form only, so /QSYS.LIB/MYLIB is refused as a path, while "/QSYS.LIB/.LIB" passes as
// a path but fails on its empty name.
TEST(TransferRequests, LibraryPathsAndNames) {
    // The first character may be a letter, #, $ or @, and dots and underscores may follow. The
    // last row ends in the two UTF-8 bytes of a non-ASCII letter, so letters outside ASCII are
    // refused.
    const std::vector<ContainerCase> cases = {
        {"mylib", "MYLIB", true},
        {"\\QSYS\\mylib\\", "MYLIB", true},
        {"/qsys.lib/MyLib.LIB", "MYLIB", true},
        {"QSYS.LIB/MYLIB.LIB/", "MYLIB", true},
        {"#LIB", "#LIB", true},
        {"$A.B_1", "$A.B_1", true},
        {"@X", "@X", true},
        {"/QSYS.LIB/MYLIB", "whole-library copy requires a library path", false},
        {"/QSYS/MYLIB/FILE", "whole-library copy requires a library path", false},
        {"/QGPL//X", "whole-library copy requires a library path", false},
        {"/IFS/MYLIB", "whole-library copy requires a library path", false},
        {"", "invalid unquoted ZID i library name", false},
        {"/", "invalid unquoted ZID i library name", false},
        {"1LIB", "invalid unquoted ZID i library name", false},
        {"MY LIB", "invalid unquoted ZID i library name", false},
        {"ABCDEFGHIJK", "invalid unquoted ZID i library name", false},
        {"/QSYS.LIB/.LIB", "invalid unquoted ZID i library name", false},
        {"MYLIB\xC3\xA6", "invalid unquoted ZID i library name", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = parse_copy_container(c.path);
        EXPECT_EQ(result ? *result : result.error().display(), c.expected);
        EXPECT_EQ(result.has_value(), c.ok);
    }
    // The suffix is matched without regard to case and then cut off. ".LIB" has the suffix but
    // leaves an empty name, which is a name error, while "LIB" lacks the suffix and is a container
    // error.
    EXPECT_EQ(*resolve_container("MyLib.lib", ".LIB"), "MYLIB");
    EXPECT_EQ(error_text(resolve_container(".LIB", ".LIB")), "invalid unquoted ZID i library name");
    EXPECT_EQ(error_text(resolve_container("LIB", ".LIB")), "invalid QSYS container");
}

TEST(TransferRequests, TargetReleasesAndSystemLibraries) {
    // An empty expected string marks a refusal. The input is matched whole: a trailing space, a
    // missing M part, letters in place of digits and text after *CURRENT are each rejected, and
    // only letter case is forgiven.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"*current", "*CURRENT"}, {"v7r4m0", "V7R4M0"}, {"V7R4", ""}, {"V7R4M0 ", ""}, {"VXRYMZ", ""},
             {"*CURRENTX", ""}}) {
        SCOPED_TRACE(text);
        const auto release = parse_target_release(text);
        EXPECT_EQ(release ? *release : std::string(), expected);
        if (!release) {
            EXPECT_EQ(release.error().display(), "target release must be *CURRENT or VnRnMn");
        }
    }
    // QGPL may be copied from but not copied into, so the check depends on which side the library
    // is on.
    EXPECT_TRUE(validate_copy_request("QGPL", "MYLIB", 1));
    EXPECT_EQ(error_text(validate_copy_request("MYLIB", "QGPL", 1)),
              "system libraries are unavailable for this copy operation");
    // The limit of 0 is invalid here too; the expected text shows that the library check runs
    // first.
    EXPECT_EQ(error_text(validate_copy_request("QSYS", "MYLIB", 0)),
              "system libraries are unavailable for this copy operation");
    EXPECT_EQ(error_text(validate_copy_request("MYLIB", "DEST", 0)),
              "library copy requires a positive archive byte limit");
    // Export draws the line elsewhere than copying does: QGPL is allowed as a source, QTEMP is
    // not.
    EXPECT_TRUE(export_request_for_container("QGPL", 1));
    EXPECT_EQ(error_text(export_request_for_container("QTEMP", 1)),
              "system libraries are unavailable for archive export");
    EXPECT_EQ(error_text(export_request_for_container("MYLIB", 0)),
              "archive export requires a positive archive byte limit");
    // A request error comes before a release error.
    auto request = validate_copy_request("MYLIB", "DEST", 1);
    // The request is dereferenced and moved from next, so a failure has to end the test here.
    ASSERT_TRUE(request);
    EXPECT_EQ(with_target_release(std::move(*request), "v7r5m0")->target_release, "V7R5M0");
}

// One row for a member destination. On refusal rows `creation` is only a filler, since the loop
// moves on before comparing it.
struct MemberDestinationCase {
    std::string destination;
    std::string library;
    std::string file;
    CreationPolicy creation;
    std::string error;
};

// The destination decides the file and its policy. A library alone reuses the source file's name
// with CreateIfMissing, so MYDEST leads to QRPGLESRC in MYDEST. Naming a file, as in NEWSRC.FILE,
// uses that file with ExistingOnly.
TEST(TransferRequests, MemberDestinationsAndItemPaths) {
    const std::vector<std::string> paths = {"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/PAYROLL.MBR"};
    const std::vector<MemberDestinationCase> cases = {
        {"MYDEST", "MYDEST", "QRPGLESRC", CreationPolicy::CreateIfMissing, ""},
        {"/QSYS.LIB/MYDEST.LIB", "MYDEST", "QRPGLESRC", CreationPolicy::CreateIfMissing, ""},
        {"/QSYS.LIB/MYDEST.LIB/NEWSRC.FILE", "MYDEST", "NEWSRC", CreationPolicy::ExistingOnly, ""},
        {"/QSYS/MYDEST/newsrc", "MYDEST", "NEWSRC", CreationPolicy::ExistingOnly, ""},
        {"/QSYS.LIB/MYDEST.LIB/NEWSRC", "", "", CreationPolicy::ExistingOnly, "invalid QSYS container"},
        {"/QSYS.LIB/MYDEST.LIB/NEWSRC.FILE/A.MBR", "", "", CreationPolicy::ExistingOnly,
         "member destination must be a canonical source-file container"},
        {"/home/x", "", "", CreationPolicy::ExistingOnly,
         "member destination must be a QSYS library or source-file container"},
        {"/QSYS/QGPL/NEWSRC", "", "", CreationPolicy::ExistingOnly,
         "system libraries are unavailable for this copy operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        // The paths and the byte limit are valid in every row, so a refusal can only come from the
        // destination.
        const auto request = member_copy_request(paths, c.destination, 1024);
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(request), c.error);
            continue;
        }
        ASSERT_TRUE(request) << error_text(request);
        EXPECT_EQ(request->source_library, "MYLIB");
        EXPECT_EQ(request->destination_library, c.library);
        // get_if gives null when the variant holds another kind of selection, hence the assertion
        // before `members` is used.
        const auto* members = std::get_if<MemberItems>(&request->selection);
        ASSERT_NE(members, nullptr);
        EXPECT_EQ(members->source_file, "QRPGLESRC");
        EXPECT_EQ(members->destination_file, c.file);
        EXPECT_EQ(members->source_file_creation, c.creation);
        // Paths are rebuilt from the stored identities, so a destination typed as
        // /QSYS/MYDEST/newsrc comes back as /QSYS.LIB/MYDEST.LIB/NEWSRC.FILE/PAYROLL.MBR.
        const auto items = selection_items(*request);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].source_path, "/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE/PAYROLL.MBR");
        EXPECT_EQ(items[0].destination_path, "/QSYS.LIB/" + c.library + ".LIB/" + c.file + ".FILE/PAYROLL.MBR");
    }
    // The dotted name checks the round trip: PAY.ROLL.PGM is split at its last dot into PAY.ROLL
    // and *PGM, then joined again under each library.
    const auto objects = object_copy_request({"/QSYS.LIB/MYLIB.LIB/PAY.ROLL.PGM"}, "DEST", 1);
    ASSERT_TRUE(objects) << error_text(objects);
    const auto items = selection_items(*objects);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].source_path, "/QSYS.LIB/MYLIB.LIB/PAY.ROLL.PGM");
    EXPECT_EQ(items[0].destination_path, "/QSYS.LIB/DEST.LIB/PAY.ROLL.PGM");
    // A whole-library request names no single objects, so its item list is empty rather than an
    // error.
    EXPECT_TRUE(selection_items(*validate_copy_request("MYLIB", "DEST", 1)).empty());
}

TEST(TransferRequests, CancelFlagAndOperationIds) {
    const auto flag = new_cancel_flag();
    EXPECT_TRUE(check_cancelled(flag));
    cancel(flag);
    // The second pass shows that checking does not reset the flag: once cancelled, it stays
    // cancelled.
    for (int i = 0; i < 2; ++i) {
        const auto checked = check_cancelled(flag);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), "library copy cancelled");
        // Besides the text, the error carries an I/O error of kind Interrupted, so a caller can
        // recognise a cancellation without comparing messages.
        const auto* io = base::find_io_error(checked.error());
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->kind(), base::IoErrorKind::Interrupted);
    }
    const auto a = new_operation_id();
    const auto b = new_operation_id();
    // Both ids must exist before they are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // npos means no character outside the set was found, so the id is lower-case hexadecimal
    // throughout.
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

}  // namespace
