#include "rudiv/src/qsys/call_reply.hpp"

#include <cstdio>

namespace rudiv::qsys::protocol {

namespace rp = zezuz::remote_command::protocol;

namespace {
std::string hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}
}  // namespace

TextResult<std::uint16_t> read_u16_at(ByteSpan bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2)
        return std::unexpected("missing 16-bit value at offset " + std::to_string(offset));
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

TextResult<std::uint32_t> read_u32_at(ByteSpan bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4)
        return std::unexpected("missing 32-bit value at offset " + std::to_string(offset));
    return (static_cast<std::uint32_t>(bytes[offset]) << 24) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

TextResult<void> check_call_reply(ByteSpan reply, std::string_view label) {
    auto id = read_u16_at(reply, 18);
    if (!id) return std::unexpected(id.error());
    if (*id != 0x8003 && *id != 0x9003)
        return std::unexpected("unexpected " + std::string(label) + " reply 0x" + hex4(*id));
    auto rc = read_u16_at(reply, 20);
    if (!rc) return std::unexpected(rc.error());
    if (*rc != 0) return std::unexpected(std::string(label) + " failed with 0x" + hex4(*rc));
    return {};
}

TextResult<void> check_field_bounds(ByteSpan reply, std::size_t offset, std::uint32_t length) {
    if (length < 6 || offset > reply.size() || reply.size() - offset < length)
        return std::unexpected("invalid field length " + std::to_string(length) + " at offset " +
                               std::to_string(offset));
    return {};
}

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

Parameter input(Bytes data) {
    const auto size = data.size();
    return Parameter{std::move(data), size, rp::kUsageInput};
}

Parameter output(std::size_t max_length) { return Parameter{{}, max_length, rp::kUsageOutput}; }

Parameter name_input(std::string_view name, std::size_t width) { return input(rp::encode_name_field(name, width)); }

Parameter qualified_input(std::string_view object, std::string_view library) {
    const auto q = rp::encode_qualified_name(object, library);
    return input(Bytes(q.begin(), q.end()));
}

Parameter error_code_zero() { return Parameter{Bytes(4, 0), 8, rp::kUsageInputOutput}; }

Parameter error_code_16() {
    Bytes data(16, 0);
    data[3] = 16;
    return Parameter{std::move(data), 16, rp::kUsageInputOutput};
}

}  // namespace rudiv::qsys::protocol
