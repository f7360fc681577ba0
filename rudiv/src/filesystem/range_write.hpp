#pragma once
// A byte range written into a remote file without buffering it (the direct
// road of the drive's Write operation): into an IFS file through the file
// service, or spliced into a source member's UTF-8 text, which is then
// written back whole. The caller holds both sessions of its pair for the
// whole call. Nothing reaches the host before every check has passed.

#include "rudiv/src/filesystem/whole_file.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace rudiv::filesystem {

// The bytes the host reports as written: for an IFS file what the file
// service wrote, for a member the length of `data`. A write starting past the
// end of a member pads its text with blanks; one that leaves the text invalid
// UTF-8 is refused ("source write does not produce valid UTF-8: ..."); data
// longer than the host clients' maximum file size fails with "file write
// exceeds maximum size".
WriteTask<std::uint64_t> write_file_range(qsys::CommandSession& command, ::rudiv::ifs::FileServiceSession& files,
                                          std::string path, std::span<const std::uint8_t> data, std::uint64_t offset,
                                          bool create, bool overwrite);

// A range written into an existing ordinary IFS file that the caller already
// knows is no source member (the drive decided that when the file was
// opened): no member checks and no attribute lookup, only the file service's
// open, writes and close. Returns the bytes written.
WriteTask<std::uint64_t> write_ordinary_file_range(::rudiv::ifs::FileServiceSession& files, std::string path,
                                                   std::span<const std::uint8_t> data, std::uint64_t offset);

}  // namespace rudiv::filesystem
