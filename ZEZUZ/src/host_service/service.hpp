#pragma once
// What tells one host server's conversation apart from another's in the shared
// layer: the server id, the words its errors and log events use, and when one
// of its replies ends an exchange. Each client defines one constant of it
// (remote command, file service, sign-on, and the database and debugger
// clients to come); nothing else of a server needs to be copied.

#include "base/bytes.hpp"

#include <cstdint>
#include <string_view>

namespace zezuz::host_service {

// The texts of the seed exchange and start-server handshake of a server.
struct HandshakeTexts {
    std::string_view seeds_label;       // log label of the seed-exchange request
    std::string_view start_label;       // log label of the start-server request (sensitive)
    std::string_view seeds_refused;     // "<seeds_refused> with 0x0000000N"
    std::string_view start_refused;     // "<start_refused> with 0x0000000N"
    std::string_view missing_job_name;  // a start-server reply without the job-name item
    std::string_view level_owner;       // "<level_owner> password level A does not match sign-on level L"
};

struct Service {
    std::uint16_t server_id = 0;
    // "invalid <frame_name> packet length N" for a refused frame length.
    std::string_view frame_name;
    // "unexpected <reply_name> reply: length=..." for a reply header that does not fit.
    std::string_view reply_name;
    std::string_view log_target;
    // "sending <packet_noun> packet", "received <packet_noun> packet".
    std::string_view packet_noun;
    // The INFO event when a connection is opened (with the field `address`).
    std::string_view connect_event;
    HandshakeTexts handshake;
    // Whether a reply frame ends its exchange; null when every reply does (a
    // server that answers some requests with chains of replies says which).
    bool (*ends_exchange)(base::ByteSpan frame) = nullptr;
};

}  // namespace zezuz::host_service
