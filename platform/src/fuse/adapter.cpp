#include "platform/src/fuse/adapter.hpp"

#include "platform/src/fuse/caller.hpp"
#include "platform/src/fuse/errno_map.hpp"
#include "platform/src/fuse/open_flags.hpp"
#include "platform/src/volume/names.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>

#include <fcntl.h>
#include <sys/statvfs.h>

namespace platform::fuse {

namespace {

constexpr std::string_view kLogTarget = "platform::fuse";

// The largest read, write or listing buffer a request may ask for; the kernel
// asks for at most a few pages more than 1 MiB.
constexpr std::size_t kMaxTransferBytes = 16u << 20;
// Entries fetched from the file system per directory read, and the most one
// open directory keeps.
constexpr std::size_t kListingBatch = 512;
constexpr std::size_t kMaxListingEntries = 1u << 22;
constexpr std::uint64_t kStatfsBlock = 4096;
// The start of the name a file unlinked while open takes until its last
// handle goes.
constexpr std::string_view kRemovedPrefix = ".voduzo-removed-";

constexpr std::uint32_t kAttributesOnly = volume::kFileReadAttributes | volume::kSynchronize;
constexpr std::uint32_t kListAccess = volume::kFileReadData | kAttributesOnly;
constexpr std::uint32_t kDeleteAccess = volume::kDelete | kAttributesOnly;

void reply_status(fuse_req_t req, volume::NtStatus status) { fuse_reply_err(req, errno_for_status(status)); }

Adapter& adapter_of(fuse_req_t req) { return *static_cast<Adapter*>(fuse_req_userdata(req)); }

volume::Caller caller_of(fuse_req_t req) {
    const fuse_ctx* context = fuse_req_ctx(req);
    return volume::Caller{
        .process_id = context ? adapter_of(req).processes().of_thread(static_cast<std::uint32_t>(context->pid)) : 0};
}

OpenHandle* handle_of(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<OpenHandle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
}

// The parent folder and the last name of a drive path ("\a\b" -> "\a", "b").
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
    const auto at = path.rfind('\\');
    if (at == path.npos) return {std::string_view("\\"), path};
    return {at == 0 ? std::string_view("\\") : path.substr(0, at), path.substr(at + 1)};
}

// The answer of a read, given to the kernel as soon as the file system
// sends it. Owns the buffer the file system reads into.
class ReadAnswer final : public volume::ReplyTarget<std::uint32_t> {
public:
    ReadAnswer(fuse_req_t req, std::size_t size, AnswersInFlight& in_flight)
        : req_(req), in_flight_(in_flight), size_(size), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {
        in_flight_.begin();
    }
    std::span<std::uint8_t> buffer() { return {buffer_.get(), size_}; }
    void complete(volume::Outcome<std::uint32_t> outcome) override {
        if (!outcome) {
            reply_status(req_, outcome.error());
        } else {
            fuse_reply_buf(req_, reinterpret_cast<const char*>(buffer_.get()), std::min<std::size_t>(*outcome, size_));
        }
        in_flight_.end();
    }

private:
    fuse_req_t req_;
    AnswersInFlight& in_flight_;
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

// The answer of a write; owns a copy of the data (the kernel's buffer is
// reused once the handler returns).
class WriteAnswer final : public volume::ReplyTarget<volume::WriteReply> {
public:
    WriteAnswer(fuse_req_t req, const char* data, std::size_t size, AnswersInFlight& in_flight)
        : req_(req), in_flight_(in_flight), size_(size), data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {
        std::memcpy(data_.get(), data, size);
        in_flight_.begin();
    }
    std::span<const std::uint8_t> data() const { return {data_.get(), size_}; }
    void complete(volume::Outcome<volume::WriteReply> outcome) override {
        if (!outcome) {
            reply_status(req_, outcome.error());
        } else {
            fuse_reply_write(req_, std::min<std::size_t>(outcome->bytes_transferred, size_));
        }
        in_flight_.end();
    }

private:
    fuse_req_t req_;
    AnswersInFlight& in_flight_;
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> data_;
};

// One batch of a directory's entries; its measure is the number of entries.
class ListingBatch final : public volume::DirectoryBuffer {
public:
    bool add(const volume::DirInfo& entry) override {
        if (entries.size() >= kListingBatch) return false;
        entries.push_back(entry);
        return true;
    }
    void add_end() override { ended = true; }
    std::uint32_t bytes_transferred() const override { return static_cast<std::uint32_t>(entries.size()); }

    std::vector<volume::DirInfo> entries;
    bool ended = false;
};

class ListingAnswer final : public volume::ReplyTarget<std::uint32_t> {
public:
    void complete(volume::Outcome<std::uint32_t> outcome) override { promise.set_value(outcome); }
    std::promise<volume::Outcome<std::uint32_t>> promise;
};

// Change notifications as the kernel's cache invalidations: the entry's
// attributes and content, and its name in its parent folder. Nodes the
// kernel does not hold need nothing.
class KernelNotifications final : public volume::NotificationSink {
public:
    KernelNotifications(fuse_session* session, const NodeTable& nodes) : session_(session), nodes_(nodes) {}

    volume::NtStatus notify(const volume::ChangeNotification& notification) override {
        int result = 0;
        const auto node = nodes_.node_of(notification.path);
        if (node) result = settle(fuse_lowlevel_notify_inval_inode(session_, *node, 0, 0));
        // The name is dropped when it is gone, or when the kernel may keep it
        // as absent. A name of an entry that is still there stays: dropping
        // it would cut the entry off its folder, and a process working in
        // that folder would lose its current directory.
        const bool name_changed = !node || notification.action == volume::kFileActionRemoved;
        const auto [parent, name] = split_path(notification.path);
        if (auto folder = nodes_.node_of(parent);
            name_changed && folder && !name.empty() && notification.path != "\\") {
            const int entry = settle(fuse_lowlevel_notify_inval_entry(session_, *folder, name.data(), name.size()));
            if (result == 0) result = entry;
        }
        if (result == 0) return volume::STATUS_SUCCESS;
        QV_DEBUG(kLogTarget, "kernel refused a cache invalidation", {"path", notification.path}, {"errno", -result});
        return volume::STATUS_UNSUCCESSFUL;
    }

private:
    // Nothing cached is nothing to invalidate.
    static int settle(int result) { return result == -ENOENT ? 0 : result; }

