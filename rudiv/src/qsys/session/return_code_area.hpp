#pragma once
// The RPG compile evidence that a host job leaves in its data area
// QTEMP/RETURNCODE, read with QWCRDTAA on the job's own connection.

#include "rudiv/src/compiler/rpg_evidence.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

namespace rudiv::qsys::session {
// An error only when the call could not be made; a reply that breaks a rule is
// the evidence's Unavailable form.
boost::asio::awaitable<zezuz::Result<compiler::RpgEvidence>> retrieve_return_code_data_area(
    zezuz::remote_command::RemoteCommandChannel& channel);
}  // namespace rudiv::qsys::session
