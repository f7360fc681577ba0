/*
 * Builds the ready-made failure answers and arms the one-time stop deadline. The variables answer
 * is the evaluate answer with its command replaced, so a change to the shared error body reaches
 * both.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/responses.hpp"

namespace zoredidaruv::debugger::dap::native::runtime {

namespace json = boost::json;

json::object identifier_unavailable_response(std::int64_t request_seq, bool show_user) {
    json::object variables;
    variables["category"] = "Data";
    json::object error;
    error["id"] = 1003;
    error["format"] = kIdentifierUnavailable;
    error["variables"] = std::move(variables);
    error["showUser"] = show_user;
    error["sendTelemetry"] = false;
    json::object body;
    body["error"] = std::move(error);
    json::object response;
    response["type"] = "response";
    response["request_seq"] = request_seq;
    response["command"] = "evaluate";
    response["success"] = false;
    response["message"] = kIdentifierUnavailable;
    response["body"] = std::move(body);
    return response;
}

json::object variables_request_for(std::int64_t request_seq) {
    auto response = identifier_unavailable_response(request_seq, false);
    response["command"] = "variables";
    return response;
}

std::optional<base::async::TimePoint> start_deadline_once(std::optional<base::async::TimePoint>& deadline,
                                                          base::async::Clock& clock) {
    // Repeated calls cannot extend the wait: armed at 10 s the deadline is 25 s, and a call at 20
    // s still returns 25 s. If no deadline could be computed, the slot stays empty and the next
    // call tries again.
    if (!deadline) deadline = deadline_after(clock.now(), seconds(15));
    return deadline;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime
