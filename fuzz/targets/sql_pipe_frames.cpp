// The SQL pipe's frame reader over a socket: the input is what a client
// sends, then it hangs up. Checked: every frame is 1 to 1,052,672 bytes
// without a line feed, the frames and their line feeds are exactly the start
// of the input, and a read ends the sequence only with the end of input or an
// error.

#include "fuzz/support/check.hpp"
#include "mount/src/sql_service/transport.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace ss = voduzo::sql_service;

namespace {

// Reads frames until the end of input or an error; the frames with their line feeds.
base::async::Awaitable<void> read_all(ss::FrameReader& reader, std::string& rebuilt, bool& ended) {
    for (;;) {
        auto outcome = co_await ss::transport::read_sql_frame(reader, base::async::steady_clock());
        if (auto* frame = std::get_if<std::string>(&outcome)) {
            FUZZ_CHECK(!frame->empty() && frame->size() <= ss::kSqlFrameBudget, "a frame outside the budget");
            FUZZ_CHECK(frame->find('\n') == std::string::npos, "a line feed inside a frame");
            rebuilt += *frame;
            rebuilt += '\n';
            continue;
        }
        ended = true;
        co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What a socket buffer takes without a reader.
    const std::string_view input = fuzz::as_text(data, std::min<std::size_t>(size, 64 * 1024));
    boost::asio::io_context io;
    ss::PipeHandle::Socket server(io), client(io);
    boost::asio::local::connect_pair(server, client);
    int size_hint = 256 * 1024;
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_SNDBUF, &size_hint, sizeof size_hint);
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = ::send(client.native_handle(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    client.shutdown(ss::PipeHandle::Socket::shutdown_send);
    auto pipe = std::make_shared<ss::PipeHandle>(std::move(server));
    ss::FrameReader reader(pipe);
    std::string rebuilt;
    bool ended = false;
    boost::asio::co_spawn(io, read_all(reader, rebuilt, ended), boost::asio::detached);
    io.run();
    FUZZ_CHECK(ended, "the reads did not end");
    FUZZ_CHECK(input.substr(0, sent).starts_with(rebuilt), "frames that are not the start of the input");
    return 0;
}
