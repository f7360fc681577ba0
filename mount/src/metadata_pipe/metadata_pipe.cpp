#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <algorithm>

namespace voduzo::metadata_pipe {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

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
    reply["zizirUr"] = line_pipe::hex8(mount_id);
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

}  // namespace

std::string pipe_name_for(std::uint32_t mount_id) {
    return std::string(platform::local_pipe::kPipePrefix) + "VODUZO.Metadata." + line_pipe::hex8(mount_id);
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
    co_return co_await properties_for_path(context, std::move((*target)->remote_path), false);
}

Awaitable<LookupOutcome> properties_for_path(const MetadataPipeContext& context, std::string host_path,
                                             bool bypass_store) {
    if (!bypass_store) {
        if (auto stored = context.store->lookup(host_path)) {
            QV_DEBUG(kLogTarget, "served ZID i properties from cache", {"path", host_path});
            co_return PropertyRecord{std::move(host_path), std::move(*stored)};
        }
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

Awaitable<std::string> answer_line(std::shared_ptr<const MetadataPipeContext> context, std::uint32_t mount_id,
                                   line_pipe::ReceivedLine line) {
    using End = line_pipe::ReceivedLine::End;
    switch (line.end) {
    case End::TimedOut:
        QV_DEBUG(kLogTarget, "metadata-pipe client sent no request in time");
        co_return refusal_line(mount_id, "metadata request not received within " +
                                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                context->limits.read_budget)
                                                                .count()) +
                                             " seconds");
    case End::Failed:
        co_return refusal_line(mount_id, line.error);
    default:
        co_return co_await answer_request(*context, mount_id, line.bytes);
    }
}

}  // namespace

MetadataPipe::~MetadataPipe() { stop(); }

void MetadataPipe::stop() {
    if (server_) server_->stop();
}

const std::string& MetadataPipe::pipe_name() const { return server_->pipe_name(); }
const std::string& MetadataPipe::socket_path() const { return server_->socket_path(); }

base::Result<std::unique_ptr<MetadataPipe>> start_listener(base::async::Runtime& runtime, MetadataPipeContext context,
                                                           std::uint32_t mount_id,
                                                           std::optional<std::string> directory) {
    if (!context.host_gate)
        context.host_gate = std::make_shared<base::async::Semaphore>(std::max<std::size_t>(1, context.limits.max_host_lookups));
    auto shared = std::make_shared<const MetadataPipeContext>(std::move(context));
    const auto& limits = shared->limits;
    line_pipe::ServerSetup setup{
        .log_target = kLogTarget,
        .limits = {.max_line_bytes = kMaxRequestBytes,
                   .read_budget = limits.read_budget,
                   .write_budget = limits.read_budget,
                   .close_wait = limits.close_wait,
                   .max_connections = limits.max_connections,
                   .accept_backoff_first = limits.accept_backoff_first,
                   .accept_backoff_max = limits.accept_backoff_max},
        .clock = shared->clock,
        .handler = [shared, mount_id](line_pipe::ReceivedLine line) { return answer_line(shared, mount_id, std::move(line)); },
        .directory = std::move(directory),
        .peer_check = {}};
    auto server = line_pipe::start_line_server(runtime, pipe_name_for(mount_id), std::move(setup));
    if (!server) return std::unexpected(server.error());
    std::unique_ptr<MetadataPipe> pipe(new MetadataPipe());
    pipe->server_ = std::move(*server);
    return pipe;
}

namespace {

Awaitable<std::expected<IfsEntry, Unobtainable>> look_up_ifs(std::weak_ptr<filesystem::MountFileSystem> weak,
                                                             std::string host_path) {
    auto context = weak.lock();
    if (!context) co_return std::unexpected(Unobtainable{});
    auto found = co_await filesystem::fresh_metadata(*context, host_path, false);
    if (!found) co_return std::unexpected(Unobtainable{});
    co_return IfsEntry{.plain_file = !found->directory, .properties = context->path_properties()->lookup(host_path)};
}

}  // namespace

IfsLookup mount_ifs_lookup(std::weak_ptr<filesystem::MountFileSystem> weak) {
    return [weak](std::string host_path) { return look_up_ifs(weak, std::move(host_path)); };
}

HostLookup mount_host_lookup(std::weak_ptr<filesystem::MountFileSystem> weak) {
    return [weak](std::string host_path) { return look_up_on_host(weak, std::move(host_path)); };
}

}  // namespace voduzo::metadata_pipe
