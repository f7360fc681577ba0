#pragma once
// Consent requests of the app server: command approvals
// (item/commandExecution/requestApproval) and MCP elicitations
// (mcpServer/elicitation/request). The client sees one at a time, annotated
// with a `_bridge` block (its scope key, the answers it may give, and whether
// a choice remembered for the session already settles it); its short text
// answers become the JSON-RPC results the app server expects; choices made
// "for the session" are remembered (never on disk, never shared between
// sessions) and answer later requests of the same scope by themselves.
// No decision is ever made up: a request is answered only from what the user
// chose.

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quovanta::subsystems::ai::agent::session {
struct AgentSession;
}

namespace quovanta::subsystems::ai::agent::message_approvals {

inline constexpr const char* kCommandApprovalMethod = "item/commandExecution/requestApproval";
inline constexpr const char* kElicitationMethod = "mcpServer/elicitation/request";

struct PendingCommandApproval {
    std::string scope_key;
    std::int64_t request_id = 0;
};

struct PendingElicitation {
    std::string mode;
    std::string scope_key;
    std::vector<std::string> persist_options;
    std::int64_t request_id = 0;
};

using PendingRecord = std::variant<PendingCommandApproval, PendingElicitation>;

struct QueuedApprovalRequest {
    PendingRecord record;
    mcp::json::Value message;  // annotated, sent when the record is released
};

struct RememberedElicitation {
    std::string scope_key;
    std::string mode;
    std::string choice;
};
struct RememberedCommand {
    std::string scope_key;
    std::string decision;
};
struct RememberedChoices {
    std::vector<RememberedElicitation> elicitations;
    std::vector<RememberedCommand> commands;
};

// Requests waiting behind the one the client sees; one more is refused with
// an error answer to the app server (and a word to the client).
inline constexpr std::size_t kMaxQueuedApprovals = 256;

struct ApprovalState {
    std::optional<PendingElicitation> elicitation;
    std::optional<PendingCommandApproval> command;
    std::deque<QueuedApprovalRequest> queue;
    RememberedChoices remembered;

    bool slot_occupied() const { return elicitation || command; }
};

std::int64_t request_id_of(const PendingRecord& record);

// For a message whose method is one of the two and whose id is a signed
// 64-bit integer: annotates its params in place and returns its record.
std::optional<PendingRecord> read_approval_request(mcp::json::Value& message, const RememberedChoices& remembered);

std::string command_scope_key(const mcp::json::Value& params);
std::string elicitation_scope_key(const mcp::json::Value& params);

struct Decision {
    mcp::json::Value response;
    std::optional<RememberedCommand> remember;
};
std::optional<Decision> approval_decision(const PendingCommandApproval& pending, std::string_view answer);

struct ElicitationAnswer {
    std::string action;
    std::optional<std::string> persist;
    std::optional<RememberedElicitation> remember;
};
std::optional<ElicitationAnswer> elicitation_answer(const PendingElicitation& pending, std::string_view answer);

mcp::json::Value elicitation_response(std::string_view mode, std::string_view action, const std::optional<std::string>& persist);
// {"jsonrpc":"2.0","id":id,"result":result}
mcp::json::Value rpc_response(std::int64_t id, mcp::json::Value result);

std::optional<std::pair<mcp::json::Value, RememberedElicitation>> remembered_elicitation_answer(
    const PendingElicitation& pending, const std::vector<RememberedElicitation>& remembered);
std::optional<mcp::json::Value> remembered_command_answer(const PendingCommandApproval& pending,
                                                          const std::vector<RememberedCommand>& remembered);

// Empties each slot that holds the id.
void clear_resolved_request(std::int64_t id, ApprovalState& state);
// The same, and drops queued records of the id (the request is resolved).
void drop_resolved_request(std::int64_t id, ApprovalState& state);

// Answers pending requests from remembered choices and releases queued ones
// into the free slot, until neither applies.
base::async::Awaitable<base::Result<void>> answer_stored_approval(session::AgentSession& session);
// Whether answer_stored_approval has anything to look at (a request pending
// or queued).
inline bool has_approval_work(const ApprovalState& state) { return state.slot_occupied() || !state.queue.empty(); }

}  // namespace quovanta::subsystems::ai::agent::message_approvals
