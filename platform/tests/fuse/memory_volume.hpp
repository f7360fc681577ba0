/*
 * Keeps a whole drive as one map from full backslash path to entry, and answers the adapter's
 * requests from it. An open or create hands out a handle that stores a path rather than a pointer,
 * so later calls look the entry up again and a rename has to rewrite the paths of open handles.
 * One mutex guards the map, the switches and the records, and one condition variable wakes a test
 * waiting for held opens, closes, deletions, deliveries or the dispatcher's stop. Deleting takes
 * two steps: set_delete marks the handle, and cleanup erases the entry. Reads and writes may be
 * answered from threads that the destructor joins.
 */
#pragma once
// An in-memory volume for the adapter's tests: folders and files under drive
// paths, with switches that make chosen requests fail, entries that report
// themselves buffered, queued change notifications and a record of what the
// adapter asked for. The folders directly below the root stand for separate
// mount folders: a rename between two of them is refused as across devices.

#include "platform/src/volume/file_system.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform::fuse::testing {

using namespace platform::volume;

// The test's threads and the adapter's requests use the same object at once, so state is touched
// under mutex_. That mutex is not recursive: a method that has locked it may call the helpers
// marked as running under the lock, but not another method that locks.
class MemoryVolume final : public FileSystem {
public:
    // How reads are answered: at once, from a thread of their own after the
    // call returned, or not at all (the reply is dropped).
    enum class ReadStyle { Inline, OtherThread, Dropped };
    // How writes are answered: by write() within the call, by write() from a
    // thread of its own after the call returned, or within write_at_once
    // (a write_at_once that fails answers the status set by fail_writes).
    enum class WriteStyle { Inline, OtherThread, AtOnce };

    // The root must exist from the start: create looks up the parent of a new name, and the parent
    // of a name such as \src is this entry.
    MemoryVolume() { entries_["\\"] = Entry{.directory = true}; }
    ~MemoryVolume() override {
        std::vector<std::thread> answering;
        {
            std::lock_guard lock(mutex_);
            // The threads are taken out under the lock but joined after it is released. Each of
            // them needs mutex_ to send its answer, so joining while holding it would wait for
            // ever.
            answering.swap(answering_);
        }
        for (auto& thread : answering) thread.join();
    }

    void set_read_style(ReadStyle style) {
        std::lock_guard lock(mutex_);
        read_style_ = style;
    }
    void set_write_style(WriteStyle style) {
        std::lock_guard lock(mutex_);
        write_style_ = style;
    }
    // Writes answered at once fail with `status` (STATUS_SUCCESS: they succeed).
    void fail_writes(NtStatus status) {
        std::lock_guard lock(mutex_);
        write_failure_ = status;
    }

    // --- set-up and inspection (any thread) ---

