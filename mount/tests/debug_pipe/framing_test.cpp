#include "mount/src/debug_pipe/dap_session.hpp"
#include "mount/tests/debug_pipe/pair.hpp"

#include <boost/json/serialize.hpp>

#include <cstdio>
#include <thread>

namespace framing = voduzo::debug_pipe::framing;
using debug_pipe_test::describe;
using debug_pipe_test::frame;
using debug_pipe_test::Pair;

namespace {

// What reading the bytes (then the end of input) gives, frame after frame.
std::vector<std::string> read_all(const std::string& bytes, std::uint64_t limit) {
    base::async::Runtime rt({.worker_threads = 1});
    Pair pair(rt);
    std::thread writer([&] {
        pair.send(bytes);
        ::shutdown(pair.peer, SHUT_WR);
    });
    std::vector<std::string> out;
    for (;;) {
        auto read = rt.block_on(framing::read_frame(*pair.reader, base::async::steady_clock(), limit));
        if (auto* body = std::get_if<std::string>(&read)) {
            out.push_back("body:" + *body);
            continue;
        }
        if (std::holds_alternative<framing::NoFrame>(read)) out.push_back("none");
        else out.push_back(describe(std::get<base::BoxedError>(read)));
        break;
    }
    writer.join();
    return out;
}

}  // namespace

TEST(DebugFraming, Headers) {
    struct Case {
        std::string bytes;
        std::uint64_t limit;
        std::vector<std::string> expected;
    };
    const std::string twelve = "0123456789ab";
    const std::vector<Case> cases = {
        {frame("hello"), 16, {"body:hello", "none"}},
        {"content-length:5\r\n\r\nhello", 16, {"body:hello", "none"}},
        {"CONTENT-LENGTH: 5\r\n\r\nhello", 16, {"body:hello", "none"}},
        {"Content-Length : 5\r\n\r\nhello", 16, {"invalid:Unsupported DAP header"}},
        {"Content-Length: +5\r\n\r\nhello", 16, {"invalid:Invalid DAP content length"}},
        {"Content-Length: 1 2\r\n\r\n" + twelve, 16, {"invalid:Invalid DAP content length"}},
        {"Content-Length:   0012  \r\n\r\n" + twelve, 16, {"body:" + twelve, "none"}},
        {"Content-Length: 0\r\n\r\n", 16, {"invalid:DAP body exceeds the limit"}},
        {"Content-Length: 17\r\n\r\n", 16, {"invalid:DAP body exceeds the limit"}},
        {"Content-Length: 16\r\n\r\n" + std::string(16, 'x'), 16, {"body:" + std::string(16, 'x'), "none"}},
        {"Content-Length: 99999999999999999999\r\n\r\n", 16, {"invalid:Invalid DAP content length"}},
        {"Content-Length:\r\n\r\n", 16, {"invalid:Invalid DAP content length"}},
        {"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 16, {"invalid:Invalid DAP content length"}},
        {"Content-Type: x/y\r\nContent-Length: 5\r\nContent-Type: anything at all\r\n\r\nhello", 16,
         {"body:hello", "none"}},
        {"\r\n\r\n", 16, {"invalid:Invalid DAP header"}},
        {"Content-Length 5\r\n\r\nhello", 16, {"invalid:Invalid DAP header"}},
        // Lines are looked at in order: the unsupported one before the missing length.
        {"X-Other: 1\r\n\r\n", 16, {"invalid:Unsupported DAP header"}},
        {"Content-Type: a\r\n\r\n", 16, {"invalid:Missing DAP content length"}},
        // A lone LF stays inside its line.
        {"Content-Length: 5\nX: 1\r\n\r\nhello", 16, {"invalid:Invalid DAP content length"}},
        {std::string("Content-Length: 5\r\n\r\n\xff\xfe\x00\x01\x02", 26), 16,
         {std::string("body:\xff\xfe\x00\x01\x02", 10), "none"}},
        {"Content-Type: \xff\r\nContent-Length: 1\r\n\r\nx", 16, {"invalid:Invalid DAP header encoding"}},
        // Two frames in one write; the second is read from the buffer.
        {frame("one") + frame("two"), 16, {"body:one", "body:two", "none"}},
        {"", 16, {"none"}},
        {"Content-Len", 16, {"eof:"}},
        {"Content-Length: 5\r\n\r\nhel", 16, {"eof:early eof"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(c.bytes, c.limit), c.expected) << c.bytes;
}

TEST(DebugFraming, HeaderOfExactlyTheLimit) {
    const std::string head = "Content-Length: 1\r\nContent-Type: ";
    const std::string tail = "\r\n\r\n";
    const std::string exact = head + std::string(framing::kHeaderLimit - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), framing::kHeaderLimit);
    EXPECT_EQ(read_all(exact + "x", 16), (std::vector<std::string>{"body:x", "none"}));
    // One more byte before the terminator: refused at byte 4096, whatever follows.
    const std::string over = head + std::string(framing::kHeaderLimit - head.size() - tail.size() + 1, 'a') + tail;
    EXPECT_EQ(read_all(over + "x", 16), (std::vector<std::string>{"invalid:DAP header exceeds the limit"}));
}

TEST(DebugFraming, AFrameMustFollowItsFirstByteWithinFiveSeconds) {
    base::async::Runtime rt({.worker_threads = 1});
    base::async::ManualClock clock;
    Pair pair(rt);
    auto task = rt.spawn(framing::read_frame(*pair.reader, clock, 16));
    // Nothing sent: no timer runs, however long the client is idle.
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(clock.sleepers(), 0u);
    pair.send("Content-Length: 5\r\n\r\nhe");
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(5));
    auto read = rt.block_on(task.join());
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<base::BoxedError>(*read));
    EXPECT_EQ(describe(std::get<base::BoxedError>(*read)), "timeout:Incomplete DAP frame timed out");
}

