#pragma once
// The status codes volume operations answer with. They keep the values of the
// native volume layer's status codes, so an adapter to another kernel
// interface (errno for FUSE) maps them in one table.

#include <cstdint>
#include <string_view>

namespace platform::volume {
inline namespace status_codes {

using NtStatus = std::uint32_t;

inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
inline constexpr NtStatus STATUS_PENDING = 0x00000103;
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_NONCONTINUABLE_EXCEPTION = 0xC0000025;
inline constexpr NtStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NtStatus STATUS_DATA_ERROR = 0xC000003E;
inline constexpr NtStatus STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr NtStatus STATUS_PRIVILEGE_NOT_HELD = 0xC0000061;
inline constexpr NtStatus STATUS_LOGON_FAILURE = 0xC000006D;
inline constexpr NtStatus STATUS_DISK_FULL = 0xC000007F;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NtStatus STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr NtStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_UNEXPECTED_NETWORK_ERROR = 0xC00000C4;
inline constexpr NtStatus STATUS_NOT_SAME_DEVICE = 0xC00000D4;
inline constexpr NtStatus STATUS_INTERNAL_ERROR = 0xC00000E5;
inline constexpr NtStatus STATUS_UNEXPECTED_IO_ERROR = 0xC00000E9;
inline constexpr NtStatus STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr NtStatus STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr NtStatus STATUS_NAME_TOO_LONG = 0xC0000106;
inline constexpr NtStatus STATUS_CANCELLED = 0xC0000120;
// Text the file cannot hold: a character it cannot store.
inline constexpr NtStatus STATUS_ILLEGAL_CHARACTER = 0xC0000161;
inline constexpr NtStatus STATUS_IO_DEVICE_ERROR = 0xC0000185;
inline constexpr NtStatus STATUS_VOLUME_DISMOUNTED = 0xC000026E;
// A write larger than the file can take (a line longer than its record).
inline constexpr NtStatus STATUS_FILE_TOO_LARGE = 0xC0000904;

// Success and informational codes; warnings (0x8...) and errors (0xC...) are not.
constexpr bool is_success(NtStatus status) { return status < 0x80000000u; }

// The symbolic name of a known status ("STATUS_ACCESS_DENIED"), for logs;
// empty for one this table does not know.
std::string_view status_name(NtStatus status);

}  // namespace status_codes
}  // namespace platform::volume
