#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "ZEZUZ/src/ccsid/detail.hpp"
#include "ZEZUZ/src/ccsid/table/base_tables.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(ZEZUZ_CCSID_SSSE3)
#include <immintrin.h>
#endif

namespace zezuz::ccsid {

#if defined(ZEZUZ_CCSID_SSSE3)
bool detail::has_byte_shuffle() {
    static const bool has = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return has;
}
#endif

namespace {

constexpr std::array<std::uint16_t, 23> kSingleByteByKind = {37,   273,  277,  297,  500,  819,  865, 1142,
                                                             1148, 1252, 278,  280,  284,  285,  871, 1140,
                                                             1141, 1143, 1144, 1145, 1146, 1147, 1149};

// The family base whose table a single-byte CCSID starts from; 0 for the identity.
std::uint16_t family_base(std::uint16_t ccsid) {
    switch (ccsid) {
        case 37:
        case 1140:
            return 37;
        case 273:
        case 1141:
            return 273;
        case 277:
        case 1142:
            return 277;
        case 278:
        case 1143:
            return 278;
        case 280:
        case 1144:
            return 280;
        case 284:
        case 1145:
            return 284;
        case 285:
        case 1146:
            return 285;
        case 297:
        case 1147:
            return 297;
        case 500:
        case 1148:
            return 500;
        case 871:
        case 1149:
            return 871;
        case 865:
            return 865;
        default:
            return 0;
    }
}

struct SingleByteTable {
    std::array<char32_t, 256> decode{};
    // Each byte's character in UTF-8 (one to three bytes) followed by that
    // length in the last byte, so that decoding copies four bytes and moves on
    // by the length.
    std::array<std::array<char, 4>, 256> utf8{};
    // Each byte's character when it is ASCII, 0x80 otherwise.
    std::array<std::uint8_t, 256> ascii_of{};
    // Each byte's character as one UTF-16 unit (every table character lies
    // below U+10000).
    std::array<char16_t, 256> utf16{};
    // The byte of each code point below U+0800 (the one- and two-byte UTF-8
    // forms), or -1.
    std::array<std::int16_t, 0x800> low{};
    std::unordered_map<char32_t, std::uint8_t> high;  // code points from U+0800
    // The byte of each ASCII character, and whether all 128 have one (they do
    // in every supported CCSID): the encoder's shortest path.
    std::array<std::uint8_t, 128> ascii{};
    bool ascii_complete = false;
    // The byte of each Latin-1 character (U+0000 to U+00FF), when all 256
    // have one (37, 277 and the other tables that are an arrangement of
    // Latin-1): the encoder then needs no check per character.
    std::array<std::uint8_t, 256> latin1{};
    bool latin1_complete = false;
    // The UTF-16 units of every pair of bytes (first byte in the low half),
    // for long texts: one look-up gives two units. Built on first use, as
    // it takes 256 KiB.
    mutable std::once_flag pairs_once;
    mutable std::unique_ptr<std::uint32_t[]> pairs;

    SingleByteTable() = default;
    SingleByteTable(SingleByteTable&& other) noexcept
        : decode(other.decode), utf8(other.utf8), ascii_of(other.ascii_of), utf16(other.utf16), low(other.low),
          high(std::move(other.high)), ascii(other.ascii), ascii_complete(other.ascii_complete),
          latin1(other.latin1), latin1_complete(other.latin1_complete) {}
    SingleByteTable& operator=(SingleByteTable&& other) noexcept {
        decode = other.decode;
        utf8 = other.utf8;
        ascii_of = other.ascii_of;
        utf16 = other.utf16;
        low = other.low;
        high = std::move(other.high);
        ascii = other.ascii;
        ascii_complete = other.ascii_complete;
        latin1 = other.latin1;
        latin1_complete = other.latin1_complete;
        return *this;
    }

