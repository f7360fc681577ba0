// UTF-16 (CCSID 1200) and UTF-8 (CCSID 1208) conversion.
#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/ccsid/detail.hpp"

namespace zezuz::ccsid {

namespace detail {

char* put_utf8(char* w, char32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (c >> 12));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
}

}  // namespace detail

void append_utf8(std::string& out, char32_t c) {
    char form[4];
    out.append(form, detail::put_utf8(form, c));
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
        if (pos + 8 <= text.size()) {
            const std::size_t run = ascii_run(text.data() + pos);
            pos += run;
            if (run == 8) continue;
        }
        const Utf8Step step = next_utf8(text, pos);
        if (step.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
        if (step.length == 0)
            return "invalid utf-8 sequence of " + std::to_string(step.error_length) + " bytes from index " +
                   std::to_string(pos);
        pos += step.length;
    }
    return std::nullopt;
}

namespace {

bool is_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr std::string_view kLoneSurrogate = "invalid UTF-16 data: invalid utf-16: lone surrogate found";

}  // namespace

std::expected<std::string, std::string> decode_utf16be(ByteSpan bytes) {
    if (bytes.size() % 2 != 0) return std::unexpected(std::string("UTF-16 data has an odd byte length"));
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<char32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    std::string out;
    out.reserve(bytes.size());
    char buffer[kBlock + 4];
    char* w = buffer;
    for (std::size_t i = 0; i < units; ++i) {
        if (w + 4 > buffer + kBlock) {
            out.append(buffer, w);
            w = buffer;
        }
        char32_t c = unit(i);
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
            continue;
        }
        if (is_surrogate(c)) {
            if (!is_high_surrogate(c) || i + 1 == units || !is_low_surrogate(unit(i + 1)))
                return std::unexpected(std::string(kLoneSurrogate));
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        }
        w = put_utf8(w, c);
    }
    out.append(buffer, w);
    return out;
}

std::expected<std::u16string, std::string> utf16be_to_utf16(ByteSpan bytes) {
    if (bytes.size() % 2 != 0) return std::unexpected(std::string("UTF-16 data has an odd byte length"));
    auto unit = [&](std::size_t i) { return static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    // The size handed to the operation can be the grown capacity rather than
    // the size asked for (libstdc++ 12), so the operation keeps its own.
    const std::size_t units = bytes.size() / 2;
    bool lone = false;
    std::u16string out;
    out.resize_and_overwrite(units, [&](char16_t* p, std::size_t) {
        for (std::size_t i = 0; i < units; ++i) {
            p[i] = unit(i);
            if (!is_surrogate(p[i])) continue;
            if (!is_high_surrogate(p[i]) || i + 1 == units || !is_low_surrogate(unit(i + 1))) {
                lone = true;
                return std::size_t{0};
            }
            ++i;
            p[i] = unit(i);
        }
        return units;
    });
    if (lone) return std::unexpected(std::string(kLoneSurrogate));
    return out;
}

std::expected<std::u16string, std::string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    char16_t buffer[kBlock + 8];
    char16_t* w = buffer;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (w + 8 > buffer + kBlock) {
            out.append(buffer, w);
            w = buffer;
        }
        if (pos + 8 <= text.size()) {
            const std::size_t run = ascii_run(text.data() + pos);
            for (std::size_t k = 0; k < run; ++k) w[k] = static_cast<char16_t>(text[pos + k]);
            w += run;
            pos += run;
            if (run == 8) continue;
        }
        const Utf8Step step = next_utf8(text, pos);
        if (step.length == 0) return std::unexpected(validate_utf8(text).value_or("invalid utf-8"));
        if (step.code_point >= 0x10000) {
            const char32_t v = step.code_point - 0x10000;
            *w++ = static_cast<char16_t>(0xD800 + (v >> 10));
            *w++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            *w++ = static_cast<char16_t>(step.code_point);
        }
        pos += step.length;
    }
    out.append(buffer, w);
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

std::size_t encode_utf16be_to(std::string_view text, std::uint8_t* out) {
    std::uint8_t* w = out;
    auto put = [&](char32_t u) {
        w[0] = static_cast<std::uint8_t>(u >> 8);
        w[1] = static_cast<std::uint8_t>(u & 0xFF);
        w += 2;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (pos + 8 <= text.size()) {
            const std::size_t run = detail::ascii_run(text.data() + pos);
            for (std::size_t k = 0; k < run; ++k) put(static_cast<std::uint8_t>(text[pos + k]));
            pos += run;
            if (run == 8) continue;
        }
        const detail::Utf8Step step = detail::next_utf8(text, pos);
        // Program text is UTF-8; a malformed byte is sent as U+FFFD rather than
        // being silently dropped. Every input byte yields at most two output
        // bytes (four for a four-byte sequence), so 2 * text.size() bounds it.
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
    return static_cast<std::size_t>(w - out);
}

Bytes encode_utf16be(std::string_view text) {
    Bytes out(text.size() * 2);
    out.resize(encode_utf16be_to(text, out.data()));
    return out;
}

}  // namespace zezuz::ccsid
