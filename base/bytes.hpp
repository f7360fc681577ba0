#pragma once
// Big-endian byte reading and writing for wire formats, and little-endian
// reading for the formats that store their integers that way (ZIP).
//
// ByteReader is a cursor over borrowed bytes; every read is bounds-checked and
// either yields a value or a BoundsError, and a failed read never moves the
// cursor. The free functions load_*_at read at a fixed offset without a
// cursor. The `_le` forms read little-endian. Writers append big-endian
// integers to any byte container with insert(end, first, last) (std::vector,
// base::SecureBuffer) and back-patch length fields with put_*_at.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

using ByteSpan = std::span<const std::uint8_t>;

// A read that needed `wanted` bytes at `offset` where only `available` remained.
struct BoundsError {
    std::size_t offset = 0;
    std::size_t wanted = 0;
    std::size_t available = 0;

    // "need 4 bytes at offset 20, 2 available"
    std::string message() const;
    friend bool operator==(const BoundsError&, const BoundsError&) = default;
};

template <class T>
using ReadResult = std::expected<T, BoundsError>;

namespace detail {

template <std::integral T>
constexpr T decode_be(const std::uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<U>((value << 8) | p[i]);
    return static_cast<T>(value);
}

template <std::integral T>
constexpr T decode_le(const std::uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<U>((value << 8) | p[i]);
    return static_cast<T>(value);
}

template <std::integral T>
constexpr void encode_be(T value, std::uint8_t* out) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(value);
    for (std::size_t i = sizeof(T); i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(u & 0xFF);
        u = static_cast<U>(u >> 8);
    }
}

}  // namespace detail

// Reads a big-endian integer at `offset`; nullopt when it does not fit (overflow-safe).
template <std::integral T>
constexpr std::optional<T> load_be_at(ByteSpan bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    return detail::decode_be<T>(bytes.data() + offset);
}

inline std::optional<std::uint8_t> load_u8_at(ByteSpan b, std::size_t o) { return load_be_at<std::uint8_t>(b, o); }
inline std::optional<std::uint16_t> load_u16_at(ByteSpan b, std::size_t o) { return load_be_at<std::uint16_t>(b, o); }
inline std::optional<std::uint32_t> load_u32_at(ByteSpan b, std::size_t o) { return load_be_at<std::uint32_t>(b, o); }
inline std::optional<std::uint64_t> load_u64_at(ByteSpan b, std::size_t o) { return load_be_at<std::uint64_t>(b, o); }
inline std::optional<std::int16_t> load_i16_at(ByteSpan b, std::size_t o) { return load_be_at<std::int16_t>(b, o); }
inline std::optional<std::int32_t> load_i32_at(ByteSpan b, std::size_t o) { return load_be_at<std::int32_t>(b, o); }
inline std::optional<std::int64_t> load_i64_at(ByteSpan b, std::size_t o) { return load_be_at<std::int64_t>(b, o); }

// Reads a little-endian integer at `offset`; nullopt when it does not fit.
template <std::integral T>
constexpr std::optional<T> load_le_at(ByteSpan bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    return detail::decode_le<T>(bytes.data() + offset);
}

inline std::optional<std::uint16_t> load_u16_le_at(ByteSpan b, std::size_t o) {
    return load_le_at<std::uint16_t>(b, o);
}
inline std::optional<std::uint32_t> load_u32_le_at(ByteSpan b, std::size_t o) {
    return load_le_at<std::uint32_t>(b, o);
}
inline std::optional<std::uint64_t> load_u64_le_at(ByteSpan b, std::size_t o) {
    return load_le_at<std::uint64_t>(b, o);
}

// The sub-span [offset, offset + length), or nullopt when it is not wholly inside.
constexpr std::optional<ByteSpan> slice_at(ByteSpan bytes, std::size_t offset, std::size_t length) {
    if (offset > bytes.size() || bytes.size() - offset < length) return std::nullopt;
    return bytes.subspan(offset, length);
}

// A bounds-checked cursor over borrowed bytes. The bytes must outlive the reader.
class ByteReader {
public:
    constexpr ByteReader() = default;
    constexpr explicit ByteReader(ByteSpan bytes) : bytes_(bytes) {}

    constexpr std::size_t position() const { return pos_; }
    constexpr std::size_t size() const { return bytes_.size(); }
    constexpr std::size_t remaining() const { return bytes_.size() - pos_; }
    constexpr bool empty() const { return remaining() == 0; }
    // The unread bytes.
    constexpr ByteSpan rest() const { return bytes_.subspan(pos_); }
    constexpr ByteSpan all() const { return bytes_; }

    template <std::integral T>
    constexpr ReadResult<T> peek() const {
        if (remaining() < sizeof(T)) return std::unexpected(error(sizeof(T)));
        return detail::decode_be<T>(bytes_.data() + pos_);
    }

    template <std::integral T>
    constexpr ReadResult<T> read() {
        auto value = peek<T>();
        if (value) pos_ += sizeof(T);
        return value;
    }

    constexpr ReadResult<std::uint8_t> read_u8() { return read<std::uint8_t>(); }
    constexpr ReadResult<std::uint16_t> read_u16() { return read<std::uint16_t>(); }
    constexpr ReadResult<std::uint32_t> read_u32() { return read<std::uint32_t>(); }
    constexpr ReadResult<std::uint64_t> read_u64() { return read<std::uint64_t>(); }
    constexpr ReadResult<std::int8_t> read_i8() { return read<std::int8_t>(); }
    constexpr ReadResult<std::int16_t> read_i16() { return read<std::int16_t>(); }
    constexpr ReadResult<std::int32_t> read_i32() { return read<std::int32_t>(); }
    constexpr ReadResult<std::int64_t> read_i64() { return read<std::int64_t>(); }

