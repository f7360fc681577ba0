#pragma once
// The drive's changes of the host's namespace and sizes: creating a file (or
// source member) or a folder, setting a file's size, deleting and renaming an
// entry. Each runs alone under the content mutation gate, on the main session
// pair (command lock, then file lock; a folder create needs only the file
// session), calls one operation of the host file-system service, and then,
// with the session locks released but the gate still held, brings the caches
// up to date and tells Windows what changed. What may be created, resized,
// renamed or deleted where is the host service's decision.
//
// A created file starts empty, whatever size its creator announced: the
// announced (allocation) size is a hint, never content. The text a new
// source member is opened with is empty as well.

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/cache/upkeep.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/sessions/metadata_pair.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace voduzo::filesystem::ifs::write {

using errors::NtStatus;

inline constexpr std::string_view kWriteLogTarget = "voduzo::filesystem::operations::write";

// Change-filter bits and actions of the notifications sent to Windows.
inline constexpr std::uint32_t kNotifyFileName = 0x01;    // FILE_NOTIFY_CHANGE_FILE_NAME
inline constexpr std::uint32_t kNotifyDirName = 0x02;     // FILE_NOTIFY_CHANGE_DIR_NAME
inline constexpr std::uint32_t kNotifySizeChange = 0x1C;  // attributes, size, last write
inline constexpr std::uint32_t kActionAdded = 1;
inline constexpr std::uint32_t kActionRemoved = 2;
inline constexpr std::uint32_t kActionModified = 3;

// Queues a notification for every drive path that shows a remote path; a
// status when the queue's lock is unusable.
using NotifyChange =
    std::function<std::optional<NtStatus>(std::string_view remote_path, std::uint32_t filter, std::uint32_t action)>;

// What the host changes use of the drive context.
struct HostChangeContext {
    bool read_only = false;
    sessions::MetadataPair& metadata;
    errors::ConnectionLossReport& loss;
    content_session::ConsistencyGate& gate;
    cache::UpkeepContext& upkeep;
    NotifyChange notify;
};

// The created entry as the host answered: a source member (buffered view) or not.
struct CreatedFile {
    bool buffered = false;
};

// `ordinary`: the caller knows the path to be a new entry of an ordinary IFS
// folder (the lookup just before found it missing there), so the checks of
// where a link into QSYS leads are left out and only the file session is used.
boost::asio::awaitable<std::expected<CreatedFile, NtStatus>> create_file(HostChangeContext& context, std::string path,
                                                                         bool ordinary = false);
boost::asio::awaitable<std::expected<void, NtStatus>> create_directory(HostChangeContext& context, std::string path);
boost::asio::awaitable<std::expected<void, NtStatus>> set_file_size(HostChangeContext& context, std::string path,
                                                                    std::uint64_t new_size);
// The dates and read-only attribute of an IFS file or folder, stored by the
// file server; what is absent stays as it is. Dates are seconds since 1970
// and microseconds.
struct AttributeChange {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> modified;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> accessed;
    std::optional<bool> read_only;
};
boost::asio::awaitable<std::expected<void, NtStatus>> change_attributes(HostChangeContext& context, std::string path,
                                                                        AttributeChange change);
boost::asio::awaitable<std::expected<void, NtStatus>> delete_entry(HostChangeContext& context, std::string path,
                                                                   bool directory);
boost::asio::awaitable<std::expected<void, NtStatus>> rename_entry(HostChangeContext& context, std::string old_path,
                                                                   std::string new_path, bool replace_if_exists,
                                                                   EntryMetadata metadata);

// What CreateEx builds its open file from.
struct CreatedEntry {
    EntryMetadata metadata;
    // A source member's text to start from: empty. Absent for other entries.
    std::optional<cache::SharedBytes> buffered_content;
};

// The host side of CreateEx for a resolved, writable remote path: a folder,
// or an empty file. `allocation_size` is only logged. `now` is the
// workstation's time, which the new entry reports as modified.
// `ordinary_file`: as `ordinary` of create_file.
boost::asio::awaitable<std::expected<CreatedEntry, NtStatus>> create_entry(
    HostChangeContext& context, std::string path, bool directory, std::uint64_t allocation_size,
    std::uint32_t create_options, std::uint32_t granted_access, std::chrono::system_clock::time_point now,
    bool ordinary_file = false);

}  // namespace voduzo::filesystem::ifs::write
