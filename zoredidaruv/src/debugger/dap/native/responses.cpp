/*
 * Builds the DAP responses of a native session. The success builders fill an envelope and pass it
 * through `bounded_response`, which refuses one that is too large before it is handed on for
 * numbering. Failures go through `native_failure_response`, which weighs the request's command,
 * context and references against the frames and scopes in the runtime state to decide whether the
 * client should show the error. Request members are read leniently, so that a malformed request
 * can still be answered.
 */
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"

namespace zoredidaruv::debugger::dap::native {

namespace json = boost::json;

// A JSON integer may be held as signed or unsigned, so both are read. A missing member or one of
// another kind, such as a string or a fraction, gives 0.
std::int32_t request_seq_of(const json::object& request) {
    const auto* seq = request.if_contains("seq");
    if (!seq) return 0;
    if (seq->is_int64()) return static_cast<std::int32_t>(seq->get_int64());
    if (seq->is_uint64()) return static_cast<std::int32_t>(seq->get_uint64());
    return 0;
}

// The view points into `request` and must not outlive it. A missing or non-string command gives an
// empty view.
std::string_view command_text(const json::object& request) {
    const auto* command = request.if_contains("command");
    return command && command->is_string() ? std::string_view(command->get_string()) : std::string_view();
}

Result<json::object> bounded_response(const runtime::NativeRuntimeState& state, json::object response) {
    return bounded_response(state, std::move(response), 0);
}

// `added` counts bytes the caller will put in later and that are not yet in `response`. With a
// message limit of 1,000 and a measured size of 900, an `added` of 100 passes and 101 is refused.
Result<json::object> bounded_response(const runtime::NativeRuntimeState& state, json::object response,
                                      std::uint64_t added) {
    // The largest number stands in for the real one while measuring, so that the final number,
    // whatever its digits, cannot push the message over a limit.
    response["seq"] = message::kMaxSeq;
    auto checked = message::decode_message(json::value(std::move(response)));
    // Compared by subtraction, so that a huge `added` cannot wrap a sum around and slip under the
    // limit.
    if (!checked || added > message::kMaxMessageBytes - checked->size)
        return std::unexpected(data_error("native DAP response exceeds its bounded representation"));
    if (checked->size + added > state.message_limit)
        return std::unexpected(data_error("native DAP response exceeds the configured message limit"));
    auto object = std::move(checked->object());
    // The placeholder must not leave this function; the caller gets the object without a number.
    object.erase("seq");
    return object;
}

Result<json::object> response_envelope(const runtime::NativeRuntimeState& state, const json::object& request,
                                       json::value body) {
    // In the body's storage, so that the body is moved in, not copied. Its
    // five members and the `seq` it is measured and numbered with: the
    // object never grows on the way.
    json::object response(6, body.storage());
    response["type"] = "response";
    response["request_seq"] = request_seq_of(request);
    response["command"] = command_text(request);
    response["success"] = true;
    response["body"] = std::move(body);
    return bounded_response(state, std::move(response));
}

// Takes the bare sequence number, so the caller need not keep the request until the source text is
// ready.
Result<json::object> source_response(const runtime::NativeRuntimeState& state, std::int32_t request_seq,
                                     json::object body) {
    json::object response;
    response["type"] = "response";
    response["request_seq"] = request_seq;
    response["command"] = "source";
    response["success"] = true;
    response["body"] = std::move(body);
    return bounded_response(state, std::move(response));
}

}  // namespace zoredidaruv::debugger::dap::native

