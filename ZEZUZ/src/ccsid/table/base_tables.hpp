#pragma once
// The eleven base character tables of the single-byte CCSID families, in byte
// order 0x00-0xFF (generated from ICU, see ZEZUZ/tools/ccsid_table_gen.cpp).

#include <array>
#include <cstdint>

namespace zezuz::ccsid::table {

using BaseTable = std::array<char16_t, 256>;

// The base of family 37, 273, 277, 278, 280, 284, 285, 297, 500, 865 or 871; nullptr otherwise.
const BaseTable* base_table(std::uint16_t base);

}  // namespace zezuz::ccsid::table
