/*
 * Tests steer the runtime's side of request routing through public fields set before a request,
 * and read back what was recorded afterwards. A command is looked up among the refusals first,
 * then among the prepared answers; an empty optional tells the caller that the runtime does not
 * handle it. The guard, the lookup and the response all take the command name from the same
 * helper, so a request without a command string counts as an empty name everywhere. No method
 * changes the runtime state it is given, and only the page request reads from it.
 */
#pragma once
// A stand-in for the runtime of a stopped program, for the owner's tests:
// it answers the requests it is told to, refuses while a logpoint is
// "processed", builds page requests and responses, and reports fixed
// diagnostics, recording what it was asked.

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

#include <boost/json/array.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace owner_doubles {

namespace json = boost::json;
namespace runtime = zoredidaruv::debugger::dap::native::runtime;
using zoredidaruv::debugger::Result;

class RuntimeDouble final : public runtime::RuntimeBehaviour {
public:
    // Commands the runtime answers itself, with the answer.
    std::map<std::string, runtime::Messages> handled;
    // A refusal of the runtime for a command.
    std::map<std::string, zezuz::ZezuzError> refused;
    bool logpoint_processing = false;
    json::object assignment = json::object{{"assignmentNativeErrorPresent", false}, {"assignmentPending", true}};
    json::object console = json::object{{"consoleLocalsPending", false}};
    // Filled on entry to handle_request, before the lookups, so refused and unhandled commands
    // appear too, in order of arrival and with duplicates.
    std::vector<std::string> seen;
    int answered_set_breakpoints = 0;

    // There are three outcomes: nullopt means no objection, an empty message list means the
    // request is settled with nothing to send, and an error refuses it.
    std::optional<Result<runtime::Messages>> guard_logpoint_processing(runtime::NativeRuntimeState&,
                                                                        const json::object& request) override {
        if (!logpoint_processing) return std::nullopt;
        if (command_of(request) == "pause") return Result<runtime::Messages>(runtime::Messages{});
        return Result<runtime::Messages>(std::unexpected(zoredidaruv::debugger::category_error(
            zezuz::ErrorCategory::Conflict, "a logpoint or hit-count breakpoint is being processed")));
    }
    // The request is taken by reference, so the caller must keep it alive until the await has
    // finished.
    base::async::Awaitable<Result<std::optional<runtime::Messages>>> handle_request(
        runtime::NativeRuntimeState&, const json::object& request) override {
        const auto command = command_of(request);
        seen.push_back(command);
        // The error is copied out and the entry stays, so the command is refused each time. An
        // entry here wins over one in handled for the same command.
        if (auto r = refused.find(command); r != refused.end()) co_return std::unexpected(r->second);
        if (auto h = handled.find(command); h != handled.end()) co_return std::optional<runtime::Messages>(h->second);
        // An empty optional is not the same as an optional holding an empty list: the latter would
        // count as handled.
        co_return std::optional<runtime::Messages>();
    }
    Result<runtime::Messages> answer_set_breakpoints(runtime::NativeRuntimeState&, runtime::Messages messages) override {
        ++answered_set_breakpoints;
        return messages;
    }
    Result<std::vector<std::uint8_t>> build_page_request(const runtime::NativeRuntimeState& state) override {
        // pending_read must be set before this call, since it is dereferenced without a check.
        const auto& read = *state.sources.pending_read;
        std::vector<std::uint8_t> payload(read.view.view_id.begin(), read.view.view_id.end());
        // Only the low eight bits are kept: a first line of 1 gives 1, and 513 would give 1 as
        // well, so this byte does not identify every page.
        payload.push_back(static_cast<std::uint8_t>(read.first));
        return payload;
    }
    Result<json::object> response_envelope(const runtime::NativeRuntimeState&, const json::object& request,
                                           json::object body) override {
        json::object response;
        response["type"] = "response";
        response["command"] = command_of(request);
        // at() throws when seq is absent, so a request that is to be answered must carry one.
        response["request_seq"] = request.at("seq");
        response["success"] = true;
        response["body"] = std::move(body);
        return response;
    }
    json::object pending_assignment_diagnostics(const runtime::NativeRuntimeState&,
                                                const std::vector<zoredidaruv::debugger::protocol::VariableNode>*,
                                                const zoredidaruv::debugger::protocol::NativeEventMessage*) override {
        return assignment;
    }
    json::object console_diagnostics(const runtime::NativeRuntimeState&) override { return console; }
    json::object assignment_diagnostics_record(const runtime::NativeRuntimeState&,
                                               const zoredidaruv::debugger::protocol::VariableModifiedEvent&) override {
        return json::object{{"assignmentRecord", true}};
    }
    json::object array_reply_diagnostics(const runtime::NativeRuntimeState&,
                                         const zoredidaruv::debugger::protocol::VariablesEvent&) override {
        return json::object{{"arrayReplyErrorPresent", false}};
    }

    static std::string command_of(const json::object& request) {
        const auto* command = request.if_contains("command");
        // The null and type tests must come before get_string, which requires the value to be a
        // string.
        return command && command->is_string() ? std::string(command->get_string()) : std::string();
    }
};

}  // namespace owner_doubles
