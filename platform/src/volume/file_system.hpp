#pragma once
// The volume layer: the operations a mounted drive answers, in the shape the
// drive's operations are written against, independent of the kernel
// interface that binds them (an adapter turns kernel requests into these
// calls and their answers into kernel replies).
//
// Names are drive paths (UTF-8, backslash-separated, "\" is the drive root);
// node ids, inode numbers and lookup counts are the adapter's business. An
// open entry is a FileContext the file system creates in open() or create()
// and receives back in every later call on that open entry.
//
// Threads: the synchronous members run on the adapter's dispatcher threads,
// several at a time, and may block there for host work; they are never
// called from the file system's own runtime threads. read(), write() and
// read_directory() return promptly and answer through their PendingReply
// (see pending_reply.hpp), possibly from another thread.
//
// Order per open entry, which the adapter keeps: open/create, then any other
// calls, then cleanup() when the last handle goes, then close() once, after
// every pending request of the entry was answered.
//
// Requests the drive does not serve (setting the label or security,
// reparse points, streams, extended attributes, device controls) are not
// members: the adapter refuses them with STATUS_INVALID_DEVICE_REQUEST.

#include "platform/src/volume/pending_reply.hpp"
#include "platform/src/volume/records.hpp"
#include "platform/src/volume/status.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::volume {

// The file system's state of one open entry.
class FileContext {
public:
    virtual ~FileContext() = default;
};
using FileContextRef = std::shared_ptr<FileContext>;

// The process on whose behalf a request runs (0 when unknown): the same for
// every request of one process, never that of an ended process whose id the
// system gave to a later one.
struct Caller {
    std::uint32_t process_id = 0;
};

struct OpenRequest {
    std::string file_name;
    std::uint32_t create_options = 0;
    std::uint32_t granted_access = 0;
    Caller caller;
};

struct CreateRequest {
    std::string file_name;
    std::uint32_t create_options = 0;
    std::uint32_t granted_access = 0;
    std::uint32_t file_attributes = 0;
    // A hint of the size to come; a created file starts empty.
    std::uint64_t allocation_size = 0;
    Caller caller;
};

struct OverwriteRequest {
    std::uint32_t file_attributes = 0;
    bool replace_file_attributes = false;
    std::uint64_t allocation_size = 0;
};

// An entry opened or created: its context, what it reports and the name as
// the file system normalised it.
struct Opened {
    FileContextRef context;
    FileInfo file_info;
    std::string normalized_name;
    // The file system holds the entry's content buffered (a source member
    // shown as text, whose size is known only once it is read): the kernel
    // keeps neither its content nor its attributes, so every read, write and
    // size query reaches the file system.
    bool buffered = false;
};

// The caller's buffer stays valid until the request is answered.
struct ReadRequest {
    std::span<std::uint8_t> buffer;
    std::uint64_t offset = 0;
};

struct WriteRequest {
    std::span<const std::uint8_t> buffer;
    std::uint64_t offset = 0;
    bool write_to_end_of_file = false;
    // Paging I/O that must not extend the file.
    bool constrained_io = false;
};

struct WriteReply {
    std::uint32_t bytes_transferred = 0;
    FileInfo file_info;
};

// Where a directory read puts its entries; the adapter's buffer, valid until
// the request is answered.
class DirectoryBuffer {
public:
    virtual ~DirectoryBuffer() = default;
    // Adds one entry; false when it does not fit (it was not added).
    virtual bool add(const DirInfo& entry) = 0;
    // Marks the end of the directory: no entries follow the last one added.
    virtual void add_end() = 0;
    // What the buffer holds so far, in the adapter's own measure; the answer
    // of the directory read.
    virtual std::uint32_t bytes_transferred() const = 0;
};

struct ReadDirectoryRequest {
    // The exact name of one child to answer alone, when given.
    std::optional<std::string> pattern;
    // The last name already returned; entries after it come next (empty:
    // start of the enumeration).
    std::string marker;
};

// Where pending change notifications go: the kernel's view of the drive.
// What becomes of a notification the sink could not deliver is the file
// system's decision.
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    // Opens one delivery; on a failure the file system delivers nothing now
    // and calls end_batch().
    virtual NtStatus begin_batch() { return STATUS_SUCCESS; }
    virtual NtStatus notify(const ChangeNotification& notification) = 0;
    virtual void end_batch() {}
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual Outcome<VolumeInfo> get_volume_info() = 0;

    // Attributes and security of a name, before it is opened.
    virtual Outcome<EntrySecurity> get_security_by_name(std::string_view file_name) = 0;
    virtual Outcome<SecurityDescriptor> get_security(const FileContextRef& context) = 0;

    virtual Outcome<Opened> open(const OpenRequest& request) = 0;
    virtual Outcome<Opened> create(const CreateRequest& request) = 0;
    // Truncates an open file for a caller that replaces it.
    virtual Outcome<FileInfo> overwrite(const FileContextRef& context, const OverwriteRequest& request) = 0;

    // The last handle of the entry was closed: delete it when asked to
    // (CleanupFlag::Delete or an earlier set_delete), else write back what
    // is pending. A deletion that did not happen is the answer, for a caller
    // that reports it (an unlink); write-back failures are the file
    // system's to log.
    virtual Outcome<void> cleanup(const FileContextRef& context, std::string_view file_name, CleanupFlags flags) = 0;
    // The entry's last reference from the kernel side; the context is done.
    virtual void close(FileContextRef context) = 0;

    virtual void read(FileContextRef context, ReadRequest request, PendingReply<std::uint32_t> reply) = 0;
    virtual void write(FileContextRef context, WriteRequest request, PendingReply<WriteReply> reply) = 0;
    // A write finished within the call, when the file system can do so
    // without waiting for anything: its reply. `request.buffer` is the
    // caller's and valid only during the call (nothing of it is kept
    // by reference). Nothing when the write has to take write() instead.
    virtual std::optional<Outcome<WriteReply>> write_at_once(const FileContextRef&, const WriteRequest&) {
        return std::nullopt;
    }
    // Without a context: a flush of the whole volume, answered without info.
    virtual Outcome<std::optional<FileInfo>> flush(const FileContextRef& context) = 0;

    virtual Outcome<FileInfo> get_file_info(const FileContextRef& context) = 0;
    virtual Outcome<FileInfo> set_basic_info(const FileContextRef& context, const BasicInfo& info) = 0;
    virtual Outcome<FileInfo> set_file_size(const FileContextRef& context, std::uint64_t new_size,
                                            bool set_allocation_size) = 0;
    virtual Outcome<void> rename(const FileContextRef& context, std::string_view file_name,
                                 std::string_view new_file_name, bool replace_if_exists) = 0;
    // Records (or clears) the wish to delete the entry at cleanup.
    virtual Outcome<void> set_delete(const FileContextRef& context, std::string_view file_name, bool delete_file) = 0;

    // Fills `buffer` with the entries after the request's marker; the reply
    // carries buffer.bytes_transferred().
    virtual void read_directory(FileContextRef context, ReadDirectoryRequest request, DirectoryBuffer& buffer,
                                PendingReply<std::uint32_t> reply) = 0;
    virtual Outcome<DirInfo> get_dir_info_by_name(const FileContextRef& context, std::string_view file_name) = 0;

    // Hands the pending change notifications to the sink; called by the
    // adapter's notification timer.
    virtual void deliver_notifications(NotificationSink& sink) = 0;

    // The adapter's dispatcher ended (normally: by an unmount).
    virtual void dispatcher_stopped(bool normally) = 0;
};

}  // namespace platform::volume
