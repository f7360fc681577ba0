#include "DEVORO/editor/src/editor/admission.hpp"

#include <array>

namespace devoro::editor {

ReadResult<Request> read_request_line(std::string_view line) {
    if (line.size() > kMaxRequestLine) return std::unexpected(ReadError{"request line exceeds its limit"});
    const auto first = line.find_first_not_of(" \t\n\f\r");
    if (first == std::string_view::npos || line[first] != '{') {
        return std::unexpected(ReadError{"request must be a JSON object"});
    }
    return read_request(line);
}

bool is_invalid_challenge_id(std::string_view challenge_id) {
    if (challenge_id.size() != 32) return true;
    for (const char c : challenge_id) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return true;
    }
    return false;
}

bool is_invalid_run_id(std::string_view run_id) {
    return run_id.empty() || run_id.size() > kMaxRunIdBytes || run_id.find('\0') != std::string_view::npos;
}

bool request_admissible(const Request& r, std::size_t line_bytes, std::int32_t last_seq) {
    using T = RequestType;
    if (r.version != 1 || r.seq < 1 || r.seq <= last_seq) return false;
    const bool open = r.type == T::open;
    const bool takes_snapshot = r.type == T::complete || r.type == T::run;
    const bool addresses_run = r.type == T::cancel || r.type == T::parameters;
    const bool parameters = r.type == T::parameters;
    if (r.mode && !open) return false;
    if (r.valueProfile && (!open || *r.valueProfile != kValueProfile)) return false;
    if (r.snapshot.has_value() != takes_snapshot) return false;
    if (r.runId.has_value() != addresses_run || r.runSeq.has_value() != addresses_run) return false;
    if (r.index.has_value() != parameters || r.challengeId.has_value() != parameters ||
        r.inputs.has_value() != parameters) {
        return false;
    }
    if (parameters && line_bytes > kMaxParametersLine) return false;
    if (r.inputs && r.inputs->size() > kMaxInputs) return false;
    if (r.challengeId && is_invalid_challenge_id(*r.challengeId)) return false;
    if (r.runSeq && (*r.runSeq < 1 || *r.runSeq >= r.seq)) return false;
    if (r.runId && is_invalid_run_id(*r.runId)) return false;
    return true;
}

boost::json::object response_envelope(const execution::EventRoute& route, std::int32_t seq, RequestType type,
                                      boost::json::value body) {
    boost::json::object o;
    o["version"] = 1;
    o["zizirUr"] = route.zizirUr;
    o["instanceId"] = route.instanceId;
    o["ownerId"] = route.ownerId;
    o["seq"] = seq;
    o["type"] = to_string(type);
    o["result"] = std::move(body);
    return o;
}

}  // namespace devoro::editor
