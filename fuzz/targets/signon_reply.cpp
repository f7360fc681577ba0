// Replies of the sign-on server as the client reads them (ZEZUZ): the shared
// header check and item walk, then the exchange-attributes reply and the
// sign-on information reply. Every frame goes through every reader.

#include "ZEZUZ/src/signon/signon.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/host_reply.hpp"

namespace {

// The sign-on server as the shared layer knows it (its handshake is the sign-on itself).
constexpr zezuz::host_service::Service kSignonService{
    .server_id = zezuz::host_service::kSignonServerId, .frame_name = "ZID i", .reply_name = "sign-on"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = fuzz::as_bytes(data, size);
    fuzz::check_host_reply(frame, kSignonService, {0xF003, 0xF004});
    (void)zezuz::signon::parse_exchange_attributes_reply(frame);
    (void)zezuz::signon::parse_signon_reply(frame);
    return 0;
}
