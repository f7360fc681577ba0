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

}  // namespace
