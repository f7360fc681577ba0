// One request of a page on /ws, carried out by the same work as the HTTP
// routes, answered with one reply {"value":...,"id":...} whose objects list
// their members in byte order.
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/async/runtime.hpp"

namespace quovanta::yvo::ws {

namespace json = mcp::json;

namespace {

json::Value error_value(std::string text) {
    json::Object o;
    o.set("error", std::move(text));
    return o;
}

json::Value outcome_value(const logic::Outcome& o) {
    json::Object v;
    v.set("message", o.message);
    v.set("success", o.success);
    return v;
}

json::Value failure_or_null(const logic::Failure& f) { return f ? error_value(*f) : json::Value(nullptr); }

}  // namespace

namespace {

// The reply {"value":...,"id":...} with the value written by `value`.
template <class WriteValue>
std::string reply_with(std::size_t value_size, const std::string& id, WriteValue value) {
    std::string out;
    out.reserve(value_size + id.size() + 20);
    out += "{\"value\":";
    value(out);
    out += ",\"id\":";
    json::append_string(out, id);
    out += '}';
    return out;
}

// A file's bytes as the JSON array of their values, written straight from
// the bytes: a value tree of a large file would take many times its size.
void append_byte_array(std::string& out, std::string_view bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 100) out += static_cast<char>('0' + b / 100);
        if (b >= 10) out += static_cast<char>('0' + b / 10 % 10);
        out += static_cast<char>('0' + b % 10);
    }
    out += ']';
}

// A reply larger than this is written out on the blocking pool (a 16 MiB
// file's bytes make about 60 MB of text), off the runtime's threads; a
// smaller one costs less than the hand-over.
constexpr std::size_t kInlineReply = 64 * 1024;

}  // namespace

std::string ws_reply(const json::Value& value, const std::string& id) {
    return reply_with(0, id, [&](std::string& out) { json::append_compact(out, value); });
}

Awaitable<void> dispatch_ws_payload(std::shared_ptr<server::ServerState> state, std::string id, models::WsRequest request,
                                    OutgoingSender out, std::string conn_id, std::shared_ptr<const server::StopEvent> gone) {
    using K = models::WsKind;
    auto& s = *state;
    json::Value value;
    switch (request.kind) {
        case K::Cmd: {
            // Arguments as named values: GCC 12 mishandles temporaries of
            // class type made for a coroutine's by-value parameters.
            std::optional<std::string> connection = conn_id;
            auto o = co_await logic::run_pc_command(s, std::get<models::Info>(request.payload), std::move(connection));
            value = outcome_value(o);
            break;
        }
        case K::File: {
            logic::HostHeaders none;
            auto o = co_await logic::open_host_file(s, std::get<models::FileQuery>(request.payload), std::move(none));
            value = o ? outcome_value(*o) : error_value(o.error());
            break;
        }
        case K::Ifs:
            value = models::ifs_nodes_to_value(co_await logic::browse_local_files(s, std::get<models::IfsPost>(request.payload)));
            break;
        case K::IfsLoad: {
            // Named, not a temporary of the co_await (GCC 12 destroys an aggregate
            // built there twice).
            logic::Asker asker{gone};
            auto text = co_await logic::read_local_text(s, std::get<models::IfsPost>(request.payload), std::move(asker));
            if (text && text->size() > kInlineReply) {
                auto blocking = base::async::spawn_blocking([&text, &id] {
                    return reply_with(text->size() + text->size() / 8 + 2, id, [&](std::string& o) { json::append_string(o, *text); });
                });
                (void)out.offer(text_message(co_await std::move(blocking)));
                co_return;
            }
            value = text ? json::Value(std::move(*text)) : error_value(text.error().message);
            break;
        }
        case K::IfsBin: {
            logic::Asker asker{gone};
            auto bytes = co_await logic::read_local_bytes(s, std::get<models::IfsPost>(request.payload), std::move(asker));
            if (!bytes) {
                value = error_value(bytes.error().message);
                break;
            }
            const std::string& data = *bytes;
            auto write_reply = [&] { return reply_with(data.size() * 4 + 2, id, [&](std::string& o) { append_byte_array(o, data); }); };
            if (data.size() <= kInlineReply) {
                (void)out.offer(text_message(write_reply()));
                co_return;
            }
            auto blocking = base::async::spawn_blocking(write_reply);
            (void)out.offer(text_message(co_await std::move(blocking)));
            co_return;
        }
        case K::IfsDownload:
            value = failure_or_null(co_await logic::read_stream_file(s, std::get<models::IfsDownload>(request.payload)));
            break;
        case K::IfsSave:
            value = failure_or_null(co_await logic::save_local_file(s, std::get<models::IfsSave>(request.payload)));
            break;
        case K::IfsRawSave:
            value = failure_or_null(co_await logic::save_raw_value(s, std::get<models::IfsSave>(request.payload)));
            break;
        case K::IfsRemove:
            value = failure_or_null(co_await logic::remove_local_path(s, std::get<models::IfsRemove>(request.payload)));
            break;
        case K::IfsOpen:
            value = failure_or_null(co_await logic::open_local_path(s, std::get<models::IfsPost>(request.payload)));
            break;
        case K::Ready: {
            json::Object o;
            o.set("notified", static_cast<std::uint64_t>(notify_ready_waiters(s.registries)));
            o.set("success", true);
            value = std::move(o);
            break;
        }
        case K::Server:
            value = error_value("client sidecar launch is unsupported by the YVO subsystem");
            break;
        case K::Ping: {
            json::Object o;
            o.set("conn_id", conn_id);
            o.set("message", "pong");
            o.set("success", true);
            value = std::move(o);
            break;
        }
    }
    (void)out.offer(text_message(ws_reply(value, id)));
}

}  // namespace quovanta::yvo::ws