    const std::uint32_t* utf16_pairs() const {
        std::call_once(pairs_once, [this] {
            pairs = std::make_unique<std::uint32_t[]>(0x10000);
            for (std::uint32_t a = 0; a < 0x10000; ++a)
                pairs[a] = std::uint32_t{utf16[a & 0xFF]} | std::uint32_t{utf16[a >> 8]} << 16;
        });
        return pairs.get();
    }

    // The byte of a code point, or -1.
    int byte_for(char32_t c) const {
        if (c < low.size()) return low[c];
        const auto it = high.find(c);
        return it == high.end() ? -1 : it->second;
    }
};

using TableEntry = std::variant<SingleByteTable, std::string>;

struct TableSet {
    std::array<TableEntry, 23> entries;
};

SingleByteTable build_table(const std::vector<char32_t>& points) {
    SingleByteTable t;
    t.low.fill(-1);
    for (int b = 0; b < 256; ++b) {
        const char32_t c = points[b];
        t.decode[b] = c;
        t.utf16[b] = static_cast<char16_t>(c);
        std::string form;
        append_utf8(form, c);
        std::copy(form.begin(), form.end(), t.utf8[b].begin());
        t.utf8[b][3] = static_cast<char>(form.size());
        t.ascii_of[b] = c < 0x80 ? static_cast<std::uint8_t>(c) : 0x80;
        // The lowest byte wins if a table ever held a character twice.
        if (c < t.low.size()) {
            if (t.low[c] < 0) t.low[c] = static_cast<std::int16_t>(b);
        } else {
            t.high.try_emplace(c, static_cast<std::uint8_t>(b));
        }
    }
    t.ascii_complete = true;
    for (std::size_t c = 0; c < t.ascii.size(); ++c) {
        if (t.low[c] < 0) t.ascii_complete = false;
        else t.ascii[c] = static_cast<std::uint8_t>(t.low[c]);
    }
    t.latin1_complete = true;
    for (std::size_t c = 0; c < t.latin1.size(); ++c) {
        if (t.low[c] < 0) t.latin1_complete = false;
        else t.latin1[c] = static_cast<std::uint8_t>(t.low[c]);
    }
    return t;
}

const TableSet& table_set() {
    static const TableSet set = [] {
        TableSet s;
        for (std::size_t k = 0; k < kSingleByteByKind.size(); ++k) {
            const std::uint16_t ccsid = kSingleByteByKind[k];
            auto kind = ccsid_table_kind(ccsid);
            if (!kind) {
                s.entries[k] = kind.error();
                continue;
            }
            auto points = ccsid_table_for_kind(*kind);
            if (!points) {
                s.entries[k] = points.error();
                continue;
            }
            s.entries[k] = build_table(*points);
        }
        return s;
    }();
    return set;
}

const TableEntry& entry_for(std::uint16_t ccsid) {
    // Only called for single-byte codecs, whose kind always exists.
    return table_set().entries[*ccsid_table_kind(ccsid)];
}

constexpr std::array<CcsidCodec, 25> kCodecs = {{
    {37, CcsidCodec::Form::SingleByte},       {273, CcsidCodec::Form::SingleByte},
    {277, CcsidCodec::Form::SingleByte},      {278, CcsidCodec::Form::SingleByte},
    {280, CcsidCodec::Form::SingleByte},      {284, CcsidCodec::Form::SingleByte},
    {285, CcsidCodec::Form::SingleByte},      {297, CcsidCodec::Form::SingleByte},
    {500, CcsidCodec::Form::SingleByte},      {819, CcsidCodec::Form::SingleByte},
    {865, CcsidCodec::Form::SingleByte},      {871, CcsidCodec::Form::SingleByte},
    {1140, CcsidCodec::Form::SingleByte},     {1141, CcsidCodec::Form::SingleByte},
    {1142, CcsidCodec::Form::SingleByte},     {1143, CcsidCodec::Form::SingleByte},
    {1144, CcsidCodec::Form::SingleByte},     {1145, CcsidCodec::Form::SingleByte},
    {1146, CcsidCodec::Form::SingleByte},     {1147, CcsidCodec::Form::SingleByte},
    {1148, CcsidCodec::Form::SingleByte},     {1149, CcsidCodec::Form::SingleByte},
    {1200, CcsidCodec::Form::Utf16BigEndian}, {1208, CcsidCodec::Form::Utf8},
    {1252, CcsidCodec::Form::SingleByte},
}};

bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
        c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) ||
        c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

std::string hex_upper(std::uint32_t value, int min_digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", min_digits, value);
    return buf;
}

}  // namespace

