#pragma once
// What a path is when the host's path conversion answers CPFA0A7: an existing
// IFS entry that cannot be converted, a missing target inside a QSYS container
// reached through a link, or a genuinely missing IFS path.

#include "rudiv/src/ifs/session.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rudiv::ifs {

// The host's IFS-path to QSYS-name conversion (absent: not a QSYS object).
using PathConverter =
    std::function<boost::asio::awaitable<zezuz::Result<std::optional<std::string>>>(std::string_view path)>;

boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> verify_directory_entry(const PathConverter& convert,
                                                                                         FileServiceSession& session,
                                                                                         std::string_view path);

// The same with the host's conversion (QZRUCLSP) on the command channel of the
// same user.
boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> verify_directory_entry(
    zezuz::remote_command::RemoteCommandChannel& channel, FileServiceSession& session, std::string_view path);

}  // namespace rudiv::ifs
