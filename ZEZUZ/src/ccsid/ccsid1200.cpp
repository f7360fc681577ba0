// UTF-16 (CCSID 1200) and UTF-8 (CCSID 1208) conversion.
#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/ccsid/detail.hpp"

namespace zezuz::ccsid {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace detail {

Utf8Step next_utf8(std::string_view text, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::size_t left = text.size() - pos;
    const std::uint8_t b0 = at(pos);
    if (b0 < 0x80) return {b0, 1, 0, false};
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2) return {0, 0, 0, true};
        if (!cont(at(pos + 1))) return {0, 0, 1, false};
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(pos + 1) & 0x3F)), 2, 0, false};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 2) return {0, 0, 0, true};
        const std::uint8_t b1 = at(pos + 1);
        const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi) return {0, 0, 1, false};
        if (left < 3) return {0, 0, 0, true};
        if (!cont(at(pos + 2))) return {0, 0, 2, false};
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(pos + 2) & 0x3F)), 3, 0, false};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 2) return {0, 0, 0, true};
        const std::uint8_t b1 = at(pos + 1);
        const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi) return {0, 0, 1, false};
        if (left < 3) return {0, 0, 0, true};
        if (!cont(at(pos + 2))) return {0, 0, 2, false};
        if (left < 4) return {0, 0, 0, true};
        if (!cont(at(pos + 3))) return {0, 0, 3, false};
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
                                      (at(pos + 3) & 0x3F)),
                4, 0, false};
    }
    return {0, 0, 1, false};
}

std::optional<std::string> validate_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = next_utf8(text, pos);
        if (step.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
        if (step.length == 0)
            return "invalid utf-8 sequence of " + std::to_string(step.error_length) + " bytes from index " +
                   std::to_string(pos);
        pos += step.length;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> decode_utf16be(ByteSpan bytes) {
    if (bytes.size() % 2 != 0) return std::unexpected(std::string("UTF-16 data has an odd byte length"));
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<char32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                const char32_t l = unit(i + 1);
                if (l >= 0xDC00 && l <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                    ++i;
                    continue;
                }
            }
            return std::unexpected(std::string("invalid UTF-16 data: invalid utf-16: lone surrogate found"));
        }
        if (u >= 0xDC00 && u <= 0xDFFF)
            return std::unexpected(std::string("invalid UTF-16 data: invalid utf-16: lone surrogate found"));
        append_utf8(out, u);
    }
    return out;
}

}  // namespace detail

std::size_t utf16be_length(std::string_view text) {
    std::size_t bytes = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const detail::Utf8Step step = detail::next_utf8(text, pos);
        bytes += (step.length && step.code_point >= 0x10000) ? 4 : 2;
        pos += step.length ? step.length : 1;
    }
    return bytes;
}

Bytes encode_utf16be(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 2);
    auto put = [&](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const detail::Utf8Step step = detail::next_utf8(text, pos);
        // Program text is UTF-8; a malformed byte is sent as U+FFFD rather than
        // being silently dropped.
        const char32_t c = step.length ? step.code_point : U'\uFFFD';
        pos += step.length ? step.length : 1;
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

}  // namespace zezuz::ccsid
