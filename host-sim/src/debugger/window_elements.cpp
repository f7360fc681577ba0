#include "host-sim/src/debugger/window_elements.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hostsim::debugger {
namespace {

// How far past an element's end its fixed-size copies may write (the
// buffer always holds this much room beyond the element being written).
constexpr std::size_t kSlack = 64;
// Shared fields up to this size are copied as this many bytes at once.
constexpr std::size_t kFixedCopy = 64;

std::uint8_t* copy_shared(std::uint8_t* to, const std::vector<std::uint8_t>& from, std::size_t size) {
    if (size <= kFixedCopy) std::memcpy(to, from.data(), kFixedCopy);
    else std::memcpy(to, from.data(), size);
    return to + size;
}

// Sixteen ASCII characters as UTF-16BE (32 bytes), held in registers so
// that an index name counted up a digit at a time is never read back from
// memory: a wide read right behind the narrow write of a digit waits for
// that write to land (a store-forwarding stall). Widening the name and the
// value from the buffers their characters had just been written into cost
// a window of 256 integers about a third of its time.
struct Wide16 {
#if defined(__SSE2__)
    __m128i lo, hi;

    explicit Wide16(const char* from) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        lo = _mm_unpacklo_epi8(zero, a);
        hi = _mm_unpackhi_epi8(zero, a);
    }
    // Writes all 32 bytes, whatever the text's length: the caller's room
    // covers them.
    void store(std::uint8_t* to) const {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), hi);
    }
    // Adds one to character `at` (below 16; it does not carry).
    void increment(std::size_t at) {
        // One 1 in a row of zeros: the 32 bytes read from it put the 1 on
        // the character's low byte.
        alignas(16) static constexpr std::uint8_t kOne[64] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const auto* one = kOne + 32 - (2 * at + 1);
        lo = _mm_add_epi8(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(one)));
        hi = _mm_add_epi8(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(one + 16)));
    }
#else
    std::uint8_t units[32];

    explicit Wide16(const char* from) {
        for (int i = 0; i < 16; ++i) {
            units[2 * i] = 0;
            units[2 * i + 1] = static_cast<std::uint8_t>(from[i]);
        }
    }
    void store(std::uint8_t* to) const { std::memcpy(to, units, sizeof units); }
    void increment(std::size_t at) { ++units[2 * at + 1]; }
#endif
};

// The element's name "(i)" or "[i]" in `name` (room for 32), answering its
// length.
std::size_t name_of(char* name, long long index, char open, char close) {
    name[0] = open;
    auto* end = std::to_chars(name + 1, name + 30, index).ptr;
    *end++ = close;
    return static_cast<std::size_t>(end - name);
}

// The name of the next index, counted up in place: usually only its last
// digit changes; a carry into a new digit, and a negative index, write it
// anew.
std::size_t next_name(char* name, std::size_t size, long long next, char open, char close) {
    if (next <= 0) return name_of(name, next, open, close);
    char* digit = name + size - 2;
    while (*digit == '9') *digit-- = '0';
    if (*digit == open) return name_of(name, next, open, close);
    ++*digit;
    return size;
}

template <std::size_t Size>
std::int64_t integer_at(const std::uint8_t* p) {
    if constexpr (Size == 2) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
    } else if constexpr (Size == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<std::int32_t>(__builtin_bswap32(v));
    } else {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return static_cast<std::int64_t>(__builtin_bswap64(v));
    }
}

// What every element of a window shares, as UTF-16BE fields: the frame's
// view id with the line after it, and the array's expression units (the
// start of each element's expression). Each buffer holds kFixedCopy bytes
// of room after its bytes.
struct SharedFields {
    std::vector<std::uint8_t> head;
    std::size_t head_size = 0;
    std::vector<std::uint8_t> expression;
    std::size_t expression_size = 0;
    std::uint32_t type = 0;

    SharedFields(const WindowElements& e) {
        head_size = 4 + 2 * e.descriptor.size() + 4;
        head.resize(head_size + kFixedCopy);
        put_word(put_ascii_text(head.data(), e.descriptor), e.line);
        expression_size = 2 * e.expression.size();
        expression.resize(4 + expression_size + kFixedCopy);
        put_ascii_text(expression.data(), e.expression);
        expression.erase(expression.begin(), expression.begin() + 4);
        type = type_code(e.element->type, e.element->float_bytes);
    }
    // The most an element takes beyond its value's text.
    std::size_t fixed() const { return head_size + 4 + 4 + expression_size + 4 + 4 + 8; }
};

// Grows `out` so that `need` bytes and the slack fit from `at` (to its
// capacity, or twice over, so that a window grows it a few times at most).
inline std::uint8_t* room(wire::Bytes& out, std::size_t at, std::size_t need) {
    if (out.size() < at + need + kSlack) out.resize(std::max({at + need + kSlack, out.capacity(), 2 * out.size()}));
    return out.data() + at;
}

