#pragma once
// QSYS object services on a bare command channel (for callers without a command
// session, such as the one-shot preparations): one object's description, the
// objects matching a name, and a source physical file's description. They use
// the same requests and readers as the session operations; a list creates the
// job's list user space again each time, since no session remembers it.

#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace rudiv::qsys::session {

using Channel = zezuz::remote_command::RemoteCommandChannel;

// `type` without its asterisk ("CMD", "FILE"); `library` may be "*LIBL".
boost::asio::awaitable<zezuz::Result<ObjectDescription>> object_description(Channel& channel, std::string_view object,
                                                                            std::string_view library,
                                                                            std::string_view type);
// `object` exact or generic ("QSQLT*"); empty when nothing matches.
boost::asio::awaitable<zezuz::Result<std::vector<ObjectListEntry>>> list_objects(Channel& channel,
                                                                                 std::string_view object,
                                                                                 std::string_view library,
                                                                                 std::string_view type);
// Fails with "database file is not a source physical file" for other files.
boost::asio::awaitable<zezuz::Result<FileDescription>> source_physical_file_metadata(Channel& channel,
                                                                                     std::string_view library,
                                                                                     std::string_view file);

}  // namespace rudiv::qsys::session
