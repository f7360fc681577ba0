/*
 * Decodes a Deflate64 stream block by block, pulling input through one callback and pushing output
 * through another. Stored bytes, literals and copied matches all pass through put() into a
 * circular window, which serves both as the output buffer and as the history that matches copy
 * from. The first failure is kept in error_, and the loops check it and unwind. Code that produces
 * output must ask room() before calling put(), as put() itself checks no bound.
 */
#include "desktop/src/subsystems/ai/agent/session/files/deflate64.hpp"

#include <array>
#include <string>
#include <vector>

namespace quovanta::subsystems::ai::agent::session::files {

namespace {

constexpr int kMaxBits = 15;
constexpr int kLiteralCodes = 288;  // 286 and 287 take part in the fixed code only
constexpr int kDistanceCodes = 32;

// Indexed by symbol minus 257; the extra bits are added to the base. Symbol 266 has index 9, base
// 13 and one extra bit, so it means length 13 or 14.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Indexed by distance code in the same way: code 4 has base 5 and one extra bit, so it means 5 or
// 6 back.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the lengths of its code length code; entries cut off at
// the end stay 0, meaning unused.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: how many codes each length has, and the symbols
// in code order.
struct Huffman {
    // count[0] collects the unused symbols; decode() starts at length 1 and never looks at it.
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::array<std::uint16_t, kLiteralCodes> symbol{};
};

// False when the lengths over-subscribe the code. An incomplete code is
// accepted; its unused bit patterns fail when they are met.
bool build(Huffman& h, const std::uint8_t* lengths, int n) {
    h.count.fill(0);
    for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
    // left is the number of codes still free at the current length; it doubles with each added
    // bit. Lengths 1, 2, 2 bring it to 1 and then 0, a full code, while three codes of length 1
    // give 2 - 3 = -1 and are refused.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = (left << 1) - h.count[len];
        if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxBits + 1> offset{};
    // offset[len] is where the symbols of that length start in symbol. Lengths {2, 1, 2} give
    // offsets 0 for length 1 and 1 for length 2, and so symbol = {1, 0, 2}.
    for (int len = 1; len < kMaxBits; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + h.count[len]);
    for (int i = 0; i < n; ++i)
        if (lengths[i] != 0) h.symbol[offset[lengths[i]]++] = static_cast<std::uint16_t>(i);
    return true;
}

// Holds the state of one stream: unread input, leftover bits, window and counters. Nothing resets
// it, so an instance serves a single run().
class Inflater {
public:
    Inflater(const Deflate64Read& read, const Deflate64Write& write, std::uint64_t max_output)
        : read_(read), write_(write), max_output_(max_output), input_(65536), window_(kDeflate64Window) {}

    base::Result<std::uint64_t> run() {
        bool last = false;
        while (!last && !error_) {
            last = bits(1) == 1;
            const std::uint32_t type = bits(2);
            // bits() returns 0 on failure, which would otherwise be taken for a stored block.
            if (error_) break;
            if (type == 0) stored();
            else if (type == 1) fixed();
            else if (type == 2) dynamic();
            else fail("a block of the reserved type 3");
        }
        // Hands over what is left in a partly filled window. This write can fail too, so the error
        // is tested after it.
        if (!error_) flush();
        if (error_) return std::unexpected(error_);
        return total_;
    }

private:
    void fail(const std::string& what) {
        // An earlier error is kept: when read_ fails, next_byte() stores its error first, and the
        // message bits() adds afterwards has no effect.
        if (!error_) error_ = base::io_error(base::IoErrorKind::InvalidData, "invalid Deflate64 data: " + what);
    }

    bool next_byte(std::uint8_t& byte) {
        if (at_ == filled_) {
            if (ended_) return false;
            auto n = read_(std::span<std::uint8_t>(input_));
            if (!n) {
                if (!error_) error_ = n.error();
                return false;
            }
            // A count larger than the buffer is treated as the end of input as well, so at_ never
            // runs past input_. Once ended_ is set, read_ is not called again.
            if (*n == 0 || *n > input_.size()) {
                ended_ = true;
                return false;
            }
            at_ = 0;
            filled_ = *n;
        }
        byte = input_[at_++];
        return true;
    }