std::string quote_char(char32_t c) {
    std::string out = "'";
    switch (c) {
        case U'\'':
            out += "\\'";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        default:
            if (printable(c)) {
                append_utf8(out, c);
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                out += buf;
            }
    }
    out += "'";
    return out;
}

std::expected<std::uint8_t, std::string> ccsid_table_kind(std::uint16_t ccsid) {
    for (std::size_t k = 0; k < kSingleByteByKind.size(); ++k)
        if (kSingleByteByKind[k] == ccsid) return static_cast<std::uint8_t>(k);
    return std::unexpected("CCSID " + std::to_string(ccsid) + " is not a supported single-byte encoding");
}

std::expected<std::vector<char32_t>, std::string> ccsid_table_for_kind(std::uint8_t kind) {
    if (kind >= kSingleByteByKind.size())
        return std::unexpected("CCSID table kind " + std::to_string(kind) + " is not a supported single-byte encoding");
    const std::uint16_t ccsid = kSingleByteByKind[kind];
    std::vector<char32_t> points;
    if (const std::uint16_t base = family_base(ccsid); base != 0) {
        const table::BaseTable* t = table::base_table(base);
        if (t) points.assign(t->begin(), t->end());
    } else {
        for (char32_t c = 0; c < 256; ++c) points.push_back(c);
    }
    if (points.size() != 256)
        return std::unexpected("CCSID " + std::to_string(ccsid) + " table must contain 256 characters");
    switch (ccsid) {
        case 1140:
        case 1141:
        case 1144:
        case 1145:
        case 1146:
        case 1147:
        case 1148:
        case 1149:
            points[0x9F] = 0x20AC;
            break;
        case 1142:
        case 1143:
            points[0x5A] = 0x20AC;
            break;
        case 1252: {
            static constexpr std::pair<std::uint8_t, char32_t> specials[] = {
                {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020},
                {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160}, {0x8B, 0x2039}, {0x8C, 0x0152},
                {0x8E, 0x017D}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022},
                {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A},
                {0x9C, 0x0153}, {0x9E, 0x017E}, {0x9F, 0x0178}};
            for (auto [b, c] : specials) points[b] = c;
            break;
        }
        default:
            break;
    }
    return points;
}

std::expected<const CcsidCodec*, std::string> codec_for(std::uint16_t ccsid) {
    for (const CcsidCodec& codec : kCodecs)
        if (codec.ccsid() == ccsid) return &codec;
    return std::unexpected("file data CCSID " + std::to_string(ccsid) + " is not supported");
}

std::expected<std::string, std::string> decode(ByteSpan bytes, std::uint16_t ccsid) {
    auto codec = codec_for(ccsid);
    if (!codec) return std::unexpected(codec.error());
    return (*codec)->decode(bytes);
}

std::expected<std::u16string, std::string> decode_utf16(ByteSpan bytes, std::uint16_t ccsid) {
    auto codec = codec_for(ccsid);
    if (!codec) return std::unexpected(codec.error());
    return (*codec)->decode_utf16(bytes);
}

std::expected<Bytes, std::string> encode(std::string_view text, std::uint16_t ccsid) {
    auto codec = codec_for(ccsid);
    if (!codec) return std::unexpected(codec.error());
    return (*codec)->encode(text);
}

