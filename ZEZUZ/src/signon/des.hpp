#pragma once
// Single-block DES encryption (FIPS 46-3), as the DES password substitute needs it.
// The lowest bit of each key byte (parity) is ignored.

#include <array>
#include <cstdint>

namespace zezuz::signon {

using Block8 = std::array<std::uint8_t, 8>;

Block8 des_encrypt_block(const Block8& key, const Block8& block);

}  // namespace zezuz::signon
