#pragma once
// The rules every remote path passes before it is sent to the file server:
// normalisation, the refusal to modify the IFS root, the QSYS member test and
// the refusal of ordinary QSYS object reads, the tie between 64-bit offsets and
// datastream level 16, and whether a QSYS object shows as a directory.

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rudiv::ifs {

inline constexpr std::string_view kRootRefusal = "refusing to modify the IFS root directory";
inline constexpr std::string_view kQsysReadRefusal =
    "QSYS object content is unavailable through ordinary IFS reads; use the source-member read API for source members";

// Trims Unicode white space, turns backslashes into slashes, makes the path
// absolute, drops trailing slashes (keeping the root) and rewrites QSYS forms.
std::string normalize_remote_path(std::string_view path);
// Fails with kRootRefusal for exactly "/".
std::expected<void, std::string> refuse_root_modification(std::string_view path);
// /qsys.lib/... (any case) whose last component ends in .MBR (any case).
bool is_qsys_member_path(std::string_view path);
// The first non-empty component (backslashes as slashes) is QSYS.LIB or QSYS.
bool is_qsys_library_path(std::string_view path);
// Unsupported I/O error kQsysReadRefusal for QSYS paths (members pass when allowed).
std::expected<void, base::IoError> reject_qsys_object_read(std::string_view path, bool allow_members);
// Offsets of 2^32 and more need level 16.
std::expected<void, std::string> check_offset_datastream_level(std::uint64_t offset, std::uint16_t datastream_level);

}  // namespace rudiv::ifs

namespace rudiv::qsys {

enum class QsysContainerKind { Container, NotContainer, Undetermined };

QsysContainerKind object_container_kind(std::string_view object_type, std::string_view object_attribute);

}  // namespace rudiv::qsys
