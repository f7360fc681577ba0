// The reply of the debugger hub (and of the debug server at the handover),
// read field by field from a loopback connection. Checked: an accepted reply
// has a finite data version above 0 and at most 7.60001, an 8-byte seed,
// and an indicator only above 7.6.

#include "fuzz/support/check.hpp"
#include "fuzz/support/debugger_stream.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"

#include <cmath>

namespace {

namespace hub = zoredidaruv::debugger::hub;

// A named coroutine: g++ 12 emits a coroutine lambda of a unity batch twice.
boost::asio::awaitable<void> read_reply(zezuz::connection::HostTransport& transport) {
    auto reply = co_await hub::parse_handshake_reply(transport);
    if (!reply) co_return;
    FUZZ_CHECK(std::isfinite(reply->server_data_version) && reply->server_data_version > 0 &&
                   reply->server_data_version <= hub::client_data_version(),
               "a data version outside the profile was accepted");
    FUZZ_CHECK(!reply->additional_authentication || reply->server_data_version > hub::kIndicatorAbove,
               "an indicator read at 7.6 or below");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const base::ByteSpan stream(data + 1, size - 1);
    fuzz::debugger::run_against_stream(stream, fuzz::debugger::kPieceSizes[data[0] % fuzz::debugger::kPieceSizes.size()],
                                       [](zezuz::connection::HostTransport& transport) { return read_reply(transport); });
    return 0;
}
