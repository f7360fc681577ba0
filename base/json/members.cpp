#include "base/json/members.hpp"

#include "base/json/detail.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base::json {

namespace bj = boost::json;

namespace {

// The value of the four hex digits at `p`, or -1.
int hex_value4(const char* p) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

// Checks a text as the reader's builder does, building nothing: the parser
// checks syntax, UTF-8 and depth; this refuses what the builder refuses on
// top of it (integers beyond 64 bits, with numbers read as values; repeated
// names, when they are refused) and notes numbers beyond the doubles.
class Checker {
public:
    explicit Checker(const ReadOptions& options) : options_(options) {}

    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool refused = false;
    bool complete = false;
    bool infinite = false;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code&) {
        ++depth_;
        if (tracks_keys()) keys_.emplace_back();
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) { return closed(); }
    bool on_object_begin(bj::error_code&) {
        ++depth_;
        if (tracks_keys()) keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) { return closed(); }
    bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
    bool on_string(bj::string_view, std::size_t, bj::error_code&) { return added(); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (tracks_keys()) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (!tracks_keys()) return true;
        key_.append(s.data(), s.size());
        const bool fresh = keys_.back().insert(key_).second;
        key_.clear();
        return fresh || refuse(ec);
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, bj::string_view, bj::error_code&) {
        number_.clear();
        return added();
    }
    bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) {
        number_.clear();
        return added();
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        number_.append(s.data(), s.size());
        if (options_.numbers == Numbers::Values && number_.find_first_of(".eE") == std::string::npos) return refuse(ec);
        // Beyond the doubles, as an exact conversion finds (a literal too
        // small for them reads as zero).
        double exact = 0;
        const auto converted = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        if (converted.ec == std::errc::result_out_of_range ? !(std::abs(d) < 1.0) : !std::isfinite(exact)) infinite = true;
        number_.clear();
        return added();
    }
    bool on_bool(bool, bj::error_code&) { return added(); }
    bool on_null(bj::error_code&) { return added(); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    bool tracks_keys() const { return options_.duplicate_keys == DuplicateKeys::Reject; }
    bool closed() {
        --depth_;
        if (tracks_keys()) keys_.pop_back();
        return added();
    }
    bool added() {
        if (depth_ == 0) complete = true;
        return true;
    }
    bool refuse(bj::error_code& ec) {
        refused = true;
        ec = bj::error::extra_data;  // any code stops the parser
        return false;
    }

    const ReadOptions& options_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string, std::less<>>> keys_;  // of each open container, with repeats refused
    std::string key_;
    std::string number_;
};

// Steps over checked text: white space, one string literal, one value.
// Each stops at the end of the text, whatever it holds.
std::size_t skip_blank(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

#if defined(__SSE2__)
// The bytes of a 16-byte block (bit k for byte k) that a backslash escapes,
// from the block's backslashes and `carry`, set when the block's first byte
// is escaped by the last byte of the block before (and updated for the
// next block). In a run of backslashes every second one escapes the byte
// after it: a run that starts on an odd byte is carried out of the block by
// adding its start, which leaves a bit after each run that starts on an odd
// byte, and the escaped bytes are the odd or the even ones after each run
// accordingly. So a block costs the same whatever its escapes.
inline unsigned escaped_bytes(unsigned backslashes, unsigned& carry) {
    constexpr unsigned kEven = 0x5555;
    backslashes &= ~carry;
    const unsigned follows = ((backslashes << 1) | carry) & 0xFFFF;
    const unsigned odd_starts = backslashes & ~kEven & ~follows;
    const unsigned sum = odd_starts + backslashes;
    carry = sum >> 16;
    return (kEven ^ ((sum << 1) & 0xFFFF)) & follows;
}

inline unsigned byte_mask(__m128i v, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

#if defined(__x86_64__)
// The bytes of the 32 at `at` that a literal's scan stops at: quotes,
// backslashes, control bytes and bytes from 0x80 (a signed compare puts
// those below the space).
__attribute__((target("avx2"))) inline __m256i stop_bytes32(const char* at) {
    return detail::literal_stops32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
}

// Whether the 32 bytes at `at` hold none of them.
__attribute__((target("avx2"))) inline bool plain_block32(const char* at) {
    const __m256i stops = stop_bytes32(at);
    return _mm256_testz_si256(stops, stops);
}

// From `i`, the place of the first of them in the `n` bytes at `p` (at
// least 32), or `n`: whole blocks of 32 at a time, and the last bytes,
// fewer than a block, in the block that ends with the text (the bytes
// before `i` in it shifted out).
__attribute__((target("avx2"))) std::size_t past_plain32(const char* p, std::size_t i, std::size_t n) {
    for (; i < n; i += 32) {
        const std::size_t at = i + 32 <= n ? i : n - 32;
        const auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(stop_bytes32(p + at))) >> (i - at);
        if (stops != 0) return i + static_cast<std::size_t>(__builtin_ctz(stops));
    }
    return n;
}

#endif

// `i` at the opening quote; gives the place after the closing one. The
// text is checked, so only a quote that no backslash escapes ends it; the
// escapes are found sixteen bytes at a time, however many a block holds
// (the page's text inside a routed message escapes every quote of its own).
std::size_t skip_string(std::string_view t, std::size_t i) {
    ++i;
    const char* p = t.data();
    const std::size_t n = t.size();
#if defined(__SSE2__)
    unsigned carry = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned quotes = byte_mask(v, '"');
        const unsigned backslashes = byte_mask(v, '\\');
        if ((backslashes | carry) != 0) quotes &= ~escaped_bytes(backslashes, carry);
        if (quotes != 0) return i + static_cast<std::size_t>(__builtin_ctz(quotes)) + 1;
    }
    i += carry;  // the first byte left is the second of an escape
#endif
    while (i < n) {
        if (p[i] == '"') return i + 1;
        i += p[i] == '\\' ? 2 : 1;
    }
    return n;
}

std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
           t[i] != '\r')
        ++i;
    return i;
}

// One quick pass over a text that accepts only what the strict parser
// surely accepts, with the checker's refusals on top: strict syntax and
// UTF-8, the depth bound, repeated names when they are refused, integers
// within 64 bits. What it cannot tell at once (a refusal, a number it would
// have to convert the hard way, nesting near the bound, an escaped name
// that must be compared) it leaves to the parser, which then decides as
// before; so it only ever saves the parser's pass, and on the way notes
// where the top-level object's members stand. With `Form`, the same pass
// also notes for each member whether its value's text is already in
// canonical form (see `CanonicalForm`): a byte that form would not hold
// (white space, a name out of order, an escape the writer would not write,
// a number it would write otherwise) marks the member, and nothing is
// refused for it.
template <bool Form>
class QuickCheck {
public:
    using Member = detail::MemberPlace;

    QuickCheck(std::string_view text, const ReadOptions& options, std::vector<Member>& members,
               std::vector<std::string_view>& keys, const CanonicalForm* form = nullptr)
        : t_(text), n_(text.size()), options_(options), members_(members), keys_(keys), form_(form) {
        members_.clear();
        keys_.clear();
    }

    // With `Form`, after run() on a text that is no object: whether the
    // value's text is canonical.
    bool canonical() const { return canonical_; }

    // True when the text is surely accepted; `members` then holds the
    // top-level object's members (none for another value).
    bool run() {
        // Each open container: whether it is an object, and where its names
        // start in `keys_` (names are tracked only when repeats are refused).
        bool object[kDepth];
        std::size_t first_key[kDepth];
        // With `Form`: where the last name of each open object stands (its
        // body), if it has one yet; set before it is read.
        std::size_t name_at[Form ? kDepth : 1];
        std::size_t name_size[Form ? kDepth : 1];
        bool named[Form ? kDepth : 1];
        std::size_t depth = 0;
        const std::size_t max_depth = std::min(options_.max_depth, kDepth);
        const bool track = options_.duplicate_keys == DuplicateKeys::Reject;
        std::size_t i = blank(0);
        bool pending = false;  // a top-level member's value is being read
    value:
        if (i >= n_) return false;
        if (depth == 1 && object[0]) {
            members_.back().value_at = i;
            pending = true;
            if constexpr (Form) canonical_ = true;
        }
        switch (t_[i]) {
            case '{':
                // One short of the bound: the parser decides at the bound itself.
                if (depth + 1 >= max_depth) return false;
                object[depth] = true;
                first_key[depth] = keys_.size();
                if constexpr (Form) named[depth] = false;
                ++depth;
                i = gap(i + 1, depth);
                if (i < n_ && t_[i] == '}') {
                    ++i;
                    if (!close_object(first_key, depth, track)) return false;
                    goto after;
                }
                goto name;
            case '[':
                if (depth + 1 >= max_depth) return false;
                object[depth] = false;
                ++depth;
                i = gap(i + 1, depth);
                if (i < n_ && t_[i] == ']') {
                    ++i;
                    --depth;
                    goto after;
                }
                goto value;
            case '"': {
                bool escaped = false;
                i = string(i, escaped);
                if (i == npos) return false;
                goto after;
            }
            case 't': i = word(i, "true"); break;
            case 'f': i = word(i, "false"); break;
            case 'n': i = word(i, "null"); break;
            default: i = number(i); break;
        }
        if (i == npos) return false;
    after:
        if (pending && depth == 1) {
            members_.back().value_end = i;
            if constexpr (Form) members_.back().canonical = canonical_;
            pending = false;
        }
        i = gap(i, depth);
        if (depth == 0) return i == n_;
        if (i >= n_) return false;
        if (t_[i] == ',') {
            i = gap(i + 1, depth);
            if (object[depth - 1]) goto name;
            goto value;
        }
        if (object[depth - 1] && t_[i] == '}') {
            ++i;
            if (!close_object(first_key, depth, track)) return false;
            goto after;
        }
        if (!object[depth - 1] && t_[i] == ']') {
            ++i;
            --depth;
            goto after;
        }
        return false;
    name:
        if (i >= n_ || t_[i] != '"') return false;
        {
            const std::size_t at = i;
            bool escaped = false;
            i = string(i, escaped);
            if (i == npos) return false;
            if (track) {
                if (escaped) return false;  // compared decoded: the parser's work
                keys_.push_back(t_.substr(at + 1, i - at - 2));
            }
            if (depth == 1) members_.push_back(Member{at, i, 0, 0, escaped});
            if constexpr (Form) {
                // Inside a member's value, names in ascending byte order,
                // each once. A name with an escape is compared decoded:
                // left to the writer.
                if (depth >= 2) {
                    const std::size_t size = i - at - 2;
                    if (escaped || (named[depth - 1] && !in_order(name_at[depth - 1], name_size[depth - 1], at + 1, size)))
                        canonical_ = false;
                    name_at[depth - 1] = at + 1;
                    name_size[depth - 1] = size;
                    named[depth - 1] = true;
                }
            }
        }
        i = gap(i, depth);
        if (i >= n_ || t_[i] != ':') return false;
        i = gap(i + 1, depth);
        goto value;
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;
    static constexpr std::size_t kDepth = 64;

    // Closes the innermost object; false when its names repeat.
    bool close_object(const std::size_t* first_key, std::size_t& depth, bool track) {
        --depth;
        if (!track) return true;
        const std::size_t first = first_key[depth];
        const bool repeated = has_repeat(first);
        keys_.resize(first);
        return !repeated;
    }

    bool has_repeat(std::size_t first) const {
        const std::size_t n = keys_.size() - first;
        if (n <= 32) {
            for (std::size_t a = first + 1; a < keys_.size(); ++a)
                for (std::size_t b = first; b < a; ++b)
                    if (keys_[a] == keys_[b]) return true;
            return false;
        }
        std::vector<std::string_view> sorted(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }

    std::size_t blank(std::size_t i) const {
        // Most texts the pass meets hold no blank at all: one test for a
        // byte above the space, which no blank is.
        if (i < n_ && static_cast<unsigned char>(t_[i]) > ' ') return i;
        while (i < n_ && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\r' || t_[i] == '\t')) ++i;
        return i;
    }

    // White space at `i` in a container at `depth`: inside a member's value
    // (from depth 2) no canonical text holds any.
    std::size_t gap(std::size_t i, std::size_t depth) {
        const std::size_t after = blank(i);
        if constexpr (Form)
            if (after != i && depth >= 2) canonical_ = false;
        return after;
    }

    // Whether the name of `b_size` bytes at `b` comes after the one at `a`
    // in byte order (names are short and differ early).
    bool in_order(std::size_t a, std::size_t a_size, std::size_t b, std::size_t b_size) const {
        const std::size_t n = std::min(a_size, b_size);
        for (std::size_t k = 0; k < n; ++k) {
            const auto x = static_cast<unsigned char>(t_[a + k]), y = static_cast<unsigned char>(t_[b + k]);
            if (x != y) return x < y;
        }
        return a_size < b_size;
    }

    std::size_t word(std::size_t i, std::string_view w) const {
        return t_.substr(i, w.size()) == w ? i + w.size() : npos;
    }

    // The value of four hex digits at `i`, or -1.
    int hex4(std::size_t i) const { return i + 4 > n_ ? -1 : hex_value4(t_.data() + i); }

    static bool simple_escape(char c) {
        return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
    }

    // From `i` inside a string literal, steps over what it holds as it is
    // and over two-byte escapes (the page's text inside a routed message is
    // mostly such runs): the place of the closing quote, of another special
    // byte (a control character, a byte from 0x80), of the backslash of any
    // other escape (a \u escape or a refused one), or of the end. Sixteen
    // bytes at a time: a block's escaped bytes are found at once (as the
    // step over checked text finds them, carried from block to block), and
    // a block whose escapes are all two-byte ones and that holds no other
    // special byte costs the same however many escapes it holds. With
    // `Form`, an escaped slash (which the writer never writes) marks the
    // member.
    std::size_t simple_run(std::size_t i, bool& escaped) {
        const char* p = t_.data();
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(0x20);
        unsigned carry = 0;  // the block's first byte is escaped by the byte before it
        for (; i + 16 <= n_; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const unsigned quotes = byte_mask(v, '"');
            const unsigned backslashes = byte_mask(v, '\\');
            // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
            const auto others = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space)));
            const unsigned carried = carry;
            unsigned stops = quotes | others;
            unsigned escapes = 0;  // the bytes a backslash escapes
            unsigned wrong = 0;    // of those, the ones that are no two-byte escape
            unsigned slashes = 0;  // of those, slashes
            if ((backslashes | carried) != 0) {
                escapes = escaped_bytes(backslashes, carry);
                if constexpr (Form) slashes = escapes & byte_mask(v, '/');
                const __m128i simple = _mm_or_si128(
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('b')))),
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('f')), _mm_cmpeq_epi8(v, _mm_set1_epi8('n'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('t')))));
                wrong = escapes & ~static_cast<unsigned>(_mm_movemask_epi8(simple));
                // An escaped quote does not end the literal; an escaped byte
                // that is no two-byte escape stops the run at its backslash.
                stops = (stops & ~escapes) | wrong;
            }
            if (stops == 0) {
                if ((backslashes | carried) != 0) escaped = true;
                if constexpr (Form)
                    if (slashes != 0) canonical_ = false;
                continue;
            }
            const unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
            const unsigned before = (1u << at) - 1;
            if constexpr (Form)
                if ((slashes & before) != 0) canonical_ = false;
            if ((backslashes & before) != 0 || (carried != 0 && at > 0)) escaped = true;
            // The backslash of an escape that is no two-byte one (it may be
            // the last byte of the block before).
            if ((wrong >> at) & 1u) return i + at - 1;
            return i + at;
        }
        // A block that ended with a backslash escaping the next byte: the
        // escape is read again from its backslash.
        if (carry != 0) --i;
#endif
        for (;;) {
            i += detail::plain_run<true>(t_.substr(std::min(i, n_)));
            if (i + 1 >= n_ || t_[i] != '\\' || !simple_escape(t_[i + 1])) return std::min(i, n_);
            escaped = true;
            if constexpr (Form)
                if (t_[i + 1] == '/') canonical_ = false;
            i += 2;
        }
    }

    // `i` at the opening quote: the place after the closing one.
    // Most literals (names, short values) end within their first sixteen
    // bytes with nothing special before their closing quote: found with one
    // block's look in the pass's own loop, the general step below not called.
    __attribute__((always_inline)) std::size_t string(std::size_t i, bool& escaped) {
#if defined(__SSE2__)
        if (i + 17 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + i + 1));
            const unsigned quotes = byte_mask(v, '"');
            // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
            const unsigned stops = quotes | byte_mask(v, '\\') |
                                   static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
            if (stops != 0) {
                const auto at = static_cast<unsigned>(__builtin_ctz(stops));
                if ((quotes >> at) & 1u) return i + at + 2;
            }
        }
#endif
        return any_string(i, escaped);
    }

    // `i` at the opening quote: the place after the closing one.
    __attribute__((noinline)) std::size_t any_string(std::size_t i, bool& escaped) {
        ++i;
#if defined(__x86_64__)
        // A literal that starts with a long plain run (a streamed text's)
        // is stepped over 32 bytes at a time where the processor can: up to
        // its first quote, backslash, control byte or byte from 0x80. A
        // quote there, with no backslash before it, is the closing one;
        // anything else is read from there on as below (no escape is under
        // way, nothing was marked).
        if (detail::kHasAvx2 && n_ >= 32) {
            i = past_plain32(t_.data(), i, n_);
            if (i < n_ && t_[i] == '"') return i + 1;
        }
#endif
        for (;;) {
            i = simple_run(i, escaped);
            if (i >= n_) return npos;
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"') return i + 1;
            if (c == '\\') {
                escaped = true;
                if (i + 1 >= n_) return npos;
                switch (t_[i + 1]) {
                    case '/':
                        if constexpr (Form) canonical_ = false;
                        i += 2;
                        continue;
                    case '"':
                    case '\\':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': i += 2; continue;
                    case 'u': break;
                    default: return npos;
                }
                const int code = hex4(i + 2);
                if (code < 0 || (code >= 0xDC00 && code < 0xE000)) return npos;
                if constexpr (Form)
                    if (!written_escape(i, code)) canonical_ = false;
                i += 6;
                if (code >= 0xD800 && code < 0xDC00) {
                    // Only as a pair.
                    if (i + 2 > n_ || t_[i] != '\\' || t_[i + 1] != 'u') return npos;
                    const int low = hex4(i + 2);
                    if (low < 0xDC00 || low >= 0xE000) return npos;
                    i += 6;
                }
                continue;
            }
            if (c < 0x20) return npos;
            const std::size_t length = utf8_sequence_length(t_.substr(i));
            if (length == 0) return npos;
            i += length;
        }
    }

    // The place after a number the checker surely takes: an integer of at
    // most 18 digits (but not "-0", which the parser may read as a double),
    // or a short literal with a fraction or a small exponent that converts
    // to a finite double.
    std::size_t number(std::size_t i) {
        constexpr std::size_t kLongest = 64;
        const std::size_t at = i;
        const auto digit = [&](std::size_t k) { return k < n_ && t_[k] >= '0' && t_[k] <= '9'; };
        if (i < n_ && t_[i] == '-') ++i;
        if (!digit(i)) return npos;
        if (t_[i] == '0') {
            ++i;
            if (digit(i)) return npos;
        } else {
            while (digit(i)) ++i;
        }
        bool integer = true;
        if (i < n_ && t_[i] == '.') {
            integer = false;
            ++i;
            if (!digit(i)) return npos;
            while (digit(i)) ++i;
        }
        if (i < n_ && (t_[i] == 'e' || t_[i] == 'E')) {
            integer = false;
            ++i;
            if (i < n_ && (t_[i] == '+' || t_[i] == '-')) ++i;
            const std::size_t exponent_at = i;
            if (!digit(i)) return npos;
            while (digit(i)) ++i;
            if (i - exponent_at > 4) return npos;
        }
        const std::string_view literal = t_.substr(at, i - at);
        if (integer) {
            const std::size_t digits = literal.size() - (literal[0] == '-' ? 1 : 0);
            if (digits > 18 || literal == "-0") return npos;
            return i;
        }
        if (literal.size() > kLongest) return npos;
        double d = 0;
        const auto converted = std::from_chars(literal.data(), literal.data() + literal.size(), d);
        if (converted.ec != std::errc() || converted.ptr != literal.data() + literal.size() || !std::isfinite(d)) return npos;
        if constexpr (Form)
            if (!form_->double_as_written(literal, d)) canonical_ = false;
        return i;
    }

    // Whether the \u escape at `i` (of `code`) is the one the writer gives:
    // only a control character without a short escape is written so, as
    // \u00 and two lower-case hex digits.
    bool written_escape(std::size_t i, int code) const {
        if (code >= 0x20 || code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
        const char low = t_[i + 5];
        return t_[i + 2] == '0' && t_[i + 3] == '0' && (low < 'A' || low > 'F');
    }

    std::string_view t_;
    std::size_t n_;
    const ReadOptions& options_;
    std::vector<Member>& members_;
    std::vector<std::string_view>& keys_;
    const CanonicalForm* form_;
    bool canonical_ = true;  // of the member whose value is being read
};

}  // namespace

namespace {

constexpr std::size_t kNotOneLiteral = std::string_view::npos;

// Decodes the body of a checked string literal (the bytes between its
// quotes, `n` of them) into `to`, which has room for `n` bytes: the length
// of the decoded text. Every escape is whole and a \u pair is a surrogate
// pair. The decoded text is never longer than the body (an escape of 2
// bytes gives 1, one of 6 at most 3, a pair of 12 gives 4), so it is
// written sixteen bytes at a time between escapes: a block stored whole
// never reaches past the room, as the decoded text never runs ahead of the
// body. With `Whole`, the body is only taken for one literal's: a quote in
// it that no backslash escapes, or a last backslash (which would escape the
// closing quote), gives kNotOneLiteral.
template <bool Whole>
std::size_t decode_literal_body(const char* p, std::size_t n, char* start) {
    const auto hex = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t k = at; k < at + 4 && k < n; ++k) {
            const char c = p[k];
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    const auto special = [](char c) { return c == '\\' || (Whole && c == '"'); };
    char* to = start;
    std::size_t i = 0;
    for (;;) {
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16, to += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
            unsigned stops = byte_mask(v, '\\');
            if constexpr (Whole) stops |= byte_mask(v, '"');
            if (stops != 0) {
                const auto k = static_cast<std::size_t>(__builtin_ctz(stops));
                i += k;
                to += k;
                break;
            }
        }
#endif
        while (i < n && !special(p[i])) *to++ = p[i++];
        if (i >= n) break;
        if (Whole && (p[i] == '"' || i + 1 >= n)) return kNotOneLiteral;
        if (i + 1 >= n) break;  // a lone last backslash is dropped
        const char escape = p[i + 1];
        i += 2;
        switch (escape) {
            case 'b': *to++ = '\b'; break;
            case 'f': *to++ = '\f'; break;
            case 'n': *to++ = '\n'; break;
            case 'r': *to++ = '\r'; break;
            case 't': *to++ = '\t'; break;
            case 'u': {
                unsigned code = hex(i);
                i += 4;
                if (code >= 0xD800 && code < 0xDC00 && i + 6 <= n) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (hex(i + 2) - 0xDC00);
                    i += 6;
                }
                to = base::write_utf8(to, code);
                break;
            }
            default: *to++ = escape; break;  // " \ /
        }
    }
    return static_cast<std::size_t>(to - start);
}

