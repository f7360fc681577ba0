/*
 * Tests reading and writing of SQL frames over a real Unix socket pair. Pair gives one end to a
 * PipeHandle and FrameReader and keeps the other as a plain descriptor, so the peer is driven by
 * raw send and recv, independent of the framing code. The timeout tests pass a ManualClock and use
 * its number of sleepers to learn when a timer has been set before they move the time. Frames near
 * the budget need a second thread on the peer's side, since one thread cannot both fill and empty
 * the socket.
 */
#include "mount/src/sql_service/transport.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace sql_framing_test {
namespace ss = voduzo::sql_service;
namespace json = boost::json;
using base::async::Awaitable;

namespace {

// The service end of a socket pair behind a pipe handle, and the raw peer.
struct Pair {
    explicit Pair(base::async::Runtime& rt, bool small_send_buffer = false) {
        ss::PipeHandle::Socket a(rt.executor()), b(rt.executor());
        boost::asio::local::connect_pair(a, b);
        // A send buffer far below a frame, whatever the machine's defaults, so
        // that a peer that reads nothing really stalls the write.
        if (small_send_buffer) a.set_option(boost::asio::socket_base::send_buffer_size(4096));
        // release() takes the descriptor out of asio; from here Pair owns it and the destructor
        // closes it.
        peer = b.release();
        pipe = std::make_shared<ss::PipeHandle>(std::move(a));
        reader = std::make_shared<ss::FrameReader>(pipe);
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // other end into an error result instead of a SIGPIPE that would kill the test
            // program.
            const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Turns an outcome into text so that a table can list it. "end" is input that stops between
    // frames, "eof-error" is input that stops inside one.
    std::string describe(const ss::FrameOutcome& outcome) {
        if (auto* f = std::get_if<std::string>(&outcome)) return "frame:" + *f;
        if (std::holds_alternative<ss::EndOfInput>(outcome)) return "end";
        auto& e = std::get<base::BoxedError>(outcome);
        auto* io = base::find_io_error(*e);
        if (io && io->kind() == base::IoErrorKind::UnexpectedEof) return "eof-error";
        return "error:" + e->display();
    }
    int peer = -1;
    std::shared_ptr<ss::PipeHandle> pipe;
    std::shared_ptr<ss::FrameReader> reader;
};

}  // namespace

TEST(SqlFraming, FramesAsTheyArrive) {
    struct Case {
        std::string bytes;
        bool close_after;
        std::vector<std::string> outcomes;
    };
    // Only the line feed is taken off: "\r\n" is a frame holding one carriage return, while a lone
    // "\n" is an error and not an empty frame. The outcomes of a row are read one after another
    // from the same reader.
    const std::vector<Case> cases = {
        {"{\"a\":1}\n", true, {"frame:{\"a\":1}", "end"}},
        {"\n", false, {"error:Empty SQL frame"}},
        {"\r\n", true, {"frame:\r", "end"}},
        // Two frames in one write: the second comes from the buffer.
        {"one\ntwo\n", true, {"frame:one", "frame:two", "end"}},
        {"", true, {"end"}},
        {"half", true, {"eof-error"}},
        // Not JSON, not even UTF-8: framing does not look.
        {"\xff\xfe\n", true, {"frame:\xff\xfe", "end"}},
    };
    base::async::Runtime rt({.worker_threads = 1});
    for (const auto& c : cases) {
        Pair pair(rt);
        pair.send(c.bytes);
        // Closing just the write half shows the reader the end of input, while the descriptor
        // stays open for Pair to close.
        if (c.close_after) ::shutdown(pair.peer, SHUT_WR);
        for (const auto& expected : c.outcomes) {
            auto outcome = rt.block_on(ss::transport::read_sql_frame(*pair.reader, base::async::steady_clock()));
            EXPECT_EQ(pair.describe(outcome), expected) << c.bytes;
        }
    }
}

TEST(SqlFraming, BudgetIsExactAndCheckedAtTheOverflowingByte) {
    base::async::Runtime rt({.worker_threads = 1});
    {
        Pair pair(rt);
        // The budget counts the text without its line feed, so budget plus one bytes on the wire
        // still pass. They are sent from another thread because a blocking send could wait forever
        // for a reader that has not started.
        std::thread writer([&] { pair.send(std::string(ss::kSqlFrameBudget, 'x') + "\n"); });
        auto outcome = rt.block_on(ss::transport::read_sql_frame(*pair.reader, base::async::steady_clock()));
        writer.join();
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(std::get<std::string>(outcome).size(), ss::kSqlFrameBudget);
    }
    {
        // The peer is still sending; the error comes at byte 1,052,673.
        Pair pair(rt);
        std::thread writer([&] {
            // No line feed is sent, so the error cannot depend on having seen the end of the
            // frame.
            std::string big(ss::kSqlFrameBudget + 1, 'x');
            std::size_t done = 0;
            while (done < big.size()) {
                const ssize_t n = ::send(pair.peer, big.data() + done, big.size() - done, MSG_NOSIGNAL);
                // A failed send just ends this loop; Pair::send would count it as a test failure.
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        });
        auto outcome = rt.block_on(ss::transport::read_sql_frame(*pair.reader, base::async::steady_clock()));
        EXPECT_EQ(pair.describe(outcome), "error:SQL frame exceeds budget");
        writer.join();
    }
}

TEST(SqlFraming, AnUnfinishedFrameTimesOutFiveSecondsAfterItsFirstByte) {
    base::async::Runtime rt({.worker_threads = 1});
    base::async::ManualClock clock;
    Pair pair(rt);
    auto task = rt.spawn(ss::transport::read_sql_frame(*pair.reader, clock));
    // No byte: no timer, however long.
    while (clock.sleepers() != 0) std::this_thread::yield();
    clock.advance(std::chrono::hours(1));
    EXPECT_FALSE(task.is_finished());
    // The first byte starts the timer. The loop below waits until the reader sleeps on the clock;
    // time moved before that would not count towards the five seconds.
    pair.send("{\"partial\":");
    while (clock.sleepers() == 0) std::this_thread::yield();
    // After 4,999 ms the read still waits; the next millisecond makes it exactly 5,000 and ends
    // it.
    clock.advance(std::chrono::seconds(5) - std::chrono::milliseconds(1));
    EXPECT_FALSE(task.is_finished());
    clock.advance(std::chrono::milliseconds(1));
    auto outcome = rt.block_on(task.join());
    // The outer result says that the task itself ran to its end, the inner value is what the read
    // returned.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(pair.describe(*outcome), "error:Incomplete SQL frame timed out");
}

TEST(SqlFraming, StopWinsOverAHalfReadFrame) {
    base::async::Runtime rt({.worker_threads = 1});
    Pair pair(rt);
    auto [stop, watching] = base::async::watch<bool>(false);
    pair.send("{\"half\":");
    // The reader and the receiver are parameters, not captures: a coroutine keeps its parameters
    // in its own frame, but captures would die with the temporary lambda while the task still
    // runs.
    auto task =
        rt.spawn([](std::shared_ptr<ss::FrameReader> reader, base::async::WatchReceiver<bool> rx) -> Awaitable<int> {
            auto outcome = co_await ss::transport::read_sql_frame_or_stop(*reader, base::async::steady_clock(), rx);
            co_return static_cast<int>(outcome.index());
        }(pair.reader, watching));
    stop.send(true);
    auto index = rt.block_on(task.join());
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 3);  // Stopped
}

TEST(SqlFraming, ResponsesAreSortedCompactAndBounded) {
    base::async::Runtime rt({.worker_threads = 1});
    Pair pair(rt);
    json::object value;
    // "z" goes in before "a", and "y" before "b", so the expected text below shows sorting at both
    // levels.
    value["z"] = 1;
    value["a"] = json::object{{"y", true}, {"b", nullptr}};
    auto written =
        rt.block_on(ss::transport::write_sql_response(*pair.pipe, base::async::steady_clock(), json::value(value)));
    ASSERT_TRUE(written);
    char buffer[64] = {};
    const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n), "{\"a\":{\"b\":null,\"y\":true},\"z\":1}\n");
    // A string member making the text exactly the budget passes; one byte more is refused unwritten.
    const std::size_t overhead = std::string("{\"s\":\"\"}").size();
    // Has to read while the write is going on, as the response does not fit in the socket buffers.
    // It expects the budget plus one byte for the line feed.
    std::thread drain([&] {
        std::vector<char> sink(1 << 16);
        std::size_t total = 0;
        while (total < ss::kSqlFrameBudget + 1) {
            const ssize_t got = ::recv(pair.peer, sink.data(), sink.size(), 0);
            if (got <= 0) break;
            total += static_cast<std::size_t>(got);
        }
        EXPECT_EQ(total, ss::kSqlFrameBudget + 1);
    });
    json::object exact;
    // The text around the string, {"s":""}, takes 8 bytes, so budget minus 8 letters fill the
    // budget exactly.
    exact["s"] = std::string(ss::kSqlFrameBudget - overhead, 's');
    EXPECT_TRUE(
        rt.block_on(ss::transport::write_sql_response(*pair.pipe, base::async::steady_clock(), json::value(exact))));
    drain.join();
    json::object over;
    over["s"] = std::string(ss::kSqlFrameBudget - overhead + 1, 's');
    auto refused =
        rt.block_on(ss::transport::write_sql_response(*pair.pipe, base::async::steady_clock(), json::value(over)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()->display(), "SQL response exceeds budget");
    pollfd p{pair.peer, POLLIN, 0};
    // A poll that does not wait is enough: the write has already returned, and on a socket pair
    // written bytes can be read at once.
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing reached the pipe
}

TEST(SqlFraming, AWriteThePeerDoesNotTakeTimesOut) {
    base::async::Runtime rt({.worker_threads = 1});
    base::async::ManualClock clock;
    Pair pair(rt, /*small_send_buffer=*/true);
    int size = 4096;
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The text is 1,048,576 letters plus 8 bytes, below the budget of 1,052,672, so it is not
    // refused for its size and the write really starts.
    json::object big;
    big["s"] = std::string(1 << 20, 's');  // more than the socket buffers hold
    auto task = rt.spawn(ss::transport::write_sql_response(*pair.pipe, clock, json::value(big)));
    while (clock.sleepers() == 0) std::this_thread::yield();
    // The peer never reads, so the stalled write can end only through the clock. The loop above
    // makes sure its timer is set first.
    clock.advance(std::chrono::seconds(5));
    auto result = rt.block_on(task.join());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error()->display(), "SQL write timed out");
}

}  // namespace sql_framing_test
