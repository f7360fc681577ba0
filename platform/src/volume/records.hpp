#pragma once
// The records volume operations exchange: file information, volume
// information, directory entries, the owner-only security of the drive and
// the Windows constants the operations decide on (access rights, create
// options, attributes, cleanup flags). Texts are UTF-8; drive paths start with
// a backslash and use backslashes between components ("\src\a.c"; the drive
// root is "\").

#include <cstdint>
#include <string>

namespace platform::volume {

// File attributes: a directory or a normal file, either of them read-only.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Access rights of an open (the granted access mask).
inline constexpr std::uint32_t kFileReadData = 0x0001;    // FILE_LIST_DIRECTORY on a directory
inline constexpr std::uint32_t kFileWriteData = 0x0002;   // FILE_ADD_FILE on a directory
inline constexpr std::uint32_t kFileAppendData = 0x0004;  // FILE_ADD_SUBDIRECTORY on a directory
inline constexpr std::uint32_t kFileReadEa = 0x0008;
inline constexpr std::uint32_t kFileWriteEa = 0x0010;
inline constexpr std::uint32_t kFileExecute = 0x0020;
inline constexpr std::uint32_t kFileDeleteChild = 0x0040;
inline constexpr std::uint32_t kFileReadAttributes = 0x0080;
inline constexpr std::uint32_t kFileWriteAttributes = 0x0100;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;

// Create options of an open or create.
inline constexpr std::uint32_t kFileDirectoryFile = 0x0001;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x0040;
inline constexpr std::uint32_t kFileDeleteOnClose = 0x1000;

// Flags of a cleanup: what the last close of a handle asks for. Only Delete
// changes anything on the drive; the others ask for attribute and time
// updates the drive does not keep.
enum class CleanupFlag : std::uint32_t {
    Delete = 0x01,
    SetAllocationSize = 0x02,
    SetArchiveBit = 0x10,
    SetLastAccessTime = 0x20,
    SetLastWriteTime = 0x40,
    SetChangeTime = 0x80,
};

struct CleanupFlags {
    std::uint32_t bits = 0;
    bool has(CleanupFlag flag) const { return (bits & static_cast<std::uint32_t>(flag)) != 0; }
    friend bool operator==(const CleanupFlags&, const CleanupFlags&) = default;
};

// What the drive reports about one entry. Times are 100-nanosecond units
// since 1601-01-01 UTC.
struct FileInfo {
    std::uint32_t file_attributes = 0;
    std::uint64_t allocation_size = 0;
    std::uint64_t file_size = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;
    // Stable per remote path: the inode number an adapter may show.
    std::uint64_t index_number = 0;

    bool is_directory() const { return (file_attributes & kFileAttributeDirectory) != 0; }
    bool is_read_only() const { return (file_attributes & kFileAttributeReadOnly) != 0; }
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The times and attributes a caller asks to set; 0 leaves a time as it is.
struct BasicInfo {
    std::uint32_t file_attributes = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;
};

// One entry of a directory enumeration. The name is one component of at most
// 255 UTF-16 units.
struct DirInfo {
    std::string name;
    FileInfo file_info;
    // The entry's size is not known until its content is read (a source
    // member's text), or its times are not in the listing (a mount folder of
    // the drive root): an adapter hands on the name and kind only and lets
    // the caller ask for the attributes of the entry itself.
    bool attributes_on_request = false;
    friend bool operator==(const DirInfo&, const DirInfo&) = default;
};

// Size and label of the volume. The label is at most 32 UTF-16 units.
struct VolumeInfo {
    std::uint64_t total_size = 0;
    std::uint64_t free_size = 0;
    std::string volume_label;
    friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

// Who may use what the drive shows: one owner and group, with the permission
// bits of directories and of files. The drive gives nobody else access.
struct SecurityDescriptor {
    std::uint32_t owner_uid = 0;
    std::uint32_t group_gid = 0;
    std::uint32_t directory_mode = 0;
    std::uint32_t file_mode = 0;
    friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// The answer to a security query by name: the entry's attributes and the
// descriptor that covers it.
struct EntrySecurity {
    std::uint32_t file_attributes = 0;
    SecurityDescriptor descriptor;
    friend bool operator==(const EntrySecurity&, const EntrySecurity&) = default;
};

// One change the drive tells the kernel about: the drive path, the change
// filter bits and the action.
struct ChangeNotification {
    std::string path;
    std::uint32_t filter = 0;
    std::uint32_t action = 0;
    friend bool operator==(const ChangeNotification&, const ChangeNotification&) = default;
};

inline constexpr std::uint32_t kNotifyChangeFileName = 0x01;
inline constexpr std::uint32_t kNotifyChangeDirName = 0x02;
inline constexpr std::uint32_t kNotifyChangeAttributes = 0x04;
inline constexpr std::uint32_t kNotifyChangeSize = 0x08;
inline constexpr std::uint32_t kNotifyChangeLastWrite = 0x10;

inline constexpr std::uint32_t kFileActionAdded = 1;
inline constexpr std::uint32_t kFileActionRemoved = 2;
inline constexpr std::uint32_t kFileActionModified = 3;

}  // namespace platform::volume
