/*
 * Turns runs of a repeated byte pair into five-byte repeaters and back. rle_compress works
 * greedily from left to right; rle_expand undoes it and takes the length the caller expects, which
 * caps each append and must be met exactly at the end. Neither keeps state between calls.
 */
#include "host-sim/src/rmtcmd/rle.hpp"

namespace hostsim::rmtcmd {

wire::Bytes rle_compress(wire::ByteView d) {
    wire::Bytes out;
    out.reserve(d.size());
    std::size_t i = 0;
    while (i < d.size()) {
        // A repeater needs a first pattern byte other than the escape.
        if (i + 1 < d.size() && d[i] != kRleEscape) {
            std::size_t count = 1;
            while (count < 0xFFFF && i + 2 * count + 1 < d.size() && d[i + 2 * count] == d[i] &&
                   d[i + 2 * count + 1] == d[i + 1]) {
                ++count;
            }
            // A repeater takes five bytes, so two pairs (four bytes) would grow while three pairs
            // (six) save one.
            if (count >= 3) {
                out.insert(out.end(), {kRleEscape, d[i], d[i + 1], static_cast<std::uint8_t>(count >> 8),
                                       static_cast<std::uint8_t>(count)});
                i += 2 * count;
                continue;
            }
        }
        // Doubled, or rle_expand would take it for the start of a repeater.
        if (d[i] == kRleEscape) out.push_back(kRleEscape);
        out.push_back(d[i]);
        ++i;
    }
    return out;
}

std::expected<wire::Bytes, std::string> rle_expand(wire::ByteView d, std::size_t expected) {
    wire::Bytes out;
    out.reserve(expected);
    std::size_t i = 0;
    while (i < d.size()) {
        if (d[i] != kRleEscape) {
            if (out.size() >= expected) return std::unexpected("RLE output too long");
            out.push_back(d[i++]);
            continue;
        }
        if (i + 1 >= d.size()) return std::unexpected("incomplete RLE escape");
        if (d[i + 1] == kRleEscape) {
            if (out.size() >= expected) return std::unexpected("RLE output too long");
            out.push_back(kRleEscape);
            i += 2;
            continue;
        }
        if (i + 5 > d.size()) return std::unexpected("incomplete RLE repeater");
        std::size_t count = (std::size_t{d[i + 3]} << 8) | d[i + 4];
        // Tested before the loop, since one repeater can ask for up to 65535 pairs, or 131070
        // bytes.
        if (out.size() + 2 * count > expected) return std::unexpected("RLE output too long");
        for (std::size_t k = 0; k < count; ++k) {
            out.push_back(d[i + 1]);
            out.push_back(d[i + 2]);
        }
        i += 5;
    }
    if (out.size() != expected) return std::unexpected("RLE output length differs");
    return out;
}

}  // namespace hostsim::rmtcmd
