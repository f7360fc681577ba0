// What the simulated host's file server reads from a signed-on client: the
// target signs on as a client would (seed exchange, start server), then sends
// the fuzz input as the rest of the connection's bytes and reads the replies
// until the server ends. The server answers or drops the connection; it never
// crashes, and it leaves the host serving the next connection.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::HostSession::instance().converse("file", true, fuzz::as_bytes(data, size), true);
    return 0;
}
