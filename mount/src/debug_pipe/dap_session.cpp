#include "mount/src/debug_pipe/dap_session.hpp"

namespace voduzo::dap {

base::Result<void> check_limits(const DapSessionLimits& limits) {
    auto checked = zoredidaruv::debugger::dap::session::check_limits(limits);
    if (!checked) return std::unexpected(std::make_shared<zezuz::ZezuzError>(std::move(checked).error()));
    return {};
}

bool is_successful_disconnect_response(const DapMessage& message) {
    if (message.kind != zoredidaruv::debugger::dap::message::MessageKind::Response) return false;
    return message.text("command") == "disconnect" && message.succeeded();
}

bool is_stopped_event(const DapMessage& message) {
    return message.kind == zoredidaruv::debugger::dap::message::MessageKind::Event && message.text("event") == "stopped";
}

bool is_step_answer(std::span<const DapMessage> messages) {
    using zoredidaruv::debugger::dap::message::MessageKind;
    if (messages.empty() || messages.size() > 2) return false;
    const auto& response = messages.front();
    if (response.kind != MessageKind::Response) return false;
    const auto command = response.text("command");
    if (command != "next" && command != "stepIn" && command != "stepOut") return false;
    if (!response.succeeded()) return false;
    return messages.size() == 1 ||
           (messages[1].kind == MessageKind::Event && messages[1].text("event") == "continued");
}

}  // namespace voduzo::dap
