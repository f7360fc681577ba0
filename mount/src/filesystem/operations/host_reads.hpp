#pragma once
// The views of the drive context that the host read roads take: the whole
// text of a member (source/read) and the ordinary range read (ifs/read). They
// hold references into the context and live no longer than one operation.

#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/ifs/read/range_read.hpp"
#include "mount/src/filesystem/source/read/member_content.hpp"

namespace voduzo::filesystem::operations {

source::read::SourceReadContext source_read_context(MountFileSystem& context);

// Through the IFS content session when the mount has one, else on the main
// pair; the read side of the consistency gate is taken when it applies.
range_reads::RangeReadContext range_read_context(MountFileSystem& context);

}  // namespace voduzo::filesystem::operations
