#pragma once
// The debug server's datastream fields from the host's side: every integer a
// 4-byte big-endian word, booleans the words 0 and 1, texts a 4-byte byte
// length followed by UTF-16BE (CCSID 1200), at most 4,096 bytes. The reader
// refuses what the host would refuse (a truncated field, a boolean of 2, an
// odd or unconvertible text, a count beyond what the bytes left can hold);
// the writer builds the events the host sends.

#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hostsim::debugger {

// Longest text field of a request or an event.
inline constexpr std::size_t kMaxText = 4096;
// Largest count of a collection in one datastream.
inline constexpr std::uint32_t kMaxCount = 16384;

// The data versions are IEEE doubles, big-endian.
wire::Bytes double_bytes(double v);
double double_from(wire::ByteView eight);

class PayloadReader {
public:
    explicit PayloadReader(wire::ByteView data) : data_(data) {}

    std::expected<std::uint32_t, std::string> u32();
    std::expected<bool, std::string> boolean();
    // A count whose elements take at least `min_element` bytes each.
    std::expected<std::uint32_t, std::string> count(std::size_t min_element);
    // A byte field: its length, then the bytes (without a length limit).
    std::expected<wire::ByteView, std::string> field();
    // A text field: at most `limit` bytes of valid UTF-16BE, as UTF-8.
    std::expected<std::string, std::string> text(std::size_t limit = kMaxText);
    std::expected<wire::ByteView, std::string> raw(std::size_t n);

    std::size_t left() const { return data_.size() - at_; }
    bool at_end() const { return at_ == data_.size(); }
    std::size_t position() const { return at_; }

private:
    wire::ByteView data_;
    std::size_t at_ = 0;
};

// The fields of a request read one after another: the first field that
// does not read marks the request malformed, and later reads give empty
// values, so a handler reads everything and then asks once.
class RequestFields {
public:
    explicit RequestFields(wire::ByteView data) : r_(data) {}
    std::uint32_t u32();
    std::string text(std::size_t limit = kMaxText);
    // Every field read and nothing left over.
    bool complete() const { return error_.empty() && r_.at_end(); }
    const std::string& error() const { return error_; }

private:
    PayloadReader r_;
    std::string error_;
};

class PayloadWriter {
public:
    void u32(std::uint32_t v) { w_.u32(v); }
    void boolean(bool v) {
        if (!first_boolean) first_boolean = w_.size();
        w_.u32(v ? 1 : 0);
    }
    void count(std::uint32_t n) {
        if (!first_count) first_count = w_.size();
        w_.u32(n);
    }
    // An object name (program, library, module): at most 10 characters,
    // 11 when `long_names` is set to break that rule on purpose.
    void name(std::string_view n);
    // A text field in UTF-16BE. Texts the host builds always convert; one
    // that does not is written empty (and logged).
    void text(std::string_view utf8);
    // A text field holding exactly these bytes (already UTF-16BE, or a
    // deliberately broken one).
    void text_bytes(wire::ByteView utf16);
    void field(wire::ByteView bytes);
    void raw(wire::ByteView bytes) { w_.bytes(bytes); }
    std::size_t size() const { return w_.size(); }
    // Room for `n` bytes, so that an event of about that size is written
    // without the buffer growing field by field.
    void reserve(std::size_t n) { w_.buffer().reserve(n); }
    wire::Bytes& buffer() { return w_.buffer(); }
    wire::Bytes take() { return w_.take(); }

    // Where the first boolean word, count word and non-empty text field
    // went, for the knobs that break exactly that field.
    std::optional<std::size_t> first_boolean;
    std::optional<std::size_t> first_count;
    std::optional<std::size_t> first_text;
    bool long_names = false;

private:
    wire::Writer w_;
};

// Fields written in place, for records written in one go once their size
// is known: a word at `p`, or a text field of ASCII `s` (its byte length,
// then UTF-16BE), each answering where it ends. They write the bytes
// PayloadWriter::u32 and PayloadWriter::text write: a word in one store, a
// character's two bytes in one (inline: a window writes them for every
// element).
inline std::uint8_t* put_word(std::uint8_t* p, std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    std::memcpy(p, bytes, 4);
    return p + 4;
}
inline std::uint8_t* put_ascii_text(std::uint8_t* p, std::string_view s) {
    p = put_word(p, static_cast<std::uint32_t>(s.size() * 2));
    for (const char c : s) {
        const std::uint8_t unit[2] = {0, static_cast<std::uint8_t>(c)};
        std::memcpy(p, unit, 2);
        p += 2;
    }
    return p;
}
bool all_ascii(std::string_view s);

// UTF-8 text as UTF-16BE bytes; fails for text that is not valid UTF-8.
std::expected<wire::Bytes, std::string> utf16(std::string_view utf8);

}  // namespace hostsim::debugger
