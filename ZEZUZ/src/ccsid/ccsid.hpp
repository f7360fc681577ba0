#pragma once
// Conversion between the host's coded character sets (CCSIDs) and UTF-8.
// Single-byte CCSIDs map each byte to one character and back exactly; a character
// without a byte makes the whole encoding fail, it is never substituted.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezuz::ccsid {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The converter of one supported CCSID. One instance per CCSID lives for the whole
// process; callers hold references only.
class CcsidCodec {
public:
    enum class Form : std::uint8_t { SingleByte, Utf16BigEndian, Utf8 };

    constexpr CcsidCodec(std::uint16_t ccsid, Form form) : ccsid_(ccsid), form_(form) {}
    CcsidCodec(const CcsidCodec&) = delete;
    CcsidCodec& operator=(const CcsidCodec&) = delete;

    std::uint16_t ccsid() const { return ccsid_; }
    std::expected<std::string, std::string> decode(ByteSpan bytes) const;
    // The same text as UTF-16 code units (no byte-order mark), converted
    // directly rather than through UTF-8; fails exactly when `decode` fails,
    // with the same text.
    std::expected<std::u16string, std::string> decode_utf16(ByteSpan bytes) const;
    std::expected<Bytes, std::string> encode(std::string_view text) const;

private:
    std::uint16_t ccsid_;
    Form form_;
};

// The 25 supported CCSIDs: 37, 273, 277, 278, 280, 284, 285, 297, 500, 819, 865, 871,
// 1140-1149, 1200 (UTF-16BE), 1208 (UTF-8), 1252.
std::expected<const CcsidCodec*, std::string> codec_for(std::uint16_t ccsid);
std::expected<std::string, std::string> decode(ByteSpan bytes, std::uint16_t ccsid);
std::expected<std::u16string, std::string> decode_utf16(ByteSpan bytes, std::uint16_t ccsid);
std::expected<Bytes, std::string> encode(std::string_view text, std::uint16_t ccsid);

// Single-byte table kinds 0-22 (37, 273, 277, 297, 500, 819, 865, 1142, 1148, 1252,
// 278, 280, 284, 285, 871, 1140, 1141, 1143, 1144, 1145, 1146, 1147, 1149).
std::expected<std::uint8_t, std::string> ccsid_table_kind(std::uint16_t ccsid);
// The 256 code points of a kind's decode table (a copy).
std::expected<std::vector<char32_t>, std::string> ccsid_table_for_kind(std::uint8_t kind);

// UTF-16 big-endian bytes of a UTF-8 text (surrogate pairs above U+FFFF; no BOM).
Bytes encode_utf16be(std::string_view text);
// The same bytes written to `out`, which has room for 2 * text.size() bytes
// (the most any UTF-8 text needs); returns the number written. Nothing else
// holds a copy, so a caller encoding a secret into a wiped buffer leaves none
// behind.
std::size_t encode_utf16be_to(std::string_view text, std::uint8_t* out);
// Byte length of encode_utf16be(text), without building it.
std::size_t utf16be_length(std::string_view text);
// EBCDIC invariant characters to ASCII, every other byte to '.', trailing blanks removed.
// For job names and message identifiers.
std::string decode_job_name(ByteSpan bytes);
// Like decode_job_name with only blank, period, slash, underscore, letters and digits.
std::string decode_signon_job_name(ByteSpan bytes);

// A character in single quotes as error texts show it: printable characters as
// themselves; quote, backslash, tab, CR and LF escaped with a backslash; other
// non-printable characters as \u{hex}.
std::string quote_char(char32_t c);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace zezuz::ccsid
