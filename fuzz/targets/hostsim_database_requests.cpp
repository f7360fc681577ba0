// What the simulated host's database server reads from a signed-on client:
// the target signs on as a client would (seed exchange, start server), then
// sends the fuzz input as the rest of the connection's bytes (statement
// requests, native-database requests, compressed parameters, marker data,
// LOB writes) and reads the replies until the server ends. The server
// answers or drops the connection; it never crashes, and the host still
// signs on the next connection afterwards.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& session = fuzz::HostSession::instance();
    session.converse("database", true, fuzz::as_bytes(data, size), true);
    auto next = session.converse("database", true, {}, true);
    FUZZ_CHECK(next.signed_on, "the host no longer signs on a database client");
    return 0;
}
