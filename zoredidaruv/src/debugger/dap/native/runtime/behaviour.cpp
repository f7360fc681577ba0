#include "zoredidaruv/src/debugger/dap/native/runtime/behaviour.hpp"

#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/diagnostics.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/control.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;

namespace {

class EngineBehaviour final : public RuntimeBehaviour {
public:
    std::optional<Result<Messages>> guard_logpoint_processing(NativeRuntimeState& state,
                                                              const json::object& request) override {
        return runtime::guard_logpoint_processing(state, request);
    }
    base::async::Awaitable<Result<std::optional<Messages>>> handle_request(NativeRuntimeState& state,
                                                                           const json::object& request) override {
        return dispatch_request(state, request);
    }
    Result<Messages> answer_set_breakpoints(NativeRuntimeState& state, Messages messages) override {
        return breakpoints::mounted::answer_set_breakpoints(state, std::move(messages));
    }
    Result<std::vector<std::uint8_t>> build_page_request(const NativeRuntimeState& state) override {
        return sources::pages::build_page_request(state.sources);
    }
    Result<json::object> response_envelope(const NativeRuntimeState& state, const json::object& request,
                                           json::object body) override {
        return native::response_envelope(state, request, std::move(body));
    }
    json::object pending_assignment_diagnostics(const NativeRuntimeState& state,
                                                const std::vector<protocol::VariableNode>* nodes,
                                                const protocol::NativeEventMessage* message) override {
        static const assignment::diagnostics::Nodes none;
        return assignment::diagnostics::pending_assignment_diagnostics(state, nodes ? *nodes : none, message);
    }
    json::object console_diagnostics(const NativeRuntimeState& state) override {
        return control::console_state_flags(state);
    }
    json::object assignment_diagnostics_record(const NativeRuntimeState& state,
                                               const protocol::VariableModifiedEvent& event) override {
        return assignment::diagnostics::assignment_diagnostics_record(
            state, static_cast<std::int32_t>(event.number1), static_cast<std::int32_t>(event.number2), {event.node},
            event.message ? &*event.message : nullptr);
    }
    // No array window is made in this version.
    json::object array_reply_diagnostics(const NativeRuntimeState&, const protocol::VariablesEvent&) override {
        return json::object{{"arrayReplyExpected", false}};
    }
};

}  // namespace

std::shared_ptr<RuntimeBehaviour> engine_behaviour() { return std::make_shared<EngineBehaviour>(); }

}  // namespace zoredidaruv::debugger::dap::native::runtime