    fuse_session* session_;
    const NodeTable& nodes_;
};

// --- the operations table: C entry points that contain every fault ---

template <class F>
void guarded(fuse_req_t req, F&& body) {
    if (adapter_of(req).ending()) return (void)fuse_reply_err(req, EIO);
    try {
        body();
    } catch (const std::exception& e) {
        QV_ERROR(kLogTarget, "request handler failed", {"error", e.what()});
        fuse_reply_err(req, EIO);
    } catch (...) {
        QV_ERROR(kLogTarget, "request handler failed");
        fuse_reply_err(req, EIO);
    }
}

void op_init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Every listing carries the attributes, so `ls -l` needs no lookup per entry.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // No kernel write-back cache: with it the kernel takes a cached file's
    // size and modification time as its own, so a change another job makes
    // on the host would not show, and a failed write-back reaches close(2)
    // only as EIO or ENOSPC. Writes reach the file system at once instead,
    // so every failure reaches the writer with its own errno.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->max_readahead = std::max(conn->max_readahead, kReadAheadBytes);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] { adapter_of(req).lookup(req, parent, name); });
}
void op_forget(fuse_req_t req, fuse_ino_t node, std::uint64_t count) {
    try {
        adapter_of(req).forget(node, count);
    } catch (...) {
    }
    fuse_reply_none(req);
}
void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    try {
        for (std::size_t i = 0; i < count; ++i) adapter_of(req).forget(forgets[i].ino, forgets[i].nlookup);
    } catch (...) {
    }
    fuse_reply_none(req);
}
void op_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).getattr(req, node, fi); });
}
void op_setattr(fuse_req_t req, fuse_ino_t node, struct stat* attributes, int to_set, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).setattr(req, node, *attributes, to_set, fi); });
}
void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    guarded(req, [&] { adapter_of(req).mkdir(req, parent, name); });
}
void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] { adapter_of(req).remove(req, parent, name, false); });
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] { adapter_of(req).remove(req, parent, name, true); });
}
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
               unsigned flags) {
    guarded(req, [&] { adapter_of(req).rename(req, parent, name, new_parent, new_name, flags); });
}
void op_open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).open(req, node, fi, false); });
}
void op_opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).open(req, node, fi, true); });
}
void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).create(req, parent, name, fi); });
}
void op_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).read(req, size, offset, fi); });
}
void op_write(fuse_req_t req, fuse_ino_t, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).write(req, data, size, offset, fi); });
}
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).flush(req, fi); });
}
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).flush(req, fi); });
}
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).release(req, fi); });
}
void op_readdir(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).readdir(req, node, size, offset, fi, false); });
}
void op_readdirplus(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* fi) {
    guarded(req, [&] { adapter_of(req).readdir(req, node, size, offset, fi, true); });
}
void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_statfs(fuse_req_t req, fuse_ino_t) {
    guarded(req, [&] { adapter_of(req).statfs(req); });
}

// What the drive has no use for: links, special files, extended attributes
// and device controls.
void op_refuse_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_refuse_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_refuse_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); }
void op_refuse_readlink(fuse_req_t req, fuse_ino_t) { fuse_reply_err(req, EINVAL); }
void op_refuse_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t, int) {
    fuse_reply_err(req, ENOTSUP);
}
void op_refuse_getxattr(fuse_req_t req, fuse_ino_t, const char*, std::size_t) { fuse_reply_err(req, ENOTSUP); }
void op_refuse_listxattr(fuse_req_t req, fuse_ino_t, std::size_t) { fuse_reply_err(req, ENOTSUP); }
void op_refuse_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }
void op_refuse_ioctl(fuse_req_t req, fuse_ino_t, unsigned int, void*, fuse_file_info*, unsigned, const void*,
                     std::size_t, std::size_t) {
    fuse_reply_err(req, ENOTTY);
}

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readlink = op_refuse_readlink;
    ops.mknod = op_refuse_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_refuse_symlink;
    ops.rename = op_rename;
    ops.link = op_refuse_link;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_release;
    ops.fsyncdir = op_fsyncdir;
    ops.statfs = op_statfs;
    ops.setxattr = op_refuse_setxattr;
    ops.getxattr = op_refuse_getxattr;
    ops.listxattr = op_refuse_listxattr;
    ops.removexattr = op_refuse_removexattr;
    ops.create = op_create;
    ops.ioctl = op_refuse_ioctl;
    return ops;
}

}  // namespace

Adapter::Adapter(volume::FileSystem& file_system, AdapterSettings settings)
    : file_system_(file_system), settings_(settings) {}

const fuse_lowlevel_ops& Adapter::operations() {
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

void Adapter::set_session(fuse_session* session) {
    std::lock_guard lock(notify_mutex_);
    session_.store(session);
}

void Adapter::deliver_notifications() {
    std::lock_guard lock(notify_mutex_);
    fuse_session* session = session_.load();
    if (!session) return;
    KernelNotifications sink(session, nodes_);
    file_system_.deliver_notifications(sink);
}

volume::Outcome<std::string> Adapter::path_of(fuse_ino_t node) const {
    auto path = nodes_.path_of(node);
    if (!path) return std::unexpected(volume::STATUS_OBJECT_NAME_NOT_FOUND);
    return std::move(*path);
}

volume::Outcome<std::string> Adapter::child_path(fuse_ino_t parent, const char* name) const {
    auto folder = path_of(parent);
    if (!folder) return folder;
    return volume::child_drive_path(*folder, name);
}

std::string Adapter::current_path(const OpenHandle& handle) const {
    return nodes_.path_of(handle.node).value_or(handle.path);
}

volume::Outcome<void> Adapter::end_open(volume::FileContextRef context, const std::string& path,
                                        volume::CleanupFlags flags) {
    auto cleaned = file_system_.cleanup(context, path, flags);
    file_system_.close(std::move(context));
    return cleaned;
}

volume::Outcome<Adapter::Entry> Adapter::stat_path(fuse_req_t req, const std::string& path) {
    auto opened = file_system_.open(
        volume::OpenRequest{.file_name = path, .granted_access = kAttributesOnly, .caller = caller_of(req)});
    if (!opened) return std::unexpected(opened.error());
    Entry entry{.path = path, .info = opened->file_info, .buffered = opened->buffered};
    end_open(std::move(opened->context), path);
    if (!entry.info.is_directory()) entry.info = with_open_writes(path, entry.info, entry.buffered);
    return entry;
}

volume::FileInfo Adapter::with_open_writes(const std::string& path, const volume::FileInfo& info, bool buffered) {
    auto own = open_file_info(path);
    if (!own) return info;
    if (!buffered) own->file_size = std::max(own->file_size, info.file_size);
    return *own;
}

std::optional<volume::FileInfo> Adapter::open_file_info(const std::string& path) {
    struct Open {
        volume::FileContextRef context;
        NodeId node;
        std::string path;
    };
    std::vector<Open> open;
    {
        std::lock_guard lock(handles_mutex_);
        for (OpenHandle* handle : handles_)
            if (handle->context && handle->wrote.load(std::memory_order_relaxed))
                open.push_back({handle->context, handle->node, handle->path});
    }
    // Each handle knows what its own writes made, and what other handles'
    // writes made only once it is told: the one that knows the file largest.
    std::optional<volume::FileInfo> largest;
    for (const auto& candidate : open) {
        if (nodes_.path_of(candidate.node).value_or(candidate.path) != path) continue;
        auto info = file_system_.get_file_info(candidate.context);
        if (info && !info->is_directory() && (!largest || info->file_size > largest->file_size)) largest = *info;
    }
    return largest;
}

struct stat Adapter::attributes_told(const volume::FileInfo& info, NodeId node) {
    if (!info.is_directory()) nodes_.told(node, info.file_size, info.last_write_time);
    return attributes_of(info, node, settings_.owner);
}

void Adapter::drop_kernel_attributes(NodeId node) {
    // Inside a request, unlike the change notifications: attributes only (a
    // negative offset; an open without keep_cache drops the pages anyway),
    // which without a write-back cache never waits. Not under the delivery's
    // lock: a delivery that drops a name waits for its folder's lock, which
    // the kernel holds across a rename in that folder, and the rename waits
    // at the open gate for this open to leave it. The session is unset only
    // once no request runs any more.
    fuse_session* session = session_.load();
    if (!session) return;
    if (const int result = fuse_lowlevel_notify_inval_inode(session, node, -1, 0); result != 0 && result != -ENOENT)
        QV_DEBUG(kLogTarget, "kernel refused an attribute invalidation", {"node", node}, {"errno", -result});
}

fuse_entry_param Adapter::entry_param(NodeId node, const volume::FileInfo& info, bool buffered) {
    fuse_entry_param param{};
    param.ino = node;
    param.attr = attributes_told(info, node);
    param.attr_timeout = ttl_for(buffered);
    param.entry_timeout = ttl_for(buffered);
    return param;
}

void Adapter::reply_entry(fuse_req_t req, const Entry& entry) {
    const NodeId node = nodes_.remember(entry.path);
    nodes_.set_uncached(node, entry.buffered);
    const fuse_entry_param param = entry_param(node, entry.info, entry.buffered);
    if (fuse_reply_entry(req, &param) != 0) nodes_.forget(node, 1);
}

void Adapter::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // Not between the two renames that put an open file aside and replace
    // it: the name would be missing there, which a local rename never shows.
    const std::shared_lock looking(open_gate_);
    if (volume::utf16_units(name) > volume::kMaxNameUnits) {
        fuse_reply_err(req, ENAMETOOLONG);
        return;
    }
    // A name no entry of the volume can have is not there: its lookup finds
    // nothing, as a local file system's does, and only making it is refused
    // as invalid (a tool that looks before it makes, as git's checkout does,
    // would take the refusal of the look for a failure of the whole work).
    auto path = child_path(parent, name);
    volume::Outcome<Entry> entry = path ? stat_path(req, *path) : std::unexpected(path.error());
    if (!entry) {
        const int error =
            entry.error() == volume::STATUS_OBJECT_NAME_INVALID ? ENOENT : errno_for_status(entry.error());
        if (error != ENOENT) return (void)fuse_reply_err(req, error);
        // A name that is not there, for as long as names are kept.
        fuse_entry_param none{};
        none.entry_timeout = settings_.ttl_seconds;
        fuse_reply_entry(req, &none);
        return;
    }
    reply_entry(req, *entry);
}

