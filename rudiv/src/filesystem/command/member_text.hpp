#pragma once
// A source member's text as UTF-8, cut into lines by the record length of its
// source file's description and decoded from the data CCSID the file service
// reports for the member.

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace rudiv::filesystem::command {

// Fails with "QSYS object content is unavailable" (Unsupported) when the file
// has no source-file description, and with the converter lookup's text, before
// any member data is read, when the description's CCSID has no converter.
boost::asio::awaitable<zezuz::Result<std::string>> read_member_text(qsys::CommandSession& command,
                                                                    rudiv::ifs::FileServiceSession& files,
                                                                    const qsys::QsysMemberPath& member,
                                                                    std::uint64_t size_limit);

}  // namespace rudiv::filesystem::command