namespace {

using detail::kBlock;

// Texts from this length are decoded through the table of byte pairs; for
// shorter ones building that table would cost more than it saves.
constexpr std::size_t kPairTextBytes = 4096;

#if defined(ZEZUZ_CCSID_SSSE3)
// Eight bytes at a time of `count` at `in`: their units through the table of
// byte pairs, then to UTF-8 eight units at once while all are below U+0800
// (every character of most tables). Returns how many bytes it took.
__attribute__((target("ssse3,popcnt"))) std::size_t decode_chunks_shuffled(const std::uint32_t* pairs,
                                                                           const std::uint8_t* in,
                                                                           std::size_t count, char*& out) {
    char* w = out;
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, in + k, 8);
        const std::uint64_t low =
            std::uint64_t{pairs[eight & 0xFFFF]} | std::uint64_t{pairs[(eight >> 16) & 0xFFFF]} << 32;
        const std::uint64_t high =
            std::uint64_t{pairs[(eight >> 32) & 0xFFFF]} | std::uint64_t{pairs[eight >> 48]} << 32;
        if (!detail::small_units_to_utf8(
                _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)), w))
            break;
    }
    out = w;
    return k;
}
#endif

std::string decode_single_byte(const SingleByteTable& table, ByteSpan bytes) {
    std::string out;
    out.reserve(bytes.size());
    char buffer[kBlock * 3 + 8];
#if defined(ZEZUZ_CCSID_SSSE3)
    const std::uint32_t* pairs = nullptr;
    if constexpr (std::endian::native == std::endian::little)
        if (bytes.size() >= kPairTextBytes && detail::has_byte_shuffle()) pairs = table.utf16_pairs();
#endif
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
        const std::size_t count = std::min(kBlock, bytes.size() - at);
        char* w = buffer;
        std::size_t k = 0;
        while (k < count) {
#if defined(ZEZUZ_CCSID_SSSE3)
            // Eight bytes with a character from U+0800 (the euro sign, for
            // one) go the way below.
            if (pairs) {
                k += decode_chunks_shuffled(pairs, bytes.data() + at + k, count - k, w);
                if (k >= count) break;
                const std::size_t stop = std::min(count, k + 8);
                for (; k < stop; ++k) {
                    const auto& form = table.utf8[bytes[at + k]];
                    std::memcpy(w, form.data(), 4);
                    w += form[3];
                }
                continue;
            }
#endif
            // Eight bytes whose characters are ASCII at a time (most text);
            // after eight with any other character, the next 64 go byte by
            // byte, so that mixed text does not keep trying.
            if (k + 8 <= count) {
                const std::uint8_t* p = bytes.data() + at + k;
                std::uint8_t others = 0;
                for (std::size_t j = 0; j < 8; ++j) {
                    const std::uint8_t c = table.ascii_of[p[j]];
                    w[j] = static_cast<char>(c);
                    others |= c;
                }
                if ((others & 0x80) == 0) {
                    w += 8;
                    k += 8;
                    continue;
                }
            }
            const std::size_t stop = std::min(count, k + 64);
            for (; k < stop; ++k) {
                const auto& form = table.utf8[bytes[at + k]];
                std::memcpy(w, form.data(), 4);
                w += form[3];
            }
        }
        out.append(buffer, w);
    }
    return out;
}