void Adapter::forget(fuse_ino_t node, std::uint64_t count) {
    if (!nodes_.forget(node, count)) return;
    std::lock_guard lock(removed_entries_mutex_);
    removed_entries_.erase(node);
}

std::optional<volume::FileContextRef> Adapter::context_opened_on(NodeId node) {
    std::lock_guard lock(handles_mutex_);
    for (const OpenHandle* handle : handles_)
        if (handle->kernel_node == node && handle->node != node && handle->context) return handle->context;
    return std::nullopt;
}

std::optional<volume::FileInfo> Adapter::removed_entry(NodeId node) {
    std::lock_guard lock(removed_entries_mutex_);
    const auto found = removed_entries_.find(node);
    if (found == removed_entries_.end()) return std::nullopt;
    return found->second;
}

void Adapter::getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    const std::shared_lock looking(open_gate_);  // as for a lookup
    volume::FileInfo info;
    if (auto* handle = handle_of(fi)) {
        auto current = file_system_.get_file_info(handle->context);
        if (!current) return reply_status(req, current.error());
        info = *current;
        // A file this handle only reads shows what its name shows now: the
        // handle's own view is the file as it was opened, and the kernel
        // keeps the pages it read until a size or time it is given differs,
        // so a change made elsewhere (another workstation, a host job) would
        // never reach a reader that keeps its file open. A name that is gone
        // leaves the handle's view.
        if (!handle->buffered && !info.is_directory() && !handle->wrote.load(std::memory_order_relaxed)) {
            if (auto entry = stat_path(req, current_path(*handle)); entry && !entry->info.is_directory())
                info = entry->info;
        }
    } else {
        auto path = path_of(node);
        if (!path) {
            // A file the kernel opened by a name renamed over meanwhile
            // shows what its handle opened (fstat(2) asks by node).
            if (auto context = context_opened_on(node)) {
                auto current = file_system_.get_file_info(*context);
                if (!current) return reply_status(req, current.error());
                const struct stat attributes = attributes_told(*current, node);
                fuse_reply_attr(req, &attributes, ttl_for(false));
                return;
            }
            // A file renamed over after the kernel found it by its name:
            // the open(2) that found it asks for its attributes before it
            // opens it (the mount's permission checks), and opens what the
            // name holds now (see open), whose attributes it gets. Answered
            // ENOENT, the open(2) failed, though the name never went.
            if (const auto former = nodes_.replaced_path(node); former && nodes_.node_of(*former)) {
                auto entry = stat_path(req, *former);
                if (!entry) return reply_status(req, entry.error());
                if (!entry->info.is_directory()) {
                    const struct stat attributes = attributes_told(entry->info, node);
                    fuse_reply_attr(req, &attributes, ttl_for(entry->buffered));
                    return;
                }
            }
            // A process still in a folder removed through the drive (its
            // working folder) finds it as a local disk has it: a folder
            // without links, whose ".." still leads up. So does a stat that
            // reached a file put aside after its last handle deleted it.
            const auto removed = removed_entry(node);
            if (!removed) return reply_status(req, path.error());
            struct stat attributes = attributes_of(*removed, node, settings_.owner);
            attributes.st_nlink = 0;
            fuse_reply_attr(req, &attributes, ttl_for(false));
            return;
        }
        auto entry = stat_path(req, *path);
        if (!entry) {
            // A stat that found the file by its name just before a rename
            // over it or an unlink put it aside, and reached it under its
            // hidden name once its last handle had deleted it: the file as
            // it was, without links, as a local disk shows an inode just
            // unlinked. Answered ENOENT, the stat(2) failed though the name
            // never went.
            if (errno_for_status(entry.error()) == ENOENT) {
                if (const auto gone = put_aside(node)) {
                    struct stat attributes = attributes_of(*gone, node, settings_.owner);
                    attributes.st_nlink = 0;
                    fuse_reply_attr(req, &attributes, ttl_for(false));
                    return;
                }
            }
            return reply_status(req, entry.error());
        }
        nodes_.set_uncached(node, entry->buffered);
        info = entry->info;
    }
    const struct stat attributes = attributes_told(info, node);
    fuse_reply_attr(req, &attributes, ttl_for(nodes_.uncached(node)));
}

