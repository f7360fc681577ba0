/*
 * Carries out one content request on a borrowed connection pair and turns the outcome into a
 * ContentResponse or a boxed error. run_session_operation refuses the kinds that cannot run
 * without a command session, then hands the payload to the coroutine for its kind. The coroutines
 * share no state; a file handle opened by one request is known to later ones only because the
 * caller passes it back in.
 */
#include "mount/src/filesystem/content_session/operation.hpp"

#include "mount/src/filesystem/directory/changes.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/filesystem/session_pair_read.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/qsys/storage/storage.hpp"

#include <algorithm>
#include <limits>

namespace voduzo::filesystem::content_session {

using boost::asio::awaitable;
using Answer = base::Result<ContentResponse>;

namespace {

// The error keeps its own type inside the box, so that the session can still read its category and
// decide whether the connection stays.
base::BoxedError boxed(zezuz::ZezuzError error) { return base::box<zezuz::ZezuzError>(std::move(error)); }

base::BoxedError invalid_input(std::string text) {
    return boxed(zezuz::error::from_io_error(base::IoError(base::IoErrorKind::InvalidInput, std::move(text))));
}

// Never negative: a clock reading before the start counts as zero.
base::async::Duration elapsed_since(base::async::Clock& clock, base::async::TimePoint start) {
    return std::max(base::async::Duration::zero(), clock.now() - start);
}

// Both steps must succeed; if the link targets cannot be resolved, the whole listing fails instead
// of showing the links' own data.
awaitable<Answer> list_directory(ConnectionPair pair, const DirectoryRequest& request) {
    auto entries = co_await rudiv::ifs::list_directory(pair.file, request.path);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    // Links show what the host reaches through them, never their own bytes.
    if (auto shown = co_await rudiv::ifs::show_link_targets(pair.file, request.path, *entries); !shown)
        co_return std::unexpected(std::move(shown.error()));
    co_return DirectoryAnswer{std::move(*entries)};
}

// Answers with the full listing, with the difference from the previous one, or with "unchanged".
// It dereferences the command session, whose presence run_session_operation has checked.
awaitable<Answer> list_qsys_directory(ConnectionPair pair, const QsysDirectoryRequest& request,
                                      base::async::Duration queue_wait, base::async::TimePoint remote_start,
                                      base::async::Clock& clock) {
    // Static, so the reference bound to it on the next line stays valid across the suspensions
    // below.
    static const rudiv::filesystem::ListingFilters kNoFilters{};
    const auto& filters = request.filters ? *request.filters : kNoFilters;
    rudiv::qsys::CommandFileSessionPair sessions{*pair.command, pair.file};
    auto listed =
        co_await rudiv::filesystem::list_with_member_metadata(request.path, sessions, filters, request.extended_names);
    if (!listed) co_return std::unexpected(boxed(std::move(listed.error())));
    // Taken before the entries are converted and compared, so the reported time leaves that local
    // work out.
    const auto elapsed = elapsed_since(clock, remote_start);
    auto details = directory::details_of(std::move(listed->first));
    if (!request.previous_details)
        co_return QsysListingAnswer{std::move(details), {}, std::move(listed->second), queue_wait, elapsed};
    // If the previous listing held A and B and the new one holds the same A and a C, the answer
    // carries C as an entry and B as a removed name.
    auto changes = directory::compare_listing_names(*request.previous_details, details);
    if (changes.empty()) co_return QsysListingUnchanged{queue_wait, elapsed};
    co_return QsysListingAnswer{std::move(changes.upserted), std::move(changes.removed), std::move(listed->second),
                                queue_wait, elapsed};
}

// The checks a range passes before the file is opened.
base::Result<void> check_range(const rudiv::ifs::FileServiceSession& file, const std::string& normalized,
                               const RangeRequest& request) {
    if (auto refused = rudiv::ifs::reject_qsys_object_read(normalized, false); !refused)
        return std::unexpected(base::box<base::IoError>(std::move(refused.error())));
    if (auto ok = rudiv::ifs::check_offset_datastream_level(request.offset, file.datastream_level); !ok)
        return std::unexpected(base::text_error(std::move(ok.error())));
    // An empty range has no last byte; without this return, length - 1 would wrap to 4294967295.
    if (request.length == 0) return {};
    const std::uint64_t span = request.length - 1;
    // Written as a subtraction because offset + span could itself wrap. An offset 4 below the
    // maximum passes with length 5 (span 4, the last byte is the maximum itself) and is refused
    // with length 6.
    if (request.offset > std::numeric_limits<std::uint64_t>::max() - span)
        return std::unexpected(base::text_error("read offset overflow"));
    // The last byte is checked as well as the first, since a range may start at an offset the
    // datastream level allows and end beyond it.
    if (auto ok = rudiv::ifs::check_offset_datastream_level(request.offset + span, file.datastream_level); !ok)
        return std::unexpected(base::text_error(std::move(ok.error())));
    return {};
}

// Opens, reads and closes within the one request, so no handle outlives it when the operation runs
// to its end.
awaitable<Answer> read_range(ConnectionPair pair, const RangeRequest& request) {
    const std::string normalized = rudiv::ifs::normalize_remote_path(request.path);
    if (auto checked = check_range(pair.file, normalized, request); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto opened = co_await rudiv::ifs::read::open_for_read(pair.file, normalized);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // An offset at or past the end gives 0 instead of an unsigned wrap. With a size of 100 and 64
    // bytes asked for, offset 90 leaves 10 to read and offset 120 leaves none.
    const std::uint64_t available = opened->size > request.offset ? opened->size - request.offset : 0;
    // The cast loses nothing: the minimum is never above request.length, which has 32 bits.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(request.length, available));
    auto bytes =
        co_await rudiv::ifs::read::read_range(pair.file, normalized, request.offset, opened->handle, length, false);
    // Closed before the read's result is looked at, so that a failed read does not leave the file
    // open on the host. If both fail, the read's error is the one reported.
    auto closed = co_await rudiv::ifs::close_file(pair.file, normalized, opened->handle);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return BytesAnswer{std::move(*bytes)};
}

awaitable<Answer> buffered_read(ConnectionPair pair, const BufferedReadRequest& request) {
    auto read =
        co_await rudiv::filesystem::read_via_session_pair({*pair.command, pair.file}, request.path, request.size_limit);
    if (!read) co_return std::unexpected(boxed(std::move(read.error())));
    co_return BytesAnswer{std::move(read->content)};
}

// The handle is left open for the caller, who passes it to later handle reads and gives it back
// with a close request.
awaitable<Answer> open_file(ConnectionPair pair, const OpenRequest& request) {
    auto opened = co_await rudiv::ifs::read::open_for_read(pair.file, request.path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return OpenedAnswer{opened->handle};
}

// Reads through a handle the caller already holds and leaves it open, also on failure.
awaitable<Answer> read_handle(ConnectionPair pair, const HandleReadRequest& request) {
    auto bytes =
        co_await rudiv::ifs::read::read_at(pair.file, request.path, request.offset, request.handle, request.length);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return BytesAnswer{std::move(*bytes)};
}

awaitable<Answer> close_handle(ConnectionPair pair, const CloseRequest& request) {
    auto closed = co_await rudiv::ifs::close_handle(pair.file, request.path, request.handle);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return DoneAnswer{};
}

// The storage query (with a command side) and the file-service probe both run;
// the storage failure wins over the probe's.
awaitable<Answer> check_health(ConnectionPair pair) {
    std::optional<zezuz::ZezuzError> storage_failure;
    if (pair.command) {
        auto storage = co_await rudiv::qsys::storage::retrieve_system_storage(pair.command->channel);
        if (!storage) storage_failure = std::move(storage.error());
    }
    auto probe = co_await rudiv::ifs::check_root_attributes(pair.file);
    // Looked at only now, so that a storage failure does not keep the probe from running. Without
    // a command session the probe alone decides.
    if (storage_failure) co_return std::unexpected(boxed(std::move(*storage_failure)));
    if (!probe) co_return std::unexpected(boxed(std::move(probe.error())));
    co_return DoneAnswer{};
}

// Reads the content first and the attributes afterwards: a change made during the read then shows
// up as a mismatch. Attributes fetched before the read could not reveal it.
awaitable<Answer> fill_cache(ConnectionPair pair, const CacheFillRequest& request) {
    base::Result<std::vector<std::uint8_t>> content = std::vector<std::uint8_t>{};
    if (request.by_handle) {
        // The open handle is read from offset 0 for the expected size; the other branch reads by
        // path and is bounded by size_limit instead.
        content = co_await rudiv::ifs::read::read_at(pair.file, request.path, 0, request.handle,
                                                     static_cast<std::uint32_t>(request.expected.size));
    } else {
        auto document =
            co_await rudiv::ifs::read::read_source_document(std::nullopt, pair.file, request.path, request.size_limit);
        if (document) content = std::move(document->bytes);
        else content = std::unexpected(std::move(document.error()));
    }
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto now = co_await rudiv::ifs::path_attributes(pair.file, request.path);
    if (!now) co_return std::unexpected(std::move(now.error()));
    // All three values must match. A rewrite of the same length within the same second, say 500
    // bytes at second 1000 with nanoseconds 0 and then 250, differs in the last value alone.
    const bool unchanged = now->size == request.expected.size &&
                           now->modified_seconds == request.expected.modified_seconds &&
                           now->modified_nanos == request.expected.modified_nanoseconds;
    // A changed file is an answer and not an error, so the session keeps its connection; the bytes
    // just read are dropped.
    if (!unchanged) co_return ChangedAnswer{};
    co_return BytesAnswer{std::move(*content)};
}

}  // namespace

// The request is taken by reference and read after suspensions, so the caller must keep it alive
// until the coroutine has finished.
awaitable<Answer> run_session_operation(ConnectionPair pair, const ContentRequest& request,
                                        base::async::Duration queue_wait, base::async::TimePoint remote_start,
                                        base::async::Clock& clock) {
    // Must come before the dispatch, because the coroutines of these two kinds dereference
    // pair.command unchecked. The health check copes with a missing command session itself.
    if (!pair.command) {
        if (request.kind() == ContentRequestKind::QsysDirectory)
            co_return std::unexpected(invalid_input("QSYS listing requires a command/file session pair"));
        if (request.kind() == ContentRequestKind::BufferedRead)
            co_return std::unexpected(invalid_input("buffered read requires a command/file session pair"));
    }
    // The kind is the variant's index, so each std::get matches as long as the enum and the
    // variant list their entries in the same order. A new kind must go to the same position in
    // both.
    switch (request.kind()) {
        case ContentRequestKind::Directory:
            co_return co_await list_directory(pair, std::get<DirectoryRequest>(request.payload));
        case ContentRequestKind::QsysDirectory:
            co_return co_await list_qsys_directory(pair, std::get<QsysDirectoryRequest>(request.payload), queue_wait,
                                                   remote_start, clock);
        case ContentRequestKind::Range:
            co_return co_await read_range(pair, std::get<RangeRequest>(request.payload));
        case ContentRequestKind::BufferedRead:
            co_return co_await buffered_read(pair, std::get<BufferedReadRequest>(request.payload));
        case ContentRequestKind::Open:
            co_return co_await open_file(pair, std::get<OpenRequest>(request.payload));
        case ContentRequestKind::HandleRead:
            co_return co_await read_handle(pair, std::get<HandleReadRequest>(request.payload));
        case ContentRequestKind::Close:
            co_return co_await close_handle(pair, std::get<CloseRequest>(request.payload));
        case ContentRequestKind::Health:
            co_return co_await check_health(pair);
        case ContentRequestKind::CacheFill:
            co_return co_await fill_cache(pair, std::get<CacheFillRequest>(request.payload));
    }
    co_return std::unexpected(base::text_error("unknown content request kind"));
}

}  // namespace voduzo::filesystem::content_session
