#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/log_fields.hpp"

#include "mount/src/filesystem/cache/upkeep.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"

#include "rudiv/src/filesystem/range_write.hpp"

#include "base/log/log.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;
using errors::NtStatus;
template <class T>
using Status = std::expected<T, NtStatus>;

constexpr std::uint32_t kModifiedFilter = 0x1C;
constexpr std::uint32_t kModifiedAction = 3;

// What the first step under the state lock found.
struct WriteStart {
    WriteRange range;
    std::string path;
    bool buffered_content = false;
};

Status<WriteStart> begin_write(MountFileSystem& context, MountFileContext& file, const volume::WriteRequest& request) {
    auto state = file.state()->lock();
    if (!state) return std::unexpected(state.error());
    auto& open = **state;
    if (auto allowed = check_modify(context, open); !allowed) return std::unexpected(allowed.error());
    if (open.metadata.directory) return std::unexpected(errors::STATUS_FILE_IS_A_DIRECTORY);
    auto range = effective_range(open.metadata.size, request);
    if (!range) return std::unexpected(range.error());
    return WriteStart{*range, open.remote_path, open.buffered_content != nullptr};
}

// The staleness check of the buffered road: once per handle, before its
// first non-empty write. The host is asked with the state lock released; a
// handle renamed or re-stamped meanwhile is refused.
base::async::Awaitable<Status<void>> check_not_stale(HostContexts& host, MountFileContext& file) {
    std::optional<cache::ContentStamp> expected;
    std::optional<cache::ContentStamp> kept_stamp;
    std::string kept_path;
    std::uint32_t process_id = 0;
    {
        auto state = file.state()->lock();
        if (!state) co_return std::unexpected(state.error());
        auto& open = **state;
        if (open.validated_for_write || !open.buffered_content) co_return Status<void>{};
        auto version = source::write::expected_version(host.baselines(), open);
        if (!version) co_return std::unexpected(version.error());
        expected = std::move(*version);
        kept_stamp = open.content_stamp;
        kept_path = open.remote_path;
        process_id = open.process_id;
    }
    auto current = co_await source::write::remote_entry(host.source_writes(), kept_path);
    if (!current) co_return std::unexpected(current.error());
    if (auto checked = source::write::check_version(host.baselines(), process_id, kept_path, expected, *current);
        !checked)
        co_return checked;
    auto state = file.state()->lock();
    if (!state) co_return std::unexpected(state.error());
    auto& open = **state;
    if (open.remote_path != kept_path || open.content_stamp != kept_stamp) {
        open.validated_for_write = false;
        co_return std::unexpected(errors::STATUS_SHARING_VIOLATION);
    }
    source::write::accept_writer(open);
    co_return Status<void>{};
}

// Sends the whole text back right after a write that completed it.
base::async::Awaitable<Status<void>> write_back_now(HostContexts& host, MountFileContext& file) {
    auto& context = host.context();
    std::string kept_path;
    std::optional<cache::ContentStamp> kept_stamp;
    cache::SharedBytes content;
    {
        auto state = file.state()->lock();
        if (!state) co_return std::unexpected(state.error());
        auto& open = **state;
        if (!open.dirty || open.delete_on_close) co_return Status<void>{};
        if (auto allowed = check_modify(context, open); !allowed) co_return allowed;
        if (!source::write::rewrite_complete(open)) {
            open.validated_for_write = false;
            co_return std::unexpected(errors::STATUS_INVALID_PARAMETER);
        }
        kept_path = open.remote_path;
        kept_stamp = open.content_stamp;
        content = open.buffered_content;
    }
    if (!content) co_return std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION);
    auto gate = co_await content_session::acquire_mutation_gate(context.consistency_gate());
    auto written = co_await source::write::write_member_content(host.source_writes(), kept_path, *content, kept_stamp);
    auto state = file.state()->lock();
    if (!state) co_return std::unexpected(state.error());
    auto& open = **state;
    if (!written) {
        open.validated_for_write = false;
        co_return std::unexpected(written.error());
    }
    if (open.remote_path != kept_path || open.content_stamp != kept_stamp) {
        open.validated_for_write = false;
        co_return std::unexpected(errors::STATUS_SHARING_VIOLATION);
    }
    co_return source::write::record_write_back(host, open, content->size(), std::move(*written));
}