std::u16string decode_single_byte_utf16(const SingleByteTable& table, ByteSpan bytes) {
    std::u16string out;
    // The size handed to the operation can be the grown capacity rather than
    // the size asked for (libstdc++ 12), so the operation keeps its own.
    out.resize_and_overwrite(bytes.size(), [&](char16_t* p, std::size_t) {
        const std::uint8_t* in = bytes.data();
        const char16_t* t = table.utf16.data();
        std::size_t k = 0;
        if constexpr (std::endian::native == std::endian::little) {
            if (bytes.size() >= kPairTextBytes) {
                // Eight bytes read at once, four look-ups of two units each,
                // written as two stores of four units.
                const std::uint32_t* pairs = table.utf16_pairs();
                for (; k + 8 <= bytes.size(); k += 8) {
                    std::uint64_t eight;
                    std::memcpy(&eight, in + k, 8);
                    const std::uint64_t low =
                        std::uint64_t{pairs[eight & 0xFFFF]} | std::uint64_t{pairs[(eight >> 16) & 0xFFFF]} << 32;
                    const std::uint64_t high =
                        std::uint64_t{pairs[(eight >> 32) & 0xFFFF]} | std::uint64_t{pairs[eight >> 48]} << 32;
                    std::memcpy(p + k, &low, 8);
                    std::memcpy(p + k + 4, &high, 8);
                }
            }
            // Eight bytes read at once and their units written four at a
            // time: a quarter of the stores and an eighth of the input loads.
            for (; k + 8 <= bytes.size(); k += 8) {
                std::uint64_t eight;
                std::memcpy(&eight, in + k, 8);
                const std::uint64_t low = std::uint64_t{t[eight & 0xFF]} | std::uint64_t{t[(eight >> 8) & 0xFF]} << 16 |
                                          std::uint64_t{t[(eight >> 16) & 0xFF]} << 32 |
                                          std::uint64_t{t[(eight >> 24) & 0xFF]} << 48;
                const std::uint64_t high = std::uint64_t{t[(eight >> 32) & 0xFF]} |
                                           std::uint64_t{t[(eight >> 40) & 0xFF]} << 16 |
                                           std::uint64_t{t[(eight >> 48) & 0xFF]} << 32 |
                                           std::uint64_t{t[eight >> 56]} << 48;
                std::memcpy(p + k, &low, 8);
                std::memcpy(p + k + 4, &high, 8);
            }
        }
        for (; k < bytes.size(); ++k) p[k] = t[in[k]];
        return bytes.size();
    });
    return out;
}

// One character of any form at `pos`: its byte and its length in the text, or
// the error of the whole encoding.
std::expected<std::pair<std::uint8_t, std::size_t>, std::string> encode_character(const SingleByteTable& table,
                                                                                  std::string_view text,
                                                                                  std::size_t pos,
                                                                                  std::uint16_t ccsid) {
    const detail::Utf8Step step = detail::next_utf8(text, pos);
    if (step.length == 0) {
        auto err = detail::validate_utf8(text.substr(pos));
        return std::unexpected("invalid UTF-8 text for CCSID " + std::to_string(ccsid) + ": " +
                               err.value_or("invalid utf-8"));
    }
    const char32_t c = step.code_point;
    const int byte = table.byte_for(c);
    if (byte < 0)
        return std::unexpected("character " + quote_char(c) + " (U+" + hex_upper(static_cast<std::uint32_t>(c), 4) +
                               ") is not representable in CCSID " + std::to_string(ccsid));
    return std::pair{static_cast<std::uint8_t>(byte), step.length};
}

