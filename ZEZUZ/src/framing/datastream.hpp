#pragma once
// The host-server datastream shared by every server: the 20-byte header, the
// LL/CP items after a template, and the frame limits.

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zezuz::framing {

inline constexpr std::size_t kHeaderLength = 20;
inline constexpr std::size_t kMinFrameLength = 20;
inline constexpr std::size_t kMaxFrameLength = 16777216;  // 16 MiB, both directions

inline constexpr std::uint16_t kFileServerId = 0xE002;
inline constexpr std::uint16_t kDatabaseServerId = 0xE004;
inline constexpr std::uint16_t kRemoteCommandServerId = 0xE008;
inline constexpr std::uint16_t kSignonServerId = 0xE009;

struct DatastreamHeader {
    std::uint32_t total_length = 0;
    std::uint16_t header_id = 0;
    std::uint16_t server_id = 0;
    std::uint32_t cs_instance = 0;
    std::uint32_t correlation_id = 0;
    std::uint16_t template_length = 0;
    std::uint16_t request_reply_id = 0;

    // The header of a frame; nullopt when fewer than 20 bytes are given.
    static std::optional<DatastreamHeader> parse(base::ByteSpan frame);
    // Appends the 20 header bytes.
    template <base::ByteSink B>
    void append_to(B& out) const {
        base::append_u32(out, total_length);
        base::append_u16(out, header_id);
        base::append_u16(out, server_id);
        base::append_u32(out, cs_instance);
        base::append_u32(out, correlation_id);
        base::append_u16(out, template_length);
        base::append_u16(out, request_reply_id);
    }
};

// LL at least 6 and offset + LL within the frame (without overflow); otherwise
// "invalid field length LL at offset O".
std::expected<void, std::string> check_field_bounds(std::size_t frame_length, std::size_t offset, std::size_t ll);

// "missing 16-bit value at offset O" / "missing 32-bit value at offset O".
std::string missing_value_text(int bits, std::size_t offset);

// Upper-case hexadecimal with a fixed number of digits ("0x" not included).
std::string hex(std::uint64_t value, int digits);

}  // namespace zezuz::framing
