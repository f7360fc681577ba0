#include "ZEZUZ/src/framing/datastream.hpp"

#include <cstdio>
#include <limits>

namespace zezuz::framing {

std::optional<DatastreamHeader> DatastreamHeader::parse(base::ByteSpan frame) {
    if (frame.size() < kHeaderLength) return std::nullopt;
    DatastreamHeader h;
    h.total_length = *base::load_u32_at(frame, 0);
    h.header_id = *base::load_u16_at(frame, 4);
    h.server_id = *base::load_u16_at(frame, 6);
    h.cs_instance = *base::load_u32_at(frame, 8);
    h.correlation_id = *base::load_u32_at(frame, 12);
    h.template_length = *base::load_u16_at(frame, 16);
    h.request_reply_id = *base::load_u16_at(frame, 18);
    return h;
}

std::expected<void, std::string> check_field_bounds(std::size_t frame_length, std::size_t offset, std::size_t ll) {
    const bool overflows = offset > std::numeric_limits<std::size_t>::max() - ll;
    if (ll < 6 || overflows || offset + ll > frame_length)
        return std::unexpected("invalid field length " + std::to_string(ll) + " at offset " + std::to_string(offset));
    return {};
}

std::string missing_value_text(int bits, std::size_t offset) {
    return "missing " + std::to_string(bits) + "-bit value at offset " + std::to_string(offset);
}

std::string hex(std::uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace zezuz::framing
