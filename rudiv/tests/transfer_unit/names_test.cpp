// Native names across CCSIDs: which CCSIDs carry names, and a name read from
// the same bytes in another CCSID.

#include "rudiv/src/transfer/import/names.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer::import;

TEST(TransferNames, OnlyEbcdicCcsidsWithTheNameBytesOf37CarryNames) {
    for (const std::uint16_t ccsid : {37, 273, 277, 500}) {
        EXPECT_TRUE(check_name_ccsid(ccsid)) << ccsid;
    }
    for (const std::uint16_t ccsid : {819, 1208, 1252}) {
        const auto refused = check_name_ccsid(ccsid);
        ASSERT_FALSE(refused) << ccsid;
        EXPECT_EQ(refused.error().display(), "native name provenance requires a supported EBCDIC encoding");
        EXPECT_EQ(refused.error().category(), zezuz::error::ErrorCategory::Unsupported);
    }
    EXPECT_FALSE(check_name_ccsid(9999));  // no codec
}

TEST(TransferNames, ANameKeepsItsBytesWhileItsTextMayChange) {
    EXPECT_EQ(*convert_native_name(37, 273, "PAY_ROLL.1"), "PAY_ROLL.1");
    // 0x4A is '¢' in CCSID 37 and 'Ä' in CCSID 273: the bytes stay, the text changes.
    EXPECT_EQ(*convert_native_name(37, 273, "A\xC2\xA2" "B"), "A\xC3\x84" "B");
    EXPECT_EQ(*convert_native_name(273, 37, "A\xC3\x84" "B"), "A\xC2\xA2" "B");
    EXPECT_EQ(*convert_native_name(37, 273, "A#B"), "A#B");
}

TEST(TransferNames, EvidenceIsTranslatedNameByNameIntoTheDestinationCcsid) {
    ArchiveEvidence evidence;
    evidence.source_library = "LIB@1";
    evidence.selection = rudiv::transfer::MemberItems{
        "SRC@", {}, {{"SRC@", "*FILE", "M@1"}}, rudiv::transfer::CreationPolicy::ExistingOnly};
    evidence.inventory = {{"SRC@", "*FILE", "", "PF@"}, {"SRC@", "*FILE", "M@1", "PF@"}};
    evidence.owners = {{"SRC@", "*FILE", "OWN@"}};
    evidence.source_name_ccsid = 37;

    // '@' is 0x7C in CCSID 37; CCSID 273 reads that byte as '§'.
    const auto translated = translate_evidence_names(evidence, 273);
    ASSERT_TRUE(translated) << translated.error().display();
    const std::string section = "\xC2\xA7";
    EXPECT_EQ(translated->source_name_ccsid, 273);
    EXPECT_EQ(translated->source_library, "LIB" + section + "1");
    const auto& members = std::get<rudiv::transfer::MemberItems>(translated->selection);
    EXPECT_EQ(members.source_file, "SRC" + section);
    EXPECT_EQ(members.items[0].name, "SRC" + section);
    EXPECT_EQ(members.items[0].member, "M" + section + "1");
    EXPECT_EQ(translated->inventory[1].name, "SRC" + section);
    EXPECT_EQ(translated->inventory[1].member, "M" + section + "1");
    EXPECT_EQ(translated->inventory[1].attribute, "PF@");  // attributes keep their text
    EXPECT_EQ(translated->owners[0].owner, "OWN" + section);
    EXPECT_EQ(translated->owners[0].object_type, "*FILE");
    EXPECT_EQ(evidence.source_library, "LIB@1");  // the input is not changed

    // Back again gives the original names.
    const auto back = translate_evidence_names(*translated, 37);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, evidence);

    // Unchanged: no CCSID, or the same one.
    auto legacy = evidence;
    legacy.source_name_ccsid.reset();
    EXPECT_EQ(*translate_evidence_names(legacy, 273), legacy);
    EXPECT_EQ(*translate_evidence_names(evidence, 37), evidence);

    // A destination that carries no names is refused, and so is a name whose
    // text has no bytes in the source CCSID.
    EXPECT_EQ(translate_evidence_names(evidence, 1208).error().display(),
              "native name provenance requires a supported EBCDIC encoding");
    auto unencodable = evidence;
    unencodable.owners[0].owner = "\xE2\x82\xAC";  // the euro sign has no byte in CCSID 37
    EXPECT_FALSE(translate_evidence_names(unencodable, 273));
}

}  // namespace
