#pragma once
// Big-endian byte helpers for the host side of the datastreams: a writer that
// grows one buffer and a bounds-checked reader over a received frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hostsim::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
    void fill(std::size_t count, std::uint8_t value) { out_.insert(out_.end(), count, value); }
    void patch_u16(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }
    void patch_u32(std::size_t at, std::uint32_t v) {
        patch_u16(at, static_cast<std::uint16_t>(v >> 16));
        patch_u16(at + 2, static_cast<std::uint16_t>(v));
    }
    std::size_t size() const { return out_.size(); }
    Bytes& buffer() { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// Reads fixed-offset fields; every read is checked against the view's end.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}
    std::size_t size() const { return data_.size(); }
    bool has(std::size_t at, std::size_t count) const {
        return at <= data_.size() && count <= data_.size() - at;
    }
    std::optional<std::uint8_t> u8(std::size_t at) const {
        if (!has(at, 1)) return std::nullopt;
        return data_[at];
    }
    std::optional<std::uint16_t> u16(std::size_t at) const {
        if (!has(at, 2)) return std::nullopt;
        return static_cast<std::uint16_t>((data_[at] << 8) | data_[at + 1]);
    }
    std::optional<std::uint32_t> u32(std::size_t at) const {
        if (!has(at, 4)) return std::nullopt;
        return (std::uint32_t{data_[at]} << 24) | (std::uint32_t{data_[at + 1]} << 16) |
               (std::uint32_t{data_[at + 2]} << 8) | std::uint32_t{data_[at + 3]};
    }
    std::optional<std::uint64_t> u64(std::size_t at) const {
        auto hi = u32(at);
        auto lo = u32(at + 4);
        if (!hi || !lo) return std::nullopt;
        return (std::uint64_t{*hi} << 32) | *lo;
    }
    std::optional<ByteView> bytes(std::size_t at, std::size_t count) const {
        if (!has(at, count)) return std::nullopt;
        return data_.subspan(at, count);
    }

private:
    ByteView data_;
};

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace hostsim::wire
