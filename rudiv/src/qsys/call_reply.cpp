#include "rudiv/src/qsys/call_reply.hpp"

namespace rudiv::qsys::protocol {

namespace rp = zezuz::remote_command::protocol;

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
