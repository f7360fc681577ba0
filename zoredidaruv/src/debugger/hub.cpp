#include "zoredidaruv/src/debugger/hub.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zoredidaruv::debugger::hub {

namespace {

// A host text the hub connection can use: UTF-8 without white space (the
// Unicode White_Space property) or control characters (C0, DEL and C1).
bool is_usable_host(std::string_view host) {
    if (host.empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(host.data());
    const auto length = static_cast<std::int32_t>(host.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace

Result<DebuggerHubEndpoint> new_hub_endpoint(std::string_view host, std::uint16_t port) {
    if (host.size() > std::size_t{INT32_MAX} || !is_usable_host(host) || port == 0)
        return std::unexpected(invalid_input_error("invalid debugger hub endpoint"));
    return DebuggerHubEndpoint{.host = std::string(host), .client_name = std::string(kClientName), .port = port};
}

}  // namespace zoredidaruv::debugger::hub