volume::Outcome<volume::FileInfo> Adapter::apply_attributes(volume::FileContextRef context,
                                                            const struct stat& attributes, int to_set) {
    std::optional<volume::FileInfo> info;
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (attributes.st_size < 0) return std::unexpected(volume::STATUS_INVALID_PARAMETER);
        auto sized = file_system_.set_file_size(context, static_cast<std::uint64_t>(attributes.st_size), false);
        if (!sized) return sized;
        info = *sized;
    }
    constexpr int kTimes =
        FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
    if (to_set & kTimes) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        volume::BasicInfo basic;
        if (to_set & FUSE_SET_ATTR_ATIME_NOW) basic.last_access_time = file_time_of(now);
        else if (to_set & FUSE_SET_ATTR_ATIME) basic.last_access_time = file_time_of(attributes.st_atim);
        if (to_set & FUSE_SET_ATTR_MTIME_NOW) basic.last_write_time = file_time_of(now);
        else if (to_set & FUSE_SET_ATTR_MTIME) basic.last_write_time = file_time_of(attributes.st_mtim);
        auto timed = file_system_.set_basic_info(context, basic);
        if (!timed) return timed;
        info = *timed;
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
        auto current = info ? volume::Outcome<volume::FileInfo>(*info) : file_system_.get_file_info(context);
        if (!current) return current;
        auto wanted = attributes_for_mode(*current, attributes.st_mode);
        if (!wanted) return std::unexpected(wanted.error());
        if (*wanted != 0) {
            volume::BasicInfo basic;
            basic.file_attributes = *wanted;
            auto changed = file_system_.set_basic_info(context, basic);
            if (!changed) return changed;
            info = *changed;
        } else {
            info = *current;
        }
    }
    if (info) return *info;
    return file_system_.get_file_info(context);
}

void Adapter::setattr(fuse_req_t req, fuse_ino_t node, const struct stat& attributes, int to_set, fuse_file_info* fi) {
    // Everything belongs to the mounting user; the mode keeps what the host
    // keeps (see attributes_for_mode).
    if (((to_set & FUSE_SET_ATTR_UID) && attributes.st_uid != settings_.owner.uid) ||
        ((to_set & FUSE_SET_ATTR_GID) && attributes.st_gid != settings_.owner.gid)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    volume::Outcome<volume::FileInfo> info = std::unexpected(volume::STATUS_UNSUCCESSFUL);
    if (auto* handle = handle_of(fi)) {
        info = apply_attributes(handle->context, attributes, to_set);
    } else if (auto path = path_of(node); !path) {
        // A file the kernel opened by a name renamed over meanwhile (see
        // open): through its handle (futimens(2) asks by node).
        auto context = context_opened_on(node);
        if (!context) return reply_status(req, path.error());
        info = apply_attributes(*context, attributes, to_set);
    } else {
        constexpr int kChanges = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
                                 FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_MODE;
        std::uint32_t access = kAttributesOnly;
        if (to_set & kChanges) access |= volume::kFileWriteAttributes;
        // Writes still held by the entry's open handles go first: their
        // write-back at close must not move a time set now.
        if (to_set & kChanges) flush_open_handles(node);
        if (to_set & FUSE_SET_ATTR_SIZE) access |= volume::kFileWriteData;
        auto opened = file_system_.open(
            volume::OpenRequest{.file_name = *path, .granted_access = access, .caller = caller_of(req)});
        if (!opened) return reply_status(req, opened.error());
        info = apply_attributes(opened->context, attributes, to_set);
        end_open(std::move(opened->context), *path);
    }
    if (!info) return reply_status(req, info.error());
    nodes_.changed_here(node);
    const struct stat result = attributes_told(*info, node);
    fuse_reply_attr(req, &result, ttl_for(nodes_.uncached(node)));
}

void Adapter::flush_open_handles(NodeId node) {
    struct Open {
        volume::FileContextRef context;
        std::shared_ptr<std::atomic<volume::NtStatus>> withheld_failure;
    };
    std::vector<Open> open;
    {
        std::lock_guard lock(handles_mutex_);
        // A buffered entry's text that could not be written back stays
        // pending, and its handle's own flush tries again: that flush's
        // outcome is the one to tell.
        for (OpenHandle* handle : handles_)
            if (handle->node == node && handle->context)
                open.push_back({handle->context, handle->buffered ? nullptr : handle->withheld_failure});
    }
    for (const auto& [context, withheld_failure] : open) {
        // The refusal belongs to the handle's writer, not to this caller.
        if (auto flushed = file_system_.flush(context); !flushed) {
            QV_DEBUG(kLogTarget, "flush before an attribute change failed", {"node", node});
            auto none = volume::STATUS_SUCCESS;
            if (withheld_failure) withheld_failure->compare_exchange_strong(none, flushed.error());
        }
    }
}

void Adapter::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (volume::utf16_units(name) > volume::kMaxNameUnits) return (void)fuse_reply_err(req, ENAMETOOLONG);
    auto path = child_path(parent, name);
    if (!path) return reply_status(req, path.error());
    auto created = file_system_.create(volume::CreateRequest{.file_name = *path,
                                                             .create_options = volume::kFileDirectoryFile,
                                                             .granted_access = kListAccess,
                                                             .file_attributes = volume::kFileAttributeDirectory,
                                                             .caller = caller_of(req)});
    if (!created) return reply_status(req, created.error());
    Entry entry{.path = *path, .info = created->file_info, .buffered = false};
    end_open(std::move(created->context), *path);
    reply_entry(req, entry);
}

volume::Outcome<void> Adapter::delete_path(const volume::Caller& caller, const std::string& path, bool directory,
                                          volume::FileInfo* seen) {
    auto opened = file_system_.open(
        volume::OpenRequest{.file_name = path,
                            .create_options = directory ? volume::kFileDirectoryFile : volume::kFileNonDirectoryFile,
                            .granted_access = kDeleteAccess,
                            .caller = caller});
    if (!opened) return std::unexpected(opened.error());
    if (seen) *seen = opened->file_info;
    if (auto marked = file_system_.set_delete(opened->context, path, true); !marked) {
        end_open(std::move(opened->context), path);
        return marked;
    }
    // The deletion happens at the cleanup: an unlink reports how it went.
    return end_open(std::move(opened->context), path,
                    volume::CleanupFlags{static_cast<std::uint32_t>(volume::CleanupFlag::Delete)});
}

void Adapter::remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    auto path = child_path(parent, name);
    if (!path) return reply_status(req, path.error());
    std::unique_lock change(open_gate_, std::defer_lock);
    if (!directory) {
        // The hidden name of a file unlinked while open, unlinked again
        // (rm -r or git clean of a folder listed meanwhile): the file is
        // unlinked already and stays for its handles; it goes with the last.
        if (still_hidden(*path)) return (void)fuse_reply_err(req, 0);
        // No handle is handed out until the file is put aside or gone.
        change.lock();
        if (const auto hidden = hide_open_file(req, *path)) {
            settle_hidden(req, *hidden);
            return (void)fuse_reply_err(req, 0);
        }
    }
    // A folder holding nothing but files unlinked while open is empty to its
    // callers (rm -r; and a close(2) returns before the kernel's release
    // reaches the drive): they move up to its parent folder. Their deletions
    // wait meanwhile, so that each is either done or moved.
    std::unique_lock<std::mutex> moving;
    if (directory) {
        std::lock_guard lock(handles_mutex_);
        if (!removed_open_.empty()) moving = std::unique_lock(removed_mutex_, std::defer_lock);
    }
    if (moving.mutex()) moving.lock();
    volume::FileInfo seen;
    auto deleted = delete_path(caller_of(req), *path, directory, &seen);
    if (!deleted && moving && deleted.error() == volume::STATUS_DIRECTORY_NOT_EMPTY &&
        move_removed_out_of_locked(req, *path))
        deleted = delete_path(caller_of(req), *path, directory, &seen);
    if (moving) moving.unlock();
    if (!deleted) return reply_status(req, deleted.error());
    if (const auto node = directory && seen.is_directory() ? nodes_.node_of(*path) : std::nullopt) {
        std::lock_guard lock(removed_entries_mutex_);
        if (nodes_.known(*node)) removed_entries_.insert_or_assign(*node, seen);
    }
    nodes_.remove(*path);
    fuse_reply_err(req, 0);
}

