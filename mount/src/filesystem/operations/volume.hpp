/*
 * Presents one drive to the platform's volume layer through its `FileSystem` interface. Per-file
 * state travels in the handles passed in, so the object itself holds nothing but the shared
 * context. Results come back in three ways: as a returned outcome, through a pending reply for
 * work that may end later, or as the immediate write's optional outcome, where empty means the
 * ordinary write has to take over.
 */
#pragma once
// The drive as the volume layer sees it: the operation table. Each member
// hands its call to the operation's own source (open, create, read, write,
// read_directory, close, file_info, rename, ...), which runs it in the
// synchronous or asynchronous operation frame.

#include "mount/src/filesystem/context.hpp"

#include "platform/src/volume/file_system.hpp"

namespace voduzo::filesystem::operations {

class DriveVolume : public platform::volume::FileSystem {
public:
    // `context` must not be null: the members dereference it without a check.
    explicit DriveVolume(SharedContext context) : context_(std::move(context)) {}

    // The reference is good only while some owner keeps the context; work that may outlive this
    // object needs the shared pointer.
    MountFileSystem& context() { return *context_; }

    platform::volume::Outcome<platform::volume::VolumeInfo> get_volume_info() override;
    platform::volume::Outcome<platform::volume::EntrySecurity> get_security_by_name(
        std::string_view file_name) override;
    platform::volume::Outcome<platform::volume::SecurityDescriptor> get_security(
        const platform::volume::FileContextRef& context) override;
    platform::volume::Outcome<platform::volume::Opened> open(const platform::volume::OpenRequest& request) override;
    platform::volume::Outcome<platform::volume::Opened> create(const platform::volume::CreateRequest& request) override;
    platform::volume::Outcome<platform::volume::FileInfo> overwrite(
        const platform::volume::FileContextRef& context, const platform::volume::OverwriteRequest& request) override;
    platform::volume::Outcome<void> cleanup(const platform::volume::FileContextRef& context, std::string_view file_name,
                                            platform::volume::CleanupFlags flags) override;
    void close(platform::volume::FileContextRef context) override;
    // Can block before the read starts, while other entries' gathered writes to the same file are
    // sent.
    void read(platform::volume::FileContextRef context, platform::volume::ReadRequest request,
              platform::volume::PendingReply<std::uint32_t> reply) override;
    // `request` is copied but its buffer is only a view, so the bytes must stay valid until
    // `reply` is answered. Constrained I/O cuts a write at the file's end: 200 bytes at offset 900
    // of a 1000-byte file transfer 100.
    void write(platform::volume::FileContextRef context, platform::volume::WriteRequest request,
               platform::volume::PendingReply<platform::volume::WriteReply> reply) override;
    // Does not wait for the entry's operation or state lock: a busy one gives an empty result.
    // `write` makes the same attempt itself, so calling this first is optional.
    std::optional<platform::volume::Outcome<platform::volume::WriteReply>> write_at_once(
        const platform::volume::FileContextRef& context, const platform::volume::WriteRequest& request) override;
    platform::volume::Outcome<std::optional<platform::volume::FileInfo>> flush(
        const platform::volume::FileContextRef& context) override;
    platform::volume::Outcome<platform::volume::FileInfo> get_file_info(
        const platform::volume::FileContextRef& context) override;
    platform::volume::Outcome<platform::volume::FileInfo> set_basic_info(
        const platform::volume::FileContextRef& context, const platform::volume::BasicInfo& info) override;
    platform::volume::Outcome<platform::volume::FileInfo> set_file_size(const platform::volume::FileContextRef& context,
                                                                        std::uint64_t new_size,
                                                                        bool set_allocation_size) override;
    platform::volume::Outcome<void> rename(const platform::volume::FileContextRef& context, std::string_view file_name,
                                           std::string_view new_file_name, bool replace_if_exists) override;
    platform::volume::Outcome<void> set_delete(const platform::volume::FileContextRef& context,
                                               std::string_view file_name, bool delete_file) override;
    // `buffer` is taken by reference while the answer may come later, so it has to outlive the
    // reply.
    void read_directory(platform::volume::FileContextRef context, platform::volume::ReadDirectoryRequest request,
                        platform::volume::DirectoryBuffer& buffer,
                        platform::volume::PendingReply<std::uint32_t> reply) override;
    platform::volume::Outcome<platform::volume::DirInfo> get_dir_info_by_name(
        const platform::volume::FileContextRef& context, std::string_view file_name) override;
    void deliver_notifications(platform::volume::NotificationSink& sink) override;
    void dispatcher_stopped(bool normally) override;

private:
    // Write tasks and batch senders hold this too, so destroying the volume object does not end a
    // context they still use.
    SharedContext context_;
};

}  // namespace voduzo::filesystem::operations
