#pragma once
// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, in its two usual
// strengths: SipHash-2-4 (2 compression rounds per 8-byte block, 4
// finalisation rounds) and the faster SipHash-1-3. A pure function of the key
// and the bytes: the same input gives the same number on every machine and in
// every run, which is what stable identifiers (file index numbers) need.
//
//   std::uint64_t id = base::siphash13({}, bytes);   // the all-zero key

#include <array>
#include <cstdint>
#include <span>

namespace base {

// The 128-bit key as two little-endian 64-bit halves (k0: bytes 0-7).
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    static SipKey from_bytes(const std::array<std::uint8_t, 16>& bytes);
};

std::uint64_t siphash24(SipKey key, std::span<const std::uint8_t> data);
std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> data);

}  // namespace base
