// The broker's frame reader: any byte stream, cut into reads of a size the
// input chooses, gives frames without LF, each within the limit, that with
// their line ends add up to a prefix of the stream; the reading ends with the
// end of the stream or one of the framing's errors. Frames read where they
// lie in the reader's memory, or piece by piece in place, are the same.

#include "fuzz/support/check.hpp"
#include "mount-sql/src/framing/framing.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// How the frames are read: gathered into strings, where they lie in the
// reader's memory, or piece by piece while they stay in place.
enum class Reading { Gathered, InPlace, PiecesInPlace };

// The next frame read as `reading` says (its text, none at the end of the
// stream), or the framing's error.
boost::asio::awaitable<base::Result<std::optional<std::string>>> next_frame(
    mount_sql::framing::BufferedReader<MemoryStream>& reader, std::size_t limit, Reading reading) {
    namespace framing = mount_sql::framing;
    if (reading == Reading::Gathered) {
        auto frame = co_await framing::read_frame_with_limit(reader, limit);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        co_return std::move(*frame);
    }
    if (reading == Reading::InPlace) {
        auto frame = co_await framing::read_frame_in_place(reader, limit);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (!*frame) co_return std::optional<std::string>{};
        co_return std::string(**frame);
    }
    // The pieces are joined only once the frame has ended: a piece that a
    // later read of the same frame overwrote shows.
    std::vector<std::string_view> pieces;
    auto keep = [&pieces](std::string_view piece) { pieces.push_back(piece); };
    reader.keep_frames_in_place();
    auto end = co_await framing::read_frame_pieces(reader, limit, keep);
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end == framing::FrameEnd::EndOfStream) co_return std::optional<std::string>{};
    std::string joined;
    for (const auto piece : pieces) joined += piece;
    co_return std::move(joined);
}

// Reads every frame of `text`, checking each against its line; the frames
// read and the error that ended the reading, if any.
boost::asio::awaitable<void> read_all(std::string_view text, std::size_t chunk, std::size_t limit, Reading reading,
                                      std::vector<std::string>& frames, std::string& error) {
    MemoryStream stream{text, chunk};
    mount_sql::framing::BufferedReader reader(stream);
    std::size_t consumed = 0;
    for (;;) {
        auto frame = co_await next_frame(reader, limit, reading);
        if (!frame) {
            error = frame.error()->display();
            FUZZ_CHECK(error == "Incomplete protocol frame" || error == "Protocol frame exceeds limit", error);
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
        frames.push_back(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::size_t limit = 1 + data[1] * 4;
    std::vector<std::string> frames[3];
    std::string errors[3];
    for (const auto reading : {Reading::Gathered, Reading::InPlace, Reading::PiecesInPlace}) {
        const auto i = static_cast<std::size_t>(reading);
        boost::asio::io_context io;
        boost::asio::co_spawn(io, read_all(fuzz::as_text(data + 2, size - 2), chunk, limit, reading, frames[i], errors[i]),
                              boost::asio::detached);
        io.run();
    }
    for (std::size_t i = 1; i < 3; ++i) {
        FUZZ_CHECK(frames[i] == frames[0] && errors[i] == errors[0], "reading in place gives other frames");
    }
    return 0;
}
