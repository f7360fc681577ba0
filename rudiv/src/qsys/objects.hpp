#pragma once
// The QSYS object services the file-service client calls on a command channel:
// one object's description (QUSROBJD), the objects matching a name (a QTEMP
// user space filled by QUSLOBJ), and a source physical file's description
// (QDBRTVFD).

#include "rudiv/src/qsys/session/source_files/source_text.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace rudiv::qsys {

struct ObjectDescription {
    std::string name;
    std::string library;  // where the object was found
    std::string type;
};

struct ObjectEntry {
    std::string name;
    std::string library;
    std::string type;
};

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {

using Channel = zezuz::remote_command::RemoteCommandChannel;

// `type` without its asterisk ("CMD", "FILE").
boost::asio::awaitable<zezuz::Result<ObjectDescription>> object_description(Channel& channel, std::string_view object,
                                                                            std::string_view library,
                                                                            std::string_view type);
// `object` exact or generic ("QSQLT*"); empty when nothing matches.
boost::asio::awaitable<zezuz::Result<std::vector<ObjectEntry>>> list_objects(Channel& channel, std::string_view object,
                                                                             std::string_view library,
                                                                             std::string_view type);
// Fails with "database file is not a source physical file" for other files.
boost::asio::awaitable<zezuz::Result<FileDescription>> source_physical_file_metadata(Channel& channel,
                                                                                     std::string_view library,
                                                                                     std::string_view file);

}  // namespace rudiv::qsys::session