    template <std::integral T>
    constexpr ReadResult<T> peek_le() const {
        if (remaining() < sizeof(T)) return std::unexpected(error(sizeof(T)));
        return detail::decode_le<T>(bytes_.data() + pos_);
    }

    template <std::integral T>
    constexpr ReadResult<T> read_le() {
        auto value = peek_le<T>();
        if (value) pos_ += sizeof(T);
        return value;
    }

    constexpr ReadResult<std::uint16_t> read_u16_le() { return read_le<std::uint16_t>(); }
    constexpr ReadResult<std::uint32_t> read_u32_le() { return read_le<std::uint32_t>(); }
    constexpr ReadResult<std::uint64_t> read_u64_le() { return read_le<std::uint64_t>(); }

    constexpr ReadResult<std::uint8_t> peek_u8() const { return peek<std::uint8_t>(); }
    constexpr ReadResult<std::uint16_t> peek_u16() const { return peek<std::uint16_t>(); }
    constexpr ReadResult<std::uint32_t> peek_u32() const { return peek<std::uint32_t>(); }

    constexpr ReadResult<ByteSpan> peek_bytes(std::size_t n) const {
        if (remaining() < n) return std::unexpected(error(n));
        return bytes_.subspan(pos_, n);
    }

    // The next n bytes as a borrowed span.
    constexpr ReadResult<ByteSpan> read_bytes(std::size_t n) {
        auto bytes = peek_bytes(n);
        if (bytes) pos_ += n;
        return bytes;
    }

    constexpr ReadResult<void> skip(std::size_t n) {
        if (remaining() < n) return std::unexpected(error(n));
        pos_ += n;
        return {};
    }

    // Moves the cursor to an absolute position within [0, size()].
    constexpr ReadResult<void> seek(std::size_t position) {
        if (position > bytes_.size()) return std::unexpected(BoundsError{position, 0, 0});
        pos_ = position;
        return {};
    }

private:
    constexpr BoundsError error(std::size_t wanted) const { return BoundsError{pos_, wanted, remaining()}; }

    ByteSpan bytes_;
    std::size_t pos_ = 0;
};

// A byte container the writers can append to.
template <class B>
concept ByteSink = requires(B& b, const std::uint8_t* p, std::size_t n) {
    b.insert(b.end(), p, p + n);
    { b.size() } -> std::convertible_to<std::size_t>;
    {b.data()};
}
&&sizeof(*std::declval<B&>().data()) == 1;

template <std::integral T, ByteSink B>
void append_be(B& out, T value) {
    std::uint8_t tmp[sizeof(T)];
    detail::encode_be(value, tmp);
    out.insert(out.end(), tmp, tmp + sizeof(T));
}

template <ByteSink B>
void append_u8(B& o, std::uint8_t v) {
    append_be(o, v);
}
template <ByteSink B>
void append_u16(B& o, std::uint16_t v) {
    append_be(o, v);
}
template <ByteSink B>
void append_u32(B& o, std::uint32_t v) {
    append_be(o, v);
}
template <ByteSink B>
void append_u64(B& o, std::uint64_t v) {
    append_be(o, v);
}
template <ByteSink B>
void append_i16(B& o, std::int16_t v) {
    append_be(o, v);
}
template <ByteSink B>
void append_i32(B& o, std::int32_t v) {
    append_be(o, v);
}
template <ByteSink B>
void append_i64(B& o, std::int64_t v) {
    append_be(o, v);
}

template <ByteSink B>
void append_bytes(B& out, ByteSpan bytes) {
    out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

// Appends n copies of `fill` (padding, reserved fields).
template <ByteSink B>
void append_fill(B& out, std::size_t n, std::uint8_t fill = 0) {
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), &fill, &fill + 1);
}

// Overwrites sizeof(T) bytes at `offset` with a big-endian value; false (and
// nothing written) when the field does not lie wholly inside the buffer.
template <std::integral T, ByteSink B>
[[nodiscard]] bool put_be_at(B& out, std::size_t offset, T value) {
    if (offset > out.size() || out.size() - offset < sizeof(T)) return false;
    detail::encode_be(value, reinterpret_cast<std::uint8_t*>(out.data()) + offset);
    return true;
}

template <ByteSink B>
[[nodiscard]] bool put_u8_at(B& o, std::size_t at, std::uint8_t v) {
    return put_be_at(o, at, v);
}
template <ByteSink B>
[[nodiscard]] bool put_u16_at(B& o, std::size_t at, std::uint16_t v) {
    return put_be_at(o, at, v);
}
template <ByteSink B>
[[nodiscard]] bool put_u32_at(B& o, std::size_t at, std::uint32_t v) {
    return put_be_at(o, at, v);
}
template <ByteSink B>
[[nodiscard]] bool put_u64_at(B& o, std::size_t at, std::uint64_t v) {
    return put_be_at(o, at, v);
}

// The bytes as two hexadecimal digits each, lower- or upper-case.
enum class HexCase { Lower, Upper };
std::string to_hex(ByteSpan bytes, HexCase letters = HexCase::Lower);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Views bytes as text and text as bytes, without copying.
inline std::string_view as_chars(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline ByteSpan as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string to_hex(std::string_view bytes, HexCase letters = HexCase::Lower) {
    return to_hex(as_bytes(bytes), letters);
}

}  // namespace base
