#include "mount-sql/src/broker/session.hpp"

#include "base/async/deadline.hpp"
#include "mount-sql/src/broker/cleanup.hpp"
#include "mount-sql/src/broker/dispatch.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/mcp/server/server.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/object.hpp>

#include <unistd.h>

#include <vector>

namespace mount_sql::broker {

namespace bj = boost::json;

base::async::Awaitable<void> send_facts(FactsQueue& queue, CleanupFacts facts) {
    auto place = co_await queue.room.acquire_or_closed();
    if (!place) co_return;
    (void)queue.deliver(std::move(facts), std::move(*place));
}

base::async::Awaitable<std::expected<std::shared_ptr<BrokerConnection>, mcp::server::ToolErrorData>> find_connection(
    McpClientSession& session, const uuid::Uuid& connection_id) {
    if (!session.open.load() || session.context->stopping.load())
        co_return std::unexpected(mcp::server::tool_error("unavailable", "This MCP session is closing"));
    auto guard = co_await session.connections_lock.lock();
    const auto found = session.connections.find(connection_id.hyphenated());
    if (found == session.connections.end())
        co_return std::unexpected(mcp::server::tool_error(
            "unknownConnection", "No connection with that UUID belongs to this MCP session"));
    co_return found->second;
}

}  // namespace mount_sql::broker

namespace mount_sql::broker::client {

namespace {

using Socket = platform::local_pipe::Socket;

// The handshake: the first frame within the time limit, strict JSON, an
// object with the version 1 (an integer) and this broker's instance id in
// its hyphenated lower-case form. False: close without a word.
base::async::Awaitable<bool> handshake(framing::BufferedReader<Socket>& reader, Socket& pipe,
                                       const uuid::Uuid& instance, base::async::Clock& clock,
                                       base::async::Duration budget) {
    auto read = framing::read_client_frame(reader);
    auto frame = co_await base::async::timeout(clock, budget, std::move(read));
    if (!frame || !*frame || !(**frame).has_value()) co_return false;
    auto value = tools::parse_json_strict(***frame);
    if (!value || !value->is_object()) co_return false;
    const auto& object = value->as_object();
    const auto* version = object.if_contains("version");
    if (version == nullptr || !version->is_int64() || version->get_int64() != 1) {
        if (version == nullptr || !version->is_uint64() || version->get_uint64() != 1) co_return false;
    }
    const auto* id = object.if_contains("instanceId");
    const std::string own = instance.hyphenated();
    if (id == nullptr || !id->is_string() || std::string_view(id->get_string().data(), id->get_string().size()) != own)
        co_return false;
    const bj::value reply = bj::object{{"instanceId", bj::string_view(own.data(), own.size())}, {"ok", true}, {"version", 1}};
    auto written = co_await framing::write_frame(pipe, reply);
    co_return written.has_value();
}

// The next frame: its first byte waited for without a limit, the rest within
// `budget` of it ("Protocol frame timed out").
base::async::Awaitable<base::Result<std::optional<std::string_view>>> read_timed_frame(
    framing::BufferedReader<Socket>& reader, base::async::Clock& clock, base::async::Duration budget) {
    // At the end of the stream the frame's read below finds it again.
    // (No co_await inside a condition: GCC 12 miscompiles those frames.)
    auto first = co_await framing::wait_for_bytes(reader);
    if (!first) co_return std::unexpected(std::move(first.error()));
    const auto due = base::async::saturating_add(clock.now(), budget);
    auto read = framing::read_frame_in_place(reader, framing::MAX_FRAME_BYTES);
    auto frame = co_await base::async::timeout(clock, budget, std::move(read));
    // A read cut by the limit ends as a failed read: the limit is the cause.
    if (!frame || (!*frame && clock.now() >= due))
        co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "Protocol frame timed out"));
    co_return std::move(*frame);
}

base::async::Awaitable<void> until_changed(base::async::WatchReceiver<bool> signal) { (void)co_await signal.changed(); }

