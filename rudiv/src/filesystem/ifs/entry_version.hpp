#pragma once
// The version of an ordinary IFS path: one attribute request.

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/ifs/session.hpp"

namespace rudiv::filesystem::ifs {

// A path the file server reports as not found ("file not found" or "path not
// found", exactly so) is a missing version; any other failure is the error.
boost::asio::awaitable<zezuz::Result<RemoteVersion>> entry_version(rudiv::ifs::FileServiceSession& files,
                                                                   std::string path);

}  // namespace rudiv::filesystem::ifs
