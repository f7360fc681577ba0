#include "base/json/writer.hpp"

#include "base/json/detail.hpp"
#include "base/json/plain.hpp"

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
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base::json {

namespace bj = boost::json;

namespace {
// The marker of a written value: bytes no UTF-8 text holds (another one
// than a number text's).
constexpr std::string_view kWrittenMark = "\xFF\xFEJ";
}  // namespace

bj::value written_value(std::string_view text, bj::storage_ptr storage) {
    return detail::marked_value(kWrittenMark, text, std::move(storage));
}

std::optional<std::string_view> written_text(const bj::value& value) { return detail::marked_text(value, kWrittenMark); }

bj::string detail::written_room(std::size_t room, bj::storage_ptr storage) {
    bj::string text(std::move(storage));
    text.reserve(kWrittenMark.size() + room);
    text.append(bj::string_view(kWrittenMark.data(), kWrittenMark.size()));
    return text;
}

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

// The length of the run of ASCII bytes at the start of `text`, sixteen or
// eight bytes at a time where it can.
std::size_t ascii_run_length(std::string_view text) {
    std::size_t n = 0;
#if defined(__SSE2__)
    for (; n + 16 <= text.size(); n += 16) {
        // The bytes from 0x80 are those whose top bit is set.
        const auto high = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + n))));
        if (high != 0) return n + static_cast<std::size_t>(__builtin_ctz(high));
    }
    // The rest of a text of a block or more in one look at its last block
    // (its bytes before `n` are ASCII: the first high one is past them).
    if (n < text.size() && text.size() >= 16) {
        const std::size_t last = text.size() - 16;
        const auto high = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + last))));
        return high == 0 ? text.size() : last + static_cast<std::size_t>(__builtin_ctz(high));
    }
#endif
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

namespace {

// Bytes a string literal takes for each byte of valid UTF-8 text: the quote,
// the backslash and the five short escapes two, other control bytes (written
// \u00xx) six, everything else itself.
constexpr std::array<std::uint8_t, 256> literal_bytes() {
    std::array<std::uint8_t, 256> bytes{};
    for (int c = 0; c < 256; ++c) bytes[c] = c < 0x20 ? 6 : 1;
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) bytes[c] = 2;
    return bytes;
}
constexpr auto kLiteralBytes = literal_bytes();

// Printable ASCII other than the quote and the backslash: what a string
// literal holds as it is and what the writer copies without looking closer.
constexpr std::array<bool, 256> plain_bytes() {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}
constexpr auto kPlain = plain_bytes();

// The text being written: `out`'s whole memory is written through a cursor,
// grown when a piece would not fit, and cut to what was written at the end
// (no size bookkeeping per byte, as appending to the string would do).
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), at_(out.size()) { expose(out.capacity()); }

    // Room for `n` more bytes at the cursor; the cursor itself.
    char* room(std::size_t n) {
        if (out_.size() - at_ < n) grow(n);
        return out_.data() + at_;
    }
    // The cursor moved to `p` (within the room last given).
    void moved_to(const char* p) { at_ = static_cast<std::size_t>(p - out_.data()); }

    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    // The text written so far, everything else given back.
    void finish() { out_.resize(at_); }
    // Back to `size` bytes written.
    void cut(std::size_t size) { at_ = size; }
    std::size_t size() const { return at_; }

private:
    // Bytes past the cursor are written before they are read: the memory is
    // not filled first.
    void expose(std::size_t size) {
        out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    void grow(std::size_t n) {
        // Only what was written is carried over.
        out_.resize(at_);
        expose(std::max({at_ + n, out_.capacity() * 2, std::size_t{256}}));
    }

    std::string& out_;
    std::size_t at_;
};

#if defined(__x86_64__)
// The plain run of the `n` bytes at `p` copied to `to`, 64 bytes at a time
// with AVX2 (on processors that have it): its length, with `stopped` set
// when it ends there; else the whole blocks looked at, all plain.
__attribute__((target("avx2"))) std::size_t copy_plain_wide(const char* p, std::size_t n, char* to, bool& stopped) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), b);
        const __m256i sa = detail::literal_stops32(a), sb = detail::literal_stops32(b);
        if (!_mm256_testz_si256(_mm256_or_si256(sa, sb), _mm256_or_si256(sa, sb))) {
            const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(sa));
            const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(sb));
            const std::uint64_t mask = low | (static_cast<std::uint64_t>(high) << 32);
            stopped = true;
            return i + static_cast<std::size_t>(__builtin_ctzll(mask));
        }
    }
    return i;
}

