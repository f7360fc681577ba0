#pragma once
// CreateEx: creates a file (or source member) or a folder at a name of the
// drive and opens it. The new entry starts empty whatever allocation size
// the creator announced: that size is a hint, never content.

#include "mount/src/filesystem/context.hpp"

#include "platform/src/volume/file_system.hpp"

namespace voduzo::filesystem::operations {

platform::volume::Outcome<platform::volume::Opened> create(MountFileSystem& context,
                                                           const platform::volume::CreateRequest& request);

}  // namespace voduzo::filesystem::operations
