#pragma once
// The checks every host server's reply goes through in the client's shared
// host-service layer (ZEZUZ/src/host_service), whichever server sent it: the
// header check against every reply id the target reads, the LL/CP item walk,
// and the seed-exchange and start-server replies of the handshake.

#include "ZEZUZ/src/host_service/datastream.hpp"
#include "ZEZUZ/src/host_service/handshake.hpp"
#include "ZEZUZ/src/host_service/service.hpp"
#include "fuzz/support/check.hpp"

#include <initializer_list>

namespace fuzz {

inline void check_host_reply(base::ByteSpan frame, const zezuz::host_service::Service& service,
                             std::initializer_list<std::uint16_t> reply_ids) {
    namespace hs = zezuz::host_service;
    for (auto id : reply_ids) {
        if (auto header = hs::inspect_reply_header(frame, service.server_id, id, 20)) {
            FUZZ_CHECK(header->total_length == frame.size(), "a header accepted with another length");
        }
    }
    // Items lie one after the other inside the frame, up to its end.
    if (auto start = hs::items_start(frame)) {
        std::size_t next = *start;
        auto walked = hs::for_each_item(frame, *start, [&](const hs::Item& item) {
            FUZZ_CHECK(item.offset == next && item.length >= 6 && item.length <= frame.size() - item.offset,
                       "an item outside the frame or out of step");
            FUZZ_CHECK(item.data.data() >= frame.data() + item.offset &&
                           item.data.data() + item.data.size() == frame.data() + item.offset + item.length,
                       "an item's data outside the item");
            next = item.offset + item.length;
        });
        if (walked) FUZZ_CHECK(next == frame.size() || next == *start, "a walk that ends before the frame does");
    }
    (void)hs::parse_seeds_reply(frame, service);
    (void)hs::parse_start_server_reply(frame, service);
}

}  // namespace fuzz