// From `i`, 32 bytes at a time while the text holds two blocks more and the
// slack a block's worth of escapes, the text copied with its quotes and
// backslashes escaped in one step a block (as the 16-byte step below does):
// where it stopped, with `other` set when that is at another special byte.
// `to` and `slack` move on; the same room as copy_escaping_quotes needs.
__attribute__((target("avx2"))) std::size_t copy_escaping_quotes_wide(const char* p, std::size_t n, std::size_t i, char*& to_ref,
                                                                      std::size_t& slack_ref, bool& other) {
    const __m256i space = _mm256_set1_epi8(0x20);
    // Kept in registers; given back at the end.
    char* to = to_ref;
    std::size_t slack = slack_ref;
    const auto done = [&](std::size_t at) {
        to_ref = to;
        slack_ref = slack;
        return at;
    };
    while (n - i >= 64 && slack >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
        const __m256i stops = detail::literal_stops32(v);
        if (_mm256_testz_si256(stops, stops)) {
            i += 32;
            to += 32;
            continue;
        }
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops));
        // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
        const auto others = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, v)));
        const std::uint32_t before = others == 0 ? 0xFFFFFFFFu : (1u << __builtin_ctz(others)) - 1;
        std::uint32_t escapes = mask & ~others & before;
        while (escapes != 0) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(escapes));
            escapes &= escapes - 1;
            to[k] = '\\';
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k + 1), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k)));
            ++to;
            --slack;
        }
        if (others != 0) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(others));
            to += k;
            other = true;
            return done(i + k);
        }
        i += 32;
        to += 32;
    }
    return done(i);
}

#endif

// Copies the start of `text` that a string literal holds as it is to `to`
// while looking for its end, and goes on over quotes and backslashes, each
// written escaped (one byte more) while `slack` lasts: the escapes of a
// JSON text inside a string cost no return to the caller. Stops at another byte that needs a
// closer look (a control byte, one from 0x80), at a quote or backslash once
// the slack is spent, or at the end: how much of `text` it took; `to` and
// `slack` move on. The room at `to` must hold the rest of `text` and the
// slack (a block may be copied past where the copy stops, within it).
std::size_t copy_escaping_quotes(std::string_view text, char*& to, std::size_t& slack) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (;;) {
#if defined(__x86_64__)
        // Long runs (large values are mostly one) a wide block at a time.
        if (n - i >= 256 && detail::kHasAvx2) {
            bool stopped = false;
            const std::size_t wide = copy_plain_wide(p + i, n - i, to, stopped);
            i += wide;
            to += wide;
        }
        // Then 32 bytes at a time, escapes and all, while the text lasts.
        if (n - i >= 64 && detail::kHasAvx2) {
            bool other = false;
            i = copy_escaping_quotes_wide(p, n, i, to, slack, other);
            if (other) return i;
        }
#endif
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        bool wide_again = false;
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
            // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                              _mm_cmplt_epi8(v, space));
            const int mask = _mm_movemask_epi8(stop);
            if (mask == 0) {
                i += 16;
                to += 16;
                continue;
            }
            // The block's quotes and backslashes before any other special
            // byte, escaped in one step while the slack holds a block's
            // worth of escapes and the text a whole block past each of
            // them: each escape writes its backslash and the block's rest
            // again one byte on, the rest read from the text (a block
            // stored past where the copy ends stays within the room the
            // rest of the text and the slack give).
            if (slack >= 16 && n - i >= 32) {
                const auto others = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space)));
                const unsigned before = others == 0 ? 0xFFFFu : (1u << __builtin_ctz(others)) - 1;
                unsigned escapes = static_cast<unsigned>(mask) & ~others & before;
                if (escapes != 0) {
                    while (escapes != 0) {
                        const auto k = static_cast<std::size_t>(__builtin_ctz(escapes));
                        escapes &= escapes - 1;
                        to[k] = '\\';
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k + 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)));
                        ++to;
                        --slack;
                    }
                    if (others != 0) {
                        const auto k = static_cast<std::size_t>(__builtin_ctz(others));
                        to += k;
                        return i + k;
                    }
                    i += 16;
                    to += 16;
                    if (n - i >= 256) {
                        wide_again = true;
                        break;
                    }
                    continue;
                }
            }
            const auto k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            i += k;
            to += k;
            const char c = p[i];
            if ((c != '"' && c != '\\') || slack == 0) return i;
            to[0] = '\\';
            to[1] = c;
            to += 2;
            ++i;
            --slack;
            if (n - i >= 256) {
                wide_again = true;
                break;
            }
        }
        if (wide_again) continue;