// Encodes characters of ASCII and of the two-byte forms (U+0080 to U+07FF,
// the accented Latin letters) straight through the tables, from `pos` until
// `end` or the first other character; returns where it stopped. Kept apart
// from the rest so that the loop keeps its few values in registers.
std::size_t encode_common(const SingleByteTable& table, const std::uint8_t* in, std::size_t n, std::size_t pos,
                          std::size_t end, std::uint8_t*& out) {
    const std::uint8_t* ascii = table.ascii.data();
    const std::uint8_t ascii_end = table.ascii_complete ? 0x80 : 0x00;
    const std::int16_t* low = table.low.data();
    std::uint8_t* w = out;
    while (pos < end) {
        const std::uint8_t b0 = in[pos];
        if (b0 < ascii_end && pos + 8 <= end) {
            // The ASCII run from here, eight bytes at a time: all eight are
            // looked up (other bytes through their low seven bits, to stay in
            // the table) and written, then the bytes after the run are
            // written over (the output never runs ahead of the input).
            const std::size_t run = detail::ascii_run(in + pos);
            for (std::size_t j = 0; j < 8; ++j) w[j] = ascii[in[pos + j] & 0x7F];
            w += run;
            pos += run;
            continue;
        }
        if (b0 < ascii_end) {
            *w++ = ascii[b0];
            ++pos;
            continue;
        }
        if (b0 < 0xC2 || b0 > 0xDF || pos + 1 == n || (in[pos + 1] & 0xC0) != 0x80) break;
        const int byte = low[((b0 & 0x1F) << 6) | (in[pos + 1] & 0x3F)];
        if (byte < 0) break;
        *w++ = static_cast<std::uint8_t>(byte);
        pos += 2;
    }
    out = w;
    return pos;
}

#if defined(__SSE2__)
// Encodes sixteen bytes of text at a time while they hold only ASCII and
// Latin-1 characters (the one- and two-byte forms with lead byte C2 or C3),
// from `pos` while 17 bytes of text and 16 of the block are left; returns
// where it stopped (at the start of sixteen bytes it does not take). The
// form of every byte is checked for the sixteen at once, so that mixed text
// costs no branch per character: each byte's Latin-1 character is worked out
// as if it started one, looked up and written, and the output moves on only
// for bytes that start a character.
std::size_t encode_latin1_chunks(const SingleByteTable& table, const std::uint8_t* in, std::size_t n,
                                 std::size_t pos, std::size_t end, std::uint8_t*& out) {
    const std::uint8_t* ascii = table.ascii.data();
    const std::int16_t* low = table.low.data();
    std::uint8_t* w = out;
    while (pos + 17 <= n && pos + 16 <= end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high == 0) {
            for (std::size_t j = 0; j < 16; ++j) w[j] = ascii[in[pos + j]];
            w += 16;
            pos += 16;
            continue;
        }
        const __m128i lead_v = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                              _mm_set1_epi8(static_cast<char>(0xC2)));
        const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))), _mm_set1_epi8(static_cast<char>(0x80)))));
        auto lead = static_cast<unsigned>(_mm_movemask_epi8(lead_v));
        if ((high & ~(cont | lead)) != 0) break;
        // A lead byte in the last place: its character is left for the next
        // sixteen.
        unsigned taken = 0xFFFF;
        if (lead & 0x8000) {
            taken = 0x7FFF;
            lead &= 0x7FFF;
        }
        if (cont != ((lead << 1) & taken)) break;
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 1));
        const __m128i two = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 6), _mm_set1_epi8(static_cast<char>(0xC0))),
                                         _mm_and_si128(next, _mm_set1_epi8(0x3F)));
        alignas(16) std::uint8_t chars[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(chars), _mm_or_si128(_mm_and_si128(lead_v, two),
                                                                         _mm_andnot_si128(lead_v, v)));
        const unsigned starts = ~cont & taken;
        std::uint8_t* const begin = w;
        int missing = 0;
        for (unsigned j = 0; j < 16; ++j) {
            const int byte = low[chars[j]];
            const unsigned start = (starts >> j) & 1;
            missing |= byte & -static_cast<int>(start);
            *w = static_cast<std::uint8_t>(byte);
            w += start;
        }
        // A character without a byte: these sixteen go the slower way,
        // which reports it.
        if (missing < 0) {
            w = begin;
            break;
        }
        pos += taken == 0xFFFF ? 16 : 15;
    }
    out = w;
    return pos;
}
#endif

#if defined(ZEZUZ_CCSID_SSSE3)
using detail::has_byte_shuffle;
using detail::kKeptPlaces;