    // The next `n` bits (at most 16), first bit lowest; 0 with the error
    // set when the input ends.
    std::uint32_t bits(int n) {
        // Bytes are loaded only while too few bits are held, so with n at most 16 the buffer never
        // holds more than 23 bits, and fewer than 8 remain after the call.
        while (held_ < n) {
            std::uint8_t byte = 0;
            if (!next_byte(byte)) {
                fail("the stream ends before its last block");
                return 0;
            }
            buffer_ |= std::uint32_t(byte) << held_;
            held_ += 8;
        }
        const std::uint32_t out = buffer_ & ((std::uint32_t(1) << n) - 1);
        buffer_ >>= n;
        held_ -= n;
        return out;
    }

    // Reads the code bit by bit, highest bit first. first is the lowest code of the current length
    // and index the position of its symbol. With symbol = {1, 0, 2} from lengths {2, 1, 2}, the
    // bits 1, 0 miss at length 1, then give code 2 with first 2 and index 1, which is symbol 0.
    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(bits(1));
            if (error_) return -1;
            const int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        fail("a code that the block's table does not hold");
        return -1;
    }

    void put(std::uint8_t byte) {
        window_[pos_++] = byte;
        ++total_;
        if (pos_ == window_.size()) flush();
    }

    // Writes the bytes from flushed_ to pos_. The positions return to 0 only when the window is
    // full, and its bytes stay in place because later matches still copy from them.
    void flush() {
        if (pos_ == flushed_ || error_) return;
        auto written = write_(std::span<const std::uint8_t>(window_.data() + flushed_, pos_ - flushed_));
        if (!written) error_ = written.error();
        flushed_ = pos_;
        if (pos_ == window_.size()) pos_ = flushed_ = 0;
    }

    // Each output byte is counted against the bound before it is stored.
    bool room(std::uint64_t n) {
        // Subtracting keeps the comparison from overflowing; total_ never passes max_output_, so
        // the difference cannot wrap.
        if (n > max_output_ - total_) {
            if (!error_) error_ = base::io_error(base::IoErrorKind::InvalidData, "Deflate64 data unpacks to more than " + std::to_string(max_output_) + " bytes");
            return false;
        }
        return true;
    }

    void stored() {
        // Fewer than 8 bits are held here, so this drops only the rest of a byte already begun.
        // The two 16-bit reads then use up whole bytes, which lets the loop below take its data
        // straight from next_byte().
        buffer_ = 0;
        held_ = 0;  // to the next byte
        const std::uint32_t len = bits(16);
        const std::uint32_t nlen = bits(16);
        if (error_) return;
        // The second number must be the complement of the first: length 0x0005 comes with 0xfffa.
        if ((len ^ 0xffffu) != nlen) return fail("a stored block whose length check does not match");
        if (!room(len)) return;
        for (std::uint32_t i = 0; i < len && !error_; ++i) {
            std::uint8_t byte = 0;
            if (!next_byte(byte)) return fail("a stored block longer than the stream");
            put(byte);
        }
    }

    void codes(const Huffman& literals, const Huffman& distances) {
        while (!error_) {
            const int symbol = decode(literals);
            if (symbol < 0) return;
            if (symbol < 256) {
                if (!room(1)) return;
                put(static_cast<std::uint8_t>(symbol));
                continue;
            }
            if (symbol == 256) return;
            const int index = symbol - 257;
            // Symbols 286 and 287 have codes in the fixed table but no length, so they are refused
            // here.
            if (index >= static_cast<int>(kLengthBase.size())) return fail("length code " + std::to_string(symbol));
            const std::uint32_t length = kLengthBase[index] + bits(kLengthExtra[index]);
            const int dcode = decode(distances);
            if (dcode < 0) return;
            const std::uint32_t distance = kDistanceBase[dcode] + bits(kDistanceExtra[dcode]);
            if (error_) return;
            if (distance > total_) return fail("a distance back past the start of the output");
            if (!room(length)) return;
            // The window size is added first because the subtraction is unsigned. A distance of
            // 65536 gives from == pos_, the oldest byte, which is read before put() overwrites it.
            std::size_t from = (pos_ + window_.size() - distance) % window_.size();
            // Copied byte by byte since source and target may overlap: distance 1 with length 5
            // repeats the last byte five times.
            for (std::uint32_t i = 0; i < length && !error_; ++i) {
                const std::uint8_t byte = window_[from];
                from = from + 1 == window_.size() ? 0 : from + 1;
                put(byte);
            }
        }
    }

