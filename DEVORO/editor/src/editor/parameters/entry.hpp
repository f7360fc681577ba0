#pragma once
// The entry of a CALL's input values by the editor: up to three challenges
// under one deadline of 120 seconds, each announced with a
// "parametersRequired" event and answered by the editor's `parameters`
// request. Values are converted and tried against the prepared CALL before
// they are taken; nothing is sent to the server during the entry.

#include "DEVORO/editor/src/editor/execution/slot.hpp"

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query/call.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::editor {
struct SqlEditorState;
}

namespace devoro::editor::execution {

enum class ParameterEntryFailure : std::uint8_t { Stopped, TimedOut, Invalid, Unavailable };

inline constexpr std::size_t kMaxEventBytes = 131'072;

// A new challenge id: 16 random bytes as 32 upper-case hexadecimal digits.
std::string new_challenge_id();

// One challenge: registers it in the slot, offers the event and waits for
// the editor's inputs, the deadline or a stop. The challenge is withdrawn
// whatever the result; a refused event also requests the execution's close.
boost::asio::awaitable<std::expected<std::vector<Input>, ParameterEntryFailure>> await_parameters(
    std::shared_ptr<ExecutionSlot> slot, const std::vector<sql::query::call::SqlCallParameter>& markers,
    base::async::TimePoint deadline, std::uint32_t attempt);

}  // namespace devoro::editor::execution

namespace devoro::editor::parameters {

inline constexpr std::chrono::seconds kEntryTime{120};
inline constexpr std::uint32_t kEntryAttempts = 3;

struct ParameterEntry {
    std::expected<std::vector<sql::query_wire::SqlCallInput>, execution::ParameterEntryFailure> values;
    base::async::Duration time{};
};

boost::asio::awaitable<ParameterEntry> enter_call_parameters(
    const std::vector<sql::query::call::SqlCallParameter>& markers, SqlEditorState& state,
    std::string_view identity);

}  // namespace devoro::editor::parameters
