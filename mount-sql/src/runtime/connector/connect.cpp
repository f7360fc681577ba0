/*
 * Opens the connector's link to the broker through a chain of checks that stops at the first
 * failure, then hands the link to the relay. The descriptor file names a broker, but the pipe name
 * and the expected endpoint are worked out again from its instance id, and the handshake has to
 * come back with that same id. The agent's two descriptors are duplicated only after the broker
 * has answered. One buffered reader serves both handshake and relay, so that bytes read early are
 * not lost.
 */
#include "mount-sql/src/runtime/connector/connect.hpp"

#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/ipc/windows/private_access.hpp"
#include "mount-sql/src/mcp/forward/relay.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include "base/async/deadline.hpp"
#include "base/json/reader.hpp"

#include <boost/json/object.hpp>

#include <unistd.h>

#include <cerrno>

#include <filesystem>

namespace mount_sql::runtime::connector {

namespace asio = boost::asio;

namespace {

base::BoxedError fail(const char* text) { return base::text_error(text); }

// A duplicate of `fd` for the relay to own, as an Asio descriptor.
base::Result<mcp::forward::AgentStream> agent_stream(const asio::any_io_executor& ex, int fd) {
    // Closing the stream later closes this number only and leaves the caller's open. Both share
    // one open file description, so a status flag such as O_NONBLOCK set through one shows on the
    // other.
    const int own = ::dup(fd);
    if (own < 0) return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
    mcp::forward::AgentStream stream(ex);
    boost::system::error_code ec;
    stream.assign(own, ec);
    // A failed assign leaves the stream without the descriptor, so it must be closed by hand.
    if (ec) {
        ::close(own);
        return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    }
    return stream;
}

// The handshake reply's frame. A read that ends because the deadline
// cancelled it unwinds as a cancellation, so that the deadline reports itself.
base::async::Awaitable<base::Result<framing::Frame>> reply_frame(
    framing::BufferedReader<mcp::forward::BrokerStream>& reader) {
    auto frame = co_await framing::read_frame(reader);
    if (!frame) {
        const auto* io = base::find_io_error(*frame.error());
        if (io != nullptr && io->os_code() == ECANCELED) base::async::throw_aborted();
    }
    co_return frame;
}

}  // namespace

base::async::Awaitable<base::Result<void>> connect_and_forward(std::string runtime_dir, AgentSide agent) {
    base::async::Clock& clock = agent.clock != nullptr ? *agent.clock : base::async::steady_clock();
    // 1.-6. The folder, then its descriptor.
    if (auto private_dir = ipc::windows::check_private_dir(runtime_dir, false); !private_dir)
        co_return std::unexpected(std::move(private_dir.error()));
    const std::string path = (std::filesystem::path(runtime_dir) / lifecycle::DESCRIPTOR_FILE).string();
    auto descriptor = lifecycle::read_descriptor_file(path);
    if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
    // 7.-8. Version, process and the endpoint its instance maps to, byte for byte.
    if (descriptor->version != 1 || descriptor->processId == 0) co_return std::unexpected(fail("Unsupported broker descriptor"));
    const auto instance = uuid::parse(descriptor->instanceId);
    if (!instance) co_return std::unexpected(fail("Invalid broker endpoint"));
    auto expected = lifecycle::broker_endpoint(*instance);
    if (!expected) co_return std::unexpected(std::move(expected.error()));
    // The endpoint in the file is only compared, never connected to: the connect below takes its
    // name from the instance id.
    if (*expected != descriptor->endpoint) co_return std::unexpected(fail("Invalid broker endpoint"));
    // 9.-11. One connect, no waiting; the server must be the descriptor's
    // process, of this user.
    auto connected = co_await ipc::windows::connect_pipe_checked(lifecycle::broker_pipe_name(*instance),
                                                                 static_cast<pid_t>(descriptor->processId));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    mcp::forward::BrokerStream pipe = std::move(*connected);
    // 12.-14. The handshake, answered within its budget by this instance.
    framing::BufferedReader<mcp::forward::BrokerStream> reader(pipe);
    // The hyphenated form of the parsed id, whatever spelling the descriptor had; the reply must
    // repeat it exactly.
    const std::string sent = instance->hyphenated();
    boost::json::object handshake;
    handshake["instanceId"] = sent;
    handshake["version"] = 1;
    if (auto written = co_await framing::write_frame(pipe, handshake); !written)
        co_return std::unexpected(std::move(written.error()));
    // The budget covers the wait for the reply alone, as the handshake is already written by now.
    auto reply =
        co_await base::async::with_deadline(clock, agent.handshake, reply_frame(reader), "deadline has elapsed");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A read that succeeds without a frame means the pipe ended first; that is no read error and
    // needs its own test.
    if (!*reply) co_return std::unexpected(fail("Broker closed during handshake"));
    // With KeepLast a reply {"ok":false,"ok":true} counts as true. Numbers stay as text, which is
    // why the test of instanceId asks number_text as well as is_string.
    auto value = base::json::read(**reply, {.max_bytes = framing::MAX_FRAME_BYTES,
                                            .max_depth = 127,
                                            .duplicate_keys = base::json::DuplicateKeys::KeepLast,
                                            .numbers = base::json::Numbers::ExactText});
    if (!value) co_return std::unexpected(base::box<base::json::JsonError>(std::move(value.error())));
    const auto* object = value->if_object();
    const auto* ok = object != nullptr ? object->if_contains("ok") : nullptr;
    const auto* id = object != nullptr ? object->if_contains("instanceId") : nullptr;
    // A reply that is no object leaves both pointers null, so it fails here with the same text as
    // a refusal or another id.
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool() || id == nullptr || !id->is_string() ||
        base::json::number_text(*id) || std::string_view(id->get_string()) != sent)
        co_return std::unexpected(fail("Broker instance changed"));
    // 15. The relay, with what the reader holds past the reply.
    auto ex = co_await asio::this_coro::executor;
    auto input = agent_stream(ex, agent.input_fd);
    if (!input) co_return std::unexpected(std::move(input.error()));
    auto output = agent_stream(ex, agent.output_fd);
    if (!output) co_return std::unexpected(std::move(output.error()));
    // The relay works on this coroutine's locals; awaiting it here keeps them alive until it is
    // done.
    co_return co_await mcp::forward::relay_frames(reader, *input, *output, {.clock = clock, .drain = agent.drain});
}

}  // namespace mount_sql::runtime::connector
