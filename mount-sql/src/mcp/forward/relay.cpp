#include "mount-sql/src/mcp/forward/relay.hpp"

#include "base/json/rewrite.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>
#include <span>

namespace mount_sql::mcp::forward {

namespace asio = boost::asio;

namespace {

// How every relayed frame is read: at most 127 levels deep, the last of
// repeated members kept, numbers as written.
constexpr base::json::ReadOptions kRelayRead{.max_bytes = framing::MAX_FRAME_BYTES,
                                             .max_depth = 127,
                                             .duplicate_keys = base::json::DuplicateKeys::KeepLast,
                                             .numbers = base::json::Numbers::ExactText};

using Text = std::span<const std::string_view>;

// The end of a frame fed to `rewriter`: its canonical text as spans, when it
// may be written.
base::Result<Text> finish_text(base::json::SortedRewriter& rewriter) {
    auto done = rewriter.finish();
    if (!done) return std::unexpected(base::box<base::json::JsonError>(std::move(done.error())));
    const Text text = rewriter.spans();
    std::size_t size = 0;
    for (const auto span : text) size += span.size();
    if (size > framing::MAX_WRITTEN_TEXT_BYTES) return std::unexpected(framing::text_too_long_error());
    return text;
}

// The next frame of `reader`, checked and rewritten piece by piece while it
// arrives (not after its last byte): its canonical text, or none at the end
// of the stream. The reader keeps each frame in place, so the rewriter
// refers to its long string runs instead of copying them; the text is valid
// until the next frame is read.
template <class Stream>
base::async::Awaitable<base::Result<std::optional<Text>>> next_text(framing::BufferedReader<Stream>& reader,
                                                                   base::json::SortedRewriter& rewriter) {
    rewriter.reset();
    reader.keep_frames_in_place();
    auto feed = [&rewriter](std::string_view piece) {
        rewriter.feed(piece, base::json::SortedRewriter::Piece::StaysInPlace);
    };
    auto end = co_await framing::read_frame_pieces(reader, framing::MAX_FRAME_BYTES, feed);
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end == framing::FrameEnd::EndOfStream) co_return std::optional<Text>{};
    auto text = finish_text(rewriter);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return std::optional<Text>(*text);
}

// Agent to broker. At the end of the agent's input the pipe's write side is
// shut (the broker reads the end of the requests) and the loop waits out the
// drain bound; the broker's loop normally ends the relay before.
base::async::Awaitable<base::Result<void>> agent_to_broker(framing::BufferedReader<AgentStream>& input,
                                                          BrokerStream& broker, const RelayTiming& timing) {
    base::json::SortedRewriter rewriter(kRelayRead);
    for (;;) {
        auto line = co_await next_text(input, rewriter);
        if (!line && line.error()->as<base::json::JsonError>() != nullptr) {
            // A line that is no JSON goes on as it came: the broker answers
            // it with its parse error, as it answers any client, and the
            // agent's later lines are relayed as before.
            const std::string_view raw = input.last_frame();
            auto written = co_await framing::write_spans_line(broker, Text(&raw, 1));
            if (!written) co_return written;
            continue;
        }
        if (!line) co_return std::unexpected(std::move(line.error()));
        if (!*line) {
            boost::system::error_code ignored;
            broker.shutdown(asio::socket_base::shutdown_send, ignored);
            co_await timing.clock.sleep_for(timing.drain);
            co_return base::Result<void>{};
        }
        auto written = co_await framing::write_spans_line(broker, **line);
        if (!written) co_return written;
    }
}

base::async::Awaitable<base::Result<void>> broker_to_agent(framing::BufferedReader<BrokerStream>& broker,
                                                          AgentStream& output) {
    base::json::SortedRewriter rewriter(kRelayRead);
    for (;;) {
        auto line = co_await next_text(broker, rewriter);
        if (!line) co_return std::unexpected(std::move(line.error()));
        if (!*line) co_return base::Result<void>{};
        auto written = co_await framing::write_spans_line(output, **line);
        if (!written) co_return written;
    }
}

}  // namespace

base::Result<std::string> canonical_line(std::string_view frame) {
    base::json::SortedRewriter rewriter(kRelayRead);
    rewriter.feed(frame);
    if (auto text = finish_text(rewriter); !text) return std::unexpected(std::move(text.error()));
    auto& line = rewriter.text();
    line.push_back('\n');
    return std::move(line);
}

base::async::Awaitable<base::Result<void>> relay_frames(framing::BufferedReader<BrokerStream>& broker,
                                                       AgentStream& input, AgentStream& output,
                                                       const RelayTiming& timing) {
    framing::BufferedReader<AgentStream> agent(input);
    for (const int fd : {input.native_handle(), output.native_handle(), broker.stream().native_handle()})
        framing::widen_stream_buffer(fd);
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