// The elements of an array of integers, in one loop of their own so that
// its state stays in registers: the name kept as ASCII and counted up, and
// as UTF-16BE in registers; the value formatted and then written a
// character at a time (each read as the byte it was written as).
template <std::size_t Size>
[[gnu::noinline]] std::size_t write_integers(wire::Bytes& out, std::size_t at, const SharedFields& shared,
                                             const WindowElements& e) {
    const char open = e.brackets ? '[' : '(';
    const char close = e.brackets ? ']' : ')';
    // The name is read sixteen characters at a time.
    char name[32] = {};
    char value[32];
    std::size_t name_size = name_of(name, e.first, open, close);
    Wide16 wide(name);
    const std::size_t fixed = shared.fixed() + 2 * 16 + 2 * 16 + 2 * 32;
    const std::uint8_t* bytes = e.bytes.data();
    for (std::size_t k = 0; k < e.count; ++k) {
        auto* p = copy_shared(room(out, at, fixed), shared.head, shared.head_size);
        const auto name_units = 2 * name_size;
        p = put_word(p, static_cast<std::uint32_t>(name_units));
        wide.store(p);
        p += name_units;
        p = put_word(p, static_cast<std::uint32_t>(shared.expression_size + name_units));
        p = copy_shared(p, shared.expression, shared.expression_size);
        wide.store(p);
        p += name_units;
        p = put_word(p, shared.type);
        const auto value_size = static_cast<std::size_t>(
            std::to_chars(value, value + sizeof value, integer_at<Size>(bytes + k * Size)).ptr - value);
        p = put_ascii_text(p, std::string_view(value, value_size));
        std::memset(p, 0, 8);
        at = static_cast<std::size_t>(p + 8 - out.data());
        // The next name: mostly its last digit counted up, here and in
        // `wide`; a carry or a negative index through next_name.
        const long long next = e.first + static_cast<long long>(k) + 1;
        if (next > 0 && name[name_size - 2] != '9') {
            ++name[name_size - 2];
            wide.increment(name_size - 2);
        } else {
            name_size = next_name(name, name_size, next, open, close);
            wide = Wide16(name);
        }
    }
    return at;
}

NodeRow scalar_node(const WindowElements& e, const std::string& name, std::size_t offset) {
    NodeRow n;
    n.descriptor = std::string(e.descriptor);
    n.descriptor_number = e.line;
    n.name = name;
    n.expression = std::string(e.expression) + name;
    n.type = type_code(e.element->type, e.element->float_bytes);
    n.value = format_scalar(*e.element, e.bytes.subspan(offset, e.element->size()), e.ccsid);
    return n;
}

NodeRow element_node(const WindowElements& e, std::size_t k) {
    const auto index = e.first + static_cast<long long>(k);
    char text[32];
    const std::string name(text, name_of(text, index, e.brackets ? '[' : '(', e.brackets ? ']' : ')'));
    const auto offset = k * e.element->size();
    if (!e.element->scalar()) return e.structure(index, offset, name, std::string(e.expression) + name);
    return scalar_node(e, name, offset);
}

}  // namespace

void write_window_elements_by_node(PayloadWriter& w, const WindowElements& e) {
    for (std::size_t k = 0; k < e.count; ++k) write_node(w, element_node(e, k));
}

void write_window_elements(PayloadWriter& w, const WindowElements& e) {
    const auto& element = *e.element;
    if (!w.first_text || !w.first_count || !all_ascii(e.descriptor) || !all_ascii(e.expression) ||
        e.bytes.size() < e.count * element.size()) {
        write_window_elements_by_node(w, e);
        return;
    }
    const SharedFields shared(e);
    auto& out = w.buffer();
    std::size_t at = out.size();
    const auto finish = [&] { out.resize(at); };
    // An index's name fits the sixteen characters the integer loop reads
    // (arrays hold at most kMaxArrayElements elements from a 32-bit low
    // bound: eleven characters at most).
    constexpr long long kShortIndex = 1'000'000'000'000LL;
    const bool short_names = e.first > -kShortIndex && e.first + static_cast<long long>(e.count) < kShortIndex;
    if (short_names) {
        switch (element.type) {
            case VarType::Int2: at = write_integers<2>(out, at, shared, e); return finish();
            case VarType::Int4: at = write_integers<4>(out, at, shared, e); return finish();
            case VarType::Int8: at = write_integers<8>(out, at, shared, e); return finish();
            default: break;
        }
    }
    const char open = e.brackets ? '[' : '(';
    const char close = e.brackets ? ']' : ')';
    const auto element_size = element.size();
    char name[32];
    for (std::size_t k = 0; k < e.count; ++k) {
        if (!element.scalar()) {
            out.resize(at);
            write_node(w, element_node(e, k));
            at = out.size();
            continue;
        }
        const auto name_size = name_of(name, e.first + static_cast<long long>(k), open, close);
        const std::string_view shown_name(name, name_size);
        const auto value = format_scalar(element, e.bytes.subspan(k * element_size, element_size), e.ccsid);
        if (!all_ascii(value)) {
            // Text beyond ASCII goes through the writer's conversion.
            out.resize(at);
            write_node(w, scalar_node(e, std::string(shown_name), k * element_size));
            at = out.size();
            continue;
        }
        // The shared parts copied, the name's units written once for the
        // name and the end of the expression.
        const auto name_units = 2 * name_size;
        auto* p = copy_shared(room(out, at, shared.fixed() + 2 * name_units + 2 * value.size()), shared.head,
                              shared.head_size);
        p = put_ascii_text(p, shown_name);
        const auto* name_at = p - name_units;
        p = put_word(p, static_cast<std::uint32_t>(shared.expression_size + name_units));
        p = copy_shared(p, shared.expression, shared.expression_size);
        std::memcpy(p, name_at, name_units);
        p += name_units;
        p = put_word(p, shared.type);
        p = put_ascii_text(p, value);
        std::memset(p, 0, 8);
        at = static_cast<std::size_t>(p + 8 - out.data());
    }
    finish();
}

}  // namespace hostsim::debugger
