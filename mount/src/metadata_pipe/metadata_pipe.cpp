#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"
#include "mount/src/sql_service/race.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include "base/async/deadline.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <vector>

namespace voduzo::metadata_pipe {

namespace asio = boost::asio;
namespace json = boost::json;
using base::async::Awaitable;

namespace {

std::string hex8(std::uint32_t value) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", value);
    return std::string(text.data(), 8);
}

std::string reply_text(const json::object& reply) {
    auto written = base::json::write_sorted(reply);
    // Every text in a reply is valid UTF-8 (the request was); a failure here
    // would be a fault of this program, answered as a plain refusal.
    if (!written) return R"({"code":"invalidRequest","error":"reply could not be written","ok":false})";
    return std::move(*written);
}

json::object reply_head(std::uint32_t mount_id, bool ok) {
    json::object reply;
    reply["version"] = 1;
    reply["zizirUr"] = hex8(mount_id);
    reply["ok"] = ok;
    return reply;
}

std::string served_line(std::uint32_t mount_id, json::object result) {
    auto reply = reply_head(mount_id, true);
    reply["result"] = std::move(result);
    return reply_text(reply) + "\n";
}

std::string lost_line(std::uint32_t mount_id) {
    auto reply = reply_head(mount_id, false);
    reply["code"] = "connectionLost";
    reply["error"] = kConnectionLostSentence;
    return reply_text(reply) + "\n";
}

// Reads up to and including the first line feed, or to the end of the stream
// (then `ended` is set), or until one byte more than a request may hold has
// arrived.
Awaitable<base::Result<std::string>> read_request_bytes(platform::local_pipe::Socket& socket, bool& ended) {
    std::string buffer;
    std::array<char, 8192> chunk{};
    for (;;) {
        const std::size_t room = kMaxRequestBytes + 1 - buffer.size();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), std::min(room, chunk.size())),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            ended = true;
            co_return buffer;
        }
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
        const std::string_view got(chunk.data(), n);
        const auto feed = got.find('\n');
        if (feed != std::string_view::npos) {
            buffer.append(got.substr(0, feed + 1));
            co_return buffer;
        }
        buffer.append(got);
        if (buffer.size() > kMaxRequestBytes) co_return buffer;
    }
}

// The bytes a client sends after the reply are ignored; its close (or any
// answer, or the budget) ends the wait.
Awaitable<bool> read_one_byte(platform::local_pipe::Socket& socket) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    co_return n == 1;
}

Awaitable<base::Result<void>> write_all(platform::local_pipe::Socket& socket, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    if (n != text.size()) co_return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "short reply write"));
    co_return base::Result<void>();
}

void close_socket(platform::local_pipe::Socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(platform::local_pipe::Socket::shutdown_both, ec);
    if (ec && ec != asio::error::not_connected)
        QV_DEBUG(kLogTarget, "metadata-pipe client disconnect failed", {"error", ec.message()});
    socket.close(ec);
}

}  // namespace

std::string pipe_name_for(std::uint32_t mount_id) {
    return std::string(platform::local_pipe::kPipePrefix) + "VODUZO.Metadata." + hex8(mount_id);
}

std::expected<MetadataRequest, std::string> read_request(std::string_view bytes) {
    if (bytes.empty()) return std::unexpected(std::string("empty metadata request"));
    if (bytes.size() > kMaxRequestBytes) return std::unexpected(std::string("metadata request is too large"));
    auto value = base::json::read(bytes, {.max_bytes = kMaxRequestBytes, .max_depth = 64});
    if (!value) return std::unexpected(value.error().display());
    const auto* object = value->if_object();
    if (!object) return std::unexpected(std::string("metadata request must be a JSON object"));
    MetadataRequest request;
    const auto* version = object->if_contains("version");
    if (!version) return std::unexpected(std::string("missing field `version`"));
    if (version->is_int64() && version->as_int64() >= 0 && version->as_int64() <= 0xFFFFFFFF)
        request.version = static_cast<std::uint32_t>(version->as_int64());
    else return std::unexpected(std::string("`version` must be an unsigned 32-bit integer"));
    const auto* method = object->if_contains("method");
    if (!method) return std::unexpected(std::string("missing field `method`"));
    if (!method->is_string()) return std::unexpected(std::string("`method` must be a string"));
    request.method = method->as_string();
    const auto* path = object->if_contains("path");
    if (!path) return std::unexpected(std::string("missing field `path`"));
    if (!path->is_string()) return std::unexpected(std::string("`path` must be a string"));
    request.path = path->as_string();
    return request;
}

