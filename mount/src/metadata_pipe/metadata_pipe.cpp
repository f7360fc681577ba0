#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include "base/async/oneshot.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <algorithm>

namespace voduzo::metadata_pipe {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

// `{"version":1,"zizirUr":"<id>","ok":<ok>,` : the head every reply starts with.
std::string reply_head(std::uint32_t mount_id, bool ok) {
    std::string out = R"({"version":1,"zizirUr":")";
    out += line_pipe::hex8(mount_id);
    out += ok ? R"(","ok":true,)" : R"(","ok":false,)";
    return out;
}

std::string served_line(std::uint32_t mount_id, std::string_view result) {
    std::string out = reply_head(mount_id, true);
    out += R"("result":)";
    out += result;
    out += "}\n";
    return out;
}

std::string failure_line(std::uint32_t mount_id, std::string_view code, std::string_view sentence) {
    std::string out = reply_head(mount_id, false);
    out += R"("code":")";
    out += code;
    out += R"(","error":)";
    // A read error's text may hold bytes a client sent; they are replaced.
    base::json::append_string(out, sentence, base::json::InvalidUtf8::Replace);
    out += "}\n";
    return out;
}

std::string lost_line(std::uint32_t mount_id) { return failure_line(mount_id, "connectionLost", kConnectionLostSentence); }

// What a lookup without properties is answered: what happened to it.
std::string unobtainable_line(std::uint32_t mount_id, const Unobtainable& why) {
    switch (why.why) {
        case Unobtainable::Why::ConnectionLost:
            return lost_line(mount_id);
        case Unobtainable::Why::NotFound:
            return failure_line(mount_id, "notFound", kNotFoundSentence);
        case Unobtainable::Why::Failed:
            break;
    }
    return failure_line(mount_id, "unavailable", std::string(kUnavailableSentence) + why.error);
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

std::expected<std::optional<std::string>, std::string> resolve_metadata_path(const MetadataPipeContext& context,
                                                                              std::string_view drive_path) {
    auto target = mount_layout::resolve_drive_path(*context.layout, drive_path);
    if (!target) return std::unexpected(target.error()->display());
    if (!*target) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*target)->remote_path));
}

Awaitable<LookupOutcome> properties_for_request(const MetadataPipeContext& context, std::string drive_path) {
    auto host_path = resolve_metadata_path(context, drive_path);
    if (!host_path) co_return Refused{std::move(host_path.error())};
    if (!*host_path) co_return NoProperties{};
    co_return co_await properties_for_path(context, std::move(**host_path), false);
}

Awaitable<EnrichedEntry> enrich_path(const MetadataPipeContext& context, std::string host_path) {
    // Without a host to ask, nothing the store lacks can be had.
    if (!context.host_enrichment) co_return std::unexpected(Unobtainable{.why = Unobtainable::Why::ConnectionLost});
    std::optional<base::async::SemaphorePermit> permit;
    if (context.host_gate) permit.emplace(co_await context.host_gate->acquire());
    auto enriching = context.host_enrichment(std::move(host_path));
    co_return co_await std::move(enriching);
}

Awaitable<LookupOutcome> properties_for_path(const MetadataPipeContext& context, std::string host_path,
                                             bool bypass_store) {
    if (auto stored = cached_entry_lookup(*context.store, host_path); stored && !bypass_store) {
        QV_DEBUG(kLogTarget, "served ZID i properties from cache", {"path", host_path});
        co_return std::move(*stored);
    }
    auto entry = co_await enrich_path(context, host_path);
    if (!entry) co_return std::move(entry.error());
    auto record = properties_from_entry(host_path, entry->entry);
    if (!record) co_return NoProperties{};
    store_properties(*context.store, host_path, *record);
    co_return std::move(*record);
}

ItemContextOutcome item_context_from_properties(const LookupOutcome& outcome) {
    if (const auto* refused = std::get_if<Refused>(&outcome)) return *refused;
    if (const auto* why = std::get_if<Unobtainable>(&outcome)) return *why;
    const auto* record = std::get_if<PropertyRecord>(&outcome);
    if (record && record->properties.kind == filesystem::PathProperties::Kind::Member)
        return ItemContext{.source_member = record->properties.member};
    return ItemContext{};
}

std::string refusal_line(std::uint32_t mount_id, std::string_view sentence) {
    return failure_line(mount_id, "invalidRequest", sentence);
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
    if (file_properties) {
        if (auto* refused = std::get_if<Refused>(&outcome)) co_return refusal_line(mount_id, refused->sentence);
        if (const auto* why = std::get_if<Unobtainable>(&outcome)) co_return unobtainable_line(mount_id, *why);
        const auto* record = std::get_if<PropertyRecord>(&outcome);
        if (!record) co_return failure_line(mount_id, "noMetadata", kNoMetadataSentence);
        std::string result = R"({"path":)";
        base::json::append_string(result, record->host_path, base::json::InvalidUtf8::Replace);
        result += R"(,"properties":)";
        if (auto written = write_property_fields(*record, result); !written) {
            QV_DEBUG(kLogTarget, "metadata properties could not be written", {"error", written.error()},
                     {"path", record->host_path});
            co_return lost_line(mount_id);
        }
        result += '}';
        co_return served_line(mount_id, result);
    }
    auto context_outcome = item_context_from_properties(outcome);
    if (auto* refused = std::get_if<Refused>(&context_outcome)) co_return refusal_line(mount_id, refused->sentence);
    if (const auto* why = std::get_if<Unobtainable>(&context_outcome)) co_return unobtainable_line(mount_id, *why);
    const auto& item = std::get<ItemContext>(context_outcome);
    if (!item.source_member) co_return served_line(mount_id, R"({"kind":"other"})");
    std::string result = R"({"kind":"sourceMember","member":)";
    base::json::append_string(result, *item.source_member, base::json::InvalidUtf8::Replace);
    result += '}';
    co_return served_line(mount_id, result);
}

namespace {

Awaitable<line_pipe::ReplyLine> answer_line(std::shared_ptr<const MetadataPipeContext> context,
                                            std::uint32_t mount_id, line_pipe::ReceivedLine line) {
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

// The lookup on the main pair, to its end whether or not its requester still
// waits: the pair carries one exchange at a time, and one left half done
// refuses every later request, so that the drive's own lookups and listings
// would fail as if the connection were lost. Its outcome goes to `answer`
// (dropped when the requester has gone).
Awaitable<void> enrich_exchange(filesystem::MountFileSystem& context, std::string host_path,
                                base::async::OneshotSender<EnrichedEntry> answer) {
    auto hold = co_await filesystem::hold_main_pair(context);
    auto found = co_await filesystem::bounded_main_pair_request(
        context, rudiv::filesystem::entry_metadata(host_path, hold.pair(), context.extended()));
    hold.release();
    if (!found) {
        const auto error = found.error().display();
        using Why = Unobtainable::Why;
        const auto category = found.error().category();
        const Why why = category == zezuz::error::ErrorCategory::Connection ? Why::ConnectionLost
                        : category == zezuz::error::ErrorCategory::RemotePath ? Why::NotFound
                                                                               : Why::Failed;
        // A failure of the connection category tells the mount its connection
        // is lost (once).
        (void)filesystem::errors::status_for_failure(context.loss_report(), std::move(found.error()));
        QV_DEBUG(kLogTarget, "ZID i member metadata is unavailable", {"error", error}, {"path", host_path});
        answer.send(std::unexpected(Unobtainable{.why = why, .error = error}));
        co_return;
    }
    auto& [items, warnings] = *found;
    for (const auto& warning : warnings)
        QV_DEBUG(kLogTarget, "ZEZUZ metadata enrichment warning", {"path", host_path}, {"warning", warning});
    if (items.empty()) {
        answer.send(std::unexpected(Unobtainable{}));
        co_return;
    }
    if (!answer.send(std::move(items.back())))
        QV_DEBUG(kLogTarget, "ZID i properties answered after their client left", {"path", host_path});
}

// The exchange runs as a task of the drive (whose teardown ends it before
// anything it uses goes); a requester that leaves (its pipe client gone)
// only stops waiting for it.
Awaitable<EnrichedEntry> enrich_on_mount(std::weak_ptr<filesystem::MountFileSystem> weak, std::string host_path) {
    auto context = weak.lock();
    if (!context) co_return std::unexpected(Unobtainable{.why = Unobtainable::Why::ConnectionLost, .error = "the mount has stopped"});
    auto [answer, answered] = base::async::oneshot<EnrichedEntry>();
    context->spawn_task(enrich_exchange(*context, std::move(host_path), std::move(answer)));
    context.reset();
    auto entry = co_await answered.recv();
    if (!entry) co_return std::unexpected(Unobtainable{.why = Unobtainable::Why::ConnectionLost, .error = "the mount has stopped"});
    co_return std::move(*entry);
}

}  // namespace

HostEnrichment mount_host_enrichment(std::weak_ptr<filesystem::MountFileSystem> weak) {
    return [weak](std::string host_path) { return enrich_on_mount(weak, std::move(host_path)); };
}

}  // namespace voduzo::metadata_pipe