TEST(DebugFraming, Writer) {
    base::async::Runtime rt({.worker_threads = 1});
    Pair pair(rt);
    ASSERT_TRUE(rt.block_on(framing::write_frame(*pair.pipe, base::async::steady_clock(), "hello")));
    const std::string written = pair.receive(26);
    EXPECT_EQ(written, "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(written.size() - 5, 21u);
    for (std::size_t size : {std::size_t{0}, std::size_t{framing::kWriteBodyLimit + 1}}) {
        auto refused = rt.block_on(framing::write_frame(*pair.pipe, base::async::steady_clock(), std::string(size, 'x')));
        ASSERT_FALSE(refused);
        EXPECT_EQ(describe(refused.error()), "invalid:Outgoing DAP body exceeds the limit");
    }
    // Nothing of the refused bodies was written.
    pair.pipe->close();
    EXPECT_EQ(pair.receive_all(), "");
}

TEST(DebugFraming, AWriteTheClientDoesNotTakeTimesOut) {
    base::async::Runtime rt({.worker_threads = 1});
    base::async::ManualClock clock;
    Pair pair(rt, true);
    const std::string body(framing::kWriteBodyLimit, 'x');
    auto task = rt.spawn([](std::shared_ptr<framing::PipeHandle> pipe, base::async::ManualClock& clock,
                            const std::string& body) -> base::async::Awaitable<base::Result<void>> {
        co_return co_await framing::write_frame(*pipe, clock, body);
    }(pair.pipe, clock, body));
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(5));
    auto written = rt.block_on(task.join());
    ASSERT_TRUE(written);
    ASSERT_FALSE(*written);
    EXPECT_EQ(describe(written->error()), "timeout:DAP write timed out");
}