#endif
        while (i < n) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (kPlain[c]) {
                *to++ = static_cast<char>(c);
                ++i;
                continue;
            }
            if ((c != '"' && c != '\\') || slack == 0) break;
            to[0] = '\\';
            to[1] = static_cast<char>(c);
            to += 2;
            ++i;
            --slack;
        }
        return i;
    }
}

// One string literal. False when `text` is not UTF-8 and the policy is
// Reject (the sink then holds a part of it; the caller cuts it).
bool put_string(Sink& sink, std::string_view text, InvalidUtf8 policy) {
    // The room always holds the rest of the text, the closing quote and
    // `slack` bytes more: all a plain rest needs, and a quote or backslash
    // (one byte more each, the escapes of a JSON text inside a string) is
    // escaped in place while the slack lasts. Other escapes and
    // replacements ask for more.
    constexpr std::size_t kSlack = 64;
    char* to = sink.room(text.size() + 2 + kSlack);
    std::size_t slack = kSlack;
    *to++ = '"';
    const auto more_room = [&](std::size_t extra) {
        sink.moved_to(to);
        to = sink.room(text.size() + 2 + kSlack + extra);
        slack = kSlack;
    };
    while (!text.empty()) {
        text.remove_prefix(copy_escaping_quotes(text, to, slack));
        if (text.empty()) break;
        const auto c = static_cast<unsigned char>(text[0]);
        if (c == '"' || c == '\\') {
            if (slack == 0) more_room(0);
            to[0] = '\\';
            to[1] = static_cast<char>(c);
            to += 2;
            --slack;
            text.remove_prefix(1);
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(text);
            if (n != 0) {
                std::memcpy(to, text.data(), n);
                to += n;
                text.remove_prefix(n);
                continue;
            }
            if (policy == InvalidUtf8::Reject) return false;
            more_room(3);
            std::memcpy(to, "\xEF\xBF\xBD", 3);  // U+FFFD for one invalid byte
            to += 3;
            text.remove_prefix(1);
            continue;
        }
        more_room(6);
        static constexpr char hex[] = "0123456789abcdef";
        *to++ = '\\';
        switch (c) {
            case '\n': *to++ = 'n'; break;
            case '\r': *to++ = 'r'; break;
            case '\t': *to++ = 't'; break;
            case '\b': *to++ = 'b'; break;
            case '\f': *to++ = 'f'; break;
            default:
                std::memcpy(to, "u00", 3);
                to[3] = hex[c >> 4];
                to[4] = hex[c & 0xF];
                to += 5;
        }
        text.remove_prefix(1);
    }
    *to++ = '"';
    sink.moved_to(to);
    return true;
}

void put_integer(Sink& sink, auto n) {
    char* to = sink.room(24);
    sink.moved_to(std::to_chars(to, to + 24, n).ptr);
}

// Byte order of keys, compared in place (keys are short and differ early).
bool key_less(const bj::key_value_pair* a, const bj::key_value_pair* b) {
    const auto ka = a->key(), kb = b->key();
    const std::size_t n = std::min(ka.size(), kb.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (ka[i] != kb[i]) return static_cast<unsigned char>(ka[i]) < static_cast<unsigned char>(kb[i]);
    }
    return ka.size() < kb.size();
}

void sort_entries(std::span<const bj::key_value_pair*> entries) {
    // Objects often come in order already; small ones are put in order in place.
    if (std::is_sorted(entries.begin(), entries.end(), key_less)) return;
    if (entries.size() > 16) {
        std::sort(entries.begin(), entries.end(), key_less);
        return;
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto* moving = entries[i];
        std::size_t j = i;
        for (; j > 0 && key_less(moving, entries[j - 1]); --j) entries[j] = entries[j - 1];
        entries[j] = moving;
    }
}

