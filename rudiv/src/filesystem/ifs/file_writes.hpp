#pragma once
// The IFS side of whole-file writes: making sure the target exists when the
// write may create it.

#include "rudiv/src/ifs/session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace rudiv::filesystem::ifs {

// True when this call created the file (empty). Without `create` nothing is
// sent; with `create` alone the file is created and an existing one fails the
// creation; with both flags an existing file is left alone.
boost::asio::awaitable<zezuz::Result<bool>> stat_entry(rudiv::ifs::FileServiceSession& files, std::string path,
                                                       bool create, bool overwrite);

}  // namespace rudiv::filesystem::ifs
