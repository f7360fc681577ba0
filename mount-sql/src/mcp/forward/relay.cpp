#include "mount-sql/src/mcp/forward/relay.hpp"

#include "base/json/reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>

namespace mount_sql::mcp::forward {

namespace asio = boost::asio;

namespace {

// The deepest nesting a relayed value may have.
constexpr std::size_t kMaxDepth = 127;

// Agent to broker. At the end of the agent's input the pipe's write side is
// shut (the broker reads the end of the requests) and the loop waits out the
// drain bound; the broker's loop normally ends the relay before.
base::async::Awaitable<base::Result<void>> agent_to_broker(framing::BufferedReader<AgentStream>& input,
                                                          BrokerStream& broker, const RelayTiming& timing) {
    for (;;) {
        auto frame = co_await framing::read_frame(input);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (!*frame) {
            boost::system::error_code ignored;
            broker.shutdown(asio::socket_base::shutdown_send, ignored);
            co_await timing.clock.sleep_for(timing.drain);
            co_return base::Result<void>{};
        }
        auto line = canonical_line(**frame);
        if (!line) co_return std::unexpected(std::move(line.error()));
        auto written = co_await framing::write_line(broker, *line);
        if (!written) co_return written;
    }
}

base::async::Awaitable<base::Result<void>> broker_to_agent(framing::BufferedReader<BrokerStream>& broker,
                                                          AgentStream& output) {
    for (;;) {
        auto frame = co_await framing::read_frame(broker);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (!*frame) co_return base::Result<void>{};
        auto line = canonical_line(**frame);
        if (!line) co_return std::unexpected(std::move(line.error()));
        auto written = co_await framing::write_line(output, *line);
        if (!written) co_return written;
    }
}

}  // namespace

base::Result<std::string> canonical_line(std::string_view frame) {
    auto value = base::json::read(frame, {.max_bytes = framing::MAX_FRAME_BYTES,
                                          .max_depth = kMaxDepth,
                                          .duplicate_keys = base::json::DuplicateKeys::KeepLast,
                                          .numbers = base::json::Numbers::ExactText});
    if (!value) return std::unexpected(base::box<base::json::JsonError>(std::move(value.error())));
    return framing::frame_line(*value);
}

base::async::Awaitable<base::Result<void>> relay_frames(framing::BufferedReader<BrokerStream>& broker,
                                                       AgentStream& input, AgentStream& output,
                                                       const RelayTiming& timing) {
    framing::BufferedReader<AgentStream> agent(input);
    auto ex = co_await asio::this_coro::executor;
    // Both directions at once; the first to end ends the relay, and the other
    // is abandoned where it stands.
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, agent_to_broker(agent, broker.stream(), timing), asio::deferred),
                    asio::co_spawn(ex, broker_to_agent(broker, output), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, agent_error, agent_end, broker_error, broker_end] = co_await std::move(race);
    if (order[0] == 0) {
        if (agent_error) std::rethrow_exception(agent_error);
        co_return std::move(agent_end);
    }
    if (broker_error) std::rethrow_exception(broker_error);
    co_return std::move(broker_end);
}

}  // namespace mount_sql::mcp::forward
