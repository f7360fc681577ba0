/*
 * Turns the lines of one MCP client into JSON-RPC replies. handle_line takes a frame, answers a
 * malformed or refused one at once and spawns handle_message for an accepted request, so replies
 * may leave in another order than the requests came. Both put replies into the session's outbound
 * queue, which write_responses drains into the pipe; places of `outboundRoom` bound that queue.
 * The sets of active and abandoned ids are shared under `ids_lock`, while `state` moves from New
 * through Initializing to Ready, which listing and calling tools require.
 */
#include "mount-sql/src/mcp/server/server.hpp"

#include "base/async/deadline.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/tools/definitions/definitions.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace mount_sql::mcp::server {

namespace bj = boost::json;

namespace {

constexpr std::string_view kInstructions =
    "Use list_mounts, then connect only when mcp.version=1 and mcp.allowed=true. Disabled or unadvertised MCP SQL "
    "access has no editor fallback. Use connection UUIDs; connections are independent and belong to this client. SQL "
    "is not retried. Disconnect when finished. run_command takes a zizirUr and one CL command, requires "
    "commands.allowed=true, and does not use an SQL UUID. CL commands run as the Mount user in isolated jobs; never "
    "retry an uncertain command automatically.";

// The protocol version a client gives for unknown future versions.
constexpr std::string_view kUnknownRequestedVersion = "2026-07-28";

// Exact text comparison: a version that is merely newer or older than a listed one does not count
// as supported.
bool supported_version(std::string_view v) {
    return std::find(std::begin(SUPPORTED_PROTOCOL_VERSIONS), std::end(SUPPORTED_PROTOCOL_VERSIONS), v) !=
           std::end(SUPPORTED_PROTOCOL_VERSIONS);
}

bj::array supported_versions() {
    bj::array out;
    for (const auto v : SUPPORTED_PROTOCOL_VERSIONS) out.emplace_back(bj::string_view(v.data(), v.size()));
    return out;
}

// Borrows the string's bytes, so the view must not outlive the JSON value or be used after that
// value changes.
std::string_view view(const bj::string& s) { return std::string_view(s.data(), s.size()); }

// An id is an integer of digits and an optional minus within the signed or
// unsigned 64-bit range, or a string of at most 1024 bytes.
bool usable_id(const bj::value& id) {
    if (id.is_int64() || id.is_uint64()) return true;
    if (const auto* s = id.if_string()) {
        // Held by its text: a fraction, an exponent or beyond 64 bits, none of
        // them an id; and -0, an integer of digits and a minus like any other.
        if (const auto text = base::json::number_text(id)) return *text == "-0";
        // An ordinary string, as number_text found no number in it. The limit counts bytes, not
        // characters.
        return s->size() <= MAX_STRING_ID_BYTES;
    }
    // Null, booleans, doubles, arrays and objects end here. A message with "id": null is therefore
    // refused as invalid, not taken for a notification.
    return false;
}

bj::value success_response(const bj::value& id, bj::value result) {
    return bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Echoes the client's version when it is supported and otherwise offers the latest one, so an
// unknown or missing version is no error here. The version given in `_meta` is judged earlier, in
// handle_message.
bj::value initialize_result(const bj::value& params) {
    std::string_view version = LATEST_PROTOCOL_VERSION;
    if (const auto* p = params.if_object()) {
        // Numbers may be held as strings in the parsed tree, so is_string alone would let a bare
        // number pass for a version; number_text tells the two apart.
        if (const auto* v = p->if_contains("protocolVersion"); v && v->is_string() && !base::json::number_text(*v) &&
                                                               supported_version(view(v->get_string())))
            version = view(v->get_string());
    }
    return bj::object{{"protocolVersion", bj::string_view(version.data(), version.size())},
                      {"capabilities", bj::object{{"tools", bj::object{}}}},
                      {"serverInfo", bj::object{{"name", bj::string_view(SERVER_NAME.data(), SERVER_NAME.size())},
                                                {"version", bj::string_view(SERVER_VERSION.data(), SERVER_VERSION.size())}}},
                      {"instructions", bj::string_view(kInstructions.data(), kInstructions.size())}};
}

// Queues a task's response, waiting for room; dropped once the writer stopped.
base::async::Awaitable<void> queue_response(McpSession& session, bj::value response) {
    // Waiting here holds back only the task that calls it. The place travels inside the queued
    // item and is given back when write_responses takes that item out.
    auto place = co_await session.outboundRoom.acquire_or_closed();
    if (!place) co_return;
    (void)session.outbound.try_send(Outbound{std::move(response), std::move(*place)});
}

// notifications/cancelled: the request named by params.requestId, when it is
// still running, loses its response (a client that gave a request up must
// not be sent one); the work itself runs on. Anything else is ignored, as
// every notification is.
void abandon_request(McpSession& session, const bj::object& message) {
    const auto* params = message.if_contains("params");
    if (params == nullptr || !params->is_object()) return;
    const auto* request_id = params->as_object().if_contains("requestId");
    if (request_id == nullptr || !usable_id(*request_id)) return;
    // Must be written the same way as the key in handle_line, or the lookup misses. The JSON text
    // keeps the types apart: 1 and "1" give different keys.
    auto key = base::json::write(*request_id);
    if (!key) return;
    std::lock_guard lock(session.ids_lock);
    // An id that is not active is not recorded; otherwise the mark would stay behind and swallow
    // the reply to a later request using the same id.
    if (session.activeRequestIds.contains(*key)) session.abandonedRequestIds.insert(std::move(*key));
}

}  // namespace

// The channel's own capacity is set to the largest size, so the permits of `outboundRoom` are the
// real limit. Code that sends to `outbound` must take a place first, as offer_response and
// queue_response do. The stop signal starts as false and is set by write_responses.
McpSession::McpSession(CallTool call, std::function<void()> uncertain)
    : call_tool(std::move(call)), mark_uncertain(std::move(uncertain)) {
    auto [tx, rx] = base::async::channel<Outbound>(static_cast<std::size_t>(-1));
    outbound = std::move(tx);
    outboundReceiver = std::move(rx);
    auto [stop_tx, stop_rx] = base::async::watch<bool>(false);
    stopSignal = std::move(stop_tx);
    stopReceiver = std::move(stop_rx);
}

// The counterpart of queue_response for the reading side: it never waits, and returns false when
// there is no free place or the queue no longer accepts items.
bool offer_response(McpSession& session, bj::value response) {
    auto place = session.outboundRoom.try_acquire();
    if (!place) return false;
    return session.outbound.try_send(Outbound{std::move(response), std::move(*place)}).has_value();
}

// Callers pass nullptr as `id`, which becomes JSON null, when the request's id could not be read
// or used.
bj::value error_response(const bj::value& id, std::int64_t code, std::string_view message) {
    return bj::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", bj::object{{"code", code}, {"message", bj::string_view(message.data(), message.size())}}}};
}

bj::value tool_error_data(const ToolErrorData& error) {
    bj::object out{{"code", bj::string_view(error.code.data(), error.code.size())},
                   {"message", bj::string_view(error.message.data(), error.message.size())},
                   {"outcomeUnknown", error.outcomeUnknown},
                   {"cleanupUnknown", error.cleanupUnknown}};
    // The member is left out, not set to null, when there is no report.
    if (error.nativeReport) out["nativeReport"] = *error.nativeReport;
    return out;
}

// Both outcomes become a successful JSON-RPC result; a failed tool shows in `isError`, not as a
// protocol error. The structured value is also given as text, in sorted form.
bj::value tool_call_result(const std::expected<bj::value, ToolErrorData>& outcome) {
    bj::value structured;
    bool is_error = false;
    if (!outcome) {
        structured = bj::object{{"error", tool_error_data(outcome.error())}};
        is_error = true;
    } else {
        structured = *outcome;
        // Needs a boolean false: a missing `ok`, a null or a value that is no object does not
        // count as failure.
        const auto false_ok = [](const bj::value& v) {
            const auto* o = v.if_object();
            if (o == nullptr) return false;
            const auto* ok = o->if_contains("ok");
            return ok != nullptr && ok->is_bool() && !ok->get_bool();
        };
        if (false_ok(structured)) {
            is_error = true;
        } else if (const auto* o = structured.if_object()) {
            // A result can succeed while the report inside it failed:
            // {"ok":true,"report":{"ok":false}} gives `isError` true. Just this one level is
            // searched.
            if (const auto* report = o->if_contains("report")) is_error = false_ok(*report);
        }
    }
    // Has to run before `structured` is moved into the result. If writing fails, the text is empty
    // and the structured value is still sent.
    auto text = base::json::write_sorted(structured);
    return bj::object{
        {"content", bj::array{bj::object{{"type", "text"}, {"text", text ? bj::string(text->data(), text->size()) : bj::string()}}}},
        {"structuredContent", std::move(structured)},
        {"isError", is_error}};
}

// Returns false when an immediate reply could not be queued, and true otherwise, including for
// ignored notifications and spawned requests. It never waits, so a slow tool does not hold up the
// lines behind it.
bool handle_line(const std::shared_ptr<McpSession>& session, std::string_view frame,
                 const base::async::Executor& executor, std::vector<base::async::JoinHandle<void>>& tasks) {
    auto parsed = tools::parse_json_strict(frame);
    if (!parsed) return offer_response(*session, error_response(nullptr, -32700, "Invalid JSON"));
    const auto invalid = [&] { return offer_response(*session, error_response(nullptr, -32600, "Invalid JSON-RPC request")); };
    const auto* message = parsed->if_object();
    if (message == nullptr) return invalid();
    const auto* jsonrpc = message->if_contains("jsonrpc");
    if (jsonrpc == nullptr || !jsonrpc->is_string() || base::json::number_text(*jsonrpc) ||
        view(jsonrpc->get_string()) != "2.0")
        return invalid();
    const auto* method = message->if_contains("method");
    if (method == nullptr || !method->is_string() || base::json::number_text(*method) || method->get_string().empty())
        return invalid();
    const auto* id = message->if_contains("id");
    // Checked before the split into requests and notifications, so a bad id is answered with a
    // null id instead of being ignored.
    if (id != nullptr && !usable_id(*id)) return invalid();
    const std::string method_name(view(method->get_string()));

    if (id == nullptr) {
        // A local copy is needed because a failed exchange overwrites it. The exchange succeeds
        // only from Initializing, so this notification has no effect before `initialize` or when
        // repeated.
        auto initializing = static_cast<std::uint8_t>(McpSessionState::Initializing);
        if (method_name == "notifications/initialized")
            session->state.compare_exchange_strong(initializing, static_cast<std::uint8_t>(McpSessionState::Ready));
        else if (method_name == "notifications/cancelled")
            abandon_request(*session, *message);
        return true;
    }

    auto key = base::json::write(*id);
    if (!key) return invalid();
    {
        std::lock_guard lock(session->ids_lock);
        // Test and insertion are one step under the lock. A duplicate leaves the set as it was, so
        // the first request keeps its entry and is not disturbed by the refusal.
        if (!session->activeRequestIds.insert(*key).second)
            return offer_response(*session, error_response(*id, -32600, "Request ID is already active"));
    }
    // Taken without waiting: a client over its limit gets an error at once. The id was entered
    // just before and must be removed again on refusal, or it would count as active for good.
    auto permit = session->requestPermits.try_acquire();
    if (!permit) {
        {
            std::lock_guard lock(session->ids_lock);
            session->activeRequestIds.erase(*key);
        }
        return offer_response(*session, error_response(*id, -32000, "This client has too many active requests"));
    }
    bool first_initialize = false;
    if (method_name == "initialize") {
        // The state changes here, in line order, and not in the spawned task. An initialized
        // notification on the next line thus finds Initializing even if the task has not run yet,
        // and of two `initialize` requests just one gets true.
        auto fresh = static_cast<std::uint8_t>(McpSessionState::New);
        first_initialize =
            session->state.compare_exchange_strong(fresh, static_cast<std::uint8_t>(McpSessionState::Initializing));
    }
    auto body = handle_message(session, method_name, *id, std::move(*parsed), std::move(*key), first_initialize,
                               std::move(*permit));
    tasks.push_back(base::async::spawn(executor, std::move(body)));
    return true;
}

// Parameters are taken by value because the coroutine runs on after handle_line has returned and
// its frame buffer may be gone. Holding `permit` in the frame keeps the request counted until the
// work and the queueing of its reply are over.
base::async::Awaitable<void> handle_message(std::shared_ptr<McpSession> session, std::string method, bj::value id,
                                            bj::value message, std::string key, bool firstInitialize,
                                            base::async::SemaphorePermit permit) {
    const bj::value* params = message.as_object().if_contains("params");
    const bj::value no_params;
    // A null value stands in for missing params, so the lookups below find nothing and need no
    // separate case.
    if (params == nullptr) params = &no_params;
    bj::value response;
    // The protocol-version gate comes first, in every state.
    std::optional<std::string> requested;
    // server/discover is refused whatever version it names; the error's data lists the supported
    // versions, so the client still learns them.
    bool refuse_version = method == "server/discover";
    if (const auto* p = params->if_object()) {
        if (const auto* meta = p->if_contains("_meta"); meta && meta->is_object()) {
            if (const auto* v = meta->as_object().if_contains("io.modelcontextprotocol/protocolVersion");
                v && v->is_string() && !base::json::number_text(*v)) {
                requested = std::string(view(v->get_string()));
                if (!supported_version(*requested)) refuse_version = true;
            }
        }
    }
    // Read when the task runs, not when its line was handled, so a request sent shortly before the
    // initialized notification may already see Ready.
    const auto state = static_cast<McpSessionState>(session->state.load());
    if (refuse_version) {
        response = error_response(id, -32022, "Unsupported protocol version");
        const std::string r = requested.value_or(std::string(kUnknownRequestedVersion));
        response.as_object()["error"].as_object()["data"] =
            bj::object{{"requested", bj::string_view(r.data(), r.size())}, {"supported", supported_versions()}};
    } else if (method == "ping") {
        response = success_response(id, bj::object{});
    } else if (method == "initialize") {
        // handle_line has already decided who was first; reading `state` here could not tell the
        // first `initialize` from a second.
        response = firstInitialize ? success_response(id, initialize_result(*params))
                                   : error_response(id, -32600, "Already initialized");
    } else if (state != McpSessionState::Ready) {
        // Stands after `ping` and `initialize`, which are answered in any state, and before the
        // tools. An unknown method sent too early therefore gets this error, not "Method not
        // found".
        response = error_response(id, -32002, "Initialize this MCP session first");
    } else if (method == "tools/list") {
        response = success_response(id, tools::definitions::tool_definitions());
    } else if (method == "tools/call") {
        std::string name;
        // Missing arguments become an empty object, but arguments that are present go on
        // unchanged, even if they are no object. A missing or non-string name goes on as an empty
        // string.
        bj::value arguments = bj::object{};
        if (const auto* p = params->if_object()) {
            if (const auto* n = p->if_contains("name"); n && n->is_string() && !base::json::number_text(*n))
                name = std::string(view(n->get_string()));
            if (const auto* a = p->if_contains("arguments")) arguments = *a;
        }
        auto call = session->call_tool(std::move(arguments), std::move(name));
        auto outcome = co_await std::move(call);
        response = success_response(id, tool_call_result(outcome));
    } else {
        response = error_response(id, -32601, "Method not found");
    }
    bool abandoned = false;
    {
        std::lock_guard lock(session->ids_lock);
        // Looked at after the work is done, so a cancellation that came while the tool ran is
        // seen. erase returns 1 for a marked id and 0 otherwise.
        abandoned = session->abandonedRequestIds.erase(key) != 0;
    }
    if (!abandoned) co_await queue_response(*session, std::move(response));
    {
        std::lock_guard lock(session->ids_lock);
        // A cancellation can still arrive while the reply waits for room. It comes too late to
        // stop the reply, but its mark must go, or the next request with this id would lose its
        // answer.
        session->abandonedRequestIds.erase(key);
        session->activeRequestIds.erase(key);
    }
    // The permit goes back when this frame ends, after the id is free.
}

// The queue's one consumer, owning the pipe it writes to. It ends when the channel ends or a write
// fails or runs out of time.
base::async::Awaitable<void> write_responses(std::shared_ptr<McpSession> session, platform::local_pipe::Socket pipe,
                                             base::async::Clock& clock, base::async::Duration write_budget) {
    // Moved out of the session, so this coroutine can run just once for a session.
    auto receiver = std::move(session->outboundReceiver);
    for (;;) {
        auto next = co_await receiver.recv();
        if (!next) break;
        const bj::value response = std::move(next->response);
        { auto freed = std::move(next->place); }  // out of the queue: room for the next
        auto write = framing::write_frame(pipe, response);
        // The budget applies to one reply, not to the whole stream. A failed or timed-out write
        // may have left part of a frame in the pipe, so the loop stops instead of sending another
        // behind it.
        auto written = co_await base::async::with_deadline(clock, write_budget, std::move(write),
                                                           "deadline has elapsed");
        if (!written) break;
    }
    // Stopping, for any reason: nothing more enters the queue, tasks waiting
    // for room give up, and the session loop is told.
    receiver.close();
    // Without this, tasks waiting in queue_response would stay there, keeping their ids and
    // request permits, since no more places are freed by this loop.
    session->outboundRoom.close();
    session->stopSignal.send(true);
}

}  // namespace mount_sql::mcp::server
