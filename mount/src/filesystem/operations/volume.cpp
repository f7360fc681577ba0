/*
 * Forwards volume calls to free functions that work on the drive's shared context and on the
 * handle they are given. Volume information is the main exception: it is put together here from a
 * query over the main pair and the drive's label. Calls that return an outcome have their result
 * when they return, while reads, writes and directory listings carry a pending reply that can be
 * answered later. A read settles the other entries' writes itself before it starts; a write leaves
 * that to the function it calls, which first tries to answer at once.
 */
#include "mount/src/filesystem/operations/volume.hpp"

#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/operations/close.hpp"
#include "mount/src/filesystem/operations/create.hpp"
#include "mount/src/filesystem/operations/dispatcher_stopped.hpp"
#include "mount/src/filesystem/operations/entry_changes.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/open.hpp"
#include "mount/src/filesystem/operations/read.hpp"
#include "mount/src/filesystem/operations/read_directory.hpp"
#include "mount/src/filesystem/operations/write.hpp"

#include "rudiv/src/qsys/storage/storage.hpp"

namespace voduzo::filesystem::operations {

namespace volume = platform::volume;

volume::Outcome<volume::VolumeInfo> DriveVolume::get_volume_info() {
    auto& context = *context_;
    // Passed as a callable, so the host is asked only if `get` runs it; the calling thread then
    // blocks until the exchange is over. The context goes to the coroutine as a parameter, not a
    // capture, because a coroutine keeps its parameters in its frame but not the lambda object
    // that captures live in.
    auto query = [&context]() -> zezuz::Result<rudiv::qsys::storage::SystemStorage> {
        return context.runtime().block_on(
            [](MountFileSystem& c) -> boost::asio::awaitable<zezuz::Result<rudiv::qsys::storage::SystemStorage>> {
                // Has to live until the request below is done, since the request uses the channel
                // of the pair held here.
                auto hold = co_await hold_main_pair(c);
                co_return co_await bounded_main_pair_request(
                    c, rudiv::qsys::storage::retrieve_system_storage(hold.pair().command.channel));
            }(context));
    };
    auto report = [&context](const zezuz::ZezuzError& error) { note_connection_loss(context, error); };
    return volume_info(context.volume_space().get(query, report), context.volume_label());
}

volume::Outcome<volume::EntrySecurity> DriveVolume::get_security_by_name(std::string_view file_name) {
    return operations::get_security_by_name(*context_, file_name);
}

// The handle is not looked at: whichever one is given, the answer is the context's one descriptor.
volume::Outcome<volume::SecurityDescriptor> DriveVolume::get_security(const volume::FileContextRef&) {
    return context_->security_descriptor();
}

volume::Outcome<volume::Opened> DriveVolume::open(const volume::OpenRequest& request) {
    return operations::open(*context_, request);
}

volume::Outcome<volume::Opened> DriveVolume::create(const volume::CreateRequest& request) {
    return operations::create(*context_, request);
}

volume::Outcome<volume::FileInfo> DriveVolume::overwrite(const volume::FileContextRef& context,
                                                         const volume::OverwriteRequest& request) {
    return operations::overwrite(*context_, context, request);
}

// The name is dropped because the handle's state holds the entry's current path, which a rename
// re-points.
volume::Outcome<void> DriveVolume::cleanup(const volume::FileContextRef& context, std::string_view,
                                           volume::CleanupFlags flags) {
    return operations::cleanup(*context_, context, flags);
}

void DriveVolume::close(volume::FileContextRef context) { operations::close(*context_, std::move(context)); }

void DriveVolume::read(volume::FileContextRef context, volume::ReadRequest request,
                       volume::PendingReply<std::uint32_t> reply) {
    // Bytes another entry has gathered for this file may still be in memory, so they go to the
    // host first; a reader could otherwise miss a write already answered, say 100 KiB written
    // through a second handle. A refusal of those bytes stays with the entry that wrote them and
    // does not fail this read.
    if (auto settled = operations::settle_other_writers(*context_, context); !settled)
        return reply.fail(settled.error());
    // The handle is moved on only now, as the settling above still needed it.
    start_read(*context_, std::move(context), request, std::move(reply));
}

void DriveVolume::write(volume::FileContextRef context, volume::WriteRequest request,
                        volume::PendingReply<volume::WriteReply> reply) {
    // Takes the shared pointer, not `*context_`: the write task and the batch senders keep the
    // context alive after this call has returned.
    operations::write(context_, std::move(context), request, std::move(reply));
}

// An empty optional is not a failure: the request still has to go through `write`. With bytes
// gathered from offset 0 up to 65536, a write at 65536 can be answered here, while one at 131072
// does not continue them and is left to the task.
std::optional<volume::Outcome<volume::WriteReply>> DriveVolume::write_at_once(const volume::FileContextRef& context,
                                                                              const volume::WriteRequest& request) {
    return operations::write_now(context_, context, request);
}

volume::Outcome<std::optional<volume::FileInfo>> DriveVolume::flush(const volume::FileContextRef& context) {
    return operations::flush(*context_, context);
}

volume::Outcome<volume::FileInfo> DriveVolume::get_file_info(const volume::FileContextRef& context) {
    return operations::get_file_info(*context_, context);
}

volume::Outcome<volume::FileInfo> DriveVolume::set_basic_info(const volume::FileContextRef& context,
                                                              const volume::BasicInfo& info) {
    return operations::set_basic_info(*context_, context, info);
}

volume::Outcome<volume::FileInfo> DriveVolume::set_file_size(const volume::FileContextRef& context,
                                                             std::uint64_t new_size, bool set_allocation_size) {
    return operations::set_file_size(*context_, context, new_size, set_allocation_size);
}

volume::Outcome<void> DriveVolume::rename(const volume::FileContextRef& context, std::string_view file_name,
                                          std::string_view new_file_name, bool replace_if_exists) {
    return operations::rename(*context_, context, file_name, new_file_name, replace_if_exists);
}

// As in `cleanup`, the handle alone says which entry is meant.
volume::Outcome<void> DriveVolume::set_delete(const volume::FileContextRef& context, std::string_view,
                                              bool delete_file) {
    return operations::set_delete(*context_, context, delete_file);
}

void DriveVolume::read_directory(volume::FileContextRef context, volume::ReadDirectoryRequest request,
                                 volume::DirectoryBuffer& buffer, volume::PendingReply<std::uint32_t> reply) {
    // `context` is not moved on, so this call's reference ends on return; work that outlives the
    // call needs a reference of its own.
    operations::read_directory(*context_, context, std::move(request), buffer, std::move(reply));
}

volume::Outcome<volume::DirInfo> DriveVolume::get_dir_info_by_name(const volume::FileContextRef& context,
                                                                   std::string_view file_name) {
    return operations::get_dir_info_by_name(*context_, context, file_name);
}

void DriveVolume::deliver_notifications(volume::NotificationSink& sink) {
    notifications::deliver_pending(*context_->notification_queue(), sink);
}

void DriveVolume::dispatcher_stopped(bool normally) { operations::dispatcher_stopped(*context_, normally); }

}  // namespace voduzo::filesystem::operations
