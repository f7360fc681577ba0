#pragma once
// The kernel's FUSE requests as volume::FileSystem calls. Each handler runs on
// a thread of the session loop; the synchronous members of the file system
// block it, read and write are answered from the file system's reply (on
// whatever thread that comes), so a slow read does not hold a loop thread. A
// write runs on the thread that reads the kernel's requests (SessionLoop):
// the file system takes it without waiting for the host.
//
// What the adapter keeps: the node table (node ids <-> drive paths) and, per
// open file or directory, the file system's context with the directory's
// listing as far as it was read. It never caches content or attributes
// itself; the kernel does, for the mount's ttl.
//
// A file unlinked or renamed over while handles of it are open stays usable
// through them, as POSIX keeps it: the file system names an entry by its
// path, so the entry is renamed to `.voduzo-removed-<node>` in its folder
// first (a name that shows there, as NFS's `.nfs*` names do) and deleted
// once its last handle is released, or when the mount ends.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include "platform/src/fuse/attributes.hpp"
#include "platform/src/fuse/caller.hpp"
#include "platform/src/fuse/node_table.hpp"
#include "platform/src/fuse/open_flags.hpp"
#include "platform/src/volume/file_system.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::fuse {

// The read-ahead window the drive asks of the kernel: 1 MiB, the largest read
// the session takes in one request. The kernel keeps the smaller of this and
// the window of the mount's device (128 KiB unless the mount widened it).
inline constexpr unsigned kReadAheadBytes = 1u << 20;

struct AdapterSettings {
    // Seconds the kernel may keep names and attributes.
    double ttl_seconds = 1.0;
    Owner owner;
};

// One open file or directory of the kernel.
struct OpenHandle {
    volume::FileContextRef context;
    NodeId node = 0;
    // The node the kernel opened: `node`, unless the kernel opened a file by
    // a name a rename had put another file at meanwhile, which the handle
    // holds instead (`node` is then that file's, and the handle holds a
    // lookup of it until its release).
    NodeId kernel_node = 0;
    bool holds_lookup = false;
    // The drive path at open; the node's current path wins where it has one.
    std::string path;
    bool append = false;
    bool buffered = false;
    // Written through: its file system's view of the file (the writes it
    // made, some maybe not on the host yet) is what a stat shows.
    std::atomic<bool> wrote{false};
    // A refusal of this handle's gathered writes that a write-back on
    // another caller's behalf met (a time or size set by name): the file
    // system reports such a refusal once, so it is kept here for this
    // handle's next flush, which is how its writer learns of it (fsync,
    // close(2)). Shared with that write-back, which runs outside the
    // handles' lock.
    std::shared_ptr<std::atomic<volume::NtStatus>> withheld_failure =
        std::make_shared<std::atomic<volume::NtStatus>>(volume::STATUS_SUCCESS);
    // A directory's entries as far as they were read, in the file system's
    // order; a listing from offset 0 reads them afresh.
    std::mutex listing_mutex;
    std::vector<volume::DirInfo> listing;
    // The node table's changes_now() when the file system was asked for
    // the listing's first entries.
    std::uint64_t listing_asked_at = 0;
    bool listing_complete = false;
};

// Read and write requests handed to the file system and not answered yet.
// The session must outlive every answer, so it is destroyed only once none
// is left (the file system answers each one, a dropped one as cancelled).
class AnswersInFlight {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        --count_;
        if (count_ == 0) idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

// Keeps the openings that hand out a handle, and the look-ups and stats that
// name a file, apart from the changes that put an open file aside (a rename
// over it, an unlink): a handle opened while one is under way would be missed
// by it and left on a node that names no file any more, its reads failing,
// and a look-up between its two renames would find the name missing.
// Openings share the gate (std::shared_lock); a change has it alone
// (std::unique_lock), and openings that come while one waits wait behind it,
// which std::shared_mutex does not promise.
class OpenGate {
public:
    void lock_shared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !changing_ && changes_waiting_ == 0; });
        ++openings_;
    }
    void unlock_shared() {
        std::lock_guard lock(mutex_);
        if (--openings_ == 0) changed_.notify_all();
    }
    void lock() {
        std::unique_lock lock(mutex_);
        ++changes_waiting_;
        changed_.wait(lock, [&] { return !changing_ && openings_ == 0; });
        --changes_waiting_;
        changing_ = true;
    }
    void unlock() {
        std::lock_guard lock(mutex_);
        changing_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t openings_ = 0;
    std::size_t changes_waiting_ = 0;
    bool changing_ = false;
};

class Adapter {
public:
    Adapter(volume::FileSystem& file_system, AdapterSettings settings);

    // The table to create the session with; the session's user data is the
    // adapter.
    static const fuse_lowlevel_ops& operations();

    // The session notifications go to; null stops their delivery.
    void set_session(fuse_session* session);
    // Hands the file system's pending change notifications to the kernel.
    // Never called from a request handler: the kernel may be waiting for the
    // answer of a request on the same node.
    void deliver_notifications();

    NodeTable& nodes() { return nodes_; }
    // Who a request's caller is: its process, told apart from an ended
    // process whose id it took.
    ProcessIdentities& processes() { return processes_; }
    AnswersInFlight& answers_in_flight() { return answers_; }
    // From now on every request but a forget is answered EIO at once, as a
    // disk that failed answers: the drive is ending (its host lost, or
    // stopped), and what is still asked of it must fail as an I/O error,
    // not be left to the end of the kernel's connection, which fails it with
    // ECONNABORTED.
    void end_requests() { ending_.store(true); }
    bool ending() const { return ending_.load(); }
    volume::FileSystem& file_system() { return file_system_; }
    const AdapterSettings& settings() const { return settings_; }

    // The handlers; each answers its request exactly once.
    void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void forget(fuse_ino_t node, std::uint64_t count);
    void getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi);
    void setattr(fuse_req_t req, fuse_ino_t node, const struct stat& attributes, int to_set, fuse_file_info* fi);
    void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
    void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
                unsigned flags);
    void open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi, bool directory);
    void create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi);
    void read(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi);
    void write(fuse_req_t req, const char* data, size_t size, off_t offset, fuse_file_info* fi);
    void flush(fuse_req_t req, fuse_file_info* fi);
    void release(fuse_req_t req, fuse_file_info* fi);
    void readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi, bool plus);
    void statfs(fuse_req_t req);

    // Ends the open files and directories the kernel did not release (the
    // session ended while they were open): cleanup and close for each. Only
    // once the session loop has ended.
    void release_remaining();