bool write_value(Sink& sink, const bj::value& v, const WriteOptions& options) {
    switch (v.kind()) {
        case bj::kind::null:
            sink.put("null");
            return true;
        case bj::kind::bool_:
            sink.put(v.get_bool() ? std::string_view("true") : std::string_view("false"));
            return true;
        case bj::kind::int64:
            put_integer(sink, v.get_int64());
            return true;
        case bj::kind::uint64:
            put_integer(sink, v.get_uint64());
            return true;
        case bj::kind::double_: {
            char text[detail::kDoubleTextBytes];
            sink.put(detail::double_text(v.get_double(), text));
            return true;
        }
        case bj::kind::string: {
            const auto& s = v.get_string();
            if (!s.empty() && s[0] == '\xFF') {
                if (const auto text = number_text(v)) {
                    sink.put(*text);
                    return true;
                }
                if (const auto text = written_text(v)) {
                    sink.put(*text);
                    return true;
                }
            }
            return put_string(sink, std::string_view(s.data(), s.size()), options.invalid_utf8);
        }
        case bj::kind::array: {
            sink.put('[');
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) sink.put(',');
                first = false;
                if (!write_value(sink, item, options)) return false;
            }
            sink.put(']');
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
            if (options.sort_keys) sort_entries(entries);
            sink.put('{');
            bool first = true;
            for (const auto* kv : entries) {
                if (!first) sink.put(',');
                first = false;
                const auto key = kv->key();
                if (!put_string(sink, std::string_view(key.data(), key.size()), options.invalid_utf8)) return false;
                sink.put(':');
                if (!write_value(sink, kv->value(), options)) return false;
            }
            sink.put('}');
            return true;
        }
    }
    return true;
}

}  // namespace

namespace detail {

std::string_view double_text(double d, char (&text)[kDoubleTextBytes]) {
    if (!std::isfinite(d)) return "null";
    auto [end, ec] = std::to_chars(text, text + kDoubleTextBytes - 2, d);
    std::size_t n = static_cast<std::size_t>(end - text);
    if (std::string_view(text, n).find_first_of(".e") == std::string_view::npos) {
        text[n++] = '.';
        text[n++] = '0';
    }
    return std::string_view(text, n);
}

}  // namespace detail

void append_double(std::string& out, double d) {
    char text[detail::kDoubleTextBytes];
    out.append(detail::double_text(d, text));
}

std::uint64_t written_string_size(std::string_view utf8) {
    std::uint64_t size = 2 + utf8.size();
    if (short_plain_text(utf8)) return size;
    while (!utf8.empty()) {
        // Plain runs (most of a long string) are passed over by the scan.
        utf8.remove_prefix(detail::plain_run<false>(utf8));
        if (utf8.empty()) break;
        size += kLiteralBytes[static_cast<unsigned char>(utf8.front())] - 1;
        utf8.remove_prefix(1);
    }
    return size;
}

bool append_string(std::string& out, std::string_view text, InvalidUtf8 policy) {
    if (short_plain_text(text)) {
        const std::size_t at = out.size();
        const std::size_t end = at + text.size() + 2;
        // The operation's second argument is not the size asked for in
        // GCC 12 (it passes the capacity grown to): `end` is.
        out.resize_and_overwrite(end, [&](char* p, std::size_t) {
            p[at] = '"';
            // An empty view may hold no pointer at all: memcpy must not see it.
            if (!text.empty()) std::memcpy(p + at + 1, text.data(), text.size());
            p[end - 1] = '"';
            return end;
        });
        return true;
    }
    // Checked while written (one pass); a refusal takes back what was appended.
    const std::size_t start = out.size();
    Sink sink(out);
    const bool written = put_string(sink, text, policy);
    if (!written) sink.cut(start);
    sink.finish();
    return written;
}

std::expected<void, JsonError> append_value(std::string& out, const bj::value& value, const WriteOptions& options) {
    const std::size_t start = out.size();
    Sink sink(out);
    const bool written = write_value(sink, value, options);
    if (!written) sink.cut(start);
    sink.finish();
    if (!written) return std::unexpected(JsonError(JsonError::Kind::InvalidUtf8, "JSON string is not valid UTF-8"));
    return {};
}

std::expected<void, JsonError> write_into(std::string& out, const bj::value& value, const WriteOptions& options) {
    out.clear();
    return append_value(out, value, options);
}

std::expected<std::string, JsonError> write(const bj::value& value, const WriteOptions& options) {
    std::string out;
    if (auto written = write_into(out, value, options); !written) return std::unexpected(written.error());
    return out;
}

}  // namespace base::json
