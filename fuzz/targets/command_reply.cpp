// Replies of the remote-command server as the client reads them (ZEZUZ): the
// shared header check, item walk and handshake replies, then exchange
// attributes, run command (with its messages, in the job's CCSID) and call
// program (receivers, run-length encoded or not). Every frame goes through
// every reader; a receiver is never larger than the capacity the client asked
// for.

#include "ZEZUZ/src/remote_command/channel.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/host_reply.hpp"

namespace protocol = zezuz::remote_command::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = fuzz::as_bytes(data, size);
    fuzz::check_host_reply(frame, zezuz::remote_command::channel::kService,
                           {0xF001, 0xF002, protocol::kExchangeAttributesReply, protocol::kRunCommandReply,
                            protocol::kCallProgramReply, protocol::kCallProgramReplyAlt});
    constexpr std::uint32_t kCcsids[] = {37, 273, 1208, 65535};
    (void)protocol::parse_exchange_attributes_reply(frame);
    (void)protocol::parse_run_command_reply(frame, kCcsids[size % 4]);
    (void)protocol::check_call_reply(frame, "fuzz call");
    for (std::size_t capacity : {std::size_t{436}, std::size_t{1} << 20}) {
        if (auto receiver = protocol::parse_call_program_reply(frame, "fuzz call", capacity)) {
            FUZZ_CHECK(receiver->size() <= capacity, "a receiver larger than the capacity asked for");
        }
    }
    return 0;
}
