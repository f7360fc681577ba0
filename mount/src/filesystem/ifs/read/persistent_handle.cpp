#include "mount/src/filesystem/ifs/read/persistent_handle.hpp"

#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/main_pair.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"

#include "base/log/log.hpp"

#include <utility>

namespace voduzo::filesystem::ifs::read {

using boost::asio::awaitable;

namespace {

awaitable<DriveResult<PersistentHandle>> open_on_content_session(
    std::shared_ptr<content_session::ContentSession> session, std::string path) {
    auto run = content_session::run_request(std::move(session),
                                            content_session::ContentRequest{content_session::OpenRequest{path}});
    auto answer = co_await std::move(run);
    if (!answer) co_return std::unexpected(answer.error());
    const auto* opened = std::get_if<content_session::OpenedAnswer>(&*answer);
    if (!opened) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    co_return PersistentHandle{HandleLocation::ContentSession, opened->handle};
}

awaitable<DriveResult<PersistentHandle>> open_on_main_file(MountFileSystem& context, std::string path) {
    auto files = co_await context.main_pair().files.lock.acquire();
    auto open = rudiv::ifs::read::open_for_read(context.main_pair().files.session, path);
    auto opened = co_await bounded_file_session_request(context, std::move(open));
    files.reset();
    if (!opened)
        co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(opened.error())));
    QV_DEBUG(kHandleLogTarget, "opened persistent ZID i read handle", {"path", path}, {"handle", opened->handle});
    co_return PersistentHandle{HandleLocation::MainFile, opened->handle};
}

awaitable<DriveResult<PersistentHandle>> open_host_handle(MountFileSystem& context, std::string path) {
    auto gate = co_await content_session::acquire_read_gate(context.consistency_gate());
    if (context.content_session()) {
        auto open = open_on_content_session(context.content_session(), std::move(path));
        co_return co_await std::move(open);
    }
    auto open = open_on_main_file(context, std::move(path));
    co_return co_await std::move(open);
}

}  // namespace

bool wants_persistent_handle(const MountFileSystem& context, const EntryMetadata& metadata,
                             std::uint32_t granted_access) {
    return (granted_access & kDataOrAttributeRights) == kReadDataOnly && context.persistent_handles() &&
           !metadata.directory && !metadata.buffered;
}

DriveResult<std::optional<PersistentHandle>> open_persistent_handle(MountFileSystem& context,
                                                                    const std::string& remote_path,
                                                                    const EntryMetadata& metadata,
                                                                    std::uint32_t granted_access) {
    if (!wants_persistent_handle(context, metadata, granted_access)) return std::nullopt;
    auto opened = context.runtime().block_on(open_host_handle(context, remote_path));
    if (!opened) return std::unexpected(opened.error());
    return *opened;
}

awaitable<DriveResult<void>> close_host_handle(MountFileSystem& context, std::string remote_path,
                                               PersistentHandle handle) {
    switch (handle.location) {
        case HandleLocation::None:
            co_return DriveResult<void>{};
        case HandleLocation::ContentSession: {
            if (!context.content_session()) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
            auto run = content_session::run_request(
                context.content_session(),
                content_session::ContentRequest{content_session::CloseRequest{std::move(remote_path), handle.handle}});
            auto answer = co_await std::move(run);
            if (!answer) co_return std::unexpected(answer.error());
            co_return DriveResult<void>{};
        }
        case HandleLocation::MainFile: {
            auto files = co_await context.main_pair().files.lock.acquire();
            auto close = rudiv::ifs::close_handle(context.main_pair().files.session, remote_path, handle.handle);
            auto closed = co_await bounded_file_session_request(context, std::move(close));
            files.reset();
            if (!closed)
                co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(closed.error())));
            QV_DEBUG(kHandleLogTarget, "closed persistent ZID i read handle", {"path", remote_path},
                     {"handle", handle.handle});
            co_return DriveResult<void>{};
        }
    }
    co_return DriveResult<void>{};
}

DriveResult<void> close_persistent_handle(MountFileSystem& context, OpenFileState& state) {
    const PersistentHandle handle = std::exchange(state.persistent_handle, PersistentHandle{});
    if (handle.location == HandleLocation::None) return {};
    return context.runtime().block_on(close_host_handle(context, state.remote_path, handle));
}

}  // namespace voduzo::filesystem::ifs::read
