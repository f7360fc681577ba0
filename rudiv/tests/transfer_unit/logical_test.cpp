// Logical files on restore: which files' member rows may be verified
// independently, and the comparison of their listed members.

#include "rudiv/src/transfer/restore/logical.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;

TEST(TransferLogicalFiles, OnlyMemberRowsOfExistingLogicalFilesMayBeMissing) {
    const std::set<LibraryObject> expected = {{"LF1", "*FILE", "", "LF"},
                                              {"LF1", "*FILE", "M1", "LF"},
                                              {"LF1", "*FILE", "M2", "LF"},
                                              {"PF1", "*FILE", "", "PF"}};
    // Both member rows of LF1 are left out, while its file row is present. Only such a gap may be
    // passed on to the separate member check.
    const std::set<LibraryObject> restored = {{"LF1", "*FILE", "", "LF"}, {"PF1", "*FILE", "", "PF"}};
    // Holds the attribute each file had before the restore. LF1 has to have been a logical file
    // already, not just present under that name.
    const std::map<ObjectKey, std::string> existed = {{{"LF1", "*FILE"}, "LF"}};
    struct Case {
        std::string what;
        bool overwrite;
        std::set<LibraryObject> restored;
        std::map<ObjectKey, std::string> before;
        std::vector<std::string> files;
    };
    // One unexpected row is enough to withdraw the exception: the result is empty although LF1
    // alone would still qualify.
    auto with_extra = restored;
    with_extra.insert({"NEW", "*PGM", "", ""});
    auto without_file = restored;
    without_file.erase({"LF1", "*FILE", "", "LF"});
    const std::vector<Case> cases = {
        {"member rows of an existing logical file left out", true, restored, existed, {"LF1"}},
        {"without overwrite nothing was replaced", false, restored, existed, {}},
        {"the logical file is new", true, restored, {}, {}},
        {"the file existed as a physical file", true, restored, {{{"LF1", "*FILE"}, "PF"}}, {}},
        {"an unexpected restored row", true, with_extra, existed, {}},
        {"the file row itself is missing", true, without_file, existed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty result means that no file gets the exception, so the absent rows stay an
        // ordinary difference for the caller.
        EXPECT_EQ(logical::collect_member_inventory(c.overwrite, expected, c.restored, c.before), c.files);
    }
    EXPECT_TRUE(logical::check_member_inventory("LF1", expected, {"M1", "M2"}));
    // M2 is on both sides and is not reported; M1 is only expected and M3 only listed.
    const auto differs = logical::check_member_inventory("LF1", expected, {"M2", "M3"});
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().display(),
              "existing logical file LF1 member inventory differs: missing (first 10) [\"M1\"]; unexpected (first 10) "
              "[\"M3\"]");
}

}  // namespace
