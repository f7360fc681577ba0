#pragma once
// The server side of the mount's one-request pipes (the command pipe and the
// metadata pipe): a client connects, sends one request line, gets one reply
// line, and the connection ends.
//
// What every such pipe needs is here once: the owner-only socket bound by the
// first-instance rule, a listener that caps the connections in service (a
// client over the cap is closed at once, without a word) and survives accept
// failures (it backs off and retries; only the stop ends it), the request read
// within a budget and a byte bound, the reply written within a budget, and a
// bounded wait for the client to close its end. What a request means and what
// the reply says is the pipe's own handler.

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::line_pipe {

struct Limits {
    // A request of up to this many bytes (its line feed included) is read; at
    // one byte more the read stops and the request counts as too large.
    std::size_t max_line_bytes = 65536;
    // From accept to the request's line feed (or the end of the stream).
    base::async::Duration read_budget = std::chrono::seconds(10);
    // For writing the whole reply (a client that never reads cannot hold the
    // connection).
    base::async::Duration write_budget = std::chrono::seconds(10);
    // After the reply: how long the client may keep its end open.
    base::async::Duration close_wait = std::chrono::seconds(10);
    // Connections in service at once; a client beyond them is given the busy
    // line (ServerSetup::busy_line) and closed at once.
    // As many more may wait for their client's close after their reply (one
    // that finds no place free closes at once).
    std::size_t max_connections = 8;
    // The server's threads, each serving one client at a time: at least one
    // more than max_connections (so that a client over the cap always finds
    // a thread to close it at once), more when this says so.
    std::size_t server_threads = 0;
    // Back-off after a failed accept, doubled up to the maximum.
    base::async::Duration accept_backoff_first = std::chrono::milliseconds(50);
    base::async::Duration accept_backoff_max = std::chrono::seconds(1);
};

// What reading one request came to.
struct ReceivedLine {
    enum class End {
        LineFeed,     // `bytes` ends with the first line feed
        EndOfStream,  // the client ended its side first (`bytes` may be empty)
        TooLarge,     // max_line_bytes + 1 bytes came without a line feed
        TimedOut,     // the read budget passed (`bytes` is what came)
        Failed,       // the read failed (`error` says why)
    };
    std::string bytes;
    End end = End::Failed;
    std::string error;
};

// A reply line (its line feed included): one text, or a text with a shared
// part in its middle, so that a large text many replies carry (the command
// catalogue, written once) goes to the client from where it is kept instead
// of being copied into every reply.
struct ReplyLine {
    ReplyLine() = default;
    ReplyLine(std::string text) : head(std::move(text)) {}
    std::string head;
    std::shared_ptr<const std::string> middle;  // none: the line is head + tail
    std::string tail;

    std::size_t size() const { return head.size() + (middle ? middle->size() : 0) + tail.size(); }
    bool empty() const { return size() == 0; }
};

// Builds the reply line for what was read. Runs on the connection's task, on
// the server's thread that took the client; it may wait (host lookups,
// queued commands), and the thread serves no other client meanwhile. An
// empty reply writes nothing.
using LineHandler = std::function<base::async::Awaitable<ReplyLine>(ReceivedLine)>;

struct ServerSetup {
    std::string_view log_target;  // static text, e.g. "voduzo::command_pipe"
    Limits limits;
    base::async::Clock* clock = &base::async::steady_clock();
    LineHandler handler;
    // Where the socket goes (a private directory); default: the user's
    // runtime directory.
    std::optional<std::string> directory;
    // Who may connect; default: this process's user only. Called on the
    // server's threads, several at once.
    platform::local_pipe::PeerCheck peer_check;
    // A request that outgrows `early_check_bytes` without its line feed is
    // shown once, as far as it has come, to `refuse_early`: true ends the
    // read at once as too large (the pipe knows from its first bytes that
    // it may not be longer), without waiting for the rest. Zero: never.
    std::size_t early_check_bytes = 0;
    std::function<bool(std::string_view)> refuse_early;
    // What a client over the cap is told before its connection closes (line
    // feed included; it names no request, none having been read), so that it
    // knows its request was not taken. Empty: it is closed without a word.
    std::string busy_line;
    // The reply to a request still being answered when the server is
    // stopped with a reason (LineServer::stop), given the request line as
    // read and the reason: its handler is ended and this is written instead,
    // so that its client is told why instead of meeting a closed connection.
    // Empty: such a connection closes without a word, as at every stop.
    std::function<ReplyLine(std::string_view request, std::string_view reason)> stopped_reply;
    // Tests: accept failures such as running out of descriptors.
    platform::local_pipe::AcceptFault accept_fault;
    // Tests: runs once the connection's reply has been written (or failed),
    // before the connection goes on to wait for the client's close: on the
    // thread that took the client when the socket took the reply at once
    // (holding it there holds the thread as a busy handler would), else on
    // the thread that waits for the client.
    std::function<void()> reply_written;
};

class LineServer;

// The pipe's first instance: bound under its name (in `directory`, else the
// user's runtime directory) with the first-instance rule, before anything
// listens, and registered with the event loop of `executor`. A name already
// served or a directory that fails its checks is the error.
base::Result<std::unique_ptr<platform::local_pipe::PipeListener>> create_first_instance(
    const base::async::Executor& executor, std::string_view pipe_name, const std::optional<std::string>& directory,
    const platform::local_pipe::PeerCheck& peer_check);

// Binds the pipe (first-instance rule) and starts its listener. A name
// already served or a directory that fails its checks is the error; nothing
// listens then. The runtime is the one the server's stop waits from.
base::Result<std::unique_ptr<LineServer>> start_line_server(base::async::Runtime& runtime, std::string pipe_name,
                                                            ServerSetup setup);

// The listener: stops it (and every connection in service) when stopped or
// destroyed, and removes the socket file. Clients are taken and served by
// threads of the server's own, one client at a time each, each thread with
// its own event loop, so an event resumes its connection where it was seen
// and a client is served by the thread that took it; what waits for a client
// after its reply runs on one more such thread. (The runtime's threads share
// one event loop: with many of them, every event passed from one to another,
// several wake-ups and hand-overs per request.)
class LineServer {
public:
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    const std::string& pipe_name() const { return pipe_name_; }
    const std::string& socket_path() const { return socket_path_; }

    // Stops listening, ends every connection in service and waits for them.
    // With a `reason` (and the setup's stopped_reply), the requests still
    // being answered first get their stopped reply, each within the write
    // budget. Called off the runtime's threads. Idempotent.
    void stop(std::optional<std::string> reason = std::nullopt);

    // The tasks the server started (connections, their waits, back-offs),
    // which the stop ends.
    struct Connections;
    // The threads that serve the pipe's sockets.
    struct SocketThreads;

private:
    friend base::Result<std::unique_ptr<LineServer>> start_line_server(base::async::Runtime&, std::string,
                                                                       ServerSetup);
    LineServer() = default;
    base::async::Runtime* runtime_ = nullptr;
    std::string pipe_name_;
    std::string socket_path_;
    std::shared_ptr<Connections> connections_;
    std::unique_ptr<SocketThreads> sockets_;
};

// The mount id as eight upper-case hexadecimal digits with leading zeros.
std::string hex8(std::uint32_t value);

}  // namespace voduzo::line_pipe
