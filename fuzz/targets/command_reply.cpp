// Replies of the remote-command server as the client reads them (ZEZUZ):
// seed exchange, start server, exchange attributes, run command (with its
// messages, in the job's CCSID) and call program (receivers, run-length
// encoded or not). Every frame goes through every reader; a receiver is never
// larger than the capacity the client asked for.

#include "ZEZUZ/src/remote_command/protocol.hpp"
#include "fuzz/support/check.hpp"

namespace protocol = zezuz::remote_command::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = fuzz::as_bytes(data, size);
    constexpr std::uint32_t kCcsids[] = {37, 273, 1208, 65535};
    (void)protocol::parse_exchange_seeds_reply(frame);
    (void)protocol::parse_start_server_reply(frame);
    (void)protocol::parse_exchange_attributes_reply(frame);
    (void)protocol::parse_run_command_reply(frame, kCcsids[size % 4]);
    for (std::size_t capacity : {std::size_t{436}, std::size_t{1} << 20}) {
        if (auto receiver = protocol::parse_call_program_reply(frame, "fuzz call", capacity)) {
            FUZZ_CHECK(receiver->size() <= capacity, "a receiver larger than the capacity asked for");
        }
    }
    return 0;
}
