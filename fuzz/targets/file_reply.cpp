// Replies of the file server as the client reads them (rudiv): the shared
// header check, item walk and handshake replies, then exchange attributes,
// open, read, write, the entries of a list-attributes reply (short and long
// form) and object attributes. Every frame goes through every reader; read
// data lies inside the frame.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_reply.hpp"
#include "rudiv/src/ifs/protocol.hpp"
#include "rudiv/src/ifs/session.hpp"

namespace protocol = rudiv::ifs::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = fuzz::as_bytes(data, size);
    fuzz::check_host_reply(frame, rudiv::ifs::kService,
                           {0xF001, 0xF002, protocol::kReplyReturnCode, protocol::kReplyOpen, protocol::kReplyRead,
                            protocol::kReplyAttributes, protocol::kReplyExchangeAttributes, protocol::kReplyWrite});
    (void)protocol::parse_exchange_attributes_reply(frame);
    for (std::uint16_t level : {std::uint16_t{8}, std::uint16_t{16}}) {
        (void)protocol::parse_open_reply(frame, level, "/home/fuzz/file.txt");
        (void)protocol::parse_attribute_entry(frame, level);
    }
    if (auto read = protocol::parse_read_reply(frame)) {
        FUZZ_CHECK(read->data() >= frame.data() && read->data() + read->size() <= frame.data() + frame.size(),
                   "read data outside the reply");
    }
    (void)protocol::parse_write_reply(frame, 65536, "/home/fuzz/file.txt");
    (void)protocol::parse_object_attribute_reply(frame);
    return 0;
}
