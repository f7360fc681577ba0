#include "mount/src/debug_pipe/dap_session.hpp"

namespace voduzo::dap {

base::Result<void> check_limits(const DapSessionLimits& limits) {
    auto checked = zoredidaruv::debugger::dap::session::check_limits(limits);
    if (!checked) return std::unexpected(std::make_shared<zezuz::ZezuzError>(std::move(checked).error()));
    return {};
}

bool is_successful_disconnect_response(const DapMessage& message) {
    if (message.kind != zoredidaruv::debugger::dap::message::MessageKind::Response) return false;
    if (message.text("command") != "disconnect") return false;
    const auto* success = message.object().if_contains("success");
    return success && success->is_bool() && success->get_bool();
}

bool is_stopped_event(const DapMessage& message) {
    return message.kind == zoredidaruv::debugger::dap::message::MessageKind::Event && message.text("event") == "stopped";
}

}  // namespace voduzo::dap
