// CCSID conversion (ZEZUZ), which every text of a host reply goes through.
// Bytes that decode encode back to the same bytes, and UTF-8 text that
// encodes decodes back to the same text; the UTF-16 length helper agrees with
// the UTF-16 encoder. (Text that is not UTF-8 is refused by the single-byte
// encoders, sent as U+FFFD by the UTF-16 one and passed on as it is by the
// UTF-8 one; only that they do not crash is checked for it.)
//
// Input: one byte choosing the CCSID, then the bytes (also read as text).

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "base/bytes.hpp"
#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"

#include <array>

namespace ccsid = zezuz::ccsid;

namespace {

constexpr std::array<std::uint16_t, 25> kCcsids = {37,   273,  277,  278,  280,  284,  285,  297,  500,
                                                   819,  865,  871,  1140, 1141, 1142, 1143, 1144, 1145,
                                                   1146, 1147, 1148, 1149, 1200, 1208, 1252};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint16_t id = kCcsids[data[0] % kCcsids.size()];
    const auto bytes = fuzz::as_bytes(data + 1, size - 1);
    auto codec = ccsid::codec_for(id);
    FUZZ_CHECK(codec.has_value(), "a supported CCSID has no codec");

    if (auto text = (*codec)->decode(bytes)) {
        auto again = (*codec)->encode(*text);
        FUZZ_CHECK(again.has_value(), "decoded text does not encode: " + again.error());
        FUZZ_CHECK(std::equal(again->begin(), again->end(), bytes.begin(), bytes.end()),
                   "bytes do not survive decoding and encoding");
        FUZZ_CHECK(ccsid::decode(bytes, id) == text, "the codec and the plain function differ");
    }

    const std::string_view text = base::as_chars(bytes);
    FUZZ_CHECK(ccsid::encode_utf16be(text).size() == ccsid::utf16be_length(text),
               "UTF-16 length differs from the encoding");
    auto encoded = (*codec)->encode(text);
    if (encoded && base::json::is_valid_utf8(text)) {
        auto back = (*codec)->decode(*encoded);
        FUZZ_CHECK(back.has_value() && *back == text, "text does not survive encoding and decoding");
        FUZZ_CHECK(ccsid::encode(text, id) == encoded, "the codec and the plain function differ");
    }
    (void)ccsid::decode_job_name(bytes);
    (void)ccsid::decode_signon_job_name(bytes);
    return 0;
}
