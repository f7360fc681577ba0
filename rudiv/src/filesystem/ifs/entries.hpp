#pragma once
// The IFS branches of the entry operations: directory creation, deletion and
// size changes through the file server.

#include "rudiv/src/filesystem/entries.hpp"
#include "rudiv/src/ifs/session.hpp"

namespace rudiv::filesystem::ifs {

boost::asio::awaitable<zezuz::Result<ChangedEntry>> create_directory(rudiv::ifs::FileServiceSession& files,
                                                                     std::string path);
// Asks for the entry's attributes first: a missing path fails there and
// nothing is deleted.
boost::asio::awaitable<zezuz::Result<ChangedEntry>> delete_path(rudiv::ifs::FileServiceSession& files, std::string path,
                                                                bool recursive);
// Opens the existing file (never creates it) and sets its size.
boost::asio::awaitable<zezuz::Result<ChangedEntry>> truncate_file(rudiv::ifs::FileServiceSession& files,
                                                                  std::string path, std::uint64_t new_size);

}  // namespace rudiv::filesystem::ifs
