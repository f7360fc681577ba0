/*
 * Maps the status of a file system call to the errno value a request is answered with. It is a
 * pure function: successes are sorted out first, then a switch picks the closest POSIX meaning,
 * and several statuses may share one errno.
 */
#include "platform/src/fuse/errno_map.hpp"

#include <cerrno>

namespace platform::fuse {

int errno_for_status(volume::NtStatus status) {
    using namespace volume::status_codes;
    // Tested before the switch, whose default would otherwise report an unlisted success code as
    // an I/O error.
    if (is_success(status)) return 0;
    switch (status) {
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return ENOENT;
        case STATUS_OBJECT_NAME_COLLISION:
            return EEXIST;
        case STATUS_OBJECT_NAME_INVALID:
        case STATUS_INVALID_PARAMETER:
            return EINVAL;
        case STATUS_ACCESS_DENIED:
        case STATUS_LOGON_FAILURE:
            return EACCES;
        // Kept apart from EACCES: attributes_for_mode refuses mode bits the drive cannot keep with
        // this status, and chmod reports that as EPERM.
        case STATUS_PRIVILEGE_NOT_HELD:
            return EPERM;
        case STATUS_SHARING_VIOLATION:
            return EBUSY;
        case STATUS_MEDIA_WRITE_PROTECTED:
            return EROFS;
        case STATUS_FILE_IS_A_DIRECTORY:
            return EISDIR;
        case STATUS_NOT_A_DIRECTORY:
            return ENOTDIR;
        case STATUS_DIRECTORY_NOT_EMPTY:
            return ENOTEMPTY;
        case STATUS_DISK_FULL:
            return ENOSPC;
        case STATUS_ILLEGAL_CHARACTER:
            return EILSEQ;
        case STATUS_FILE_TOO_LARGE:
            return EFBIG;
        case STATUS_NAME_TOO_LONG:
            return ENAMETOOLONG;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ENOMEM;
        // Requests the drive does not serve: "Operation not supported". Never
        // ENOSYS, which makes the kernel stop sending that request for good.
        case STATUS_INVALID_DEVICE_REQUEST:
        case STATUS_NOT_SUPPORTED:
            return EOPNOTSUPP;
        // Tools such as mv take EXDEV from a rename as the sign to copy and delete instead.
        case STATUS_NOT_SAME_DEVICE:
            return EXDEV;
        case STATUS_BUFFER_OVERFLOW:
            return ERANGE;
        case STATUS_CANCELLED:
            return ECANCELED;
        case STATUS_VOLUME_DISMOUNTED:
            return ENOTCONN;
        // A status without an entry above still has to fail: returning 0 here would tell the
        // caller that the operation worked.
        default:
            return EIO;
    }
}

}  // namespace platform::fuse