// Frames the socket takes only in pieces (a small send buffer, a client that
// reads a little at a time) arrive whole and in order, each header before its
// body: every write goes on where the one before stopped.
TEST(DebugFraming, FramesTakenInPiecesArriveWhole) {
    base::async::Runtime rt({.worker_threads = 1});
    base::async::ManualClock clock;
    Pair pair(rt, true);
    const std::vector<std::string> bodies = {"a",  std::string(3000, 'b'), "c", std::string(70000, 'd'),
                                             "ef", std::string(framing::kWriteBodyLimit, 'g'), "h"};
    std::string expected;
    for (const auto& body : bodies) expected += frame(body);
    std::string got;
    std::thread client([&] {
        char buffer[1000];
        for (std::size_t turn = 0; got.size() < expected.size(); ++turn) {
            const ssize_t n = ::recv(pair.peer, buffer, 1 + turn % sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    for (const auto& body : bodies) {
        // The clock never moves: no write may end by its deadline.
        auto written = rt.block_on(framing::write_frame(*pair.pipe, clock, body));
        EXPECT_TRUE(written) << describe(written.error());
        if (!written) break;
    }
    pair.pipe->close();
    client.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A socket widened to the connection's send buffer takes a frame of the
// largest size in one write: the write ends while the client has read
// nothing, without waiting on its deadline.
TEST(DebugFraming, AWidenedSocketTakesTheLargestFrameAtOnce) {
    std::size_t system_max = 0;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
        if (std::fscanf(f, "%zu", &system_max) != 1) system_max = 0;
        std::fclose(f);
    }
    if (system_max < framing::kSendBufferBytes)
        GTEST_SKIP() << "the system's largest send buffer (net.core.wmem_max " << system_max << ") is below "
                     << framing::kSendBufferBytes << " bytes";
    base::async::Runtime rt({.worker_threads = 1});
    base::async::ManualClock clock;
    Pair pair(rt);
    pair.pipe->widen_send_buffer(framing::kSendBufferBytes);
    const std::string body(framing::kWriteBodyLimit, 'x');
    auto task = rt.spawn([](std::shared_ptr<framing::PipeHandle> pipe, base::async::ManualClock& clock,
                            const std::string& body) -> base::async::Awaitable<base::Result<void>> {
        co_return co_await framing::write_frame(*pipe, clock, body);
    }(pair.pipe, clock, body));
    debug_pipe_test::wait_until([&] { return task.is_finished() || clock.sleepers() > 0; });
    const bool waited = clock.sleepers() > 0;
    if (waited) clock.advance(std::chrono::seconds(5));
    auto written = rt.block_on(task.join());
    EXPECT_FALSE(waited) << "the write waited for the client";
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    EXPECT_EQ(pair.receive(framing::kWriteBodyLimit + 27), frame(body));
}

// Frames read one after another into the same memory each give their own
// body: a short frame after a long one keeps nothing of it.
TEST(DebugFraming, FramesIntoTheSameMemory) {
    base::async::Runtime rt({.worker_threads = 1});
    Pair pair(rt);
    const std::vector<std::string> bodies = {std::string(100000, 'a'), "b", std::string(20000, 'c') + "d", "ef"};
    std::string bytes;
    for (const auto& body : bodies) bytes += frame(body);
    std::thread writer([&] {
        pair.send(bytes);
        ::shutdown(pair.peer, SHUT_WR);
    });
    std::string body;
    for (const auto& expected : bodies) {
        auto read = rt.block_on(framing::read_frame_into(*pair.reader, base::async::steady_clock(), 1 << 20, body));
        ASSERT_TRUE(std::holds_alternative<framing::Framed>(read));
        EXPECT_EQ(body, expected);
    }
    auto end = rt.block_on(framing::read_frame_into(*pair.reader, base::async::steady_clock(), 1 << 20, body));
    EXPECT_TRUE(std::holds_alternative<framing::NoFrame>(end));
    writer.join();
}

// Messages encoded one after another each give their own compact text with
// sorted keys, and text that is not UTF-8 is refused.
TEST(DebugFraming, MessagesEncodedOneAfterAnother) {
    namespace message = zoredidaruv::debugger::dap::message;
    const auto built = [](std::string text) {
        boost::json::object m;
        m["seq"] = 1;
        m["type"] = "event";
        m["event"] = "output";
        m["body"] = boost::json::object{{"output", std::move(text)}};
        return message::decode_message(boost::json::value(std::move(m))).value();
    };
    for (const std::string& text : {std::string(70000, 'x'), std::string("\xc3\xa4"), std::string(5000, 'y')}) {
        const auto m = built(text);
        auto out = message::encode_message(m);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, R"({"body":{"output":")" + text + R"("},"event":"output","seq":1,"type":"event"})");
    }
    EXPECT_FALSE(message::encode_message(built("\xff")));
}

// A frame's header is made for the body written right after it, and only
// for a body the pipe writes.
TEST(DebugFraming, HeadersForBodiesWrittenAfterThem) {
    const auto limit = std::to_string(framing::kWriteBodyLimit);
    std::string frames = "x";
    ASSERT_TRUE(framing::append_frame_header(7, frames));
    ASSERT_TRUE(framing::append_frame_header(framing::kWriteBodyLimit, frames));
    EXPECT_EQ(frames, "xContent-Length: 7\r\n\r\nContent-Length: " + limit + "\r\n\r\n");
    EXPECT_FALSE(framing::append_frame_header(0, frames));
    EXPECT_FALSE(framing::append_frame_header(framing::kWriteBodyLimit + 1, frames));
    EXPECT_EQ(frames.size(), 42u + limit.size());
}