// Ends when either signal changes or loses its sender; the broker's is
// looked at first.
base::async::Awaitable<void> next_stop(base::async::WatchReceiver<bool> broker, base::async::WatchReceiver<bool> writer) {
    auto first = until_changed(std::move(broker));
    auto second = until_changed(std::move(writer));
    (void)co_await base::async::detail::race_against(std::move(first), std::move(second));
}

}  // namespace

base::async::Awaitable<void> serve(SessionInputs inputs, SessionLimits limits) {
    auto& clock = *inputs.session->context->clock;
    Socket pipe = std::move(inputs.pipe);
    framing::widen_stream_buffer(pipe.native_handle());
    // One buffered reader for the whole conversation: bytes after the
    // handshake line stay in front of the MCP frames.
    framing::BufferedReader<Socket> reader(pipe);
    if (!co_await handshake(reader, pipe, inputs.instance, clock, limits.handshake)) co_return;

    auto session = inputs.session;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto mcp = std::make_shared<mcp::server::McpSession>(
        [session](bj::value arguments, std::string name) {
            return dispatch::call_tool(session, std::move(name), std::move(arguments));
        },
        [session] { session->cleanupUncertain.store(true); });
    // The write half is a socket object of its own (the same connection),
    // owned by the writer task: the task and this loop never share one object
    // across threads, and the writer's socket lives as long as the writer.
    Socket write_half(executor);
    {
        boost::system::error_code ec;
        const int fd = ::dup(pipe.native_handle());
        if (fd < 0) co_return;
        write_half.assign(boost::asio::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            co_return;
        }
    }
    auto writer = base::async::spawn(
        executor, mcp::server::write_responses(mcp, std::move(write_half), clock, limits.response_write));

    std::vector<base::async::JoinHandle<void>> tasks;
    const auto collect_finished = [&] {
        std::erase_if(tasks, [&](base::async::JoinHandle<void>& task) {
            if (!task.is_finished()) return false;
            return true;
        });
    };
    auto broker_stop = inputs.stop;
    auto writer_stop = mcp->stopReceiver;
    for (;;) {
        if (broker_stop.borrow()) break;
        if (writer_stop.borrow()) break;
        // The next of: the broker stops, the writer stops, a frame arrives.
        // Each frame is read into one place of the reader's memory and
        // parsed there, not gathered into a string of its own.
        auto stops = next_stop(broker_stop, writer_stop);
        auto read = read_timed_frame(reader, clock, limits.unfinished_frame);
        auto next = co_await base::async::detail::race_against(std::move(read), std::move(stops));
        if (!next) break;  // a stop signal moved (or its sender is gone)
        if (!*next || !(*next)->has_value()) break;  // a read error or the end of the stream
        if (!mcp::server::handle_line(mcp, ***next, executor, tasks)) break;
        collect_finished();
    }

    // The end of the session.
    session->open.store(false);
    for (auto& task : tasks) {
        auto joined = co_await task.join();
        if (!joined) session->cleanupUncertain.store(true);
    }
    tasks.clear();
    mcp->outbound = {};  // the queue closes once the writer has taken what is in it
    (void)co_await writer.join();

    std::map<std::string, std::shared_ptr<BrokerConnection>> owned;
    {
        auto guard = co_await session->connections_lock.lock();
        owned.swap(session->connections);
    }
    // Every connection the client still owns is closed on its mount, all at
    // once; each reports its own cleanup.
    std::vector<base::async::JoinHandle<void>> cleanups;
    for (auto& entry : owned) {
        entry.second->closing.store(true);
        cleanups.push_back(base::async::spawn(executor, cleanup::cleanup_report(std::move(entry.second), inputs.facts)));
    }
    owned.clear();
    // (Each fact is built before its send: a temporary inside the co_await
    // would be destroyed twice by this compiler.)
    if (session->cleanupUncertain.load()) {
        CleanupFacts prior{.code = "priorCleanupUnknown", .connectionId = {}, .verified = false};
        co_await send_facts(*inputs.facts, std::move(prior));
    }
    for (auto& cleanup : cleanups) {
        if (co_await cleanup.join()) continue;
        CleanupFacts failed{.code = "ownerFailed", .connectionId = {}, .verified = false};
        co_await send_facts(*inputs.facts, std::move(failed));
    }
}

}  // namespace mount_sql::broker::client