base::async::Awaitable<Status<void>> write_buffered(HostContexts& host, MountFileContext& file, const WriteRange& range,
                                                    std::span<const std::uint8_t> data) {
    auto& context = host.context();
    if (range.length != 0) {
        if (auto fresh = co_await check_not_stale(host, file); !fresh) co_return fresh;
    }
    bool send_now = false;
    {
        auto state = file.state()->lock();
        if (!state) co_return std::unexpected(state.error());
        auto& open = **state;
        if (auto allowed = check_modify(context, open); !allowed) co_return allowed;
        auto written = source::write::write_into_buffer(open, range.start, data, context.max_file_size(),
                                                        std::chrono::system_clock::now());
        if (!written) co_return std::unexpected(written.error());
        QV_DEBUG(kWriteLogTarget, "buffered asynchronous IFS write", {"path", open.remote_path},
                 {"offset", range.start}, {"bytes", range.length});
        send_now = written->write_back_now;
    }
    if (!send_now) co_return Status<void>{};
    co_return co_await write_back_now(host, file);
}

base::async::Awaitable<Status<void>> write_direct(HostContexts& host, MountFileContext& file, const std::string& path,
                                                  const WriteRange& range, std::span<const std::uint8_t> data) {
    auto& context = host.context();
    auto& clock = context.clock();
    auto gate = co_await content_session::acquire_mutation_gate(context.consistency_gate());
    const auto lock_started = clock.now();
    auto hold = co_await hold_main_pair(context);
    const auto lock_wait = clock.now() - lock_started;
    const auto remote_started = clock.now();
    auto pair = hold.pair();
    auto written = co_await bounded_main_pair_request(
        context, rudiv::filesystem::write_file_range(pair.command, pair.files, path, data, range.start, false, true));
    const auto remote_time = clock.now() - remote_started;
    hold.release();
    if (!written)
        co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(written.error())));
    if (auto dropped = cache::invalidate_path(host.upkeep(), path); !dropped) co_return dropped;
    queue_change_notifications(context, path, kModifiedFilter, kModifiedAction);
    QV_DEBUG(kIfsWriteLogTarget, "completed asynchronous ZEZUZ range write", {"path", path}, {"offset", range.start},
             {"bytes", range.length}, {"lock_wait_us", whole_microseconds(lock_wait)},
             {"remote_us", whole_microseconds(remote_time)});
    gate.reset();
    if (*written != range.length) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    auto state = file.state()->lock();
    if (!state) co_return std::unexpected(state.error());
    auto& open = **state;
    open.metadata.size = std::max(open.metadata.size, range.end);
    if (!open.metadata.buffered) set_modified_time(open.metadata, std::chrono::system_clock::now());
    QV_DEBUG(kWriteLogTarget, "wrote asynchronous IFS file range", {"path", path}, {"offset", range.start},
             {"bytes", range.length});
    co_return Status<void>{};
}

}  // namespace

std::expected<WriteRange, errors::NtStatus> effective_range(std::uint64_t size, const volume::WriteRequest& request) {
    const std::uint64_t start = request.write_to_end_of_file ? size : request.offset;
    const std::uint64_t remaining = size > start ? size - start : 0;
    const std::uint64_t buffer = request.buffer.size();
    const std::uint64_t length = request.constrained_io && buffer >= remaining ? remaining : buffer;
    if (length > std::numeric_limits<std::uint64_t>::max() - start) return std::unexpected(errors::STATUS_DISK_FULL);
    return WriteRange{start, length, start + length};
}

base::async::Awaitable<std::expected<volume::WriteReply, errors::NtStatus>> write_task(
    SharedContext shared, std::shared_ptr<MountFileContext> file, volume::WriteRequest request) {
    auto& context = *shared;
    if (context.read_only()) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto operation = co_await file->operation_lock().lock();
    auto start = begin_write(context, *file, request);
    if (!start) co_return std::unexpected(start.error());
    const auto data = request.buffer.first(static_cast<std::size_t>(start->range.length));
    HostContexts host(context);
    Status<void> done;
    if (start->buffered_content) done = co_await write_buffered(host, *file, start->range, data);
    else if (start->range.length != 0) done = co_await write_direct(host, *file, start->path, start->range, data);
    if (!done) co_return std::unexpected(done.error());
    auto state = file->state()->lock();
    if (!state) co_return std::unexpected(state.error());
    co_return volume::WriteReply{.bytes_transferred = static_cast<std::uint32_t>(start->range.length),
                                 .file_info = fill_file_info((*state)->remote_path, (*state)->metadata)};
}

void write(SharedContext context, volume::FileContextRef handle, volume::WriteRequest request,
           volume::PendingReply<volume::WriteReply> reply) {
    auto file = std::dynamic_pointer_cast<MountFileContext>(handle);
    if (!file) return reply.fail(errors::STATUS_INVALID_PARAMETER);
    auto& runtime = context->runtime();
    answer_later(runtime, "write", std::move(reply), write_task(std::move(context), std::move(file), request));
}

}  // namespace voduzo::filesystem::operations