    void put_folder(const std::string& path) {
        std::lock_guard lock(mutex_);
        // Replaces whatever stood at the path, and does not check that the parent exists. Each
        // change takes a new tick of clock_, so a later change shows a later time.
        entries_[path] = Entry{.directory = true, .write_time = ++clock_};
    }
    void put_file(const std::string& path, std::string content) {
        std::lock_guard lock(mutex_);
        // A new entry takes the place of the old one, which also clears its read-only mark.
        // Handles already open at the path see the new content, because they find the entry by
        // path.
        entries_[path] = Entry{.content = std::move(content), .write_time = ++clock_};
    }
    std::optional<std::string> content(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(path);
        // Folders and missing paths both give nullopt, which keeps them apart from an empty file.
        // Writes still held by a handle do not show here until they are applied.
        if (found == entries_.end() || found->second.directory) return std::nullopt;
        return found->second.content;
    }
    bool exists(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return entries_.contains(path);
    }
    // Every open or create of `path` fails with `status` (SUCCESS clears it).
    void fail_opens(const std::string& path, NtStatus status) {
        std::lock_guard lock(mutex_);
        // Success has to remove the path instead of being stored, since open and create treat a
        // path found in this map as a failure whatever its status.
        if (status == STATUS_SUCCESS) open_failures_.erase(path);
        else open_failures_[path] = status;
    }
    // Opens of `path` (a lookup's too) wait on the thread that asked until
    // release_opens(); wait_held_opens() waits until `count` of them wait.
    void hold_opens(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_paths_.insert(path);
    }
    void release_opens() {
        {
            std::lock_guard lock(mutex_);
            // Lets go of every held path at once; each waiting open then finds its own path
            // missing from the set and carries on.
            held_paths_.clear();
        }
        changed_.notify_all();
    }
    // Until at most `count` contexts are open (the kernel releases a closed
    // handle after close(2) returns).
    bool wait_open_contexts(int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        // Counts handles given out by opened() and not yet passed to close(), which wakes this
        // wait. The condition is tested once more at the limit, so the result tells the state at
        // that moment.
        return changed_.wait_for(lock, limit, [&] { return open_contexts_ <= count; });
    }
    // Until `path` is gone; false when it is still there at the limit.
    bool wait_gone(const std::string& path, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !entries_.contains(path); });
    }
    bool wait_held_opens(int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_opens_ >= count; });
    }
    // Every flush of an entry open at `path` fails with `status`.
    void fail_flushes(const std::string& path, NtStatus status) {
        std::lock_guard lock(mutex_);
        flush_failures_[path] = status;
    }
    // Every deletion of `path` at its cleanup fails with `status`, and the
    // entry stays.
    void fail_deletes(const std::string& path, NtStatus status) {
        std::lock_guard lock(mutex_);
        delete_failures_[path] = status;
    }
    // Listings show `path` with `size`, as a store that does not hold the
    // writes an open handle is still gathering.
    void list_with_size(const std::string& path, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        listed_sizes_[path] = size;
    }
    // Writes through the handles of `path` stay with each handle until its
    // flush or cleanup, as in a file system that gathers them: the store
    // keeps its content, and a handle's information shows the size its own
    // writes made (not what other handles' writes made).
    void hold_writes(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_writes_.insert(path);
    }
    // The entry reports itself buffered, and its size as 0 until read.
    void make_buffered(const std::string& path) {
        std::lock_guard lock(mutex_);
        buffered_.insert(path);
    }
    void queue_notification(ChangeNotification notification) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(notification));
    }
    // Notifications handed to a sink and accepted by it.
    std::size_t delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    bool wait_delivered(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        // The count runs from the volume's construction, so a test that delivers in rounds passes
        // a growing total: 1, then 2, then 3.
        return changed_.wait_for(lock, limit, [&] { return delivered_ >= count; });
    }
    std::optional<bool> wait_stopped(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return stopped_.has_value(); });
        // Still empty when the limit passed without a stop; otherwise true for a normal stop and
        // false for an abnormal one.
        return stopped_;
    }
    // The process of the last open or create, and the calls seen.
    std::uint32_t last_caller() const {
        std::lock_guard lock(mutex_);
        return last_caller_;
    }
    // The most bytes one read asked for.
    std::size_t largest_read() const {
        std::lock_guard lock(mutex_);
        return largest_read_;
    }
    // The most bytes one write brought, and the writes answered at once.
    std::size_t largest_write() const {
        std::lock_guard lock(mutex_);
        return largest_write_;
    }
    std::size_t writes_at_once() const {
        std::lock_guard lock(mutex_);
        return writes_at_once_;
    }
    std::size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        // Matches the names that methods record: open, create, overwrite, cleanup, close, flush
        // and set_file_size. Other calls, such as read, write and rename, are not recorded and
        // count as 0. Opens and creates that fail are counted too.
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    // Open contexts not closed yet.
    int open_contexts() const {
        std::lock_guard lock(mutex_);
        return open_contexts_;
    }

    // --- FileSystem ---

    Outcome<VolumeInfo> get_volume_info() override {
        // 8 GiB in total and 3 GiB free, whatever the entries hold; the mount test compares
        // statvfs with these same figures.
        return VolumeInfo{.total_size = 8ull << 30, .free_size = 3ull << 30, .volume_label = "MEMORY"};
    }
    Outcome<EntrySecurity> get_security_by_name(std::string_view) override { return EntrySecurity{}; }
    Outcome<SecurityDescriptor> get_security(const FileContextRef&) override { return SecurityDescriptor{}; }

    Outcome<Opened> open(const OpenRequest& request) override {
        std::unique_lock lock(mutex_);
        // A held open waits before anything is recorded or looked up, so it answers from the state
        // at its release, not at its arrival.
        if (held_paths_.contains(request.file_name)) {
            ++held_opens_;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets other requests and release_opens() run
            // meanwhile. With the lock kept, one held open would stop the whole volume.
            changed_.wait(lock, [&] { return !held_paths_.contains(request.file_name); });
            --held_opens_;
        }
        note("open", request.caller);
        // Tested before the lookup, so a chosen status is answered even for a path that does not
        // exist.
        if (auto failure = open_failures_.find(request.file_name); failure != open_failures_.end()) {
            return std::unexpected(failure->second);
        }
        auto found = entries_.find(request.file_name);
        if (found == entries_.end()) {
            // Tells a missing name from a missing folder: with \e present, \e\x answers name not
            // found, while \nowhere\x answers path not found.
            return std::unexpected(entries_.contains(parent_of(request.file_name)) ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                                   : STATUS_OBJECT_PATH_NOT_FOUND);
        }
        if ((request.create_options & kFileDirectoryFile) && !found->second.directory) {
            return std::unexpected(STATUS_NOT_A_DIRECTORY);
        }
        if ((request.create_options & kFileNonDirectoryFile) && found->second.directory) {
            return std::unexpected(STATUS_FILE_IS_A_DIRECTORY);
        }
        return opened(request.file_name);
    }

    Outcome<Opened> create(const CreateRequest& request) override {
        std::lock_guard lock(mutex_);
        note("create", request.caller);
        if (auto failure = open_failures_.find(request.file_name); failure != open_failures_.end()) {
            return std::unexpected(failure->second);
        }
        auto parent = entries_.find(parent_of(request.file_name));
        // The parent must exist and be a folder, and this is tested before the collision, so a
        // missing parent is reported as a missing path.
        if (parent == entries_.end() || !parent->second.directory) return std::unexpected(STATUS_OBJECT_PATH_NOT_FOUND);
        if (entries_.contains(request.file_name)) return std::unexpected(STATUS_OBJECT_NAME_COLLISION);
        // The entry has to be in the map before opened() is called, because that looks it up with
        // at(), which throws for a missing key.
        entries_[request.file_name] =
            Entry{.directory = (request.create_options & kFileDirectoryFile) != 0, .write_time = ++clock_};
        return opened(request.file_name);
    }

    Outcome<FileInfo> overwrite(const FileContextRef& context, const OverwriteRequest&) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("overwrite");
        auto* entry = entry_of(context);
        if (!entry) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        // The entry itself stays and only its bytes go, so other handles at the same path see an
        // empty file as well.
        entry->content.clear();
        entry->write_time = ++clock_;
        return info_of(path_of(context), *entry);
    }

    Outcome<void> cleanup(const FileContextRef& context, std::string_view, CleanupFlags flags) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("cleanup");
        auto& handle = static_cast<Handle&>(*context);
        // Held writes are stored before the deletion is decided: if the deletion is then refused,
        // the entry that stays has its last bytes.
        apply_held(handle);
        // Either the flag on this call or an earlier set_delete on the handle leads to the
        // deletion.
        if (!flags.has(CleanupFlag::Delete) && !handle.delete_pending) return {};
        // A refused deletion leaves the handle counted as open; close() still has to follow for
        // the count to drop.
        if (auto failure = delete_failures_.find(handle.path); failure != delete_failures_.end())
            return std::unexpected(failure->second);
        entries_.erase(handle.path);
        changed_.notify_all();
        return {};
    }

    void close(FileContextRef context) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("close");
        // A null context was never counted by opened(), so it must not lower the count.
        if (context) --open_contexts_;
        changed_.notify_all();
    }

    void read(FileContextRef context, ReadRequest request, PendingReply<std::uint32_t> reply) override {
        std::lock_guard lock(mutex_);
        // Noted before the style is looked at, so dropped reads count towards the largest as well.
        largest_read_ = std::max(largest_read_, request.buffer.size());
        // The reply goes out of scope without an answer; the mount test expects the reader's pread
        // to fail with ECANCELED.
        if (read_style_ == ReadStyle::Dropped) return;
        if (read_style_ == ReadStyle::OtherThread) {
            // The new thread first needs mutex_, which this call still holds, so the answer cannot
            // be sent before read() lets go of the lock. The lambda is mutable because sending
            // needs a reply that is not const.
            answering_.emplace_back([this, context, request, reply = std::move(reply)]() mutable {
                std::lock_guard later(mutex_);
                answer_read(context, request, reply);
            });
            return;
        }
        answer_read(context, request, reply);
    }

    // Under the lock.
    void answer_read(const FileContextRef& context, const ReadRequest& request, PendingReply<std::uint32_t>& reply) {
        auto* entry = entry_of(context);
        if (!entry) return reply.fail(STATUS_OBJECT_NAME_NOT_FOUND);
        // A read at or past the end answers 0 bytes, which is the end of the file. It also keeps
        // the subtraction below from wrapping around.
        if (request.offset >= entry->content.size()) return reply.send(0u);
        // With 18 bytes stored, a 4096-byte read at offset 10 gives 8. The real content counts
        // here, even for an entry whose reported size is 0.
        const auto length = std::min<std::size_t>(request.buffer.size(), entry->content.size() - request.offset);
        std::copy_n(entry->content.data() + request.offset, length, request.buffer.data());
        reply.send(static_cast<std::uint32_t>(length));
    }

    void write(FileContextRef context, WriteRequest request, PendingReply<WriteReply> reply) override {
        std::lock_guard lock(mutex_);
        largest_write_ = std::max(largest_write_, request.buffer.size());
        if (write_style_ == WriteStyle::OtherThread) {
            answering_.emplace_back([this, context, request, reply = std::move(reply)]() mutable {
                std::lock_guard later(mutex_);
                reply.send(store_write(context, request));
            });
            return;
        }
        // Serves the inline style, and also a write that arrives here while the style is AtOnce.
        // The status set by fail_writes is not looked at on this path.
        reply.send(store_write(context, request));
    }

    std::optional<Outcome<WriteReply>> write_at_once(const FileContextRef& context,
                                                     const WriteRequest& request) override {
        std::lock_guard lock(mutex_);
        // Declines without recording anything, so a request that then comes through write() is not
        // counted twice.
        if (write_style_ != WriteStyle::AtOnce) return std::nullopt;
        largest_write_ = std::max(largest_write_, request.buffer.size());
        // Counted before the failure test, so refused writes are included.
        ++writes_at_once_;
        if (write_failure_ != STATUS_SUCCESS) return std::unexpected(write_failure_);
        return store_write(context, request);
    }

    // Under the lock.
    Outcome<WriteReply> store_write(const FileContextRef& context, const WriteRequest& request) {
        auto* entry = entry_of(context);
        if (!entry) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        auto& handle = static_cast<Handle&>(*context);
        if (held_writes_.contains(handle.path)) {
            // The handle's first held write starts from the stored size; later ones build on the
            // handle's own. With an empty file, 4 bytes at 0 through one handle give it 4, and 3
            // bytes at 1048576 through another give that one 1048579, while the first still knows
            // 4.
            std::uint64_t& size = handle.held_size ? *handle.held_size : handle.held_size.emplace(entry->content.size());
            const std::uint64_t offset = request.write_to_end_of_file ? size : request.offset;
            handle.held.emplace_back(offset, std::string(request.buffer.begin(), request.buffer.end()));
            // The larger value wins, so rewriting bytes in the middle does not shrink the size.
            size = std::max<std::uint64_t>(size, offset + request.buffer.size());
            FileInfo info = info_of(handle.path, *entry);
            // info_of() reads the store, which lacks the held bytes, so the size is replaced by
            // the handle's own.
            info.file_size = size;
            return WriteReply{.bytes_transferred = static_cast<std::uint32_t>(request.buffer.size()), .file_info = info};
        }
        const std::size_t offset = request.write_to_end_of_file ? entry->content.size() : request.offset;
        // Grows the content when the write ends past it and fills any gap with zero bytes: 2 bytes
        // at offset 5 of a 3-byte file make 7, with bytes 3 and 4 zero.
        if (entry->content.size() < offset + request.buffer.size())
            entry->content.resize(offset + request.buffer.size());
        std::copy(request.buffer.begin(), request.buffer.end(), entry->content.begin() + static_cast<long>(offset));
        entry->write_time = ++clock_;
        return WriteReply{.bytes_transferred = static_cast<std::uint32_t>(request.buffer.size()),
                          .file_info = info_of(path_of(context), *entry)};
    }

    Outcome<std::optional<FileInfo>> flush(const FileContextRef& context) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("flush");
        // Without a handle there is nothing to write back: this succeeds and carries no file
        // information.
        if (!context) return std::optional<FileInfo>();
        // Tested before the held writes are applied, so a failed flush leaves them with the
        // handle, and its cleanup still stores them.
        if (auto failure = flush_failures_.find(path_of(context)); failure != flush_failures_.end()) {
            return std::unexpected(failure->second);
        }
        // Must come before the information is built, or the answer would show the size from before
        // the writes.
        apply_held(static_cast<Handle&>(*context));
        auto* entry = entry_of(context);
        if (!entry) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        return std::optional<FileInfo>(info_of(path_of(context), *entry));
    }

    Outcome<FileInfo> get_file_info(const FileContextRef& context) override {
        std::lock_guard lock(mutex_);
        auto* entry = entry_of(context);
        if (!entry) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        FileInfo info = info_of(path_of(context), *entry);
        // Two handles of one file can therefore report different sizes while their writes are
        // held. A handle that holds none reports the stored size.
        if (const auto& held = static_cast<const Handle&>(*context).held_size) info.file_size = *held;
        return info;
    }

    Outcome<FileInfo> set_basic_info(const FileContextRef& context, const BasicInfo& info) override {
        std::lock_guard lock(mutex_);
        auto* entry = entry_of(context);
        if (!entry) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        if (info.last_write_time != 0) entry->write_time = info.last_write_time;
        // Zero attributes leave the mark as it is. Any other value sets it from the read-only bit,
        // so passing just the normal attribute makes the file writable again.
        if (info.file_attributes != 0) entry->read_only = (info.file_attributes & kFileAttributeReadOnly) != 0;
        return info_of(path_of(context), *entry);
    }

    Outcome<FileInfo> set_file_size(const FileContextRef& context, std::uint64_t new_size, bool) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("set_file_size");
        auto* entry = entry_of(context);
        if (!entry) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        // Cuts the content or extends it with zero bytes: reXYaced set to 3 becomes reX.
        entry->content.resize(new_size);
        return info_of(path_of(context), *entry);
    }

    Outcome<void> rename(const FileContextRef& context, std::string_view file_name, std::string_view new_file_name,
                         bool replace_if_exists) override {
        std::lock_guard lock(mutex_);
        const std::string from(file_name);
        const std::string to(new_file_name);
        // \p\moved\f.txt and \q\f.txt have the top folders \p and \q, so the move is refused
        // before the target is looked at and nothing has changed.
        if (top_folder(from) != top_folder(to)) return std::unexpected(STATUS_NOT_SAME_DEVICE);
        if (auto target = entries_.find(to); target != entries_.end()) {
            if (!replace_if_exists) return std::unexpected(STATUS_OBJECT_NAME_COLLISION);
            if (target->second.directory) return std::unexpected(STATUS_ACCESS_DENIED);
            // A handle open on the replaced file keeps the path, so from here on it names the
            // entry that moves in.
            entries_.erase(target);
        }
        // The entries are taken out first and put back under new names after the loop, so the walk
        // never meets one it has already moved.
        std::vector<std::pair<std::string, Entry>> moved;
        for (auto it = entries_.begin(); it != entries_.end();) {
            // The added backslash keeps a neighbour out: renaming \p\dir takes \p\dir\f.txt along
            // but not \p\dir2.
            if (it->first == from || it->first.starts_with(from + "\\")) {
                // Keeps the tail behind the old name: \p\dir\f.txt with \p\moved as the new name
                // becomes \p\moved + \f.txt.
                moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [path, entry] : moved) entries_[path] = std::move(entry);
        static_cast<Handle&>(*context).path = to;
        // Every open handle follows the entry it names, as the drive's do.
        std::erase_if(handles_, [](const std::weak_ptr<Handle>& kept) { return kept.expired(); });
        // Handles on entries inside a renamed folder are moved too; with the old path they would
        // find nothing at their next call.
        for (const auto& kept : handles_) {
            auto handle = kept.lock();
            if (handle && (handle->path == from || handle->path.starts_with(from + "\\")))
                handle->path = to + handle->path.substr(from.size());
        }
        return {};
    }

    Outcome<void> set_delete(const FileContextRef& context, std::string_view, bool delete_file) override {
        std::lock_guard lock(mutex_);
        auto& handle = static_cast<Handle&>(*context);
        if (delete_file) {
            const std::string prefix = handle.path == "\\" ? "\\" : handle.path + "\\";
            // Emptiness is tested here, because cleanup erases the one entry without looking for
            // children. Path order does not matter: one entry below the folder is enough to
            // refuse.
            for (const auto& [path, entry] : entries_) {
                if (path != handle.path && path.starts_with(prefix)) return std::unexpected(STATUS_DIRECTORY_NOT_EMPTY);
            }
        }
        // Nothing is deleted yet. Passing false takes back an earlier mark.
        handle.delete_pending = delete_file;
        return {};
    }

    void read_directory(FileContextRef context, ReadDirectoryRequest request, DirectoryBuffer& buffer,
                        PendingReply<std::uint32_t> reply) override {
        std::lock_guard lock(mutex_);
        const std::string folder = path_of(context);
        // The root already ends in a backslash; adding another would match no path.
        const std::string prefix = folder == "\\" ? "\\" : folder + "\\";
        std::vector<DirInfo> children;
        for (const auto& [path, entry] : entries_) {
            // The folder itself has to be left out by name, because the root's path starts with
            // its own prefix.
            if (path == folder || !path.starts_with(prefix)) continue;
            const std::string name = path.substr(prefix.size());
            // Leaves out deeper entries: for \src, the path \src\inc\x gives inc\x, which still
            // holds a backslash.
            if (name.find('\\') != std::string::npos) continue;
            children.push_back(DirInfo{.name = name, .file_info = info_of(path, entry)});
            if (auto listed = listed_sizes_.find(path); listed != listed_sizes_.end())
                children.back().file_info.file_size = listed->second;
        }
        // The marker below compares names, so the children must be in that same order for a
        // listing to go on where it stopped.
        std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        bool all = true;
        for (const auto& child : children) {
            // Continues after the marker by value, so this works even if the entry of that name
            // has gone since the last batch.
            if (!request.marker.empty() && child.name <= request.marker) continue;
            if (!buffer.add(child)) {
                all = false;
                break;
            }
        }
        // The end is marked only when every remaining child fitted. Otherwise the caller has to
        // ask again, with a marker, for the rest.
        if (all) buffer.add_end();
        reply.send(buffer.bytes_transferred());
    }

    Outcome<DirInfo> get_dir_info_by_name(const FileContextRef& context, std::string_view file_name) override {
        std::lock_guard lock(mutex_);
        const std::string path = path_of(context) + "\\" + std::string(file_name);
        auto found = entries_.find(path);
        if (found == entries_.end()) return std::unexpected(STATUS_OBJECT_NAME_NOT_FOUND);
        return DirInfo{.name = std::string(file_name), .file_info = info_of(path, found->second)};
    }

    void deliver_notifications(NotificationSink& sink) override {
        std::vector<ChangeNotification> pending;
        {
            std::lock_guard lock(mutex_);
            // The queue is emptied under the lock but the sink is called without it, so a sink
            // whose work leads back into this volume does not block on mutex_.
            pending.swap(queued_);
        }
        std::size_t accepted = 0;
        for (const auto& notification : pending) {
            // A notification the sink does not accept is neither counted nor queued again.
            if (sink.notify(notification) == STATUS_SUCCESS) ++accepted;
        }
        std::lock_guard lock(mutex_);
        delivered_ += accepted;
        changed_.notify_all();
    }

    void dispatcher_stopped(bool normally) override {
        std::lock_guard lock(mutex_);
        stopped_ = normally;
        changed_.notify_all();
    }

private:
    // write_time is a number of ticks of clock_, which info_of() turns into a file time.
    struct Entry {
        bool directory = false;
        std::string content;
        std::uint64_t write_time = 0;
        bool read_only = false;
    };
    // Holds a path, not a pointer, so it can outlive its entry; calls through it then answer that
    // the name was not found.
    struct Handle final : FileContext {
        explicit Handle(std::string p) : path(std::move(p)) {}
        std::string path;
        bool delete_pending = false;
        // Writes held (hold_writes): offset and bytes, and the size they made.
        std::vector<std::pair<std::uint64_t, std::string>> held;
        std::optional<std::uint64_t> held_size;
    };

    static std::string parent_of(const std::string& path) {
        const auto at = path.rfind('\\');
        // \src\a.c gives \src. \src gives the root, as its one backslash is at position 0, and the
        // root gives itself.
        return at == 0 || at == std::string::npos ? "\\" : path.substr(0, at);
    }
    // The search starts at 1 to pass the leading backslash: \p\dir\f gives \p, and \p gives itself
    // since no second one is found.
    static std::string top_folder(const std::string& path) { return path.substr(0, path.find('\\', 1)); }
    // Dereferences the context, so a null one has to be caught before, as flush does.
    static const std::string& path_of(const FileContextRef& context) {
        return static_cast<const Handle&>(*context).path;
    }

    // Under the lock: the handle's held writes go to the store.
    void apply_held(Handle& handle) {
        auto found = entries_.find(handle.path);
        // Applied in the order they were written, so where two overlap the later one wins. If the
        // entry has gone, the bytes are dropped.
        for (const auto& [offset, bytes] : handle.held) {
            if (found == entries_.end()) break;
            auto& content = found->second.content;
            if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size());
            std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<long>(offset));
            found->second.write_time = ++clock_;
        }
        handle.held.clear();
        // Without the reset the handle would go on reporting its old size; now its next held write
        // starts from the stored size again.
        handle.held_size.reset();
    }
    // Under the lock.
    void note(const char* call, const Caller& caller) {
        calls_.emplace_back(call);
        last_caller_ = caller.process_id;
    }
    Entry* entry_of(const FileContextRef& context) {
        auto found = entries_.find(path_of(context));
        // The pointer stays good while other entries come and go, but not once this one is erased,
        // so it must not be kept beyond the lock.
        return found == entries_.end() ? nullptr : &found->second;
    }
    FileInfo info_of(const std::string& path, const Entry& entry) const {
        // Each tick adds 10,000,000 to a fixed start, so tick 3 gives 133000000030000000.
        const std::uint64_t time = 133'000'000'000'000'000ull + entry.write_time * 10'000'000ull;
        const bool buffered = buffered_.contains(path);
        return FileInfo{.file_attributes = (entry.directory ? kFileAttributeDirectory : kFileAttributeNormal) |
                                           (entry.read_only ? kFileAttributeReadOnly : 0u),
                        .file_size = buffered ? 0 : entry.content.size(),
                        .last_write_time = time,
                        .change_time = time};
    }
    // The path must already be in entries_, and mutex_ must be held. Each handle made here is
    // matched by one close().
    Outcome<Opened> opened(const std::string& path) {
        ++open_contexts_;
        auto handle = std::make_shared<Handle>(path);
        handles_.push_back(handle);
        return Opened{.context = std::move(handle),
                      .file_info = info_of(path, entries_.at(path)),
                      .normalized_name = path,
                      .buffered = buffered_.contains(path)};
    }

    mutable std::mutex mutex_;
    // Shared by waits for different things, so wake-ups use notify_all: notify_one could wake a
    // waiter whose condition is still false.
    std::condition_variable changed_;
    std::map<std::string, Entry> entries_;
    // This and the other switches go by path and do not follow a rename: an entry moved to a path
    // with a failure set meets that failure.
    std::map<std::string, NtStatus> open_failures_;
    std::set<std::string> held_paths_;
    int held_opens_ = 0;
    std::map<std::string, NtStatus> flush_failures_;
    std::map<std::string, NtStatus> delete_failures_;
    std::set<std::string> buffered_;
    std::map<std::string, std::uint64_t> listed_sizes_;
    std::set<std::string> held_writes_;
    std::vector<ChangeNotification> queued_;
    std::size_t delivered_ = 0;
    std::optional<bool> stopped_;
    std::uint32_t last_caller_ = 0;
    std::vector<std::string> calls_;
    int open_contexts_ = 0;
    // Weak references, so this list does not keep closed handles alive; rename clears out the
    // expired ones.
    std::vector<std::weak_ptr<Handle>> handles_;
    ReadStyle read_style_ = ReadStyle::Inline;
    std::size_t largest_read_ = 0;
    WriteStyle write_style_ = WriteStyle::Inline;
    NtStatus write_failure_ = STATUS_SUCCESS;
    std::size_t largest_write_ = 0;
    std::size_t writes_at_once_ = 0;
    std::vector<std::thread> answering_;
    std::uint64_t clock_ = 0;
};

}  // namespace platform::fuse::testing