// Checks the body of a string literal (the `n` bytes between its quotes) as
// the quick pass checks a literal, decoding it on the way into `to`, which
// has room for `n` bytes: the decoded text's length, or kNotOneLiteral when
// the quick pass would not take it (a raw control character, a quote that
// ends the literal early, a backslash escaping the closing quote, an escape
// the strict reader refuses, a surrogate out of its pair, bytes that are not
// UTF-8). The decoded text never runs ahead of the body (see
// decode_literal_body), so plain runs are checked and copied sixteen bytes
// at a time, and a block's two-byte escapes are decoded where the block's
// check found them.
std::size_t check_and_decode_literal_body(const char* p, std::size_t n, char* start) {
    // The byte a two-byte escape stands for, by the byte after its
    // backslash; 0 for any other escape.
    static constexpr auto kTwoByte = [] {
        std::array<char, 256> t{};
        t['"'] = '"';
        t['\\'] = '\\';
        t['/'] = '/';
        t['b'] = '\b';
        t['f'] = '\f';
        t['n'] = '\n';
        t['r'] = '\r';
        t['t'] = '\t';
        return t;
    }();
    // `to` is always where the body's byte at `i` decodes to.
    char* to = start;
    std::size_t i = 0;
    for (;;) {
#if defined(__SSE2__)
        // The bytes that stop a plain run: quote, backslash, below 0x20 and
        // from 0x80. With bit 1 flipped the quote is 0x20 and the bytes
        // below 0x20 stay below it, so one signed compare (bytes from 0x80
        // are negative) finds all but the backslash.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i flip = _mm_set1_epi8(0x02);
        const __m128i below = _mm_set1_epi8(0x21);
        const auto stops_in = [&](__m128i v) {
            return _mm_or_si128(_mm_cmpgt_epi8(below, _mm_xor_si128(v, flip)), _mm_cmpeq_epi8(v, backslash));
        };
        // A stop other than a two-byte escape is left to the code below.
        bool other = false;
        while (!other && i + 16 <= n) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
            unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stops_in(v)));
            if (stops == 0) {
                i += 16;
                to += 16;
                // A long plain run goes on thirty-two bytes a step.
                while (i + 32 <= n) {
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
                    const __m128i stops_a = stops_in(a);
                    if (_mm_movemask_epi8(_mm_or_si128(stops_a, stops_in(b))) != 0) {
                        // A plain first half is kept: the next step checks
                        // the second.
                        if (_mm_movemask_epi8(stops_a) == 0) {
                            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
                            i += 16;
                            to += 16;
                        }
                        break;
                    }
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
                    i += 32;
                    to += 32;
                }
                continue;
            }
            // The block's two-byte escapes (the escaped quotes of a JSON
            // text inside the literal) are decoded one after another with
            // the stops this check found: after each, the rest of the block
            // is stored again one byte further back, from the escaped byte
            // on, and the escape's own byte written over that byte. The
            // decoded text stays behind the body, so with sixteen bytes of
            // body past the block every such store stays in the room and
            // reads within the body.
            if (i + 32 <= n) {
                const auto backslashes =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
                const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
                // Escaped quotes alone: every backslash followed by a quote
                // in the block, every quote escaped, no other stop. The
                // block decodes to itself without its backslashes (the
                // block starts outside an escape, so its first quote is not
                // one a backslash before it escapes).
                if ((backslashes << 1) == quotes && (backslashes | quotes) == stops) {
                    std::size_t taken = 0;
                    for (unsigned left = backslashes; left != 0; left &= left - 1) {
                        const auto k = static_cast<unsigned>(__builtin_ctz(left));
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k - taken),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k + 1)));
                        ++taken;
                    }
                    i += 16;
                    to += 16 - taken;
                    continue;
                }
                // Bytes of the block taken out so far, and where the block's
                // escapes end (an escape from its last byte takes the next).
                std::size_t taken = 0;
                std::size_t ends = 16;
                while (stops != 0) {
                    const auto k = static_cast<unsigned>(__builtin_ctz(stops));
                    const char decoded = kTwoByte[static_cast<unsigned char>(p[i + k + 1])];
                    if (((backslashes >> k) & 1u) == 0 || decoded == 0) {
                        other = true;
                        i += k;
                        to += k - taken;
                        break;
                    }
                    char* at = to + k - taken;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k + 1)));
                    *at = decoded;
                    ++taken;
                    stops &= ~(3u << k);
                    if (k == 15) ends = 17;
                }
                if (!other) {
                    i += ends;
                    to += ends - taken;
                }
                continue;
            }
            // Near the body's end: the same, the rest of the block checked
            // again after each escape.
            const std::size_t end = i + 16;
            for (;;) {
                const auto k = static_cast<unsigned>(__builtin_ctz(stops));
                i += k;
                to += k;
                if (p[i] != '\\' || i + 1 >= n) {
                    other = true;
                    break;
                }
                const char decoded = kTwoByte[static_cast<unsigned char>(p[i + 1])];
                if (decoded == 0) {
                    other = true;
                    break;
                }
                *to++ = decoded;
                i += 2;
                stops >>= k + 2;
                // The block ends here, or its rest is left to the next
                // block's check when that would read past the body.
                if (i >= end || i + 16 > n) break;
                v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
                if (stops == 0) {
                    to += end - i;
                    i = end;
                    break;
                }
            }
        }
