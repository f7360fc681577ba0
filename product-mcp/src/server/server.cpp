/*
 * Turns each message the transport reads into at most one JSON-RPC reply and runs the loop that
 * carries them. A reader thread parks messages in a bounded queue; the calling thread takes them
 * in order, decodes and dispatches them, then writes the reply and one log line. The two threads
 * meet in one mutex-guarded state, through which the reader can also cancel the running request or
 * mark queued ones. Input that cannot be parsed or decoded is answered with an error under a null
 * id, and the loop goes on. Only the end of input or a transport error stops it.
 */
#include "product-mcp/src/server/server.hpp"

#include "product-mcp/src/json/decode.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace mcp::server {

namespace {

// Returns nothing on success and an error text otherwise. Null, booleans, doubles, arrays and
// objects are refused. Text and integer ids stay distinct alternatives, so "5" and 5 never compare
// equal when a cancellation is matched.
json::DecodeResult read_request_id(const json::Value& v, std::optional<RequestId>& out) {
    if (v.is_string()) {
        out = RequestId(v.as_string());
        return std::nullopt;
    }
    if (v.kind() == json::Kind::Signed) {
        out = RequestId(v.as_signed());
        return std::nullopt;
    }
    // Non-negative integers are held as unsigned, so they are narrowed here to the signed id type.
    // 9223372036854775807 passes; 9223372036854775808 would turn negative in the cast and is
    // refused instead.
    if (v.kind() == json::Kind::Unsigned && v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = RequestId(static_cast<std::int64_t>(v.as_unsigned()));
        return std::nullopt;
    }
    return std::string("data did not match any variant of untagged enum RequestId");
}

// An id that holds neither text nor integer is written as null, which is how replies to
// undecodable messages carry their id.
void append_id(std::string& out, const RequestId& id) {
    if (const auto* s = std::get_if<std::string>(&id))
        json::append_string(out, *s);
    else if (const auto* i = std::get_if<std::int64_t>(&id))
        out += std::to_string(*i);
    else
        out += "null";
}

std::string id_text(const RequestId& id) {
    std::string out;
    append_id(out, id);
    return out;
}

struct ToolCallParams {
    std::string name;
    json::Value arguments;
};

// The field readers write straight into `p` by reference, so `p` must outlive `fields`.
// `arguments` remains a null value if its reader is not called.
std::expected<ToolCallParams, std::string> decode_tool_call_params(const json::Value& params) {
    ToolCallParams p;
    const std::array<json::Field, 2> fields{{
        {"name", json::Presence::Required, [&](const json::Value& v) { return json::read_text(v, p.name); }},
        {"arguments", json::Presence::Default,
         [&](const json::Value& v) -> json::DecodeResult {
             p.arguments = v;
             return std::nullopt;
         }},
    }};
    if (auto err = json::decode_record(params, {.name = "ToolCallParams", .refuse_repeats = false, .min_array = 1},
                                       fields))
        return std::unexpected(*err);
    return p;
}

}  // namespace

std::expected<JsonRpcRequest, std::string> decode_request(const json::Value& message) {
    JsonRpcRequest r;
    const std::array<json::Field, 3> fields{{
        {"id", json::Presence::Optional, [&](const json::Value& v) { return read_request_id(v, r.id); }},
        {"method", json::Presence::Required, [&](const json::Value& v) { return json::read_text(v, r.method); }},
        {"params", json::Presence::Default,
         [&](const json::Value& v) -> json::DecodeResult {
             r.params = v;
             return std::nullopt;
         }},
    }};
    // The envelope keeps the last of a repeated member.
    if (auto err =
            json::decode_record(message, {.name = "JsonRpcRequest", .refuse_repeats = false, .min_array = 2}, fields))
        return std::unexpected(*err);
    // `r` starts with no id and null params, so a message that gives neither comes out as a
    // notification whose params answer every `get` with null.
    return r;
}

// The envelope is put together by hand because an Object sorts its members and would place id
// before jsonrpc. A ping with id 7 gives {"jsonrpc":"2.0","id":7,"result":{}}.
std::string encode_response(const JsonRpcResponse& response) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    append_id(out, response.id);
    if (const auto* result = std::get_if<json::Value>(&response.outcome)) {
        out += ",\"result\":";
        json::append_compact(out, *result);
    } else {
        const auto& e = std::get<JsonRpcError>(response.outcome);
        out += ",\"error\":{\"code\":" + std::to_string(e.code) + ",\"message\":";
        json::append_string(out, e.message);
        out += "}";
    }
    out += "}";
    return out;
}