json::object properties_object(std::string_view host_path, const filesystem::PathProperties& properties) {
    json::object out;
    out["path"] = rudiv::qsys::native_path_for(host_path);
    out["library"] = properties.library;
    out["description"] = properties.description;
    if (properties.kind == filesystem::PathProperties::Kind::Member) {
        out["sourceFile"] = properties.object;
        out["member"] = properties.member;
        out["sourceType"] = properties.attribute;
        out["ccsid"] = properties.ccsid;
        out["recordLength"] = properties.record_length;
        return out;
    }
    out["object"] = properties.object;
    out["objectType"] = properties.object_type.starts_with('*') || properties.object_type.empty()
                            ? properties.object_type
                            : "*" + properties.object_type;
    out["attribute"] = properties.attribute;
    // The drive's listings keep no owner, pool or times; they read as the
    // object-list form has them.
    out["owner"] = "";
    out["asp"] = 0;
    out["created"] = "";
    out["changed"] = "";
    return out;
}

Awaitable<LookupOutcome> properties_for_request(const MetadataPipeContext& context, std::string drive_path) {
    auto target = mount_layout::resolve_drive_path(*context.layout, drive_path);
    if (!target) co_return Refused{target.error()->display()};
    if (!*target) co_return NoProperties{};
    std::string host_path = std::move((*target)->remote_path);
    if (auto stored = context.store->lookup(host_path)) {
        QV_DEBUG(kLogTarget, "served ZID i properties from cache", {"path", host_path});
        co_return PropertyRecord{std::move(host_path), std::move(*stored)};
    }
    if (!context.host_lookup) co_return Unobtainable{};
    std::optional<base::async::SemaphorePermit> permit;
    if (context.host_gate) permit.emplace(co_await context.host_gate->acquire());
    auto op = context.host_lookup(host_path);
    auto answer = co_await std::move(op);
    if (!answer) co_return Unobtainable{};
    if (!*answer) co_return NoProperties{};
    co_return PropertyRecord{std::move(host_path), std::move(**answer)};
}

std::string refusal_line(std::uint32_t mount_id, std::string_view sentence) {
    auto reply = reply_head(mount_id, false);
    reply["code"] = "invalidRequest";
    reply["error"] = sentence;
    return reply_text(reply) + "\n";
}

Awaitable<std::string> answer_request(const MetadataPipeContext& context, std::uint32_t mount_id,
                                      std::string_view request_bytes) {
    auto request = read_request(request_bytes);
    if (!request) co_return refusal_line(mount_id, request.error());
    if (request->version != 1)
        co_return refusal_line(mount_id, "unsupported metadata protocol version " + std::to_string(request->version));
    const bool file_properties = request->method == "getFileProperties";
    if (!file_properties && request->method != "getItemContext")
        co_return refusal_line(mount_id, "unsupported metadata method " + request->method);
    auto outcome = co_await properties_for_request(context, std::move(request->path));
    if (auto* refused = std::get_if<Refused>(&outcome)) co_return refusal_line(mount_id, refused->sentence);
    if (std::holds_alternative<Unobtainable>(outcome)) co_return lost_line(mount_id);
    const auto* record = std::get_if<PropertyRecord>(&outcome);
    if (file_properties) {
        if (!record) co_return lost_line(mount_id);
        json::object result;
        result["path"] = record->host_path;
        result["properties"] = properties_object(record->host_path, record->properties);
        co_return served_line(mount_id, std::move(result));
    }
    json::object result;
    if (record && record->properties.kind == filesystem::PathProperties::Kind::Member) {
        result["kind"] = "sourceMember";
        result["member"] = record->properties.member;
    } else {
        result["kind"] = "other";
    }
    co_return served_line(mount_id, std::move(result));
}

