// The line framing against a real socket pair: bytes arrive in the chunks the
// test writes, so the buffered reader's edges (frames split over reads, two
// frames in one read, limits reached before the LF) are exercised as they
// happen on a pipe.

#include "mount-sql/src/framing/framing.hpp"

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
namespace framing = mount_sql::framing;

// Runs `body` on a fresh io_context to its end.
template <class F>
void run(F body) {
    asio::io_context io;
    // io.run() also returns when the context merely runs out of work, for example with the
    // coroutine still suspended. This flag, set only after `body` has ended, tells the two apart.
    bool finished = false;
    // The lambda captures by reference, which holds because io.run() below drives it while `body`,
    // `io` and `finished` are still in scope.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body(io);
        finished = true;
    }, [](std::exception_ptr e) {
        // Rethrown from the completion handler, the exception leaves through io.run() and fails
        // the calling test instead of being lost.
        if (e) std::rethrow_exception(e);
    });
    io.run();
    ASSERT_TRUE(finished);
}

// Frames read before an error are kept beside it: "x\ny" gives the frame "x" and the error for the
// unfinished "y".
struct Outcome {
    std::vector<std::string> frames;
    std::string error;  // empty: ended cleanly
};

// How the frames are read: gathered into strings, handed over where they lie
// in the reader's memory, or piece by piece while they stay in place (the
// pieces joined when the frame ends, so a piece overwritten by a later read
// of the same frame shows).
enum class Reading { Gathered, InPlace, PiecesInPlace };