bool Adapter::open_unbuffered_locked(NodeId node) const {
    bool open = false;
    for (const OpenHandle* handle : handles_) {
        if (handle->node != node || !handle->context) continue;
        // A buffered entry's content lives with its handles (a source
        // member's text): it keeps what unlinking it always did.
        if (handle->buffered) return false;
        open = true;
    }
    return open;
}

bool Adapter::still_hidden(const std::string& path) {
    const auto node = nodes_.node_of(path);
    if (!node) return false;
    std::lock_guard lock(handles_mutex_);
    const auto found = removed_open_.find(*node);
    return found != removed_open_.end() && found->second.path == path;
}

std::optional<NodeId> Adapter::hide_open_file(fuse_req_t req, const std::string& path) {
    const auto node = nodes_.node_of(path);
    if (!node) return std::nullopt;
    {
        std::lock_guard lock(handles_mutex_);
        // Renamed by hand from its hidden name: no longer the file that was
        // unlinked (see delete_removed), it goes at once.
        if (removed_open_.contains(*node) || !open_unbuffered_locked(*node)) return std::nullopt;
        removed_open_.emplace(*node, RemovedOpen{});
    }
    volume::FileInfo seen;
    const auto hidden = rename_to_hidden(req, path, *node, &seen);
    std::lock_guard lock(handles_mutex_);
    if (!hidden) {
        removed_open_.erase(*node);
        return std::nullopt;
    }
    auto& removed = removed_open_.at(*node);
    removed.path = *hidden;
    removed.info = seen;
    return node;
}

std::optional<volume::FileInfo> Adapter::put_aside(NodeId node) {
    {
        std::lock_guard lock(handles_mutex_);
        if (auto found = removed_open_.find(node); found != removed_open_.end() && found->second.info)
            return found->second.info;
    }
    // Deleted meanwhile: kept as a removed entry before it left removed_open_.
    return removed_entry(node);
}

void Adapter::settle_hidden(fuse_req_t req, NodeId node) {
    bool unused = false;
    {
        std::lock_guard lock(handles_mutex_);
        auto found = removed_open_.find(node);
        if (found == removed_open_.end()) return;
        found->second.pending = false;
        // Its last handle may have been released while it was put aside.
        unused = take_removed_locked(node);
    }
    if (unused) delete_removed(caller_of(req), node);
}

void Adapter::restore_hidden(fuse_req_t req, NodeId node, const std::string& path) {
    std::lock_guard moving(removed_mutex_);
    std::optional<std::string> hidden;
    {
        std::lock_guard lock(handles_mutex_);
        auto found = removed_open_.find(node);
        if (found == removed_open_.end()) return;
        hidden = std::move(found->second.path);
        // Whatever comes of the move back, it is not deleted.
        removed_open_.erase(found);
    }
    if (!hidden) return;
    auto opened = file_system_.open(volume::OpenRequest{.file_name = *hidden,
                                                        .create_options = volume::kFileNonDirectoryFile,
                                                        .granted_access = kDeleteAccess,
                                                        .caller = caller_of(req)});
    auto back = opened ? file_system_.rename(opened->context, *hidden, path, false)
                       : volume::Outcome<void>(std::unexpected(opened.error()));
    if (opened) end_open(std::move(opened->context), back ? path : *hidden);
    if (!back) {
        QV_WARN(kLogTarget, "a file put aside for a rename that failed stays under its hidden name",
                {"path", path}, {"hidden", *hidden}, {"errno", errno_for_status(back.error())});
        return;
    }
    nodes_.rename(*hidden, path);
}

std::optional<std::string> Adapter::rename_to_hidden(fuse_req_t req, const std::string& path, NodeId node,
                                                     volume::FileInfo* seen) {
    auto opened = file_system_.open(volume::OpenRequest{.file_name = path,
                                                        .create_options = volume::kFileNonDirectoryFile,
                                                        .granted_access = kDeleteAccess,
                                                        .caller = caller_of(req)});
    if (!opened) return std::nullopt;
    if (seen) *seen = opened->file_info;
    const std::string folder(split_path(path).first);
    // A name left by a mount that ended without its cleanup takes the next
    // suffix.
    for (int attempt = 0; attempt < 4; ++attempt) {
        char name[64];
        const auto number = static_cast<unsigned long long>(node);
        if (attempt == 0) std::snprintf(name, sizeof name, "%s%016llx", kRemovedPrefix.data(), number);
        else std::snprintf(name, sizeof name, "%s%016llx-%d", kRemovedPrefix.data(), number, attempt);
        auto hidden = volume::child_drive_path(folder, name);
        if (!hidden) break;
        auto renamed = file_system_.rename(opened->context, path, *hidden, false);
        if (renamed) {
            end_open(std::move(opened->context), *hidden);
            nodes_.rename(path, *hidden);
            return std::move(*hidden);
        }
        if (renamed.error() != volume::STATUS_OBJECT_NAME_COLLISION) {
            QV_DEBUG(kLogTarget, "an open file unlinked could not keep its handles", {"path", path},
                     {"errno", errno_for_status(renamed.error())});
            break;
        }
    }
    end_open(std::move(opened->context), path);
    return std::nullopt;
}

bool Adapter::take_removed_locked(NodeId node) {
    auto found = removed_open_.find(node);
    if (found == removed_open_.end() || found->second.pending || found->second.last_gone) return false;
    for (const OpenHandle* handle : handles_)
        if (handle->node == node && handle->context) return false;
    found->second.last_gone = true;
    return true;
}

bool Adapter::move_removed_out_of_locked(fuse_req_t req, const std::string& folder) {
    if (folder == "\\") return false;
    const std::string parent(split_path(folder).first);
    std::vector<std::pair<NodeId, std::string>> inside;
    {
        std::lock_guard lock(handles_mutex_);
        // Those whose last handle went too: their deletion waits for this
        // move and then deletes them where they went.
        for (const auto& [node, removed] : removed_open_)
            if (removed.path && split_path(*removed.path).first == folder) inside.emplace_back(node, *removed.path);
    }
    if (inside.empty()) return false;
    for (const auto& [node, hidden] : inside) {
        auto target = volume::child_drive_path(parent, split_path(hidden).second);
        if (!target) return false;
        auto opened = file_system_.open(volume::OpenRequest{.file_name = hidden,
                                                            .create_options = volume::kFileNonDirectoryFile,
                                                            .granted_access = kDeleteAccess,
                                                            .caller = caller_of(req)});
        // Gone meanwhile (removed on the host by another job).
        if (!opened) continue;
        auto moved = file_system_.rename(opened->context, hidden, *target, false);
        end_open(std::move(opened->context), moved ? *target : hidden);
        if (!moved) return false;
        nodes_.rename(hidden, *target);
        std::lock_guard lock(handles_mutex_);
        if (auto found = removed_open_.find(node); found != removed_open_.end()) found->second.path = *target;
    }
    return true;
}

