#pragma once
// What a save file in QTEMP holds, as the host's save-file list API leaves
// it in the session's list user space: one packet (the used part of the space,
// from its generic header on), returned undecoded. A caller that gets a
// continuation handle in a packet calls again with it for the rest.

#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rudiv::qsys::session::save_file {

using ContinuationHandle = std::array<std::uint8_t, 36>;

// The handle of a first call: 36 EBCDIC blanks.
ContinuationHandle first_continuation_handle();

// `format` is exactly "SAVF0100", "SAVF0200" or "SAVF0300"; the save file is
// in QTEMP of the session's job.
boost::asio::awaitable<zezuz::Result<std::vector<std::uint8_t>>> list_save_file(CommandSession& session,
                                                                                std::string save_file,
                                                                                std::string format,
                                                                                ContinuationHandle continuation);

}  // namespace rudiv::qsys::session::save_file
