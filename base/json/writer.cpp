#include "base/json/writer.hpp"

#include "base/json/detail.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

namespace bj = boost::json;

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        else if (b0 == 0xF4) hi = 0x8F;  // not above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

namespace {
// The bytes at the start of `text` that are a prefix of some valid sequence
// (an ill-formed subsequence's maximal subpart), at least one.
std::size_t invalid_run_length(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    else return 1;
    std::size_t n = 1;
    while (n < len && n < text.size()) {
        const auto b = static_cast<unsigned char>(text[n]);
        const unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++n;
    }
    return n;
}

// The length of the run of ASCII bytes at the start of `text`, eight bytes
// at a time where it can.
std::size_t ascii_run_length(std::string_view text) {
    std::size_t n = 0;
    while (n + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + n, 8);
        if (word & 0x8080808080808080ull) break;
        n += 8;
    }
    while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80) ++n;
    return n;
}
}  // namespace

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const std::size_t ascii = ascii_run_length(text); ascii > 0) {
            out.append(text.data(), ascii);
            text.remove_prefix(ascii);
            continue;
        }
        const std::size_t n = utf8_sequence_length(text);
        if (n > 0) {
            out.append(text.data(), n);
            text.remove_prefix(n);
            continue;
        }
        out += "\xEF\xBF\xBD";
        text.remove_prefix(invalid_run_length(text));
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        text.remove_prefix(ascii_run_length(text));
        if (text.empty()) break;
        const std::size_t n = utf8_sequence_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

namespace detail {

template <bool AsciiOnly>
std::size_t plain_run(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a long string is mostly one run.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if constexpr (AsciiOnly) {
            // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
            stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, space));
        } else {
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
        }
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < 0x20 || b == '"' || b == '\\' || (AsciiOnly && b >= 0x80)) break;
    }
    return i;
}

template std::size_t plain_run<true>(std::string_view);
template std::size_t plain_run<false>(std::string_view);

void append_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
    }
}

void append_escaped(std::string& out, std::string_view utf8) {
    while (!utf8.empty()) {
        const std::size_t plain = plain_run<false>(utf8);
        out.append(utf8.substr(0, plain));
        utf8.remove_prefix(plain);
        if (utf8.empty()) break;
        append_escape(out, static_cast<unsigned char>(utf8[0]));
        utf8.remove_prefix(1);
    }
}

}  // namespace detail

std::size_t plain_run_length(std::string_view text) { return detail::plain_run<true>(text); }

bool append_string(std::string& out, std::string_view text, InvalidUtf8 policy) {
    // Checked while written (one pass); a refusal takes back what was appended.
    const std::size_t start = out.size();
    out.push_back('"');
    while (!text.empty()) {
        // Printable ASCII other than the quote and the backslash goes out as it
        // is: copied a run at a time, not byte by byte.
        const std::size_t plain = detail::plain_run<true>(text);
        if (plain != 0) {
            out.append(text.substr(0, plain));
            text.remove_prefix(plain);
            continue;
        }
        const auto c = static_cast<unsigned char>(text[0]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(text);
            if (n == 0 && policy == InvalidUtf8::Reject) {
                out.resize(start);
                return false;
            }
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for one invalid byte
                text.remove_prefix(1);
            } else {
                out.append(text.substr(0, n));
                text.remove_prefix(n);
            }
            continue;
        }
        detail::append_escape(out, c);
        text.remove_prefix(1);
    }
    out.push_back('"');
    return true;
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

namespace {

void append_integer(std::string& out, auto n) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

bool write_value(std::string& out, const bj::value& v, const WriteOptions& options) {
    switch (v.kind()) {
        case bj::kind::null:
            out += "null";
            return true;
        case bj::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            return true;
        case bj::kind::int64:
            append_integer(out, v.get_int64());
            return true;
        case bj::kind::uint64:
            append_integer(out, v.get_uint64());
            return true;
        case bj::kind::double_:
            append_double(out, v.get_double());
            return true;
        case bj::kind::string: {
            if (const auto text = number_text(v)) {
                out.append(*text);
                return true;
            }
            const auto& s = v.get_string();
            return append_string(out, std::string_view(s.data(), s.size()), options.invalid_utf8);
        }
        case bj::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_value(out, item, options)) return false;
            }
            out.push_back(']');
            return true;
        }
        case bj::kind::object: {
            const auto& obj = v.get_object();
            // Small objects (most of them) keep their entry list on the stack.
            constexpr std::size_t kInline = 16;
            std::array<const bj::key_value_pair*, kInline> inline_entries;
            std::vector<const bj::key_value_pair*> heap_entries;
            std::span<const bj::key_value_pair*> entries;
            if (obj.size() <= kInline) {
                entries = std::span(inline_entries.data(), obj.size());
            } else {
                heap_entries.resize(obj.size());
                entries = std::span(heap_entries);
            }
            std::size_t at = 0;
            for (const auto& kv : obj) entries[at++] = &kv;
            if (options.sort_keys) {
                std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
                    const auto ka = a->key(), kb = b->key();
                    return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
                });
            }
            out.push_back('{');
            bool first = true;
            for (const auto* kv : entries) {
                if (!first) out.push_back(',');
                first = false;
                const auto key = kv->key();
                if (!append_string(out, std::string_view(key.data(), key.size()), options.invalid_utf8)) return false;
                out.push_back(':');
                if (!write_value(out, kv->value(), options)) return false;
            }
            out.push_back('}');
            return true;
        }
    }
    return true;
}

}  // namespace

std::expected<void, JsonError> write_into(std::string& out, const bj::value& value, const WriteOptions& options) {
    out.clear();
    if (!write_value(out, value, options)) {
        out.clear();
        return std::unexpected(JsonError(JsonError::Kind::InvalidUtf8, "JSON string is not valid UTF-8"));
    }
    return {};
}

std::expected<std::string, JsonError> write(const bj::value& value, const WriteOptions& options) {
    std::string out;
    if (auto written = write_into(out, value, options); !written) return std::unexpected(written.error());
    return out;
}

}  // namespace base::json
