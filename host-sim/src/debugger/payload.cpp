/*
 * Reads and writes the length-prefixed, big-endian fields of the datastream. PayloadReader builds
 * every read on raw, which does the bounds check and moves the position; RequestFields wraps it
 * and keeps the first error. PayloadWriter appends to one buffer and notes where certain fields
 * begin, so that they can be altered afterwards.
 */
#include "host-sim/src/debugger/payload.hpp"

#include "host-sim/src/wire/ccsid.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace hostsim::debugger {

// Shifting the bit pattern makes the order independent of the machine: 1.0 gives 3F F0 and six
// zero bytes.
wire::Bytes double_bytes(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    wire::Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return out;
}

double double_from(wire::ByteView eight) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8 && i < eight.size(); ++i) bits = (bits << 8) | eight[i];
    return std::bit_cast<double>(bits);
}

// The result is a view into the reader's data, valid only as long as that data. A failed read
// leaves the position where it was.
std::expected<wire::ByteView, std::string> PayloadReader::raw(std::size_t n) {
    if (left() < n) return std::unexpected("truncated field");
    auto out = data_.subspan(at_, n);
    at_ += n;
    return out;
}

std::expected<std::uint32_t, std::string> PayloadReader::u32() {
    auto b = raw(4);
    if (!b) return std::unexpected(b.error());
    // Each byte is widened before its shift, as a plain byte would become a signed int and 0x80 or
    // more would reach the sign bit.
    return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) | (*b)[3];
}

std::expected<bool, std::string> PayloadReader::boolean() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return std::unexpected("boolean word neither 0 nor 1");
    return *v == 1;
}

std::expected<std::uint32_t, std::string> PayloadReader::count(std::size_t min_element) {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    // Dividing avoids the overflow a multiplication could have: with 100 bytes left and elements
    // of 12, at most 8 are accepted. A min_element of 0 leaves only the fixed limit.
    if (*v > kMaxCount || (min_element > 0 && *v > left() / min_element)) {
        return std::unexpected("collection count beyond the datastream");
    }
    return *v;
}

std::expected<wire::ByteView, std::string> PayloadReader::field() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    if (*n & 0x80000000u) return std::unexpected("negative field length");
    return raw(*n);
}

std::expected<std::string, std::string> PayloadReader::text(std::size_t limit) {
    auto bytes = field();
    if (!bytes) return std::unexpected(bytes.error());
    // The limit applies to the UTF-16 bytes, so 4096 allows 2048 two-byte units.
    if (bytes->size() > limit) return std::unexpected("text field over its limit");
    if (bytes->size() % 2 != 0) return std::unexpected("text field of odd length");
    if (bytes->empty()) return std::string();
    auto decoded = wire::decode(*bytes, 1200);
    if (!decoded) return std::unexpected("text field not UTF-16BE");
    return *decoded;
}

std::uint32_t RequestFields::u32() {
    // A 0 may be a real value or follow an error, so callers must check complete() before acting
    // on it.
    if (!error_.empty()) return 0;
    auto v = r_.u32();
    if (!v) {
        error_ = v.error();
        return 0;
    }
    return *v;
}

std::string RequestFields::text(std::size_t limit) {
    if (!error_.empty()) return {};
    auto v = r_.text(limit);
    if (!v) {
        error_ = v.error();
        return {};
    }
    return std::move(*v);
}

std::expected<wire::Bytes, std::string> utf16(std::string_view utf8) { return wire::encode(utf8, 1200); }

void PayloadWriter::text(std::string_view utf8) {
    // ASCII goes straight into the frame, its length word and characters in
    // one resize: a window of an array writes five texts per element, a
    // stop's events a dozen.
    const auto at = w_.size();
    if (all_ascii(utf8)) {
        auto& out = w_.buffer();
        // put_ascii_text checks no bounds, so the size must be exact: QGPL takes 4 + 8 bytes. The
        // pointer is taken after the resize, which may move the buffer.
        out.resize(at + 4 + 2 * utf8.size());
        (void)put_ascii_text(out.data() + at, utf8);
        if (!first_text && !utf8.empty()) first_text = at;
        return;
    }
    auto encoded = utf16(utf8);
    if (!encoded) {
        spdlog::warn("debug server: text not convertible to UTF-16: {}", encoded.error());
        // The zero length word keeps the fields that follow in their places.
        w_.u32(0);
        return;
    }
    text_bytes(*encoded);
}

void PayloadWriter::name(std::string_view n) {
    if (long_names) {
        std::string longer(n);
        // Pads or cuts to exactly 11 characters: QGPL becomes QGPL and seven X.
        longer.resize(11, 'X');
        text(longer);
        return;
    }
    text(n);
}

void PayloadWriter::text_bytes(wire::ByteView utf16) {
    if (!first_text && !utf16.empty()) first_text = w_.size();
    w_.u32(static_cast<std::uint32_t>(utf16.size()));
    w_.bytes(utf16);
}

// Same layout as text_bytes, but first_text stays untouched because these bytes are not text.
void PayloadWriter::field(wire::ByteView bytes) {
    w_.u32(static_cast<std::uint32_t>(bytes.size()));
    w_.bytes(bytes);
}

bool all_ascii(std::string_view s) {
    // The cast matters where char is signed, since bytes from 0x80 up would compare as negative.
    // Empty text counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace hostsim::debugger
