// Message commands: SNDPGMMSG (its message comes back in the command reply)
// and SNDMSG (stored in the receiving user's message queue).

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/net/host.hpp"

#include <fmt/format.h>

namespace hostsim::cl {
namespace {

// Handles the two message commands. sndpgmmsg turns MSG and MSGTYPE into a HostMessage and appends
// it to the messages of the command's own reply, while sndmsg resolves TOUSR to a user and stores
// the text in the host state. Neither sends a completion message.
bool sndpgmmsg(CommandContext& ctx) {
    auto text = ctx.text("MSG");
    if (!ctx.has("MSG")) return ctx.fail("CPD0072", "Parameter MSG required.");
    auto type = ctx.text("MSGTYPE", "*INFO");
    rmtcmd::HostMessage m;
    m.text = text;
    m.file.clear();
    m.library.clear();
    if (type == "*INFO") {
        m.type = rmtcmd::MessageType::Informational;
    } else if (type == "*COMP") {
        m.type = rmtcmd::MessageType::Completion;
    } else if (type == "*DIAG") {
        m.type = rmtcmd::MessageType::Diagnostic;
        m.severity = 30;
    } else if (type == "*ESCAPE") {
        m.type = rmtcmd::MessageType::Escape;
        m.severity = 40;
        // An *ESCAPE message is itself the failure: false is returned without ctx.fail, so no
        // second message follows the caller's own.
        ctx.messages.push_back(std::move(m));
        return false;
    } else {
        return ctx.fail("CPD0084", fmt::format("Value '{}' for parameter MSGTYPE not valid.", type));
    }
    ctx.messages.push_back(std::move(m));
    return true;
}

bool sndmsg(CommandContext& ctx) {
    auto to = ctx.text("TOUSR", "*SYSOPR");
    // The two special values skip the profile lookup; *SYSOPR becomes QSYSOPR below and *REQUESTER
    // the user of this job.
    if (to != "*SYSOPR" && to != "*REQUESTER" && !ctx.host.users.find(to)) {
        return ctx.fail("CPF2204", fmt::format("User profile {} not found.", to));
    }
    auto user = to == "*REQUESTER" ? ctx.job.user : to == "*SYSOPR" ? std::string("QSYSOPR") : to;
    ctx.host.state->send_user_message(user, ctx.job.user, ctx.text("MSG"));
    return true;
}

const CommandRegistrar sndpgmmsg_command{
    {"SNDPGMMSG", {{"MSG"}, {"MSGID"}, {"MSGF"}, {"MSGDTA"}, {"TOPGMQ"}, {"MSGTYPE"}}, sndpgmmsg}};
const CommandRegistrar sndmsg_command{{"SNDMSG", {{"MSG", true}, {"TOUSR"}}, sndmsg}};

}  // namespace
}  // namespace hostsim::cl
