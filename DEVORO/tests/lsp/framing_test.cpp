// LSP framing on a real stream: header bounds and names, Content-Length and
// Content-Type rules, message boundaries, end of stream, and the response limit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"

#include "DEVORO/src/lsp/io/framing.hpp"

namespace devoro::lsp::io {
namespace {

namespace asio = boost::asio;

// A connected socket pair standing for the two ends of a session. The tests hand `ours` to an asio
// stream_descriptor, which closes it on destruction, so the destructor here closes `theirs` alone;
// closing both would close a descriptor twice.
struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~Pair() {
        if (theirs >= 0) ::close(theirs);
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // A stream socket may take part of the bytes, so the loop drops what was written and
            // sends the rest.
            const auto n = ::write(theirs, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_theirs() {
        ::close(theirs);
        // The -1 keeps the destructor from closing the descriptor again, when its number may
        // already belong to something else.
        theirs = -1;
    }
};

// Every outcome of reading the stream until it ends or fails: bodies, then
// "<end>" or the error text.
std::vector<std::string> read_all(std::string input) {
    base::async::Runtime runtime({.worker_threads = 1});
    Pair pair;
    std::vector<std::string> out;
    // Writing needs its own thread: a body of 1 MiB can exceed the socket buffer, and the write
    // would then wait for a reader that had not started. The captures by reference hold because
    // the thread is joined before the function returns.
    std::thread writer([&] {
        pair.send(input);
        // Closing this end gives the reader its end of stream, without which the loop below would
        // wait for another message.
        pair.close_theirs();
    });
    runtime.block_on([&]() -> base::async::Awaitable<void> {
        asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pair.ours);
        LspReader reader(stream);
        while (true) {
            auto message = co_await read_lsp_message(reader);
            if (!message) {
                out.push_back(message.error()->display());
                break;
            }
            // The result has three layers: an error, then an empty optional for an end of stream
            // between messages, then either a dropped body or the text.
            if (!*message) {
                out.push_back("<end>");
                break;
            }
            if (const auto* dropped = std::get_if<DroppedBody>(&**message)) {
                out.push_back("<dropped " + std::to_string(dropped->length) + ">");
                // A dropped body does not end the session: its bytes have been consumed, so the
                // next header is read from the right place.
                continue;
            }
            out.push_back(std::get<std::string>(std::move(**message)));
        }
    }());
    writer.join();
    return out;
}

// The extra header goes in front of Content-Length and must bring its own CR LF.
std::string frame(std::string_view body, std::string_view extra_header = "") {
    return std::string(extra_header) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(LspFraming, ReadsAndRefusesMessages) {
    const std::string padded_exact = [] {
        // A header of exactly 8,192 bytes with its final CR LF CR LF.
        std::string h = "X-Pad: ";
        const std::string tail = "\r\nContent-Length: 2\r\n\r\n";
        // With 7 bytes before the padding and 23 after it, 8,162 letters bring the header to
        // 8,192. The 8,193-byte case puts one more letter in front, which lengthens the header
        // name.
        h += std::string(kMaxHeaderBytes - h.size() - tail.size(), 'p');
        return h + tail + "{}";
    }();
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> outcomes;
    };
    const std::string unsupported = "unsupported LSP content type";
    // A length is plain digits: leading zeros pass, a sign or a trailing letter does not, and a
    // repeated length is refused even when both agree. A space before the colon makes it a
    // different name, hence a missing length. Bodies just over 1 MiB are read and discarded, but
    // 67,108,865, one over 64 MiB, is refused from the header alone.
    const std::vector<Case> cases = {
        {"two messages then end", frame("{}") + frame("[1]"), {"{}", "[1]", "<end>"}},
        {"empty body", frame(""), {"", "<end>"}},
        {"name case and padded value", "content-LENGTH:   2  \r\n\r\n{}", {"{}", "<end>"}},
        {"space before colon", "Content-Length : 2\r\n\r\n{}", {"missing LSP length"}},
        {"plus sign", "Content-Length: +2\r\n\r\n{}", {"invalid LSP length"}},
        {"trailing letter", "Content-Length: 2x\r\n\r\n{}", {"invalid LSP length"}},
        {"leading zeros", "Content-Length: 0002\r\n\r\n{}", {"{}", "<end>"}},
        {"overflow", "Content-Length: 99999999999999999999\r\n\r\n", {"invalid LSP length"}},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", {"invalid LSP length"}},
        {"body over 1 MiB, read and dropped", frame(std::string(kMaxBodyBytes + 1, ' ')) + frame("{}"),
         {"<dropped 1048577>", "{}", "<end>"}},
        {"body at 1 MiB", frame(std::string(kMaxBodyBytes, ' ')), {std::string(kMaxBodyBytes, ' '), "<end>"}},
        {"dropping limit", "Content-Length: 67108865\r\n\r\n", {"LSP message limit"}},
        {"dropped body cut short", "Content-Length: 1048577\r\n\r\n{}", {"LSP stream ended inside a message"}},
        {"line without colon", "Content-Length: 2\r\nbad\r\n\r\n{}", {"invalid LSP header"}},
        {"empty header", "\r\n\r\n", {"invalid LSP header"}},
        {"non-ASCII header byte", "Content-Length: 2\r\nX: \xC3", {"invalid LSP header"}},
        {"header of 8192 bytes", padded_exact, {"{}", "<end>"}},
        {"header of 8193 bytes", "X" + padded_exact, {"invalid LSP header"}},
        {"content type plain", frame("{}", "Content-Type: application/vscode-jsonrpc\r\n"), {"{}", "<end>"}},
        {"content type charset", frame("{}", "Content-Type: APPLICATION/VSCODE-JSONRPC; charset=\"utf-8\"\r\n"),
         {"{}", "<end>"}},
        {"content type other", frame("{}", "Content-Type: application/json\r\n"), {unsupported}},
        {"content type latin1", frame("{}", "Content-Type: application/vscode-jsonrpc; charset=latin1\r\n"),
         {unsupported}},
        {"content type trailing semicolon", frame("{}", "Content-Type: application/vscode-jsonrpc;\r\n"),
         {unsupported}},
        {"end inside header", "Content-Len", {"LSP stream ended inside a message"}},
        {"end inside body", "Content-Length: 5\r\n\r\n{}", {"LSP stream ended inside a message"}},
    };
    for (const auto& c : cases) {
        const auto got = read_all(c.input);
        // The counts must match before the loop indexes both lists.
        ASSERT_EQ(got.size(), c.outcomes.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // A substring match lets the displayed error carry more than the expected text.
            EXPECT_NE(got[i].find(c.outcomes[i]), std::string::npos) << c.name << ": " << got[i];
        }
    }
}

TEST(LspFraming, ContentTypeValues) {
    EXPECT_TRUE(content_type_is_supported("application/vscode-jsonrpc"));
    EXPECT_TRUE(content_type_is_supported("application/vscode-jsonrpc; charset=UTF8"));
    // An unknown parameter is ignored, while a repeated charset, a parameter without a value or a
    // lone quote makes the type unsupported.
    EXPECT_TRUE(content_type_is_supported("application/vscode-jsonrpc; other=1"));
    EXPECT_FALSE(content_type_is_supported("application/vscode-jsonrpc; charset=utf-8; charset=utf-8"));
    EXPECT_FALSE(content_type_is_supported("application/vscode-jsonrpc; charset"));
    EXPECT_FALSE(content_type_is_supported("application/vscode-jsonrpc; charset=\""));
}

TEST(LspFraming, WritesWithinTheResponseLimit) {
    base::async::Runtime runtime({.worker_threads = 1});
    Pair pair;
    // A string value whose JSON text is exactly 1 MiB, then one byte more.
    const boost::json::value exact(std::string(kMaxBodyBytes - 2, 'a'));
    const boost::json::value over(std::string(kMaxBodyBytes - 1, 'a'));
    std::string received;
    // The messages must be drained while they are written, since 1 MiB can fill the socket buffer
    // and stall the writer. The loop ends when the stream's destruction closes the other end, so
    // the join after block_on can return.
    std::thread reader([&] {
        char buf[65536];
        while (true) {
            const auto n = ::read(pair.theirs, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    runtime.block_on([&]() -> base::async::Awaitable<void> {
        asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pair.ours);
        auto first = co_await write_lsp_message(stream, exact);
        EXPECT_TRUE(first.has_value());
        auto second = co_await write_lsp_message(stream, over);
        EXPECT_FALSE(second.has_value());
        if (!second) {
            EXPECT_NE(second.error()->display().find("LSP response limit"), std::string::npos);
        }
        auto third = co_await write_lsp_message(stream, boost::json::parse(R"({"b":1,"a":[]})"));
        EXPECT_TRUE(third.has_value());
    }());
    reader.join();
    const std::string head = "Content-Length: 1048576\r\n\r\n\"";
    ASSERT_GE(received.size(), head.size());
    EXPECT_EQ(received.substr(0, head.size()), head);
    // The opening quote in `head` is the first body byte, so the next frame starts kMaxBodyBytes -
    // 1 bytes after it. Finding the third message there proves that the refused one wrote nothing,
    // not even a header. Its keys come out sorted, in 14 bytes.
    EXPECT_EQ(received.substr(head.size() + kMaxBodyBytes - 1), "Content-Length: 14\r\n\r\n{\"a\":[],\"b\":1}");
}

// Global because a signal handler is a plain function pointer and cannot capture, and atomic
// because the signal may arrive on a runtime thread.
std::atomic<int> broken_pipe_signals{0};

// A client that has gone: the write fails with an error, and the process gets
// no SIGPIPE (whose default action would end it, and every session with it).
// A descriptor that is no socket (a pipe) is written as before.
TEST(LspFraming, AWriteToAClientThatHasGoneFailsWithoutASignal) {
    struct sigaction counting {};
    counting.sa_handler = [](int) { broken_pipe_signals.fetch_add(1); };
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    // A signal's handler is set for the whole process, so the previous one is kept and put back
    // once the writes are done.
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
    base::async::Runtime runtime({.worker_threads = 1});
    Pair pair;
    pair.close_theirs();
    // Socket calls such as send fail on a pipe with ENOTSOCK, so the writer must also work on a
    // descriptor that takes plain writes.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    runtime.block_on([&]() -> base::async::Awaitable<void> {
        asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, pair.ours);
        // Large enough that some of it is written before the failure is seen, and small.
        for (const std::size_t size : {std::size_t{2}, std::size_t{300'000}}) {
            auto written = co_await write_lsp_message(socket, boost::json::value(std::string(size, 'x')));
            EXPECT_FALSE(written.has_value()) << size;
        }
        // The stream owns the write end and closes it when the coroutine finishes, leaving the
        // read end to be closed by hand.
        asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, pipe_fds[1]);
        // The short frame fits in the pipe's buffer, so the write completes although nobody is
        // reading yet.
        auto to_pipe = co_await write_lsp_message(pipe, boost::json::parse(R"({"id":2,"result":null})"));
        EXPECT_TRUE(to_pipe.has_value());
    }());
    EXPECT_EQ(broken_pipe_signals.load(), 0) << "a write to a socket whose client has gone raised SIGPIPE";
    ::sigaction(SIGPIPE, &previous, nullptr);
    std::string received(64, '\0');
    // One read is enough: the frame is already in the pipe, and its 44 bytes, 22 of header and 22
    // of body, fit the 64-byte buffer.
    const auto n = ::read(pipe_fds[0], received.data(), received.size());
    ::close(pipe_fds[0]);
    ASSERT_GT(n, 0);
    received.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(received, "Content-Length: 22\r\n\r\n{\"id\":2,\"result\":null}");
}

}  // namespace
}  // namespace devoro::lsp::io
