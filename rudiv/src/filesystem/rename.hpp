#pragma once
// A rename on the drive, carried out on the host: a source member is renamed
// and retyped within its own source file (never moved, and libraries, files
// and other QSYS objects are never renamed); an IFS file or directory is
// renamed by the file server.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace rudiv::filesystem {

struct RenameOutcome {
    std::string from;  // as the caller passed them
    std::string to;
    std::optional<std::string> source_type;  // member renames: the destination's type
    bool member = false;
    bool directory = false;  // IFS renames of a directory
    friend bool operator==(const RenameOutcome&, const RenameOutcome&) = default;
};

// `replace` lets an IFS rename replace an existing destination; it has no
// effect on members.
boost::asio::awaitable<zezuz::Result<RenameOutcome>> rename_path(qsys::CommandSession& command,
                                                                 ::rudiv::ifs::FileServiceSession& files,
                                                                 std::string from, std::string to, bool replace);

// The member branch of rename_path.
boost::asio::awaitable<zezuz::Result<RenameOutcome>> rename_member_path(qsys::CommandSession& command, std::string from,
                                                                        std::string to, qsys::QsysMemberPath source,
                                                                        qsys::QsysMemberPath destination);

// The IFS branch of rename_path.
boost::asio::awaitable<zezuz::Result<RenameOutcome>> rename_ifs_path(::rudiv::ifs::FileServiceSession& files,
                                                                     std::string from, std::string to, bool replace);

}  // namespace rudiv::filesystem