void Adapter::delete_removed(const volume::Caller& caller, NodeId node) {
    std::lock_guard moving(removed_mutex_);
    std::string path;
    std::optional<volume::FileInfo> info;
    {
        std::lock_guard lock(handles_mutex_);
        auto found = removed_open_.find(node);
        if (found == removed_open_.end() || !found->second.path) return;
        path = *found->second.path;
        info = found->second.info;
    }
    // Renamed by hand from its hidden name: it is no longer the file that
    // was unlinked. A node the kernel forgot already (its forget can overtake
    // the release) is still where it was last put.
    if (nodes_.path_of(node).value_or(path) == path) {
        if (auto deleted = delete_path(caller, path, false); deleted) {
            // A stat under way by the node finds what it was (see getattr).
            // Kept only while the kernel holds the node: once forgotten,
            // nothing would ever erase it (forget erases under the same lock).
            if (info) {
                std::lock_guard lock(removed_entries_mutex_);
                if (nodes_.known(node)) removed_entries_.insert_or_assign(node, *info);
            }
            nodes_.remove(path);
        } else {
            QV_WARN(kLogTarget, "a file unlinked while open could not be deleted after its last handle",
                    {"path", path}, {"errno", errno_for_status(deleted.error())});
        }
    }
    // Forgotten only now: a folder removed meanwhile waits for the deletion
    // (see remove).
    std::lock_guard lock(handles_mutex_);
    removed_open_.erase(node);
}

void Adapter::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
                     unsigned flags) {
    // Swapping two entries has no counterpart on the drive.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) return (void)fuse_reply_err(req, EINVAL);
    if (volume::utf16_units(new_name) > volume::kMaxNameUnits) return (void)fuse_reply_err(req, ENAMETOOLONG);
    auto from = child_path(parent, name);
    if (!from) return reply_status(req, from.error());
    auto to = child_path(new_parent, new_name);
    if (!to) return reply_status(req, to.error());
    auto opened = file_system_.open(
        volume::OpenRequest{.file_name = *from, .granted_access = kDeleteAccess, .caller = caller_of(req)});
    if (!opened) return reply_status(req, opened.error());
    const bool replace = (flags & RENAME_NOREPLACE) == 0;
    // A file renamed over while handles of it are open keeps its content for
    // them, as an unlinked one does (NFS does the same): it is put aside
    // under its hidden name first, and back when the rename fails. No
    // handle is handed out meanwhile.
    std::unique_lock change(open_gate_, std::defer_lock);
    if (replace && *from != *to) change.lock();
    const auto hidden = replace && *from != *to ? hide_open_file(req, *to) : std::nullopt;
    auto renamed = file_system_.rename(opened->context, *from, *to, replace);
    end_open(std::move(opened->context), renamed ? *to : *from);
    if (!renamed) {
        if (hidden) restore_hidden(req, *hidden, *to);
        return reply_status(req, renamed.error());
    }
    nodes_.rename(*from, *to);
    if (hidden) settle_hidden(req, *hidden);
    fuse_reply_err(req, 0);
}

void Adapter::open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi, bool directory) {
    const std::shared_lock opening(open_gate_);
    auto path = path_of(node);
    if (!path && directory)
        if (const auto removed = removed_entry(node); removed && removed->is_directory())
            return open_removed_folder(req, node, fi);
    // A file renamed over after the kernel found it (its lookup and this
    // open are two requests, and a rename can come between them): the open
    // opens what its name holds now, as an open(2) that comes after the
    // rename does on a local disk, and the handle holds that file (a rename
    // over it puts it aside for the handle). The kernel's ESTALE retry looks
    // the name up once only, and a file saved again before that second open
    // failed the open(2).
    NodeId holder = node;
    if (!path && !directory) {
        if (const auto former = nodes_.replaced_path(node); former && nodes_.node_of(*former)) {
            holder = nodes_.remember(*former);
            path = *former;
        }
    }
    const bool borrowed = holder != node;
    // A file unlinked after the kernel found it: ESTALE has the kernel look
    // the name up again, as it does for NFS, so open(2) opens what the name
    // holds now (or fails with ENOENT).
    if (!path && !directory) return (void)fuse_reply_err(req, ESTALE);
    if (!path) return reply_status(req, path.error());
    // Likewise a file put aside under its hidden name whose last handle has
    // gone (its deletion is on its way): the kernel still found it by the
    // name it had, which holds another file now. While a handle holds it, it
    // opens as an unlinked file does (/dev/fd/N of its holder), and stays
    // for the new handle too.
    if (!directory) {
        std::lock_guard lock(handles_mutex_);
        if (const auto found = removed_open_.find(node); found != removed_open_.end() && found->second.last_gone)
            return (void)fuse_reply_err(req, ESTALE);
    }
    const OpenIntent intent = directory ? OpenIntent{.granted_access = kListAccess} : intent_for_open_flags(fi->flags);
    auto opened = file_system_.open(
        volume::OpenRequest{.file_name = *path,
                            .create_options = directory ? volume::kFileDirectoryFile : volume::kFileNonDirectoryFile,
                            .granted_access = intent.granted_access,
                            .caller = caller_of(req)});
    auto emptied = opened && intent.truncate ? truncate(*opened, *path) : volume::Outcome<void>{};
    if (!opened || !emptied) {
        if (borrowed) forget(holder, 1);
        return reply_status(req, opened ? emptied.error() : opened.error());
    }
    if (!hand_out(req, std::move(*opened), holder, *path, intent, fi, false, node) && borrowed) forget(holder, 1);
}

void Adapter::open_removed_folder(fuse_req_t req, NodeId node, fuse_file_info* fi) {
    // No context: the listing is complete and empty from the start.
    auto handle = std::make_unique<OpenHandle>();
    handle->node = node;
    handle->listing_complete = true;
    fi->fh = reinterpret_cast<std::uintptr_t>(handle.get());
    {
        std::lock_guard lock(handles_mutex_);
        handles_.insert(handle.get());
    }
    if (fuse_reply_open(req, fi) == 0) {
        handle.release();
        return;
    }
    std::lock_guard lock(handles_mutex_);
    handles_.erase(handle.get());
}

volume::Outcome<void> Adapter::truncate(volume::Opened& opened, const std::string& path) {
    auto emptied = file_system_.overwrite(opened.context,
                                          volume::OverwriteRequest{.file_attributes = volume::kFileAttributeNormal});
    if (!emptied) {
        end_open(std::move(opened.context), path);
        return std::unexpected(emptied.error());
    }
    opened.file_info = *emptied;
    return {};
}

