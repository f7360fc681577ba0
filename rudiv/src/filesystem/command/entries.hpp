#pragma once
// The member branches of the entry operations: removing a member and setting
// the byte length of its UTF-8 text.

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/qsys/paths.hpp"

namespace rudiv::filesystem::command {

boost::asio::awaitable<zezuz::Result<ChangedEntry>> delete_member(qsys::CommandSession& command, std::string path,
                                                                  const qsys::QsysMemberPath& member);

// Cuts the text after `new_size` bytes or pads it with blanks up to it; the
// size is checked against the largest file size before anything is asked of
// the host, and a missing member fails on its attributes.
boost::asio::awaitable<zezuz::Result<ChangedEntry>> truncate_member(qsys::CommandSession& command,
                                                                    rudiv::ifs::FileServiceSession& files,
                                                                    std::string path,
                                                                    const qsys::QsysMemberPath& member,
                                                                    std::uint64_t new_size);

}  // namespace rudiv::filesystem::command