private:
    struct Entry {
        std::string path;
        volume::FileInfo info;
        bool buffered = false;
    };

    volume::Outcome<std::string> path_of(fuse_ino_t node) const;
    volume::Outcome<std::string> child_path(fuse_ino_t parent, const char* name) const;
    volume::Outcome<Entry> stat_path(fuse_req_t req, const std::string& path);
    // What the open file handles of `path` that were written through know of
    // it, if any: the information of the one that knows it largest.
    std::optional<volume::FileInfo> open_file_info(const std::string& path);
    // A file written through open handles shows what their writes made,
    // which the file system's store may not hold yet (it may still be
    // gathering them, or a buffered entry's text until its flush): their
    // information, at the largest size they or `info` (the open's or the
    // listing's) know, never smaller. A buffered entry's writer holds its
    // whole new text (the store keeps the old one until the flush, which may
    // be longer): its size is the writer's.
    volume::FileInfo with_open_writes(const std::string& path, const volume::FileInfo& info, bool buffered);
    // The entry's cleanup and close; the cleanup's answer (a deletion's).
    volume::Outcome<void> end_open(volume::FileContextRef context, const std::string& path,
                                   volume::CleanupFlags flags = {});
    std::string current_path(const OpenHandle& handle) const;
    double ttl_for(bool buffered) const { return buffered ? 0.0 : settings_.ttl_seconds; }
    fuse_entry_param entry_param(NodeId node, const volume::FileInfo& info, bool buffered);
    // The attributes the kernel is given for `node`; a file's size and time
    // are remembered for its next open.
    struct stat attributes_told(const volume::FileInfo& info, NodeId node);
    // The kernel drops the attributes it keeps of `node` and asks again.
    void drop_kernel_attributes(NodeId node);
    void reply_entry(fuse_req_t req, const Entry& entry);
    volume::Outcome<volume::FileInfo> apply_attributes(volume::FileContextRef context, const struct stat& attributes,
                                                       int to_set);
    volume::Outcome<void> fill_listing(OpenHandle& handle, std::size_t wanted);
    // Hands what the open handles of `node` hold back to the file system.
    void flush_open_handles(NodeId node);
    // The deletion of an entry: opened for deletion, marked, and deleted at
    // its cleanup, whose answer this is; `seen` receives what it was.
    volume::Outcome<void> delete_path(const volume::Caller& caller, const std::string& path, bool directory,
                                      volume::FileInfo* seen = nullptr);
    // What a folder removed through the drive was, while the kernel still
    // holds its node (a process's working folder, or a descriptor of it);
    // none for any other node.
    std::optional<volume::FileInfo> removed_entry(NodeId node);
    // An open listing of a removed folder: nothing in it, as a local disk
    // lists a removed folder.
    void open_removed_folder(fuse_req_t req, NodeId node, fuse_file_info* fi);
    // A file about to be unlinked or renamed over whose node has open
    // handles (none of them buffered), renamed to its hidden name: its node;
    // none when there is nothing to keep or the rename failed (the file is
    // then where it was). Pending until settled or restored.
    std::optional<NodeId> hide_open_file(fuse_req_t req, const std::string& path);
    // Whether `path` is the hidden name of a file unlinked while open that
    // is still there for its handles.
    bool still_hidden(const std::string& path);
    // The unlink or rename is done: the hidden file is deleted with its last
    // handle, at once when that went meanwhile.
    void settle_hidden(fuse_req_t req, NodeId node);
    // The rename failed: the hidden file goes back to `path`.
    void restore_hidden(fuse_req_t req, NodeId node, const std::string& path);
    // `seen`: what the file was when it was put aside.
    std::optional<std::string> rename_to_hidden(fuse_req_t req, const std::string& path, NodeId node,
                                                volume::FileInfo* seen = nullptr);
    // A file put aside (or deleted with its last handle since) whose hidden
    // name a stat by node had found: what it was.
    std::optional<volume::FileInfo> put_aside(NodeId node);
    // Under handles_mutex_: whether `node` has open handles, all unbuffered.
    bool open_unbuffered_locked(NodeId node) const;
    // Under handles_mutex_, once a handle of `node` is gone: whether it was
    // the last handle of a file unlinked while open, which is then to be
    // deleted (delete_removed).
    bool take_removed_locked(NodeId node);
    // Deletes the hidden file of `node` where it is now, and forgets it.
    void delete_removed(const volume::Caller& caller, NodeId node);
    // Under removed_mutex_: the files unlinked while open that `folder`
    // holds, moved to its parent folder; false when it holds none or one
    // could not be moved.
    bool move_removed_out_of_locked(fuse_req_t req, const std::string& folder);
    // O_TRUNC: the opened file is replaced by an empty one; a failure ends
    // the open.
    volume::Outcome<void> truncate(volume::Opened& opened, const std::string& path);
    // Gives the kernel a handle on what was opened (or created) and keeps
    // track of it; false when the caller went away before the answer.
    // `kernel_node` is the node the kernel opened, when it is not `node`.
    bool hand_out(fuse_req_t req, volume::Opened opened, NodeId node, const std::string& path, const OpenIntent& intent,
                  fuse_file_info* fi, bool created, NodeId kernel_node = 0);
    // The context of an open handle the kernel opened on `node` while the
    // node names no path (see OpenHandle::kernel_node); none when no such
    // handle is open.
    std::optional<volume::FileContextRef> context_opened_on(NodeId node);

    volume::FileSystem& file_system_;
    AdapterSettings settings_;
    NodeTable nodes_;
    ProcessIdentities processes_;
    AnswersInFlight answers_;
    std::atomic<bool> ending_{false};
    std::mutex handles_mutex_;
    std::unordered_set<OpenHandle*> handles_;
    // A file unlinked while open: the hidden path it was renamed to (none
    // while the rename is under way), and whether its last handle went (its
    // deletion is then on its way).
    struct RemovedOpen {
        std::optional<std::string> path;
        // Until the unlink or rename it was put aside for is done.
        bool pending = true;
        bool last_gone = false;
        // What it was when it was put aside.
        std::optional<volume::FileInfo> info;
    };
    // By node, under handles_mutex_.
    std::unordered_map<NodeId, RemovedOpen> removed_open_;
    // Orders the moves and deletions of those files (taken before
    // handles_mutex_).
    std::mutex removed_mutex_;
    // Folders removed through the drive, and files put aside and deleted
    // with their last handle, whose nodes the kernel holds, by node: what
    // they were.
    std::mutex removed_entries_mutex_;
    std::unordered_map<NodeId, volume::FileInfo> removed_entries_;
    std::mutex notify_mutex_;
    // Taken before every other lock of the adapter.
    OpenGate open_gate_;
    std::atomic<fuse_session*> session_{nullptr};
};

}  // namespace platform::fuse
