/*
 * Serves one debug-status connection, from the request line to the closed pipe. serve_request
 * reads a line, has answer_line turn it into a reply, writes that reply with a line feed added and
 * then watches briefly for more input. answer_line touches no pipe: it checks the frame, parses
 * the JSON and checks the identity fields before it asks the registry, so a request that fails one
 * of these checks never reaches session state. The pipe steps each run under a deadline of their
 * own.
 */
#include "mount/src/debug_pipe/status.hpp"

#include "base/async/deadline.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/value.hpp>

#include <array>

namespace voduzo::debug_pipe::status {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

base::BoxedError invalid(std::string_view message) {
    return base::io_error(base::IoErrorKind::InvalidData, std::string(message));
}

// Exactly 32 ASCII digits, so an id written with hyphens (36 characters) already fails on its
// length.
bool hex32(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
    auto value = base::json::read(line, base::json::ReadLimits{.max_bytes = kMaxRequestLine, .max_depth = 128});
    if (!value || !value->is_object()) return std::nullopt;
    const auto& object = value->get_object();
    // Six distinct names are looked up below, so a count of six leaves no room for an unknown
    // member. An added member makes seven and is refused here; "ID" in place of "id" keeps six but
    // fails the lookup.
    if (object.size() != 6) return std::nullopt;
    Request request;
    auto text = [&object](std::string_view key, std::string& out) {
        const auto* v = object.if_contains(key);
        if (!v || !v->is_string()) return false;
        out = std::string(v->get_string());
        return true;
    };
    const auto* version = object.if_contains("version");
    if (!version) return std::nullopt;
    // The range is checked before the cast: 4294967297 would otherwise wrap to 1 and pass as the
    // supported version. A number held as a double is refused.
    if (version->is_int64() && version->get_int64() >= 0 && version->get_int64() <= 0xFFFFFFFFLL)
        request.version = static_cast<std::uint32_t>(version->get_int64());
    else if (version->is_uint64() && version->get_uint64() <= 0xFFFFFFFFULL)
        request.version = static_cast<std::uint32_t>(version->get_uint64());
    else
        return std::nullopt;
    if (!text("zizirUr", request.zizir_ur) || !text("id", request.id) || !text("type", request.type) ||
        !text("instanceId", request.instance_id) || !text("debugSessionId", request.debug_session_id))
        return std::nullopt;
    return request;
}

bool identity_is_valid(const Request& request, const DebugGreeting& announced) {
    return request.version == 1 && request.zizir_ur == announced.zizir_ur && request.type == "getDebugSessionStatus" &&
           !request.id.empty() && request.id.size() <= 128 && hex32(request.debug_session_id) &&
           hex32(request.instance_id);
}

base::Result<std::string> answer_line(std::string_view line, const DebugGreeting& announced,
                                      registry::DebugRegistry& registry) {
    // The empty test must come first, because back() on an empty string is undefined. The last
    // test makes the final byte the only line feed: "{}\n{}\n" has its first at index 2 but its
    // end at index 5, so two requests in one frame are refused.
    if (line.empty() || line.size() > kMaxRequestLine || line.back() != '\n' || line.find('\n') != line.size() - 1)
        return std::unexpected(invalid(kInvalidFrame));
    auto request = parse_request(line);
    if (!request) return std::unexpected(invalid(kInvalidRequest));
    if (!identity_is_valid(*request, announced)) return std::unexpected(invalid(kInvalidIdentity));
    auto reply = registry.session_status(announced, request->instance_id, request->debug_session_id);
    // These members are set after the registry has answered, so they replace any of the same name
    // in its object. The instance id is the announced one, not the request's text.
    reply["type"] = "debugSessionStatusResult";
    reply["version"] = 1;
    reply["zizirUr"] = announced.zizir_ur;
    reply["instanceId"] = announced.instance_id;
    reply["debugSessionId"] = request->debug_session_id;
    reply["id"] = request->id;
    auto text = base::json::write_sorted(reply);
    // A reply that cannot be written as JSON ends in the same error as one that is too long. The
    // limit leaves out the line feed that serve_request appends.
    if (!text || text->size() > kMaxReplyBytes) return std::unexpected(invalid(kReplyTooLarge));
    return std::move(*text);
}

namespace {

// Bytes until a line feed, the end of input or one byte past the line limit.
Awaitable<base::Result<std::string>> read_line(framing::PipeHandle& pipe) {
    std::string bytes;
    std::array<char, 8192> buffer{};
    for (;;) {
        // At least 1 on each pass, because the loop returns once more than kMaxRequestLine bytes
        // are held. With 4096 bytes and no line feed, room is 1; the next byte makes 4097, which
        // answer_line refuses as too long.
        const std::size_t room = kMaxRequestLine + 1 - bytes.size();
        auto n = co_await pipe.read_some(buffer.data(), std::min(room, buffer.size()));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return bytes;
        bytes.append(buffer.data(), *n);
        // Bytes that came in behind the line feed stay in the string, so answer_line sees them and
        // refuses the frame.
        if (bytes.find('\n') != std::string::npos || bytes.size() > kMaxRequestLine) co_return bytes;
    }
}

// The reply owned by the write while it runs.
Awaitable<base::Result<void>> write_reply(framing::PipeHandle& pipe, std::string text) {
    co_return co_await framing::write_all(pipe, text);
}

Awaitable<base::Result<std::size_t>> read_one(framing::PipeHandle& pipe) {
    char byte = 0;
    co_return co_await pipe.read_some(&byte, 1);
}

}  // namespace

Awaitable<base::Result<void>> serve_request(std::shared_ptr<framing::PipeHandle> pipe, DebugGreeting announced,
                                            registry::SharedRegistry registry, base::async::Clock& clock) {
    // Closes the pipe on each way out, early error returns included, while the shared pointer
    // parameter still keeps the handle alive.
    struct Closer {
        framing::PipeHandle& pipe;
        ~Closer() { pipe.close(); }
    } closer{*pipe};
    auto reading = read_line(*pipe);
    auto line = co_await base::async::timeout(clock, kRequestDeadline, std::move(reading));
    // Two layers of failure: an empty outer result means the deadline passed, an error in the
    // inner one came from the pipe.
    if (!line) co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "debug status request timed out"));
    if (!*line) co_return std::unexpected((*line).error());
    auto reply = answer_line(**line, announced, *registry);
    if (!reply) co_return std::unexpected(reply.error());
    reply->push_back('\n');
    auto writing = write_reply(*pipe, std::move(*reply));
    auto written = co_await base::async::timeout(clock, kWriteDeadline, std::move(writing));
    if (!written) co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "debug status reply timed out"));
    if (!*written) co_return std::unexpected((*written).error());
    auto waiting = read_one(*pipe);
    auto after = co_await base::async::timeout(clock, kCloseWait, std::move(waiting));
    // Running out of time here is success, as is a read of 0 bytes (the client closed). A further
    // byte or a read error is reported, though the reply has already gone out.
    if (after && (!*after || **after > 0)) co_return std::unexpected(invalid(kOneRequestOnly));
    co_return base::Result<void>();
}

}  // namespace voduzo::debug_pipe::status