// A requested "2024-11-05" is in the supported list and comes back unchanged; an unlisted version,
// one that is not text, or none at all gets "2025-11-25". `params` need not be an object, since
// `get` yields null for other kinds.
json::Value initialize_result(const ServerIdentity& identity, const json::Value& params) {
    std::string version(kLatestProtocolVersion);
    if (const auto* requested = params.get("protocolVersion"); requested && requested->is_string()) {
        const auto& text = requested->as_string();
        if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), text) !=
            kSupportedProtocolVersions.end())
            version = text;
    }
    json::Object tools_capability;
    tools_capability.set("listChanged", false);
    json::Object capabilities;
    capabilities.set("tools", std::move(tools_capability));
    json::Object info;
    info.set("name", identity.name);
    info.set("version", identity.version);
    json::Object result;
    result.set("protocolVersion", version);
    result.set("capabilities", std::move(capabilities));
    result.set("serverInfo", std::move(info));
    return result;
}

JsonRpcResponse handle_tools_call(const Server& server, RequestId id, const json::Value& params) {
    auto call = decode_tool_call_params(params);
    // Both failures here become protocol errors with code -32602. A tool that ran and reports its
    // own failure comes back as a success reply whose result has isError set.
    if (!call) return JsonRpcResponse::error(std::move(id), -32602, "invalid tool call params: " + call.error());
    auto outcome = tools::call_tool(server.tools, call->name, std::move(call->arguments));
    if (!outcome) return JsonRpcResponse::error(std::move(id), -32602, outcome.error());
    // The id is copied, not moved, because the oversize branch below may need it for a second
    // reply.
    auto reply = JsonRpcResponse::success(id, outcome->to_value());
    // A result that would not fit a reply is answered as what it is, with
    // the way to get less; a stock client would end its session on it.
    if (const auto size = encode_response(reply).size(); size > tools::kMaxReplyBytes)
        reply = JsonRpcResponse::success(
            std::move(id),
            tools::tool_error_result("the answer of " + call->name + " would take " + std::to_string(size) +
                                     " bytes, more than the " + std::to_string(tools::kMaxReplyBytes) +
                                     " bytes a reply may hold; ask for a smaller part")
                .to_value());
    return reply;
}

// No reply means the message is to stay unanswered. The order of the checks matters: parsing
// first, then the shape of the request, then the presence of an id, and only then the method.
std::optional<JsonRpcResponse> dispatch_request(const Server& server, const transport::Incoming& message) {
    if (!message.parsed()) return JsonRpcResponse::error(RequestId{}, -32700, std::get<std::string>(message.content));
    const auto& value = std::get<json::Value>(message.content);
    auto request = decode_request(value);
    // This comes before the notification check, so a message that has no id and also fails to
    // decode, for instance for want of a method, is still answered, with a null id.
    if (!request) return JsonRpcResponse::error(RequestId{}, -32600, "invalid request: " + request.error());
    // A notification is never answered, whatever its method.
    if (!request->id) return std::nullopt;
    RequestId id = *request->id;
    const auto& method = request->method;
    if (method == "ping") return JsonRpcResponse::success(std::move(id), json::Object{});
    if (method == "initialize")
        return JsonRpcResponse::success(std::move(id), initialize_result(server.identity, request->params));
    if (method == "tools/list") {
        json::Array tools;
        for (const auto& d : tools::list_definitions(server.tools)) tools.push_back(d.to_value());
        json::Object result;
        result.set("tools", std::move(tools));
        return JsonRpcResponse::success(std::move(id), std::move(result));
    }
    if (method == "tools/call") return handle_tools_call(server, std::move(id), request->params);
    if (method == "notifications/initialized") return std::nullopt;
    return JsonRpcResponse::error(std::move(id), -32601, "method not found: " + method);
}

