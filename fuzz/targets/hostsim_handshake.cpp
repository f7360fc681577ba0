// What the simulated host reads before a client has signed on: the client's
// bytes go to the sign-on, remote-command and file servers in turn, each on a
// connection of its own. Before sign-on no request is large, so a length field
// announcing more than any handshake needs makes the host drop the connection
// at once, without waiting for (or making room for) the rest.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_session.hpp"

#include "base/bytes.hpp"

namespace {

// Larger than any request of the handshake (seeds, attributes, sign-on).
constexpr std::uint32_t kLargerThanAnyHandshake = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& session = fuzz::HostSession::instance();
    const auto input = fuzz::as_bytes(data, size);
    const auto first_length = base::load_u32_at(input, 0);
    // An announced frame that is not all there: the host is left waiting.
    const bool oversized = first_length && *first_length > kLargerThanAnyHandshake && *first_length > size;
    for (std::string_view server : {"signon", "command", "file"}) {
        if (oversized) {
            auto outcome = session.converse(server, false, input, false);
            FUZZ_CHECK(outcome.closed_by_host, std::string(server) + " server waits for a " +
                                                   std::to_string(*first_length) + "-byte request before sign-on");
        } else {
            session.converse(server, false, input, true);
        }
    }
    return 0;
}
