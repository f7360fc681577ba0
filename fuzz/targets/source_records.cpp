// Source member records (rudiv): the record stream the file service returns
// is decoded with the record length and CCSID the host reported, and a text
// the editor saves is encoded into records, within bounds whatever length the
// host reported. A text that encodes decodes back to its lines as the drive
// shows them (controls as spaces, trailing white space trimmed).
//
// Input: the record length as the host reports it (4 bytes, big-endian), the
// member's CCSID (2 bytes), then the record bytes, which are also the text.

#include "base/bytes.hpp"
#include "fuzz/support/check.hpp"
#include "rudiv/src/source_member/records.hpp"

#include <string>

namespace {

// What the drive shows for one line written to a record.
std::string shown(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            out += ' ';
            ++i;
        } else {
            out += line[i];
        }
    }
    // Trailing white space: the space and the other Unicode spaces (U+00A0,
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
    auto ends_with_space = [&out]() -> std::size_t {
        auto tail = [&out](std::size_t n) { return std::string_view(out).substr(out.size() - n); };
        if (!out.empty() && out.back() == ' ') return 1;
        if (out.size() >= 2 && tail(2) == "\xC2\xA0") return 2;
        if (out.size() < 3) return 0;
        const auto t = tail(3);
        const auto b2 = static_cast<unsigned char>(t[2]);
        if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE2\x81\x9F") || t.starts_with("\xE3\x80\x80")) return 3;
        if (t.starts_with("\xE2\x80") && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        return 0;
    };
    while (auto n = ends_with_space()) out.resize(out.size() - n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::ByteReader reader(fuzz::as_bytes(data, size));
    auto record_length = reader.read_u32();
    auto ccsid = reader.read_u16();
    if (!record_length || !ccsid) return 0;
    const auto records = reader.rest();
    (void)rudiv::source_member::decode_source_records(records, *ccsid, *record_length);

    if (!rudiv::source_member::validate_utf8(records)) return 0;
    const std::string_view text = base::as_chars(records);
    auto encoded = rudiv::source_write::encode_source_lines(text, *ccsid, *record_length);
    if (!encoded) return 0;
    auto decoded = rudiv::source_member::decode_source_records(*encoded, *ccsid, *record_length);
    FUZZ_CHECK(decoded.has_value(), "encoded records do not decode: " + decoded.error());
    std::string expected;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        expected += shown(line) + "\n";
        at = end + 1;
    }
    FUZZ_CHECK(*decoded == expected, "records decode to another text than was encoded:\n" + *decoded);
    return 0;
}