// encode_latin1_chunks for processors with the byte shuffle and tables with a
// byte for every Latin-1 character: the
// Latin-1 characters of sixteen bytes of text are gathered together first,
// eight places at a time by one shuffle, and only they are looked up.
__attribute__((target("ssse3,popcnt"))) std::size_t encode_latin1_chunks_shuffled(const SingleByteTable& table,
                                                                                  const std::uint8_t* in,
                                                                                  std::size_t n, std::size_t pos,
                                                                                  std::size_t end,
                                                                                  std::uint8_t*& out) {
    const std::uint8_t* latin1 = table.latin1.data();
    std::uint8_t* w = out;
    while (pos + 17 <= n && pos + 16 <= end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        std::uint8_t* const begin = w;
        std::size_t taken_bytes = 16;
        if (high == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
            w += 16;
        } else {
            const __m128i lead_v = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                                  _mm_set1_epi8(static_cast<char>(0xC2)));
            const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))), _mm_set1_epi8(static_cast<char>(0x80)))));
            auto lead = static_cast<unsigned>(_mm_movemask_epi8(lead_v));
            if ((high & ~(cont | lead)) != 0) break;
            unsigned taken = 0xFFFF;
            if (lead & 0x8000) {
                taken = 0x7FFF;
                lead &= 0x7FFF;
                taken_bytes = 15;
            }
            if (cont != ((lead << 1) & taken)) break;
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 1));
            const __m128i two =
                _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 6), _mm_set1_epi8(static_cast<char>(0xC0))),
                             _mm_and_si128(next, _mm_set1_epi8(0x3F)));
            const __m128i chars = _mm_or_si128(_mm_and_si128(lead_v, two), _mm_andnot_si128(lead_v, v));
            const unsigned starts = ~cont & taken;
            const __m128i low_places = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeptPlaces[starts & 0xFF].data()));
            const __m128i high_places = _mm_add_epi8(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeptPlaces[starts >> 8].data())), _mm_set1_epi8(8));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(chars, low_places));
            w += _mm_popcnt_u32(starts & 0xFF);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(chars, high_places));
            w += _mm_popcnt_u32(starts >> 8);
        }
        // The characters to their bytes; places after the last are
        // written over by the next sixteen.
        for (std::size_t j = 0; j < 16; ++j) begin[j] = latin1[begin[j]];
        pos += taken_bytes;
    }
    out = w;
    return pos;
}
#endif

std::expected<Bytes, std::string> encode_single_byte(const SingleByteTable& table, std::string_view text,
                                                     std::uint16_t ccsid) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    Bytes out;
    out.reserve(n);
    // Every character takes at least one byte of text and gives one byte,
    // so a block of text never overfills the buffer; the chunked path may
    // write one byte past its last character.
    std::uint8_t buffer[kBlock + 32];
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t block_end = std::min(n, pos + kBlock);
        std::uint8_t* w = buffer;
        while (pos < block_end) {
#if defined(__SSE2__)
            if (table.ascii_complete) {
#if defined(ZEZUZ_CCSID_SSSE3)
                if (table.latin1_complete && has_byte_shuffle())
                    pos = encode_latin1_chunks_shuffled(table, in, n, pos, block_end, w);
                else
#endif
                    pos = encode_latin1_chunks(table, in, n, pos, block_end, w);
                if (pos >= block_end) break;
            }
            // The sixteen bytes the chunks did not take (or the end of the
            // text) one character at a time.
            const std::size_t stop = std::min(block_end, pos + 16);
#else
            const std::size_t stop = block_end;
#endif
            pos = encode_common(table, in, n, pos, stop, w);
            if (pos >= block_end) break;
            if (pos >= stop) continue;
            const auto one = encode_character(table, text, pos, ccsid);
            if (!one) return std::unexpected(one.error());
            *w++ = one->first;
            pos += one->second;
        }
        out.insert(out.end(), buffer, w);
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> CcsidCodec::decode(ByteSpan bytes) const {
    switch (form_) {
        case Form::Utf16BigEndian:
            return detail::decode_utf16be(bytes);
        case Form::Utf8: {
            std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (auto err = detail::validate_utf8(text))
                return std::unexpected("invalid UTF-8 data for CCSID 1208: " + *err);
            return std::string(text);
        }
        case Form::SingleByte:
            break;
    }
    const TableEntry& entry = entry_for(ccsid_);
    if (auto err = std::get_if<std::string>(&entry)) return std::unexpected(*err);
    return decode_single_byte(std::get<SingleByteTable>(entry), bytes);
}