#endif
        while (i < n) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            *to++ = static_cast<char>(c);
            ++i;
        }
        if (i >= n) return static_cast<std::size_t>(to - start);
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(std::string_view(p + i, n - i));
            if (length == 0) return kNotOneLiteral;
            std::memcpy(to, p + i, length);
            to += length;
            i += length;
            continue;
        }
        if (c != '\\' || i + 1 >= n) return kNotOneLiteral;
        const char escape = p[i + 1];
        i += 2;
        switch (escape) {
            case '"':
            case '\\':
            case '/': *to++ = escape; continue;
            case 'b': *to++ = '\b'; continue;
            case 'f': *to++ = '\f'; continue;
            case 'n': *to++ = '\n'; continue;
            case 'r': *to++ = '\r'; continue;
            case 't': *to++ = '\t'; continue;
            case 'u': break;
            default: return kNotOneLiteral;
        }
        if (i + 4 > n) return kNotOneLiteral;
        int code = hex_value4(p + i);
        if (code < 0 || (code >= 0xDC00 && code < 0xE000)) return kNotOneLiteral;
        i += 4;
        if (code >= 0xD800 && code < 0xDC00) {
            // Only as a pair.
            if (i + 6 > n || p[i] != '\\' || p[i + 1] != 'u') return kNotOneLiteral;
            const int low = hex_value4(p + i + 2);
            if (low < 0xDC00 || low >= 0xE000) return kNotOneLiteral;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        to = base::write_utf8(to, static_cast<std::uint32_t>(code));
    }
}

std::string_view literal_body(std::string_view literal) {
    return literal.size() >= 2 ? literal.substr(1, literal.size() - 2) : std::string_view();
}

}  // namespace

std::string string_literal_text(std::string_view literal) {
    const std::string_view body = literal_body(literal);
    std::string out;
    out.resize_and_overwrite(body.size(), [&](char* start, std::size_t) {
        return decode_literal_body<false>(body.data(), body.size(), start);
    });
    return out;
}

bool string_literal_text_into(std::string& out, std::string_view literal) {
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
    const std::string_view body = literal_body(literal);
    bool whole = true;
    out.resize_and_overwrite(body.size(), [&](char* start, std::size_t) {
        const std::size_t n = decode_literal_body<true>(body.data(), body.size(), start);
        whole = n != kNotOneLiteral;
        return whole ? n : 0;
    });
    return whole;
}

bool append_quickly_accepted_literal_text(std::string& out, std::string_view literal, const ReadOptions& options) {
    // From its opening quote to its closing one, as quickly_accepted_literal
    // takes it.
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"' || literal.size() > options.max_bytes)
        return false;
    const std::string_view body = literal_body(literal);
    const std::size_t before = out.size();
    bool taken = true;
    out.resize_and_overwrite(before + body.size(), [&](char* start, std::size_t) {
        const std::size_t n = check_and_decode_literal_body(body.data(), body.size(), start + before);
        taken = n != kNotOneLiteral;
        return before + (taken ? n : 0);
    });
    return taken;
}

bool is_written_double(std::string_view literal, double value) {
    char text[detail::kDoubleTextBytes];
    return detail::double_text(value, text) == literal;
}

std::expected<void, JsonError> ObjectMembers::read(std::string_view text, const ReadOptions& options) {
    return read_text(text, options, nullptr);
}

std::expected<void, JsonError> ObjectMembers::read(std::string_view text, const ReadOptions& options, const CanonicalForm& form) {
    return read_text(text, options, &form);
}

std::expected<void, JsonError> ObjectMembers::read_text(std::string_view text, const ReadOptions& options, const CanonicalForm* form) {
    checked_ = {};
    object_ = false;
    infinite_ = false;
    members_.clear();
    names_.clear();
    if (text.size() > options.max_bytes) return std::unexpected(detail::too_large(text.size(), options));
    const bool quick = form ? QuickCheck<true>(text, options, places_, keys_, form).run()
                            : QuickCheck<false>(text, options, places_, keys_).run();
    if (quick) {
        checked_ = text;
        take(text);
        return {};
    }
    bj::basic_parser<Checker> parser(detail::parse_options_of(options), options);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    const Checker& c = parser.handler();
    if (c.refused || ec || used < text.size() || !c.complete) {
        // The reader's own refusal, word for word.
        auto value = base::json::read(text, options);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::unexpected(detail::refusal(std::nullopt, ec, used, text.size(), c.complete, options)
                                   .value_or(JsonError(JsonError::Kind::Syntax, "invalid JSON", used)));
    }
    checked_ = text;
    infinite_ = c.infinite;
    split(text);
    return {};
}

std::expected<CheckedJson, JsonError> ObjectMembers::check(std::string text, const ReadOptions& options) {
    ObjectMembers members;
    if (auto checked = members.read(text, options); !checked) return std::unexpected(std::move(checked.error()));
    const bool infinite = members.infinite_;
    return CheckedJson(std::move(text), infinite);
}

bool ObjectMembers::read(const CheckedJson& text) {
    members_.clear();
    names_.clear();
    object_ = false;
    checked_ = text.text_;
    infinite_ = text.infinite_;
    split(checked_);
    return object_;
}

bool ObjectMembers::read(const CheckedRun& run, std::size_t i) {
    members_.clear();
    names_.clear();
    object_ = false;
    checked_ = run.text(i);
    infinite_ = run.infinite_[i];
    split(checked_);
    return object_;
}