namespace {

// One place among the connections in service, given back just before the
// connection's socket is closed (so a client that saw its connection end finds
// the place free).
class ServiceSlot {
public:
    ServiceSlot() = default;
    explicit ServiceSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
    ServiceSlot(ServiceSlot&& other) noexcept : count_(std::move(other.count_)) {}
    ServiceSlot& operator=(ServiceSlot&&) = delete;
    ~ServiceSlot() { release(); }
    void release() {
        if (count_) --*count_;
        count_.reset();
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

Awaitable<void> serve_connection(platform::local_pipe::Socket socket, std::shared_ptr<const MetadataPipeContext> context,
                                 std::uint32_t mount_id, ServiceSlot slot) {
    auto& clock = *context->clock;
    const auto& limits = context->limits;
    // 1.-2. The request within the read budget.
    bool ended = false;
    auto reading = read_request_bytes(socket, ended);
    auto bytes = co_await base::async::timeout(clock, limits.read_budget, std::move(reading));
    std::string line;
    if (!bytes) {
        QV_DEBUG(kLogTarget, "metadata-pipe client sent no request in time");
        line = refusal_line(mount_id, "metadata request not received within " +
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                             limits.read_budget)
                                                             .count()) +
                                          " seconds");
    } else if (!*bytes) {
        line = refusal_line(mount_id, (*bytes).error()->display());
    } else {
        line = co_await answer_request(*context, mount_id, **bytes);
    }
    // 3. The reply, written within the same budget (a client that never reads
    // cannot hold the connection).
    auto writing = write_all(socket, line);
    auto written = co_await base::async::timeout(clock, limits.read_budget, std::move(writing));
    if (!written || !*written) {
        QV_DEBUG(kLogTarget, "metadata-pipe client disconnected",
                 {"error", written ? (*written).error()->display() : std::string("reply not taken in time")});
    } else if (bytes && !ended) {
        // 4. The client's close (unless it has already ended its side), for a
        // bounded time.
        auto waiting = read_one_byte(socket);
        (void)co_await base::async::timeout(clock, limits.close_wait, std::move(waiting));
    }
    slot.release();
    close_socket(socket);
}

}  // namespace

Awaitable<void> serve_request(platform::local_pipe::Socket socket, std::shared_ptr<const MetadataPipeContext> context,
                              std::uint32_t mount_id) {
    co_await serve_connection(std::move(socket), std::move(context), mount_id, ServiceSlot());
}

