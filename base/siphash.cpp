/*
 * Computes both strengths of SipHash with one routine, siphash, which takes the two round counts
 * as arguments. It seeds four words from the key, compresses the input in 8-byte blocks, adds a
 * closing block that carries the length, and folds the state into one number after the final
 * rounds.
 */
#include "base/siphash.hpp"

#include <bit>

namespace base {

namespace {

// Builds the number by shifts, so the host's byte order and the alignment of `p` don't matter:
// bytes 01 02 give 0x0201. `n` must be at most 8; zero reads nothing and gives 0.
std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    explicit SipState(SipKey key)
        : v0(key.k0 ^ 0x736f6d6570736575ull),
          v1(key.k1 ^ 0x646f72616e646f6dull),
          v2(key.k0 ^ 0x6c7967656e657261ull),
          v3(key.k1 ^ 0x7465646279746573ull) {}

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void rounds(int count) {
        for (int i = 0; i < count; ++i) round();
    }

    void compress(std::uint64_t block, int count) {
        // The block goes into v3 before the rounds and into v0 after them; the hash depends on
        // this order.
        v3 ^= block;
        rounds(count);
        v0 ^= block;
    }
};

std::uint64_t siphash(SipKey key, std::span<const std::uint8_t> data, int compression, int finalisation) {
    SipState s(key);
    // For 19 bytes `whole` is 16, so the last block holds 3 bytes and 19 in its top byte. At most
    // 7 bytes remain, so that top byte is free; empty input still compresses one block.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i, 8), compression);
    // The last block: the remaining bytes, and the length's low byte on top.
    const std::uint64_t last =
        load_le64(data.data() + whole, data.size() - whole) | (std::uint64_t{data.size() & 0xff} << 56);
    s.compress(last, compression);
    s.v2 ^= 0xff;
    s.rounds(finalisation);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

SipKey SipKey::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    return SipKey{load_le64(bytes.data(), 8), load_le64(bytes.data() + 8, 8)};
}

std::uint64_t siphash24(SipKey key, std::span<const std::uint8_t> data) { return siphash(key, data, 2, 4); }
std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> data) { return siphash(key, data, 1, 3); }

}  // namespace base
