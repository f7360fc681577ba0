#pragma once
// Copy selections as another process sees them: the selection a running
// mount keeps under a copy ticket (what a library copy or an archive export
// works on), the library selection behind a drive path, their JSON forms, and
// the three command-pipe requests that ask a mount for them or ask it to
// refresh a copy destination on its drive.
//
// Every request carries the version 1, the mount's identity (its id as eight
// upper-case hexadecimal digits) and an id of its own; a reply is taken only
// when all three and its type come back exactly. Nothing is retried.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace windows_shell_common {

// What is selected: "library", "objects" or "members" of one library (of one
// source file for members), on the host and as the user of the source mount.
struct CopySelection {
    std::string kind;
    std::string library;
    std::optional<std::string> source_file;
    std::vector<std::string> paths;
    std::vector<std::string> relative_paths;
    std::string host;
    std::string user;
    std::string ticket;

    // All eight keys: host, kind, library, paths, relativePaths, sourceFile
    // (null when none), ticket, user.
    boost::json::object serialize() const;
    friend bool operator==(const CopySelection&, const CopySelection&) = default;
};

// The library behind a drive path.
struct Selection {
    std::string library;
    std::string host;
    std::string user;
    friend bool operator==(const Selection&, const Selection&) = default;
};

namespace library_copy {

// The time limits of the three requests.
inline constexpr std::chrono::milliseconds kCopyContextLimit{120000};
inline constexpr std::chrono::milliseconds kRefreshLimit{30000};
inline constexpr std::chrono::milliseconds kLibraryContextLimit{10000};

// The two records from their object form (keys matched exactly, others
// skipped) or their array form (the fields by position); the message of the
// first fault otherwise ("missing field `ticket`", "invalid type: null,
// expected a string", ...).
std::expected<CopySelection, std::string> read_copy_selection(const boost::json::value& value);
std::expected<Selection, std::string> read_library_selection(const boost::json::value& value);

// The command pipe's refusal of a ticket that is not 32 hexadecimal digits.
inline constexpr std::string_view kInvalidCopyTicket = "Copy ticket must be 32 hexadecimal digits";

// getCopyContext: the selection the mount keeps for `paths` or `ticket`
// (each sent as null when not given). A refusal the pipe gives under its
// own reply type (a ticket of the wrong form) is this request's refusal.
std::expected<CopySelection, std::string> resolve_copy_selection(std::uint32_t mount_id,
                                                                 const std::optional<std::vector<std::string>>& paths,
                                                                 const std::optional<std::string>& ticket);
// refreshCopyTarget: the mount refreshes its view of the drive path `path`.
std::expected<void, std::string> refresh_copy_target(std::uint32_t mount_id, const std::string& path);
// getLibraryCopyContext: the library of the drive path `path`.
std::expected<Selection, std::string> get_library_copy_context(std::uint32_t mount_id, const std::string& path);

// The mount table's entry of a running drive. A drive is mounted with the
// file-system type "fuse.voduzo" and the source
// "VODUZO:<mount id as eight upper-case hexadecimal digits>:<volume label,
// percent-encoded>", and the kernel names the mounting user in the super
// options' "user_id=".
struct DriveMount {
    std::string mount_point;  // escapes decoded
    std::uint32_t mount_id = 0;
    std::string label;  // percent-decoded
    std::uint32_t uid = 0;
    friend bool operator==(const DriveMount&, const DriveMount&) = default;
};

// The source a drive publishes for `mount_id` and `label`: every byte of the
// label but ASCII letters, digits, '-', '.', '_' and '~' written as %XX, so
// that the source holds no option separator, blank or ':'.
std::string drive_source_name(std::uint32_t mount_id, std::string_view label);
// The mount id and label of a drive's source; nothing for another source.
std::optional<std::pair<std::uint32_t, std::string>> read_drive_source(std::string_view source);

// The kernel's mount table as text: /proc/self/mountinfo, or the file that
// VODUZO_TEST_MOUNT_TABLE names (tests that cannot mount a drive give theirs
// so). An error when it cannot be read.
std::expected<std::string, std::string> read_mount_table();

// The drives of `uid` in a mount table, in byte order of their mount points;
// lines of other types and other users' drives are skipped. An error when a
// line is not a mount table line.
std::expected<std::vector<DriveMount>, std::string> drive_mounts(std::string_view mount_table, std::uint32_t uid);

// Where a local path lies: the serial of the file system that holds it (for
// one of the caller's drives, the mount id; for any other, its device
// number) and the path below that file system's mount point, its components
// joined with '/'. Links in the path are resolved first, and the mount whose
// point is the longest one holding the path decides. Nothing ("not a mount")
// when the path is not absolute, holds "..", the serial is 0, or (with
// `require_drive`) the file system is no drive of the caller; an error
// ("mount table unreadable") when the table cannot be read or holds a line
// that is no mount table line, so that a caller can refuse what it cannot
// decide. `mount_table` is the table's text, read by read_mount_table when
// empty.
struct MountedPath {
    std::uint32_t serial = 0;
    std::string relative_path;
    friend bool operator==(const MountedPath&, const MountedPath&) = default;
};
std::expected<std::optional<MountedPath>, std::string> mount_for_path(std::string_view path, bool require_drive,
                                                                       std::string_view mount_table = {});

}  // namespace library_copy

}  // namespace windows_shell_common
