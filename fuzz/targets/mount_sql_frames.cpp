// The broker's frame reader: any byte stream, cut into reads of a size the
// input chooses, gives frames without LF, each within the limit, that with
// their line ends add up to a prefix of the stream; the reading ends with the
// end of the stream or one of the framing's errors.

#include "fuzz/support/check.hpp"
#include "mount-sql/src/framing/framing.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>

namespace {

// A stream over bytes in memory that hands out at most `chunk` bytes a read.
struct MemoryStream {
    std::string_view data;
    std::size_t chunk;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t n = std::min({data.size(), chunk, b.size()});
                std::memcpy(b.data(), data.data(), n);
                data.remove_prefix(n);
                std::move(handler)(n == 0 ? boost::asio::error::make_error_code(boost::asio::error::eof)
                                          : boost::system::error_code{},
                                   n);
            },
            token, buffers);
    }
};

// Reads every frame of `text`, checking each against its line.
boost::asio::awaitable<void> read_all(std::string_view text, std::size_t chunk, std::size_t limit) {
    MemoryStream stream{text, chunk};
    mount_sql::framing::BufferedReader reader(stream);
    std::size_t consumed = 0;
    for (;;) {
        auto frame = co_await mount_sql::framing::read_frame_with_limit(reader, limit);
        if (!frame) {
            const auto message = frame.error()->display();
            FUZZ_CHECK(message == "Incomplete protocol frame" || message == "Protocol frame exceeds limit", message);
            break;
        }
        if (!frame->has_value()) {
            FUZZ_CHECK(consumed == text.size(), "end of stream before the input's end");
            break;
        }
        const std::string& f = **frame;
        FUZZ_CHECK(f.find('\n') == std::string::npos, "a frame holds LF");
        FUZZ_CHECK(f.size() < limit, "a frame over its limit");
        const std::size_t line = text.substr(consumed).find('\n');
        FUZZ_CHECK(line != std::string_view::npos, "a frame without its LF");
        const auto raw = text.substr(consumed, line);
        FUZZ_CHECK(raw == f || (raw.size() == f.size() + 1 && raw.back() == '\r' && raw.starts_with(f)),
                   "a frame differs from its line");
        consumed += line + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::size_t limit = 1 + data[1] * 4;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, read_all(fuzz::as_text(data + 2, size - 2), chunk, limit), boost::asio::detached);
    io.run();
    return 0;
}
