#include "terminal-client/src/text.hpp"

#include "base/utf8.hpp"

namespace brenvik {

Utf8Step decode_utf8_step(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4   ? 4 : 0;
    if (n == 0) return Utf8Step{0, 1, false};
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        if (k >= bytes.size()) return Utf8Step{0, 0, false};  // the rest has not come yet
        const auto b = static_cast<unsigned char>(bytes[k]);
        if ((b & 0xC0) != 0x80) return Utf8Step{0, 1, false};
        c = (c << 6) | (b & 0x3F);
    }
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return Utf8Step{0, 1, false};
    return Utf8Step{c, n, true};
}

std::u32string utf32_of(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        Utf8Step step = decode_utf8_step(text);
        if (step.length == 0) step.length = text.size();  // cut short at the end
        out.push_back(step.valid ? step.code : U'\uFFFD');
        text.remove_prefix(step.length);
    }
    return out;
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) base::append_utf8(out, static_cast<std::uint32_t>(c));
    return out;
}

}  // namespace brenvik
