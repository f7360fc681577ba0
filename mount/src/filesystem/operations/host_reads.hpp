#pragma once
// The views of the drive context that the host read roads take: the whole
// text of a member (source/read) and the ordinary range read (ifs/read). They
// hold references into the context and live no longer than one operation.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/ifs/read/range_read.hpp"
#include "mount/src/filesystem/source/read/member_content.hpp"

namespace voduzo::filesystem::operations {

source::read::SourceReadContext source_read_context(MountFileSystem& context);

// The largest file whose reads may leave the content session.
inline constexpr std::uint64_t kSmallReadBytes = 1u << 20;

// Through the IFS content session when the mount has one, else on the main
// pair; the read side of the consistency gate is taken when it applies.
// `file_size` is the size of the file read (see read_session_for).
range_reads::RangeReadContext range_read_context(MountFileSystem& context,
                                                 std::uint64_t file_size = kSmallReadBytes + 1);

// The session that carries a read of a file of `file_size` bytes: the content
// session; but while that one carries another transfer, a small file is read
// on an idle directory session, so that it does not wait behind one slow
// large transfer. Null when the mount has no content session.
std::shared_ptr<content_session::ContentSession> read_session_for(const MountFileSystem& context,
                                                                  std::uint64_t file_size);

}  // namespace voduzo::filesystem::operations