void ObjectMembers::copy_into(std::string_view name, CheckedRun& run) const {
    const MemberText* member = find(name);
    run.text_ += member ? member->text : std::string_view("null");
    run.ends_.push_back(run.text_.size());
    run.infinite_.push_back(member ? infinite_ : false);
}

CheckedRun CheckedRun::slice(std::size_t first, std::size_t last) const {
    CheckedRun out;
    if (first >= last) return out;
    const std::size_t start = first == 0 ? 0 : ends_[first - 1];
    out.text_.assign(text_, start, ends_[last - 1] - start);
    out.ends_.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) out.ends_.push_back(ends_[i] - start);
    out.infinite_.assign(infinite_.begin() + static_cast<std::ptrdiff_t>(first), infinite_.begin() + static_cast<std::ptrdiff_t>(last));
    return out;
}

CheckedJson ObjectMembers::copy(std::string_view name) const {
    const MemberText* member = find(name);
    if (!member) return CheckedJson();
    return CheckedJson(std::string(member->text), infinite_);
}

bool ObjectMembers::read_member(const ObjectMembers& outer, std::string_view name) {
    const MemberText* member = outer.find(name);
    const std::string_view text = member ? member->text : std::string_view();
    const bool infinite = outer.infinite_;
    members_.clear();
    names_.clear();
    object_ = false;
    checked_ = text;
    infinite_ = infinite;
    if (!member) return false;
    split(text);
    return object_;
}

bool quickly_accepted(std::string_view text, const ReadOptions& options) {
    std::vector<detail::MemberPlace> places;
    std::vector<std::string_view> keys;
    return text.size() <= options.max_bytes && QuickCheck<false>(text, options, places, keys).run();
}

namespace {

// The one scan a literal's body (what lies between its quotes) usually
// needs: printable ASCII with two-byte escapes only, as the writer gives a
// text of that kind (a relayed page's JSON text escapes every quote of its
// own), a block at a time. Each block's quotes, backslashes and other stops
// (control bytes and bytes from 0x80, which a signed compare puts below the
// space) come as bit masks; a block with none of them costs one test.
struct AsciiLiteralScan {
    unsigned carry = 0;  // the next block's first byte is escaped by the last byte before it
    bool canonical = true;

    // Whether the block (its bytes at `bytes`, bit k for byte k) holds only
    // what the scan takes: no other stop, no quote that no backslash
    // escapes, and an escaped byte only of the two-byte escapes (an escaped
    // slash, which the writer never writes, is not canonical). For the
    // body's last block `within` holds the bits of its bytes not taken yet
    // (from bit 0): a backslash that escapes the byte past them, the
    // closing quote, is refused.
    template <class Mask>
    bool take(Mask quotes, Mask backslashes, Mask others, const char* bytes, Mask within = static_cast<Mask>(~Mask(0))) {
        if (others != 0) return false;
        const Mask escapes = escaped(backslashes);
        if ((quotes & ~escapes) != 0 || (escapes & static_cast<Mask>(~within)) != 0) return false;
        // Escaped quotes and backslashes are the usual escapes, and are
        // simple; the other escaped bytes one by one (they are few).
        for (Mask e = escapes & ~(quotes | backslashes); e != 0; e &= e - 1) {
            const char c = bytes[__builtin_ctzll(e)];
            if (c == '/') canonical = false;
            else if (c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't') return false;
        }
        return true;
    }

    // The bytes a backslash escapes (escaped_bytes' rule, for a block of
    // the mask's width): in a run of backslashes every second one escapes
    // the byte after it.
    template <class Mask>
    Mask escaped(Mask backslashes) {
        if ((backslashes | carry) == 0) return 0;
        constexpr Mask kEven = static_cast<Mask>(0x5555555555555555ull);
        const Mask in = static_cast<Mask>(carry);
        backslashes &= static_cast<Mask>(~in);
        const Mask follows = static_cast<Mask>((backslashes << 1) | in);
        const Mask odd_starts = backslashes & static_cast<Mask>(~kEven) & static_cast<Mask>(~follows);
        const Mask sum = static_cast<Mask>(odd_starts + backslashes);
        // The sum's carry out of the top bit: a run that reaches past the block.
        carry = sum < odd_starts ? 1u : 0u;
        return static_cast<Mask>((kEven ^ static_cast<Mask>(sum << 1)) & follows);
    }
};

// A body shorter than a block, in a block of spaces, which the scan takes
// as plain.
template <std::size_t kBlock>
const char* padded(const char* p, std::size_t n, char (&block)[kBlock]) {
    std::memset(block, ' ', kBlock);
    std::memcpy(block, p, n);
    return block;
}

// The bits of the first `n` bytes of a block.
template <class Mask>
Mask first_bytes(std::size_t n) {
    return n >= sizeof(Mask) * 8 ? static_cast<Mask>(~Mask(0)) : static_cast<Mask>((Mask(1) << n) - 1);
}

#if defined(__SSE2__)
struct Masks16 {
    std::uint16_t quotes, backslashes, others;
};

inline Masks16 masks16(const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // A signed compare: bytes from 0x80 are negative, so below 0x20 too.
    return {static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))),
            static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))),
            static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))))};
}

// Sixteen bytes at a time. The last bytes of a longer body are read in the
// block that ends with the body, the bytes taken already shifted out.
std::optional<bool> ascii_literal_body16(const char* p, std::size_t n) {
    AsciiLiteralScan scan;
    if (n < 16) {
        char block[16];
        const Masks16 m = masks16(padded(p, n, block));
        if (!scan.take(m.quotes, m.backslashes, m.others, block, first_bytes<std::uint16_t>(n))) return std::nullopt;
        return scan.canonical;
    }
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const Masks16 m = masks16(p + i);
        if ((m.quotes | m.backslashes | m.others | scan.carry) == 0) continue;
        if (!scan.take(m.quotes, m.backslashes, m.others, p + i)) return std::nullopt;
    }
    if (i < n) {
        const unsigned taken = static_cast<unsigned>(i - (n - 16));
        const Masks16 m = masks16(p + n - 16);
        if (!scan.take(static_cast<std::uint16_t>(m.quotes >> taken), static_cast<std::uint16_t>(m.backslashes >> taken),
                       static_cast<std::uint16_t>(m.others >> taken), p + i, first_bytes<std::uint16_t>(n - i)))
            return std::nullopt;
    } else if (scan.carry != 0) {
        return std::nullopt;  // the last byte escapes the closing quote
    }
    return scan.canonical;
}
#endif

