// SipHash against published outputs: the authors' SipHash-2-4 vectors (key
// 00 01 .. 0f, message 00 01 .. of each length) and SipHash-1-3 outputs of an
// independent implementation for the all-zero key.

#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SipHash, MatchesTheReferenceOutputs) {
    std::array<std::uint8_t, 16> key_bytes{};
    std::iota(key_bytes.begin(), key_bytes.end(), std::uint8_t{0});
    const auto counting_key = base::SipKey::from_bytes(key_bytes);
    const struct {
        std::size_t length;
        std::uint64_t expected;
    } sip24[] = {
        {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
        {3, 0x85676696d7fb7e2dull}, {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull},
    };
    for (const auto& c : sip24) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(base::siphash24(counting_key, counting_bytes(c.length)), c.expected);
    }
    // Lengths around the 8-byte block boundary exercise the tail handling.
    const struct {
        std::size_t length;
        std::uint64_t expected;
    } sip13[] = {
        {1, 0x68a914128e01e473ull},  {7, 0x2f098ab0c751325aull},  {8, 0xead411e67ebe2eeaull},
        {9, 0x75927f9d95124362ull},  {15, 0xf30eb725bb91c9eaull}, {16, 0x8972188433a5c5b7ull},
        {17, 0x4883c49a2c009c1dull},
    };
    for (const auto& c : sip13) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(base::siphash13({}, counting_bytes(c.length)), c.expected);
    }
    EXPECT_EQ(base::siphash13({}, bytes_of("/docs/a.txt\xff")), 0xcc94657038fbfc7full);
    EXPECT_EQ(base::siphash13({}, bytes_of("/DOCS/A.TXT\xff")), 0x0e806b1d6833b0feull);
}

}  // namespace
