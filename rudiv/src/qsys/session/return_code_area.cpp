/*
 * Reads the data area QTEMP/RETURNCODE with one program call and leaves the decoding to the
 * compiler module, which also gets the job's CCSID.
 */
#include "rudiv/src/qsys/session/return_code_area.hpp"

#include "rudiv/src/qsys/call_reply.hpp"

#include <vector>

namespace rudiv::qsys::session {

using namespace rudiv::qsys::protocol;

boost::asio::awaitable<zezuz::Result<compiler::RpgEvidence>> retrieve_return_code_data_area(
    zezuz::remote_command::RemoteCommandChannel& channel) {
    std::vector<Parameter> p;
    // The receiver length is stated again in the next parameter and must agree with it. It holds
    // the 400 characters requested from position 1, plus 36 bytes before them.
    p.push_back(output(436));
    p.push_back(input(be32(436)));
    p.push_back(qualified_input("RETURNCODE", "QTEMP"));
    p.push_back(input(be32(1)));
    p.push_back(input(be32(400)));
    p.push_back(error_code_16());
    auto reply =
        co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QWCRDTAA", p, "retrieve RPG evidence");
    if (!reply) co_return std::unexpected(reply.error());
    co_return compiler::retrieve_rpg_evidence(*reply, channel.job_ccsid());
}

}  // namespace rudiv::qsys::session
