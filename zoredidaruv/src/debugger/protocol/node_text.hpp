#pragma once
// A text of a variable node (its descriptor, name, expression, value or
// bounds). Texts of up to 15 bytes, as nearly every text of a window's
// elements is, are kept in the object itself and written with one 16-byte
// store; longer ones in a block of their own. The object is 16 bytes (a
// string is 32), so a window of 256 elements is 28 KiB of nodes instead of
// 48 KiB, and a node is moved by copying its bytes.
//
// It reads as a std::string_view (an implicit conversion, `view()`), is
// compared with any text, and is set from any text; `str()` gives a string.
// There is no terminating NUL.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::protocol {

class NodeText {
public:
    // The longest text kept in the object itself.
    static constexpr std::size_t kInline = 15;

    NodeText() noexcept { bytes_[kInline] = 0; }
    // Marked empty first: assign releases what the text held before.
    NodeText(std::string_view text) : NodeText() { assign(text); }  // NOLINT: set from any text
    NodeText(const char* text) : NodeText(std::string_view(text)) {}  // NOLINT
    NodeText(const std::string& text) : NodeText(std::string_view(text)) {}  // NOLINT
    NodeText(const NodeText& other) : NodeText(other.view()) {}
    NodeText(NodeText&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.bytes_[kInline] = 0;
    }
    NodeText& operator=(const NodeText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    NodeText& operator=(NodeText&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.bytes_[kInline] = 0;
        }
        return *this;
    }
    NodeText& operator=(std::string_view text) { return assign(text); }
    NodeText& operator=(const char* text) { return assign(std::string_view(text)); }
    NodeText& operator=(const std::string& text) { return assign(std::string_view(text)); }
    ~NodeText() { release(); }

    // The text may be a part of this one.
    NodeText& assign(std::string_view text) {
        if (text.size() <= kInline) {
            char copy[kInline];
            if (!text.empty()) std::memcpy(copy, text.data(), text.size());
            release();
            if (!text.empty()) std::memcpy(bytes_, copy, text.size());
            bytes_[kInline] = static_cast<unsigned char>(text.size());
            return *this;
        }
        char* block = allocate(text.size());
        std::memcpy(block, text.data(), text.size());
        release();
        keep_block(block, text.size());
        return *this;
    }

    // A short text given as 16 bytes, of which the first `length` (at most
    // 15) are the text: stored as they are.
    void set_short(const char* sixteen, std::size_t length) noexcept {
        release();
        std::memcpy(bytes_, sixteen, sizeof bytes_);
        bytes_[kInline] = static_cast<unsigned char>(length);
    }

    // Writes a text of at most `length` bytes in place: `fill(out)` writes
    // into room for `length` bytes and gives how many it wrote, the text then.
    template <class Fill>
    void overwrite(std::size_t length, Fill fill) {
        if (length <= kInline) {
            release();
            bytes_[kInline] = 0;
            bytes_[kInline] = static_cast<unsigned char>(fill(reinterpret_cast<char*>(bytes_)));
            return;
        }
        char* block = allocate(length);
        std::size_t written = 0;
        try {
            written = fill(block);
        } catch (...) {
            ::operator delete(block);
            throw;
        }
        release();
        keep_block(block, written);
    }

    NodeText& operator+=(std::string_view more) {
        std::string joined(view());
        joined.append(more);
        return assign(joined);
    }
    void clear() noexcept {
        release();
        bytes_[kInline] = 0;
    }

    std::size_t size() const noexcept {
        if (!on_heap()) return bytes_[kInline];
        std::uint32_t size;
        std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
        return size;
    }
    std::size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept {
        if (!on_heap()) return reinterpret_cast<const char*>(bytes_);
        const char* block;
        std::memcpy(&block, bytes_, sizeof block);
        return block;
    }
    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a view
    std::string str() const { return std::string(view()); }
    const char* begin() const noexcept { return data(); }
    const char* end() const noexcept { return data() + size(); }
    char front() const noexcept { return data()[0]; }
    char back() const noexcept { return data()[size() - 1]; }
    char operator[](std::size_t at) const noexcept { return data()[at]; }

    // A text kept here (at most 15 bytes): the object's 16 bytes, the text
    // first (what follows it is not the text); null for one kept in a block.
    const char* short_bytes() const noexcept {
        return on_heap() ? nullptr : reinterpret_cast<const char*>(bytes_);
    }

    // Whether the text is the first `length` (at most 15) of the 16 bytes
    // at `sixteen` (all 16 readable): a text kept here is compared as two
    // words masked to that length, without a call. A window's element names
    // are checked against their expected names this way.
    bool equals_short(const char* sixteen, std::size_t length) const noexcept {
        if (on_heap()) return view() == std::string_view(sixteen, length);
        if (bytes_[kInline] != length) return false;
        std::uint64_t mine[2], theirs[2];
        std::memcpy(mine, bytes_, sizeof mine);
        std::memcpy(theirs, sixteen, sizeof theirs);
        // Only the text's bytes count: past it either side may hold anything.
        const auto low_bytes = [](std::size_t n) {
            return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
        };
        std::uint64_t first = 0, second = 0;
        if constexpr (std::endian::native == std::endian::little) {
            first = low_bytes(length);
            second = length > 8 ? low_bytes(length - 8) : 0;
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                auto* word = reinterpret_cast<unsigned char*>(i < 8 ? &first : &second);
                word[i % 8] = 0xFF;
            }
        }
        return (((mine[0] ^ theirs[0]) & first) | ((mine[1] ^ theirs[1]) & second)) == 0;
    }

    friend bool operator==(const NodeText& a, const NodeText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const NodeText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const NodeText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const NodeText& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const NodeText& a, const NodeText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const NodeText& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::string operator+(std::string_view a, const NodeText& b) {
        std::string joined(a);
        joined.append(b.view());
        return joined;
    }
    friend std::string operator+(const NodeText& a, std::string_view b) {
        std::string joined(a.view());
        joined.append(b);
        return joined;
    }
    friend std::ostream& operator<<(std::ostream& out, const NodeText& text);

private:
    // The last byte: the length of a text kept here (0 to 15), or kOnHeap.
    static constexpr unsigned char kOnHeap = 0xFF;

    bool on_heap() const noexcept { return bytes_[kInline] == kOnHeap; }
    static char* allocate(std::size_t size) {
        if (size > UINT32_MAX) throw std::length_error("variable node text too long");
        return static_cast<char*>(::operator new(size));
    }
    // A block's pointer, then its size, then the mark.
    void keep_block(char* block, std::size_t size) noexcept {
        const auto length = static_cast<std::uint32_t>(size);
        std::memcpy(bytes_, &block, sizeof block);
        std::memcpy(bytes_ + sizeof block, &length, sizeof length);
        bytes_[kInline] = kOnHeap;
    }
    void release() noexcept {
        if (!on_heap()) return;
        char* block;
        std::memcpy(&block, bytes_, sizeof block);
        ::operator delete(block);
        bytes_[kInline] = 0;
    }

    alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(NodeText) == 16);

}  // namespace zoredidaruv::debugger::protocol
