#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native::encoding {

bool is_supported_ccsid(std::uint16_t ccsid) {
    return std::find(kSupportedCcsids.begin(), kSupportedCcsids.end(), ccsid) != kSupportedCcsids.end();
}

Result<std::string> decode_jobi0400_identity(std::span<const std::uint8_t> receiver, std::size_t start,
                                             std::size_t end, std::uint16_t ccsid) {
    auto text = zezuz::ccsid::decode(receiver.subspan(start, end - start), ccsid);
    if (!text) return std::unexpected(protocol_error("invalid JOBI0400 target identity"));
    while (!text->empty() && (text->back() == ' ' || text->back() == '\t' || text->back() == '\n' ||
                              text->back() == '\r' || text->back() == '\f' || text->back() == '\v'))
        text->pop_back();
    return std::move(*text);
}

}  // namespace zoredidaruv::debugger::dap::native::encoding