#if defined(__x86_64__)
// The same thirty-two bytes at a time with AVX2, on processors that have it.
struct Masks32 {
    std::uint32_t quotes, backslashes, others;
};

__attribute__((target("avx2"))) inline Masks32 masks32(const char* at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return {static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')))),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')))),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v)))};
}

__attribute__((target("avx2"))) std::optional<bool> ascii_literal_body32(const char* p, std::size_t n) {
    if (n < 32) return ascii_literal_body16(p, n);
    AsciiLiteralScan scan;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        if (scan.carry == 0 && plain_block32(p + i)) continue;
        const Masks32 m = masks32(p + i);
        if (!scan.take(m.quotes, m.backslashes, m.others, p + i)) return std::nullopt;
    }
    if (i < n) {
        const unsigned taken = static_cast<unsigned>(i - (n - 32));
        const Masks32 m = masks32(p + n - 32);
        if (!scan.take(m.quotes >> taken, m.backslashes >> taken, m.others >> taken, p + i, first_bytes<std::uint32_t>(n - i)))
            return std::nullopt;
    } else if (scan.carry != 0) {
        return std::nullopt;  // the last byte escapes the closing quote
    }
    return scan.canonical;
}

#endif

}  // namespace

std::optional<bool> detail::ascii_literal_body(std::string_view body, bool wide) {
#if defined(__x86_64__)
    if (wide && detail::kHasAvx2) return ascii_literal_body32(body.data(), body.size());
#endif
    (void)wide;
#if defined(__SSE2__)
    return ascii_literal_body16(body.data(), body.size());
#else
    return std::nullopt;
#endif
}

std::optional<bool> quickly_accepted_literal(std::string_view literal, const ReadOptions& options, const CanonicalForm& form) {
    // From its opening quote to its closing one: no blank around it, which
    // a text of one value may have but a literal does not.
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"' || literal.size() > options.max_bytes)
        return std::nullopt;
    // The usual literal in one scan, with the outcome of the pass below (a
    // literal holds no number, so the form's doubles play no part).
    if (const auto quick = detail::ascii_literal_body(literal.substr(1, literal.size() - 2))) return quick;
    std::vector<detail::MemberPlace> places;
    std::vector<std::string_view> keys;
    QuickCheck<true> pass(literal, options, places, keys, &form);
    if (!pass.run()) return std::nullopt;
    return pass.canonical();
}

void ObjectMembers::take(std::string_view t) {
    const std::size_t i = skip_blank(t, 0);
    if (i >= t.size() || t[i] != '{') return;
    object_ = true;
    members_.reserve(places_.size());
    // The places lie in `t`, where the pass found them: viewed as they
    // stand (a name without its quotes).
    const char* at = t.data();
    bool escaped = false;
    for (const auto& p : places_) {
        members_.push_back(MemberText{std::string_view(at + p.name_at + 1, p.name_end - p.name_at - 2),
                                      std::string_view(at + p.value_at, p.value_end - p.value_at), p.canonical});
        escaped |= p.name_escaped;
    }
    if (!escaped) return;
    for (const auto& p : places_)
        if (p.name_escaped) names_.push_back(string_literal_text(t.substr(p.name_at, p.name_end - p.name_at)));
    // Decoded names are viewed once all are there (the list may move while
    // it grows).
    std::size_t decoded = 0;
    for (std::size_t m = 0; m < places_.size(); ++m)
        if (places_[m].name_escaped) members_[m].name = names_[decoded++];
}

void ObjectMembers::split(std::string_view t) {
    std::size_t i = skip_blank(t, 0);
    if (i >= t.size() || t[i] != '{') return;
    object_ = true;
    // Names that held escapes are decoded into `names_` and viewed once all
    // are there (the list may move while it grows).
    std::vector<std::pair<std::size_t, std::size_t>> decoded;  // member, name
    i = skip_blank(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        const std::size_t name_at = i;
        i = skip_string(t, i);
        const std::string_view literal = t.substr(name_at, i - name_at);
        i = skip_blank(t, i);
        if (i >= t.size() || t[i] != ':') break;
        i = skip_blank(t, i + 1);
        const std::size_t value_at = i;
        i = skip_value(t, i);
        MemberText member{literal.substr(1, literal.size() - 2), t.substr(value_at, i - value_at)};
        if (member.name.find('\\') != std::string_view::npos) {
            decoded.emplace_back(members_.size(), names_.size());
            names_.push_back(string_literal_text(literal));
        }
        members_.push_back(member);
        i = skip_blank(t, i);
        if (i >= t.size() || t[i] != ',') break;
        i = skip_blank(t, i + 1);
    }
    for (const auto& [member, name] : decoded) members_[member].name = names_[name];
}

const MemberText* ObjectMembers::find(std::string_view name) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

bool ObjectMembers::has_repeated_names() const {
    for (std::size_t i = 1; i < members_.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members_[i].name == members_[j].name) return true;
    return false;
}

std::optional<std::string> ObjectMembers::string(std::string_view name) const {
    const MemberText* member = find(name);
    if (!member || !member->is_string()) return std::nullopt;
    return string_literal_text(member->text);
}

}  // namespace base::json