    void fixed() {
        // The fixed tables are the same for every block, so the first fixed block builds them and
        // later ones reuse them.
        if (!fixed_built_) {
            std::array<std::uint8_t, kLiteralCodes> lengths{};
            for (int i = 0; i < 144; ++i) lengths[i] = 8;
            for (int i = 144; i < 256; ++i) lengths[i] = 9;
            for (int i = 256; i < 280; ++i) lengths[i] = 7;
            for (int i = 280; i < kLiteralCodes; ++i) lengths[i] = 8;
            build(fixed_literals_, lengths.data(), kLiteralCodes);
            lengths.fill(5);
            build(fixed_distances_, lengths.data(), kDistanceCodes);
            fixed_built_ = true;
        }
        codes(fixed_literals_, fixed_distances_);
    }

    void dynamic() {
        const int nlen = static_cast<int>(bits(5)) + 257;
        const int ndist = static_cast<int>(bits(5)) + 1;
        const int ncode = static_cast<int>(bits(4)) + 4;
        if (error_) return;
        if (nlen > 286) return fail("a block with " + std::to_string(nlen) + " length codes");
        // Used twice: first for the lengths of the code length code, then, once cleared, for the
        // literal and distance lengths in one run.
        std::array<std::uint8_t, kLiteralCodes + kDistanceCodes> lengths{};
        for (int i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
        if (error_) return;
        Huffman lencode;
        if (!build(lencode, lengths.data(), 19)) return fail("an over-subscribed code length code");
        lengths.fill(0);
        int index = 0;
        while (index < nlen + ndist) {
            const int symbol = decode(lencode);
            if (symbol < 0) return;
            if (symbol < 16) {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            std::uint8_t value = 0;
            int repeat = 0;
            // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
            // writes 11 to 138. A repeat may cross from the literal lengths into the distance
            // lengths.
            if (symbol == 16) {
                if (index == 0) return fail("a repeat with no length before it");
                value = lengths[index - 1];
                repeat = 3 + static_cast<int>(bits(2));
            } else if (symbol == 17) {
                repeat = 3 + static_cast<int>(bits(3));
            } else {
                repeat = 11 + static_cast<int>(bits(7));
            }
            if (error_) return;
            // Checked before the fill, so the repeat cannot write past the array.
            if (index + repeat > nlen + ndist) return fail("code lengths past the block's counts");
            while (repeat--) lengths[index++] = value;
        }
        if (lengths[256] == 0) return fail("a block without an end code");
        Huffman literals, distances;
        if (!build(literals, lengths.data(), nlen)) return fail("an over-subscribed literal/length code");
        if (!build(distances, lengths.data() + nlen, ndist)) return fail("an over-subscribed distance code");
        codes(literals, distances);
    }

    const Deflate64Read& read_;
    const Deflate64Write& write_;
    const std::uint64_t max_output_;
    std::vector<std::uint8_t> input_;
    std::size_t at_ = 0, filled_ = 0;
    bool ended_ = false;
    std::uint32_t buffer_ = 0;
    int held_ = 0;
    std::vector<std::uint8_t> window_;
    // Bytes between flushed_ and pos_ are decoded but not yet handed to write_.
    std::size_t pos_ = 0, flushed_ = 0;
    std::uint64_t total_ = 0;
    base::BoxedError error_;
    Huffman fixed_literals_, fixed_distances_;
    bool fixed_built_ = false;
};

}  // namespace

base::Result<std::uint64_t> inflate_deflate64(const Deflate64Read& read, const Deflate64Write& write, std::uint64_t max_output) {
    Inflater inflater(read, write, max_output);
    return inflater.run();
}

}  // namespace quovanta::subsystems::ai::agent::session::files