namespace {

// At most `limit` bytes of a name the client chose, cut at a character.
std::string short_text(std::string_view text, std::size_t limit = 64) {
    if (text.size() <= limit) return std::string(text);
    // `text[cut]` is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back. With 63 ASCII bytes and then a two-byte
    // character, byte 64 is a continuation byte, the cut becomes 63 and the whole character goes.
    // The dots come on top of the limit.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

// Typical lines are "mcp server: tools/call search id 7: answered, 120 bytes" and "mcp server: foo
// id 7: error -32601 (method not found: foo)". Text that did not parse has no method and is logged
// as "message id null".
std::string event_line(const transport::Incoming& message, const std::optional<JsonRpcResponse>& reply,
                       std::size_t reply_bytes) {
    std::string line = "mcp server: ";
    const json::Value* value = message.parsed() ? &std::get<json::Value>(message.content) : nullptr;
    const json::Value* method = value ? value->get("method") : nullptr;
    if (method && method->is_string()) {
        line += short_text(method->as_string());
        if (method->as_string() == "tools/call") {
            const auto* params = value->get("params");
            if (const auto* name = params ? params->get("name") : nullptr; name && name->is_string())
                line += " " + short_text(name->as_string());
        }
    } else {
        line += "message";
    }
    if (!reply) return line + (message.parsed() ? ": notification" : "");
    line += " id " + short_text(id_text(reply->id)) + ": ";
    if (const auto* error = std::get_if<JsonRpcError>(&reply->outcome))
        return line + "error " + std::to_string(error->code) + " (" + short_text(error->message, 160) + ")";
    // `std::get` holds here because the error alternative returned above. A result that is no
    // object, or has no isError, counts as answered.
    const auto* is_error = std::get<json::Value>(reply->outcome).get("isError");
    line += is_error && is_error->is_bool() && is_error->as_bool() ? "error result" : "answered";
    return line + ", " + std::to_string(reply_bytes) + " bytes";
}

namespace {

// The request a notifications/cancelled names, if the message is one.
std::optional<RequestId> cancelled_request(const transport::Incoming& message) {
    if (!message.parsed()) return std::nullopt;
    const auto& v = std::get<json::Value>(message.content);
    const auto* method = v.get("method");
    if (!method || !method->is_string() || method->as_string() != "notifications/cancelled") return std::nullopt;
    const auto* params = v.get("params");
    const auto* id = params ? params->get("requestId") : nullptr;
    if (!id) return std::nullopt;
    std::optional<RequestId> out;
    // A set return value means the id could not be read. A null or fractional requestId therefore
    // names no request, and the message passes as an ordinary notification.
    if (read_request_id(*id, out)) return std::nullopt;
    return out;
}

// Decodes the message only to learn its id; dispatch decodes it again later. A message that fails
// here has no id, so no cancellation can match it, but it is still queued and gets its error
// reply.
std::optional<RequestId> request_id_of(const transport::Incoming& message) {
    if (!message.parsed()) return std::nullopt;
    auto request = decode_request(std::get<json::Value>(message.content));
    if (!request) return std::nullopt;
    return request->id;
}

// Messages read ahead while a call runs, at most this many.
constexpr std::size_t kReadAhead = 64;

struct ReadItem {
    transport::Incoming message;
    std::vector<std::string> log;  // the transport's lines while it was read
    std::optional<RequestId> id;
    bool cancelled = false;  // a notifications/cancelled named it while it waited
};

// Everything here is read and written under `mutex`. One condition variable serves several waits
// (queue filled, room made, input ended, stop asked), so waiters test their own predicate and
// changes are announced with `notify_all`.
struct LoopState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ReadItem> queue;
    // Unset while input is still being read; then a success for end of input or the error that
    // ended it.
    std::optional<std::expected<void, transport::TransportError>> end;
    std::vector<std::string> end_log;
    // Unset between messages and while a notification is handled, so a cancellation can match only
    // a request in progress.
    std::optional<RequestId> running;
    // Points at a local of the loop's current round and does not own it. It must be cleared under
    // the lock before that round ends, or the reader would call into a destroyed object.
    tools::CallCancellation* cancellation = nullptr;
    bool running_cancelled = false;
    bool stop = false;
};

}  // namespace

// Standard input is read on a thread of its own, so that a client's
// cancellation reaches the call it names while that call runs; requests are
// still handled one after another, in order, on the calling thread. A
// cancelled request gets no reply: a running one has its waits ended and its
// reply dropped, a queued one is not run.
std::expected<void, transport::TransportError> run_stdio_loop(transport::StdioTransport& transport,
                                                              const Server& server) {
    // Shared ownership, because after a failed write the reader is detached and may outlive this
    // function. The transport is captured by reference only, so on that path the caller must keep
    // it alive or end the process, as `run_stdio_server` does.
    auto state = std::make_shared<LoopState>();
    // The transport's lines are kept with the message they belong to and
    // written by this thread when it takes the message, in the order of a
    // loop that reads and handles in turn.
    auto lines = std::make_shared<std::vector<std::string>>();
    Log original_log = transport.exchange_read_log([lines](std::string_view line) { lines->emplace_back(line); });
    std::thread reader([&transport, state, lines] {
        for (;;) {
            // Reads without holding the lock; otherwise the loop could not take or finish messages
            // while input is quiet.
            auto message = transport.read_message();
            std::unique_lock lock(state->mutex);
            if (!message || !*message) {
                if (!message)
                    state->end = std::unexpected(message.error());
                else
                    state->end = std::expected<void, transport::TransportError>{};
                state->end_log = std::move(*lines);
                lines->clear();
                state->changed.notify_all();
                return;
            }
            // Done before the wait for room, so a cancellation already read takes effect even with
            // 64 messages queued. The message itself is queued too and gets its log line in turn.
            if (auto target = cancelled_request(**message)) {
                if (state->running && *state->running == *target && state->cancellation) {
                    state->running_cancelled = true;
                    state->cancellation->request();
                } else {
                    // A cancellation of a request that was answered already,
                    // or never came, changes nothing.
                    for (auto& item : state->queue)
                        if (item.id && *item.id == *target) item.cancelled = true;
                }
            }
            // Once 64 messages wait, reading pauses until the loop takes one, which bounds the
            // memory a fast client can use. `stop` also ends this wait, so the reader does not
            // hang when nobody takes messages any more.
            state->changed.wait(lock, [&] { return state->queue.size() < kReadAhead || state->stop; });
            if (state->stop) return;
            // The id has to be taken before the next line moves the message away.
            auto id = request_id_of(**message);
            state->queue.push_back(ReadItem{std::move(**message), std::move(*lines), std::move(id)});
            // A moved-from vector has unspecified contents; clearing it makes the next message
            // start with no lines of this one.
            lines->clear();
            state->changed.notify_all();
        }
    });
    std::expected<void, transport::TransportError> outcome{};
    for (;;) {
        ReadItem item;
        // A fresh object for each message, so a cancellation asked of one call cannot carry over
        // to the next.
        tools::CallCancellation cancellation;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return !state->queue.empty() || state->end.has_value(); });
            // The end is looked at only when the queue is empty, so messages read before the input
            // ended are still handled and answered.
            if (state->queue.empty()) {
                outcome = *state->end;
                for (const auto& line : state->end_log) server.log(line);
                break;
            }
            item = std::move(state->queue.front());
            state->queue.pop_front();
            // Wakes the reader, which may be waiting for room in the queue.
            state->changed.notify_all();
            for (const auto& line : item.log) server.log(line);
            if (item.cancelled) {
                server.log("mcp server: skipping cancelled request " + id_text(*item.id));
                continue;
            }
            // Taken and made the running request at once, so that a
            // cancellation read meanwhile finds it.
            state->running = item.id;
            state->cancellation = &cancellation;
            state->running_cancelled = false;
        }
        std::optional<JsonRpcResponse> reply;
        {
            tools::ScopedCancellation scope(&cancellation);
            reply = dispatch_request(server, item.message);
        }
        bool cancelled = false;
        {
            // The flag is read in the same locked step that withdraws the request. A cancellation
            // read before this drops the reply; one read later finds nothing running and the reply
            // goes out.
            std::lock_guard lock(state->mutex);
            state->running.reset();
            state->cancellation = nullptr;
            cancelled = state->running_cancelled;
        }
        // Must come first: the steps below read the reply's id and outcome.
        if (!reply) {
            server.log(event_line(item.message, reply, 0));
            continue;
        }
        if (cancelled) {
            server.log("mcp server: dropping the reply to cancelled request " + id_text(reply->id));
            continue;
        }
        const std::string text = encode_response(*reply);
        server.log(event_line(item.message, reply, text.size()));
        // The reply goes out in the mode its message came in.
        if (auto written = transport.write_message(text, item.message.mode); !written) {
            // The client is gone; the reader may wait on input for good, so it
            // is left to end with the process.
            {
                std::lock_guard lock(state->mutex);
                state->stop = true;
                state->changed.notify_all();
            }
            reader.detach();
            return std::unexpected(written.error());
        }
    }
    // The reader returns right after it sets `end`, so this does not wait on input. Joining first
    // also means no read is in progress when the transport's own log is put back.
    reader.join();
    transport.exchange_read_log(original_log);
    if (outcome) server.log("mcp server: stdio loop finished");
    return outcome;
}

}  // namespace mcp::server