std::expected<std::u16string, std::string> CcsidCodec::decode_utf16(ByteSpan bytes) const {
    switch (form_) {
        case Form::Utf16BigEndian:
            return detail::utf16be_to_utf16(bytes);
        case Form::Utf8: {
            std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            auto units = detail::utf8_to_utf16(text);
            if (!units) return std::unexpected("invalid UTF-8 data for CCSID 1208: " + units.error());
            return std::move(*units);
        }
        case Form::SingleByte:
            break;
    }
    const TableEntry& entry = entry_for(ccsid_);
    if (auto err = std::get_if<std::string>(&entry)) return std::unexpected(*err);
    return decode_single_byte_utf16(std::get<SingleByteTable>(entry), bytes);
}

std::expected<Bytes, std::string> CcsidCodec::encode(std::string_view text) const {
    switch (form_) {
        case Form::Utf16BigEndian:
            return encode_utf16be(text);
        case Form::Utf8:
            return Bytes(text.begin(), text.end());
        case Form::SingleByte:
            break;
    }
    const TableEntry& entry = entry_for(ccsid_);
    if (auto err = std::get_if<std::string>(&entry)) return std::unexpected(*err);
    return encode_single_byte(std::get<SingleByteTable>(entry), text, ccsid_);
}

namespace {

char invariant_char(std::uint8_t b, bool signon) {
    if (b >= 0x81 && b <= 0x89) return static_cast<char>('a' + (b - 0x81));
    if (b >= 0x91 && b <= 0x99) return static_cast<char>('j' + (b - 0x91));
    if (b >= 0xA2 && b <= 0xA9) return static_cast<char>('s' + (b - 0xA2));
    if (b >= 0xC1 && b <= 0xC9) return static_cast<char>('A' + (b - 0xC1));
    if (b >= 0xD1 && b <= 0xD9) return static_cast<char>('J' + (b - 0xD1));
    if (b >= 0xE2 && b <= 0xE9) return static_cast<char>('S' + (b - 0xE2));
    if (b >= 0xF0 && b <= 0xF9) return static_cast<char>('0' + (b - 0xF0));
    switch (b) {
        case 0x40:
            return ' ';
        case 0x4B:
            return '.';
        case 0x61:
            return '/';
        case 0x6D:
            return '_';
        default:
            break;
    }
    if (signon) return '.';
    switch (b) {
        case 0x4D:
            return '(';
        case 0x4E:
            return '+';
        case 0x50:
            return '&';
        case 0x5A:
            return '!';
        case 0x5B:
            return '$';
        case 0x5D:
            return ')';
        case 0x60:
            return '-';
        case 0x6B:
            return ',';
        case 0x6F:
            return '?';
        case 0x7A:
            return ':';
        case 0x7B:
            return '#';
        case 0x7C:
            return '@';
        case 0x7D:
            return '\'';
        case 0x7E:
            return '=';
        case 0x7F:
            return '"';
        default:
            return '.';
    }
}

std::string decode_invariant(ByteSpan bytes, bool signon) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) out.push_back(invariant_char(b, signon));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::string decode_job_name(ByteSpan bytes) { return decode_invariant(bytes, false); }
std::string decode_signon_job_name(ByteSpan bytes) { return decode_invariant(bytes, true); }

}  // namespace zezuz::ccsid