bool Adapter::hand_out(fuse_req_t req, volume::Opened opened, NodeId node, const std::string& path,
                       const OpenIntent& intent, fuse_file_info* fi, bool created, NodeId kernel_node) {
    if (kernel_node == 0) kernel_node = node;
    auto handle = std::make_unique<OpenHandle>();
    handle->context = std::move(opened.context);
    handle->node = node;
    handle->kernel_node = kernel_node;
    handle->holds_lookup = kernel_node != node;
    handle->path = path;
    handle->append = intent.append;
    handle->buffered = opened.buffered;
    nodes_.set_uncached(node, opened.buffered);
    fi->fh = reinterpret_cast<std::uintptr_t>(handle.get());
    // A handle that only writes (cp, dd, a shell's `>`) passes its writes to
    // the drive straight from the writer's buffer: through the page cache,
    // each write(2) first costs the writer a copy into pages nobody reads
    // through this handle. The kernel drops cached pages a direct write
    // covers, so readers of the file still see what was written.
    fi->direct_io = opened.buffered || (intent.granted_access & volume::kFileReadData) == 0 ? 1 : 0;
    fi->keep_cache = 0;
    // Nothing to write back from a handle that cannot write: close(2) of a
    // reader costs no request.
    fi->noflush = (intent.granted_access & volume::kFileWriteData) == 0 ? 1 : 0;
    {
        std::lock_guard lock(handles_mutex_);
        handles_.insert(handle.get());
    }
    // The kernel bounds reads by the size it was last given, for as long as
    // it may keep it: a file grown or replaced elsewhere since would read as
    // its new text cut at the old size, though the open has just found the
    // file as the host has it now. The open's own figures go first.
    if (!created && !opened.buffered && !opened.file_info.is_directory() &&
        nodes_.told_otherwise(kernel_node, opened.file_info.file_size, opened.file_info.last_write_time))
        drop_kernel_attributes(kernel_node);
    int sent = 0;
    if (created) {
        const fuse_entry_param param = entry_param(node, opened.file_info, opened.buffered);
        sent = fuse_reply_create(req, &param, fi);
    } else {
        sent = fuse_reply_open(req, fi);
    }
    if (sent == 0) {
        handle.release();
        return true;
    }
    // The caller went away before it got the handle.
    {
        std::lock_guard lock(handles_mutex_);
        handles_.erase(handle.get());
    }
    end_open(std::move(handle->context), path);
    return false;
}

void Adapter::release_remaining() {
    std::unordered_set<OpenHandle*> remaining;
    {
        std::lock_guard lock(handles_mutex_);
        remaining.swap(handles_);
    }
    for (OpenHandle* raw : remaining) {
        std::unique_ptr<OpenHandle> handle(raw);
        if (handle->context) end_open(std::move(handle->context), current_path(*handle));
    }
    std::vector<NodeId> removed;
    {
        std::lock_guard lock(handles_mutex_);
        for (const auto& [node, entry] : removed_open_) removed.push_back(node);
    }
    for (const NodeId node : removed) delete_removed(volume::Caller{}, node);
}

void Adapter::create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi) {
    if (volume::utf16_units(name) > volume::kMaxNameUnits) return (void)fuse_reply_err(req, ENAMETOOLONG);
    const std::shared_lock opening(open_gate_);
    auto path = child_path(parent, name);
    if (!path) return reply_status(req, path.error());
    const OpenIntent intent = intent_for_open_flags(fi->flags);
    const volume::Caller caller = caller_of(req);
    auto opened = file_system_.create(volume::CreateRequest{.file_name = *path,
                                                            .create_options = volume::kFileNonDirectoryFile,
                                                            .granted_access = intent.granted_access,
                                                            .file_attributes = volume::kFileAttributeNormal,
                                                            .caller = caller});
    if (!opened && opened.error() == volume::STATUS_OBJECT_NAME_COLLISION && (fi->flags & O_EXCL) == 0) {
        // Made by someone else since the kernel looked: open it as open(2) would.
        opened = file_system_.open(volume::OpenRequest{.file_name = *path,
                                                       .create_options = volume::kFileNonDirectoryFile,
                                                       .granted_access = intent.granted_access,
                                                       .caller = caller});
        if (opened && intent.truncate) {
            if (auto emptied = truncate(*opened, *path); !emptied) return reply_status(req, emptied.error());
        }
    }
    if (!opened) return reply_status(req, opened.error());
    const NodeId node = nodes_.remember(*path);
    if (!hand_out(req, std::move(*opened), node, *path, intent, fi, true)) nodes_.forget(node, 1);
}

void Adapter::read(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi) {
    auto* handle = handle_of(fi);
    if (!handle || offset < 0 || size > kMaxTransferBytes) return (void)fuse_reply_err(req, EINVAL);
    auto answer = std::make_shared<ReadAnswer>(req, size, answers_);
    const auto buffer = answer->buffer();
    file_system_.read(handle->context,
                      volume::ReadRequest{.buffer = buffer, .offset = static_cast<std::uint64_t>(offset)},
                      volume::PendingReply<std::uint32_t>(std::move(answer)));
}

void Adapter::write(fuse_req_t req, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
    auto* handle = handle_of(fi);
    if (!handle || offset < 0 || size > kMaxTransferBytes) return (void)fuse_reply_err(req, EINVAL);
    handle->wrote.store(true, std::memory_order_relaxed);
    nodes_.changed_here(handle->node);
    // A write the file system takes at once (a sequential writer's, gathered
    // in memory) is answered here from the kernel's buffer: no copy of the
    // data and no answer kept for later.
    const volume::WriteRequest at_once{.buffer = std::span(reinterpret_cast<const std::uint8_t*>(data), size),
                                       .offset = static_cast<std::uint64_t>(offset),
                                       .write_to_end_of_file = handle->append};
    if (auto done = file_system_.write_at_once(handle->context, at_once)) {
        if (!*done) return reply_status(req, done->error());
        return (void)fuse_reply_write(req, std::min<std::size_t>((*done)->bytes_transferred, size));
    }
    auto answer = std::make_shared<WriteAnswer>(req, data, size, answers_);
    const auto bytes = answer->data();
    file_system_.write(
        handle->context,
        volume::WriteRequest{
            .buffer = bytes, .offset = static_cast<std::uint64_t>(offset), .write_to_end_of_file = handle->append},
        volume::PendingReply<volume::WriteReply>(std::move(answer)));
}

void Adapter::flush(fuse_req_t req, fuse_file_info* fi) {
    auto* handle = handle_of(fi);
    if (!handle) return (void)fuse_reply_err(req, EBADF);
    auto flushed = file_system_.flush(handle->context);
    // The host holds the writes now: a listing it gave before does not.
    if (handle->wrote.load(std::memory_order_relaxed)) nodes_.changed_here(handle->node);
    if (const auto withheld = handle->withheld_failure->exchange(volume::STATUS_SUCCESS);
        withheld != volume::STATUS_SUCCESS)
        return (void)fuse_reply_err(req, errno_for_status(withheld));
    fuse_reply_err(req, flushed ? 0 : errno_for_status(flushed.error()));
}

