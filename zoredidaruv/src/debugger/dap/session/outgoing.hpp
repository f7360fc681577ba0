#pragma once
// Everything a DAP session writes to its client goes through send_message:
// it numbers the message from the session's one counter, checks it against
// the message rules and the session's byte limit, and queues it for the
// debug pipe, waiting for room only until a deadline (coordinationTimeout,
// or the grace deadline when that is earlier) and not at all once the
// session is stopping. It also notices the `terminated` event, after which
// the session accepts only `disconnect`.
//
// The response builders put the request's `seq` and `command` into the
// envelope. Error responses carry the DAP Message object: `variables` maps
// names to strings only (the category's name, and numbers or booleans as
// their JSON text); structured diagnostics travel beside it in the body's
// `zezuz` member, so a client that formats the message never meets an
// object there.

#include "zoredidaruv/src/debugger/dap/session/state.hpp"

#include "base/async/core.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::session {

inline constexpr std::string_view kAdmissionFailureText = "Native debugger request could not be completed";

// 1001 for InvalidInput, 1002 for Conflict, 1003 for every other category.
std::int64_t error_id(zezuz::ErrorCategory category);

struct ErrorDetails {
    // Further `variables`, beside `category`.
    std::map<std::string, std::string> variables;
    // Structured facts: their members also reach `variables` as texts, and
    // the object itself goes to the body's `zezuz`.`diagnostics`.
    std::optional<boost::json::object> diagnostics;
    std::optional<std::int64_t> id;
    bool show_user = true;
};

// The error response to a request (its `seq` and `command`), without `seq`.
boost::json::object error_response(std::int32_t request_seq, std::string_view command, std::string_view text,
                                   zezuz::ErrorCategory category, const ErrorDetails& details = {});

// The success response to a request, without `seq`.
boost::json::object success_response(std::int32_t request_seq, std::string_view command, boost::json::value body);

// Numbers, checks, queues. The message is dropped on every failure.
base::async::Awaitable<Result<void>> send_message(DapSessionState& state, boost::json::object message);
// send_message for each message of a batch, in order, up to the first
// failure; a batch the transport can take at once is written in one piece.
base::async::Awaitable<Result<void>> send_messages(DapSessionState& state, std::vector<boost::json::object> batch);
// send_messages without waiting: nothing, the batch untouched, unless every
// message can be placed at once (written directly, or a free place for
// each); else the outcome: success, or the failed check of a message (those
// before it placed).
std::optional<Result<void>> send_messages_at_once(DapSessionState& state, std::vector<boost::json::object>& batch);
base::async::Awaitable<Result<void>> send_success_response(DapSessionState& state, const DapMessage& request,
                                                           boost::json::value body);
base::async::Awaitable<Result<void>> send_error_response(DapSessionState& state, const DapMessage& request,
                                                         std::string_view text, zezuz::ErrorCategory category,
                                                         ErrorDetails details = {});
// "Native debugger request could not be completed", `origin` "admission".
base::async::Awaitable<Result<void>> send_admission_failure(DapSessionState& state, const DapMessage& request,
                                                            zezuz::ErrorCategory category);

}  // namespace zoredidaruv::debugger::dap::session
