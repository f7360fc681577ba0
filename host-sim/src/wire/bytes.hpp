#pragma once
// Byte buffers of the host side of the datastreams: a writer that grows one
// reply and a reader over a received frame, both on base's big-endian helpers.

#include "base/bytes.hpp"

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
    void u8(std::uint8_t v) { base::append_u8(out_, v); }
    void u16(std::uint16_t v) { base::append_u16(out_, v); }
    void u32(std::uint32_t v) { base::append_u32(out_, v); }
    void u64(std::uint64_t v) { base::append_u64(out_, v); }
    void bytes(ByteView v) { base::append_bytes(out_, v); }
    void fill(std::size_t count, std::uint8_t value) { base::append_fill(out_, count, value); }
    // Back-patches a field written earlier; offsets past the end are ignored.
    void patch_u16(std::size_t at, std::uint16_t v) { (void)base::put_u16_at(out_, at, v); }
    void patch_u32(std::size_t at, std::uint32_t v) { (void)base::put_u32_at(out_, at, v); }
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
    std::optional<std::uint8_t> u8(std::size_t at) const { return base::load_u8_at(data_, at); }
    std::optional<std::uint16_t> u16(std::size_t at) const { return base::load_u16_at(data_, at); }
    std::optional<std::uint32_t> u32(std::size_t at) const { return base::load_u32_at(data_, at); }
    std::optional<std::uint64_t> u64(std::size_t at) const { return base::load_u64_at(data_, at); }
    std::optional<ByteView> bytes(std::size_t at, std::size_t count) const { return base::slice_at(data_, at, count); }

private:
    ByteView data_;
};

inline ByteView as_bytes(std::string_view text) { return base::as_bytes(text); }

}  // namespace hostsim::wire
