// The evidence an archive declares against the save file's own listing.

#include "rudiv/src/transfer/import/evidence.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using namespace rudiv::transfer::import;

inspection::InspectedSave inspected() {
    inspection::InspectedSave save;
    save.library = "SRC";
    save.save_command = "SAVOBJ";
    save.release = "V7R4M0";
    save.objects = {{{"QRPGLESRC", "*FILE", "", "PF"}, "QPGMR", "sources"}};
    save.members = {{"QRPGLESRC", "*FILE", "HELLO", "PF"}};
    return save;
}

ArchiveEvidence declared() {
    return {"SRC",
            MemberItems{"QRPGLESRC", {}, {{"QRPGLESRC", "*FILE", "HELLO"}}, CreationPolicy::ExistingOnly},
            {{"QRPGLESRC", "*FILE", "", "PF"}, {"QRPGLESRC", "*FILE", "HELLO", "PF"}},
            {{"QRPGLESRC", "*FILE", "QPGMR"}},
            37};
}

std::string error_of(const zezuz::Result<void>& r) { return r ? std::string("<ok>") : r.error().display(); }

TEST(TransferEvidence, TheListingMustProveWhatTheArchiveDeclares) {
    EXPECT_EQ(error_of(check_native_provenance(declared(), inspected())), "<ok>");

    auto other_library = declared();
    other_library.source_library = "ELSE";
    EXPECT_EQ(error_of(check_native_provenance(other_library, inspected())),
              "native archive differs from declared source or save kind");
    auto library_kind = declared();
    library_kind.selection = LibrarySelection{};
    EXPECT_EQ(error_of(check_native_provenance(library_kind, inspected())),
              "native archive differs from declared source or save kind");

    auto owner = declared();
    owner.owners[0].owner = "OTHER";
    EXPECT_EQ(error_of(check_native_provenance(owner, inspected())),
              "native archive saved owners differ: actual [((\"QRPGLESRC\", \"*FILE\"), \"QPGMR\")]; expected "
              "[((\"QRPGLESRC\", \"*FILE\"), \"OTHER\")]");

    auto extra = inspected();
    extra.members.push_back({"QRPGLESRC", "*FILE", "BYE", "PF"});
    EXPECT_EQ(error_of(check_native_provenance(declared(), extra)),
              "native archive inventory differs: missing []; unexpected [LibraryObject { name: \"QRPGLESRC\", "
              "object_type: \"*FILE\", member: \"BYE\", attribute: \"PF\" }]");

    // A national member name that differs cannot be reconciled without the CCSID it was read in.
    auto national = inspected();
    national.members.push_back({"QRPGLESRC", "*FILE", "\xC3\x86" "BLE", "PF"});
    auto legacy = declared();
    legacy.source_name_ccsid.reset();
    const auto refused = check_native_provenance(legacy, national);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Unsupported);
    EXPECT_TRUE(refused.error().display().starts_with("legacy package lacks sourceNameCcsid"));
}

TEST(TransferEvidence, TheSavedLibraryDescription) {
    auto save = inspected();
    auto description = check_saved_library(save);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "SRC");
    EXPECT_EQ(description->library, "QSYS");
    EXPECT_TRUE(description->attribute.empty());  // a SAVOBJ save has no library entry
    save.objects.insert(save.objects.begin(), {{"SRC", "*LIB", "", "TEST"}, "QSECOFR", "the sources"});
    description = check_saved_library(save);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->attribute, "TEST");
    EXPECT_EQ(description->owner, "QSECOFR");
    EXPECT_EQ(description->text, "the sources");
    save.objects[0].identity.attribute = "SYS";
    EXPECT_EQ(check_saved_library(save).error().display(), "unsupported saved library attribute");
}

}  // namespace