void Adapter::release(fuse_req_t req, fuse_file_info* fi) {
    std::unique_ptr<OpenHandle> handle(handle_of(fi));
    if (handle) {
        // Whether the last handle of a file put aside went is decided with no
        // opening under way, which could hand out another one meanwhile.
        bool hidden = false;
        {
            std::lock_guard lock(handles_mutex_);
            hidden = !removed_open_.empty() && removed_open_.contains(handle->node);
        }
        std::unique_lock change(open_gate_, std::defer_lock);
        if (hidden) change.lock();
        bool removed = false;
        {
            std::lock_guard lock(handles_mutex_);
            handles_.erase(handle.get());
            if (!removed_open_.empty()) removed = take_removed_locked(handle->node);
        }
        if (change) change.unlock();
        if (handle->context) end_open(std::move(handle->context), current_path(*handle));
        if (handle->wrote.load(std::memory_order_relaxed)) nodes_.changed_here(handle->node);
        if (removed) delete_removed(caller_of(req), handle->node);
        if (handle->holds_lookup) forget(handle->node, 1);
    }
    fuse_reply_err(req, 0);
}

volume::Outcome<void> Adapter::fill_listing(OpenHandle& handle, std::size_t wanted) {
    while (!handle.listing_complete && handle.listing.size() < wanted) {
        ListingBatch batch;
        // The file system answers the later batches from what it found for
        // the first one: the listing is as old as its first batch.
        if (handle.listing.empty()) handle.listing_asked_at = nodes_.changes_now();
        auto answer = std::make_shared<ListingAnswer>();
        auto outcome = answer->promise.get_future();
        volume::ReadDirectoryRequest request;
        if (!handle.listing.empty()) request.marker = handle.listing.back().name;
        file_system_.read_directory(handle.context, std::move(request), batch,
                                    volume::PendingReply<std::uint32_t>(std::move(answer)));
        auto answered = outcome.get();
        if (!answered) return std::unexpected(answered.error());
        // A batch without entries ends the listing even when the file system
        // did not say so: asking again would give the same.
        if (batch.ended || batch.entries.empty()) handle.listing_complete = true;
        for (auto& entry : batch.entries) handle.listing.push_back(std::move(entry));
        if (handle.listing.size() >= kMaxListingEntries) {
            QV_WARN(kLogTarget, "directory listing cut at its limit", {"path", handle.path},
                    {"entries", handle.listing.size()});
            handle.listing.resize(kMaxListingEntries);
            handle.listing_complete = true;
        }
    }
    return {};
}

void Adapter::readdir(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    auto* handle = handle_of(fi);
    if (!handle || offset < 0 || size > kMaxTransferBytes) return (void)fuse_reply_err(req, EINVAL);
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    std::size_t used = 0;
    volume::NtStatus failure = volume::STATUS_SUCCESS;
    {
        // Released before the answer: once answered, the kernel may release the
        // handle, and the lock with it.
        std::lock_guard lock(handle->listing_mutex);
        if (offset == 0) {
            handle->listing.clear();
            // A removed folder's listing (no context) holds nothing.
            handle->listing_complete = !handle->context;
        }
        const std::string folder = current_path(*handle);
        // Offsets: 0 ".", 1 "..", then the listing's entries; each entry carries
        // the offset of the one after it.
        for (auto at = static_cast<std::size_t>(offset);; ++at) {
            const off_t next = static_cast<off_t>(at + 1);
            char* place = buffer.get() + used;
            const std::size_t room = size - used;
            if (at < 2) {
                const char* dots = at == 0 ? "." : "..";
                struct stat attributes {};
                attributes.st_ino = node;
                attributes.st_mode = S_IFDIR;
                std::size_t needed = 0;
                if (plus) {
                    fuse_entry_param param{};
                    param.attr = attributes;
                    needed = fuse_add_direntry_plus(req, place, room, dots, &param, next);
                } else {
                    needed = fuse_add_direntry(req, place, room, dots, &attributes, next);
                }
                if (needed > room) break;
                used += needed;
                continue;
            }
            const std::size_t index = at - 2;
            if (auto filled = fill_listing(*handle, index + 1); !filled) {
                if (used == 0) failure = filled.error();
                break;
            }
            if (index >= handle->listing.size()) break;
            const auto& entry = handle->listing[index];
            auto child = volume::child_drive_path(folder, entry.name);
            if (!child) {
                QV_WARN(kLogTarget, "directory entry with an unusable name skipped", {"folder", folder},
                        {"name", entry.name});
                continue;
            }
            std::size_t needed = 0;
            const auto known = plus ? nodes_.node_of(*child) : std::nullopt;
            // An entry changed here since the listing was taken has other
            // attributes than the listing found (a file just written, whose
            // writes the host took after it listed): the kernel keeps what
            // the change left.
            const bool changed_here = known && nodes_.changed_since(*known, handle->listing_asked_at);
            if (plus && (entry.attributes_on_request || changed_here)) {
                // The name and kind only (node 0): the kernel keeps nothing
                // of the entry and looks it up when it needs its attributes.
                needed = fuse_add_direntry_plus(req, nullptr, 0, entry.name.c_str(), nullptr, next);
                if (needed > room) break;
                fuse_entry_param param{};
                const NodeId number = known.value_or(std::hash<std::string>{}(*child) | 1);
                param.attr = attributes_of(entry.file_info, number, settings_.owner);
                fuse_add_direntry_plus(req, place, room, entry.name.c_str(), &param, next);
            } else if (plus) {
                needed = fuse_add_direntry_plus(req, nullptr, 0, entry.name.c_str(), nullptr, next);
                if (needed > room) break;
                const NodeId child_node = nodes_.remember(*child);
                // The kernel takes these attributes as the file's: a file
                // written through an open handle shows what its writes made,
                // as a lookup does (the listing has what the volume's store
                // holds, which may not have those writes yet).
                volume::FileInfo info = entry.file_info;
                if (!info.is_directory()) info = with_open_writes(*child, info, nodes_.uncached(child_node));
                const fuse_entry_param param = entry_param(child_node, info, nodes_.uncached(child_node));
                fuse_add_direntry_plus(req, place, room, entry.name.c_str(), &param, next);
            } else {
                // The entry's own number, else one that stays the same for its path.
                const NodeId number = nodes_.node_of(*child).value_or(std::hash<std::string>{}(*child) | 1);
                const struct stat attributes = attributes_of(entry.file_info, number, settings_.owner);
                needed = fuse_add_direntry(req, place, room, entry.name.c_str(), &attributes, next);
                if (needed > room) break;
            }
            used += needed;
        }
    }
    if (failure != volume::STATUS_SUCCESS) return reply_status(req, failure);
    fuse_reply_buf(req, buffer.get(), used);
}

void Adapter::statfs(fuse_req_t req) {
    auto info = file_system_.get_volume_info();
    if (!info) return reply_status(req, info.error());
    struct statvfs figures {};
    figures.f_bsize = kStatfsBlock;
    figures.f_frsize = kStatfsBlock;
    figures.f_blocks = info->total_size / kStatfsBlock;
    figures.f_bfree = info->free_size / kStatfsBlock;
    figures.f_bavail = figures.f_bfree;
    figures.f_namemax = volume::kMaxNameUnits;
    fuse_reply_statfs(req, &figures);
}

}  // namespace platform::fuse