namespace {

using Listener = std::unique_ptr<platform::local_pipe::PipeListener>;

Awaitable<bool> sleep_then_true(base::async::Clock& clock, base::async::Duration duration) {
    co_await clock.sleep_for(duration);
    co_return true;
}

Awaitable<void> join_task(base::async::JoinHandle<void> task) { (void)co_await task.join(); }

Awaitable<HostAnswer> look_up_on_host(std::weak_ptr<filesystem::MountFileSystem> weak, std::string host_path) {
    auto context = weak.lock();
    if (!context) co_return std::unexpected(Unobtainable{});
    auto found = co_await filesystem::fresh_metadata(*context, host_path, false);
    if (!found) {
        QV_DEBUG(kLogTarget, "ZID i member metadata is unavailable", {"path", host_path},
                 {"status", static_cast<std::int64_t>(found.error())});
        co_return std::unexpected(Unobtainable{});
    }
    // The lookup published what the entry carries.
    co_return context->path_properties()->lookup(host_path);
}

Awaitable<void> run_listener(Listener pipe, std::shared_ptr<const MetadataPipeContext> context,
                             std::uint32_t mount_id, std::shared_ptr<base::async::WatchSender<bool>> shutdown) {
    auto watching = shutdown->subscribe();
    auto ex = co_await asio::this_coro::executor;
    std::vector<base::async::JoinHandle<void>> tasks;
    auto in_service = std::make_shared<std::atomic<std::size_t>>(0);
    auto backoff = context->limits.accept_backoff_first;
    for (;;) {
        if (watching.borrow()) break;
        std::erase_if(tasks, [](const auto& task) { return task.is_finished(); });
        auto race = sql_service::first_of(sql_service::signal_changed(watching), pipe->accept());
        auto next = co_await std::move(race);
        if (next.index() == 0) break;
        auto accepted = std::get<1>(std::move(next));
        if (!accepted) {
            // Out of descriptors and the like: wait and try again; the
            // listener only ends at shutdown.
            QV_WARN(kLogTarget, "metadata pipe accept failed; retrying", {"name", pipe->pipe_name()},
                    {"error", accepted.error()->display()}, {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()});
            auto sleeping = sleep_then_true(*context->clock, backoff);
            auto pause = sql_service::first_of(sql_service::signal_changed(watching), std::move(sleeping));
            auto paused = co_await std::move(pause);
            if (paused.index() == 0) break;
            backoff = std::min(backoff * 2, context->limits.accept_backoff_max);
            continue;
        }
        backoff = context->limits.accept_backoff_first;
        if (in_service->load() >= context->limits.max_connections) {
            QV_DEBUG(kLogTarget, "metadata-pipe client closed: too many connections in service",
                     {"limit", context->limits.max_connections});
            close_socket(*accepted);
            continue;
        }
        tasks.push_back(
            base::async::spawn(ex, serve_connection(std::move(*accepted), context, mount_id, ServiceSlot(in_service))));
    }
    pipe->close();
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)co_await task.join();
}

}  // namespace

MetadataPipe::~MetadataPipe() { stop(); }

void MetadataPipe::stop() {
    if (!task_) return;
    shutdown_->send(true);
    auto task = std::move(*task_);
    task_.reset();
    runtime_->block_on(join_task(std::move(task)));
}

base::Result<std::unique_ptr<MetadataPipe>> start_listener(base::async::Runtime& runtime, MetadataPipeContext context,
                                                           std::uint32_t mount_id,
                                                           std::optional<std::string> directory) {
    const std::string name = pipe_name_for(mount_id);
    auto bound = directory ? platform::local_pipe::PipeListener::bind_in(runtime.executor(), *directory, name)
                           : platform::local_pipe::PipeListener::bind(runtime.executor(), name);
    if (!bound) return std::unexpected(bound.error());
    if (!context.host_gate)
        context.host_gate = std::make_shared<base::async::Semaphore>(std::max<std::size_t>(1, context.limits.max_host_lookups));
    std::unique_ptr<MetadataPipe> pipe(new MetadataPipe());
    pipe->runtime_ = &runtime;
    pipe->pipe_name_ = name;
    pipe->socket_path_ = (*bound)->socket_path();
    auto [sender, receiver] = base::async::watch(false);
    (void)receiver;
    pipe->shutdown_ = std::make_shared<base::async::WatchSender<bool>>(std::move(sender));
    pipe->task_.emplace(runtime.spawn(run_listener(std::move(*bound),
                                                   std::make_shared<const MetadataPipeContext>(std::move(context)),
                                                   mount_id, pipe->shutdown_)));
    return pipe;
}

HostLookup mount_host_lookup(std::weak_ptr<filesystem::MountFileSystem> weak) {
    return [weak](std::string host_path) { return look_up_on_host(weak, std::move(host_path)); };
}

}  // namespace voduzo::metadata_pipe