// Feeds `chunks` one write at a time from a thread (the peer closes after the
// last), and reads frames with `limit` until the end or an error.
Outcome read_all(const std::vector<std::string>& chunks, std::size_t limit, Reading reading = Reading::Gathered) {
    Outcome out;
    run([&](asio::io_context& io) -> asio::awaitable<void> {
        Socket a(io), b(io);
        asio::local::connect_pair(a, b);
        // The descriptor leaves `b`, so that its destructor does not close it; from here the
        // writer thread owns it and closes it.
        const int fd = b.release();
        // A thread of its own is needed because these sends block: a chunk of some 8 MiB can fill
        // the socket, and only the coroutine on the other end empties it.
        std::thread writer([fd, chunks] {
            for (const auto& c : chunks) {
                std::size_t done = 0;
                while (done < c.size()) {
                    // A send may take part of the chunk, so the next starts at `done`. After a
                    // limit error the reader's end is closed early; MSG_NOSIGNAL turns the SIGPIPE
                    // that would end the process into a failed send.
                    const ssize_t n = ::send(fd, c.data() + done, c.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
            }
            ::close(fd);
        });
        framing::BufferedReader reader(a);
        std::vector<std::string_view> pieces;
        auto keep = [&pieces](std::string_view piece) { pieces.push_back(piece); };
        // Asked for before the first read, since `pieces` holds views, not copies, and they are
        // joined only once the whole frame has come.
        if (reading == Reading::PiecesInPlace) reader.keep_frames_in_place();
        for (;;) {
            if (reading == Reading::Gathered) {
                auto frame = co_await framing::read_frame_with_limit(reader, limit);
                // Two levels are tested in order: an empty outer result is an error, and an empty
                // optional inside a good result is the clean end of the stream.
                if (!frame) {
                    out.error = frame.error()->display();
                    break;
                }
                if (!frame->has_value()) break;
                out.frames.push_back(**frame);
            } else if (reading == Reading::InPlace) {
                auto frame = co_await framing::read_frame_in_place(reader, limit);
                if (!frame) {
                    out.error = frame.error()->display();
                    break;
                }
                if (!frame->has_value()) break;
                // Copied into a string at once, before the next read can reuse the memory the
                // frame lies in.
                out.frames.emplace_back(**frame);
            } else {
                pieces.clear();
                auto end = co_await framing::read_frame_pieces(reader, limit, keep);
                if (!end) {
                    out.error = end.error()->display();
                    break;
                }
                // Tested before the join, so a clean end adds nothing, while a line with only its
                // LF still adds an empty frame.
                if (*end == framing::FrameEnd::EndOfStream) break;
                std::string joined;
                for (const auto piece : pieces) joined += piece;
                out.frames.push_back(std::move(joined));
            }
        }
        // Closing comes before the join: after a limit error the writer may be blocked in send
        // with nobody reading, and the close makes that send fail. In the other order the join
        // could wait forever.
        a.close();
        writer.join();
    });
    return out;
}

TEST(Framing, ReadsFramesAtTheirEdges) {
    // One byte less than MAX_FRAME_BYTES (8,388,608), so that with its LF the line fills the limit
    // exactly.
    const std::string big(8'388'607, 'x');
    // The limit covers the line ending: 4095 bytes and LF make 4096 and pass, 4095 with CR LF make
    // 4097 and fail. Chunks are separate writes, but a stream socket may join them, so the
    // expected frames have to hold for any split.
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t limit;
        std::vector<std::string> frames;
        const char* error;
    } cases[] = {
        {"two frames in one read", {"{\"a\":1}\n[2]\n"}, 4096, {"{\"a\":1}", "[2]"}, ""},
        {"a frame over several reads", {"{\"a\"", ":1", "}\r\n"}, 4096, {"{\"a\":1}"}, ""},
        {"lone LF and CR LF are empty frames", {"\n\r\n"}, 4096, {"", ""}, ""},
        {"CR CR LF keeps one CR", {"\r\r\n"}, 4096, {"\r"}, ""},
        {"a CR inside stays", {"a\rb\n"}, 4096, {"a\rb"}, ""},
        {"end right after LF", {"x\n"}, 4096, {"x"}, ""},
        {"end inside a frame", {"x\ny"}, 4096, {"x"}, "Incomplete protocol frame"},
        {"end after a lone CR", {"\r"}, 4096, {}, "Incomplete protocol frame"},
        {"limit counts the LF", {std::string(4095, 'a') + "\n"}, 4096, {std::string(4095, 'a')}, ""},
        {"one over the limit", {std::string(4096, 'a') + "\n"}, 4096, {}, "Protocol frame exceeds limit"},
        {"CR counts too", {std::string(4095, 'a') + "\r\n"}, 4096, {}, "Protocol frame exceeds limit"},
        {"full frame at the default limit", {big + "\n"}, framing::MAX_FRAME_BYTES, {big}, ""},
        {"CR LF over the default limit", {big + "\r\n"}, framing::MAX_FRAME_BYTES, {}, "Protocol frame exceeds limit"},
        {"CR LF within the default limit", {big.substr(1) + "\r\n"}, framing::MAX_FRAME_BYTES, {big.substr(1)}, ""},
        {"a CR at the end of a read, then LF", {"ab\r", "\ncd\r", "e\n"}, 4096, {"ab", "cd\re"}, ""},
        {"a long frame, then short ones in its last read",
         {big.substr(0, 3'000'000), big.substr(3'000'000) + "\nab", "c\nd\n"},
         framing::MAX_FRAME_BYTES,
         {big, "abc", "d"},
         ""},
        {"short frames after a long one", {big + "\n", "x\n", std::string(2'000'000, 'y') + "\nz\n"},
         framing::MAX_FRAME_BYTES, {big, "x", std::string(2'000'000, 'y'), "z"}, ""},
    };
    for (const auto reading : {Reading::Gathered, Reading::InPlace, Reading::PiecesInPlace}) {
        for (const auto& c : cases) {
            // The number is the enumerator's position: 0 gathered, 1 in place, 2 pieces in place.
            SCOPED_TRACE(std::string(c.name) + ", reading " + std::to_string(static_cast<int>(reading)));
            const auto got = read_all(c.chunks, c.limit, reading);
            EXPECT_EQ(got.frames, c.frames);
            EXPECT_EQ(got.error, c.error);
        }
    }
}

TEST(Framing, RefusesAnOverlongLineBeforeItsLineFeed) {
    // The peer sends more than the limit and then waits, never sending LF:
    // the read must fail without waiting for the rest.
    run([](asio::io_context& io) -> asio::awaitable<void> {
        Socket a(io), b(io);
        asio::local::connect_pair(a, b);
        const std::string chunk(5000, 'z');
        // The write is awaited before any read starts, so the chunk must fit in the socket's
        // buffer; 5000 bytes are enough to pass the limit of 4096.
        co_await asio::async_write(b, asio::buffer(chunk), asio::use_awaitable);
        framing::BufferedReader reader(a);
        auto frame = co_await framing::read_frame_with_limit(reader, 4096);
        // EXPECT with an `if` instead of ASSERT, whose plain `return` does not compile in a
        // coroutine.
        EXPECT_FALSE(frame);
        if (!frame) {
            EXPECT_EQ(frame.error()->display(), "Protocol frame exceeds limit");
        }
    });
}

TEST(Framing, WritesCompactSortedLinesWithinTheLimit) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        Socket a(io), b(io);
        asio::local::connect_pair(a, b);
        base::json::ReadOptions exact{.max_bytes = 1024, .max_depth = 8, .numbers = base::json::Numbers::ExactText};
        auto value = base::json::read(R"({ "z": 1.50, "a": ["\u00e9\/", 1E+2] })", exact);
        EXPECT_TRUE(value);
        auto written = co_await framing::write_frame(a, *value);
        EXPECT_TRUE(written);
        framing::BufferedReader reader(b);
        auto frame = co_await framing::read_frame(reader);
        EXPECT_TRUE(frame && frame->has_value());
        if (frame && frame->has_value()) {
            // Keys are sorted and spaces dropped, the escapes become plain UTF-8 and "/", and the
            // numbers keep their spelling: 1.50 does not turn into 1.5.
            EXPECT_EQ(**frame, "{\"a\":[\"\xC3\xA9/\",1E+2],\"z\":1.50}");
        }
    });
    // The text limit: 8,388,607 bytes of JSON pass (a line of 8 MiB), one more fails.
    const std::string fits(8'388'605, 'q');  // + 2 quotes = 8,388,607
    auto line = framing::frame_line(boost::json::value(fits));
    ASSERT_TRUE(line);
    // 8,388,605 letters, 2 quotes and the LF make 8,388,608.
    EXPECT_EQ(line->size(), framing::MAX_FRAME_BYTES);
    EXPECT_EQ(line->back(), '\n');
    auto over = framing::frame_line(boost::json::value(fits + "q"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error()->display(), "Protocol response exceeds limit");
}

TEST(Framing, ChannelWriterRefusesOnceShutDown) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        Socket a(io), b(io);
        asio::local::connect_pair(a, b);
        framing::WriterSlot<Socket> slot;
        slot.stream = &a;
        EXPECT_TRUE(co_await framing::write_channel_frame(slot, boost::json::value(1)));
        // The slot only points at the stream. Clearing the pointer refuses further writes although
        // the socket itself is still open.
        slot.stream = nullptr;
        auto refused = co_await framing::write_channel_frame(slot, boost::json::value(2));
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error()->display(), "SQL channel closed");
        }
        // Without this close the second read below would wait forever. The frame already sent can
        // still be read after it.
        a.close();
        framing::BufferedReader reader(b);
        auto first = co_await framing::read_frame(reader);
        EXPECT_TRUE(first && first->has_value() && **first == "1");
        auto end = co_await framing::read_frame(reader);
        // A clean end right after "1" shows that the refused frame put no bytes on the socket.
        EXPECT_TRUE(end && !end->has_value());
    });
}

}  // namespace