namespace zoredidaruv::debugger::dap::native::runtime {

namespace {

using zezuz::ErrorCategory;

// A JSON integer from 1 to 2,147,483,647; other values leave the flag false.
std::optional<std::int32_t> positive_reference(const json::object* arguments, std::string_view key) {
    if (!arguments) return std::nullopt;
    auto parsed = parse_dap_reference(arguments->if_contains(key));
    if (!parsed) return std::nullopt;
    return *parsed;
}

bool frame_known(const NativeRuntimeState& state, std::int32_t id) {
    return std::any_of(state.frames.begin(), state.frames.end(), [&](const NativeFrame& f) { return f.id == id; });
}

// Covers the scopes of the current Locals selection and the scope made by an evaluation, if there
// is one.
bool reference_known(const NativeRuntimeState& state, std::int32_t reference) {
    return state.locals_selection.scope_references.contains(reference) ||
           (state.evaluated_scope_reference && *state.evaluated_scope_reference == reference);
}

}  // namespace

// Picks the answer to a failed request. Conflict is hidden from the user for every command through
// `state_refusal`, so `hover` and `quiet` make the difference for InvalidInput and Unsupported.
// For example, Unsupported on an evaluate is hidden with context "hover" and shown with "repl".
json::object native_failure_response(const NativeRuntimeState& state, const json::object& request,
                                     ErrorCategory category) {
    const auto command = command_text(request);
    const auto* arguments_value = request.if_contains("arguments");
    // Stays null when the arguments are missing or not an object; the lookups below accept that
    // and treat the context and references as absent.
    const auto* arguments = arguments_value ? arguments_value->if_object() : nullptr;
    const json::value* context_value = arguments ? arguments->if_contains("context") : nullptr;
    const std::string_view context =
        context_value && context_value->is_string() ? std::string_view(context_value->get_string()) : std::string_view();

    // The Locals of a CL frame of another program than the debugged one.
    if (command == "variables" && category == ErrorCategory::Unsupported &&
        locals::cl::selected_frame_lacks_cl_metadata(state))
        if (const auto reference = positive_reference(arguments, "variablesReference");
            reference && (state.locals_selection.scope_references.contains(*reference) ||
                          locals::contains_reference(state.locals_selection, *reference)))
            return locals_unavailable_response(request_seq_of(request), "variables",
                                               LocalsUnavailableReason::CallerClMetadata);
    const bool inspection = command == "scopes" || command == "evaluate" || command == "variables" ||
                            command == "stackTrace";
    const bool hover = command == "evaluate" && context == "hover" &&
                       (category == ErrorCategory::Conflict || category == ErrorCategory::InvalidInput ||
                        category == ErrorCategory::Unsupported);
    const bool repl = command == "evaluate" && context == "repl";
    // True only for a well-formed id that is not among the current frames. With frames 1 and 2, an
    // InvalidInput for frame 7 is hidden outside the repl, as the client merely holds an old id; a
    // missing or malformed id leaves the flag false, and outside a hover that error is shown.
    bool stale_frame = false;
    if (command == "evaluate" || command == "scopes")
        if (const auto frame = positive_reference(arguments, "frameId")) stale_frame = !frame_known(state, *frame);
    bool stale_reference = false;
    if (command == "variables")
        if (const auto reference = positive_reference(arguments, "variablesReference"))
            stale_reference = !reference_known(state, *reference);
    const bool quiet = inspection && !repl &&
                       (category == ErrorCategory::Conflict ||
                        (category == ErrorCategory::InvalidInput && (stale_frame || stale_reference)));
    // Clients ask for threads and frames whenever they like: a refusal that
    // only says the program is not in the state for it is no error to show.
    const bool state_refusal = category == ErrorCategory::Conflict;

    session::ErrorDetails details;
    // Diagnostics that are not strings are skipped, as the variables of an error hold text only.
    for (const auto& [key, value] : startup_state_diagnostics(state, category))
        if (value.is_string()) details.variables[std::string(key)] = std::string(value.get_string());
    details.id = 1003;
    details.show_user = !(hover || quiet || state_refusal);
    // The message text is the same for every failure; the category and the variables carry what
    // differs.
    return session::error_response(request_seq_of(request), command, kNativeFailureText, category, details);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
