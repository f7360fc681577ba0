#pragma once
// The RPG compile evidence that a host job leaves in its data area
// QTEMP/RETURNCODE, read with QWCRDTAA.

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace rudiv::compile_diagnostics {

// The API failed: the message id that the error code reported.
struct RpgApiException {
    std::string message_id;
    friend bool operator==(const RpgApiException&, const RpgApiException&) = default;
};
// The 400-character value of the data area, decoded from the job CCSID.
struct RpgEvidence {
    std::string value;
    friend bool operator==(const RpgEvidence&, const RpgEvidence&) = default;
};
using RpgEvidenceResult = std::variant<RpgEvidence, RpgApiException>;

std::expected<RpgEvidenceResult, std::string> retrieve_rpg_evidence(std::span<const std::uint8_t> reply,
                                                                    std::uint32_t job_ccsid);

}  // namespace rudiv::compile_diagnostics

namespace rudiv::qsys::session {
boost::asio::awaitable<zezuz::Result<compile_diagnostics::RpgEvidenceResult>> retrieve_return_code_data_area(
    zezuz::remote_command::RemoteCommandChannel& channel);
}  // namespace rudiv::qsys::session
