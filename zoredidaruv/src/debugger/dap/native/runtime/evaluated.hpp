#pragma once
// Values produced by `evaluate` (hover, Watch, console) stay browsable for
// the rest of the stop: the result tree of each evaluated expression is
// retained and each node is addressed by a handle that a
// variablesReference stands for. These are the handles and the record of
// a native page read of an evaluated array. Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {

struct NativeRuntimeState;

// The cached result of a Watch expression, or a node below it.
struct WatchRootPath {
    std::string root;
    std::vector<std::uint64_t> path;
    friend bool operator==(const WatchRootPath&, const WatchRootPath&) = default;
};
// A node of a retained array page, or below it.
struct EvaluationPath {
    std::string name;
    std::vector<std::uint64_t> path;
    std::int32_t evaluation = 0;
    friend bool operator==(const EvaluationPath&, const EvaluationPath&) = default;
};
using EvaluatedHandle = std::variant<WatchRootPath, EvaluationPath>;

// A retained page of an evaluated array: the node's children are its elements.
struct EvaluatedWindow {
    locals::LocalsNode node;
    EvaluatedHandle source;
    std::int32_t first = 0;
    std::int32_t last = 0;
};

// The native page read of an evaluated array in flight.
struct EvaluatedRead {
    locals::ArrayWindowRequest request;
    EvaluatedHandle handle;
    std::int32_t reference = 0;
    locals::VariablesArguments window;
    std::int32_t request_seq = 0;
    std::int32_t frame_id = 0;
    std::string view_name;
    std::int32_t line = 0;
    base::async::TimePoint deadline{};
    bool draining = false;
};

struct EvaluatedInspection {
    std::optional<EvaluatedRead> read;
    // A fresh number each time an expression is evaluated at this stop.
    std::map<std::string, std::uint32_t> evaluation_generations;
    std::map<std::int32_t, EvaluationPath> evaluated_references;
    std::map<std::int32_t, EvaluatedWindow> retained_windows;
    std::uint64_t retained_bytes = 0;
    std::uint64_t retained_nodes = 0;
};

}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::evaluated {

// At most this many references stand for evaluated values at a stop.
inline constexpr std::size_t kMaxEvaluatedReferences = 4096;
// The retained pages of evaluated arrays stay within these totals.
inline constexpr std::uint64_t kMaxRetainedWindowBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxRetainedWindowNodes = 4096;

// Whether the reference stands for an evaluated value or a node below it.
bool holds_reference(const NativeRuntimeState& state, std::int32_t reference);

// The reference of an evaluated node with children, the one handed out
// before for an equal handle or a new one. Data "native evaluated variable
// handle budget exceeded".
Result<std::int32_t> reference_for(NativeRuntimeState& state, const EvaluatedHandle& handle);

// The node a handle addresses: InvalidInput "stale native variable tree",
// "stale native variable child", "stale evaluated window", "stale
// evaluated window child".
Result<const locals::LocalsNode*> resolve_evaluated_node(const NativeRuntimeState& state,
                                                         const EvaluatedHandle& handle);

// The `variables` answer under an evaluated value: its children, or a page
// of an evaluated array. A page not read yet is read natively (516) and
// the answer comes with its receipt (nothing is returned then). Conflict
// "native array inspection cannot overlap another value read"; the errors
// of paging and resolution.
base::async::Awaitable<Result<std::vector<boost::json::object>>> answer_evaluated_variables(
    NativeRuntimeState& state, std::int32_t request_seq, std::int32_t reference,
    const locals::VariablesArguments& window);

// The 1514 receipt of the evaluated page read in flight; a page kept takes
// the receipt's node.
Result<std::vector<boost::json::object>> apply_evaluated_window_receipt(NativeRuntimeState& state,
                                                                        protocol::VariablesEvent& event);

// The variable a Variables-panel edit names under an evaluated container
// (the "Evaluated expressions" scope, or a value with children under a
// Watch, hover or console result): the one child whose name is `name` byte
// for byte, copied as a scalar edit target. InvalidInput "stale variable
// container", "variable is not in the captured container", "variable name is
// ambiguous in its container", "Watch value unavailable", "aggregate
// variables cannot be edited as scalars"; the errors of resolution.
Result<protocol::VariableNode> find_evaluated_variable(const NativeRuntimeState& state, std::int32_t container,
                                                       std::string_view name);

// Forgets the pages read under an expression and the references into them
// (the expression was evaluated again, or its values may have changed).
void forget_evaluated_windows(NativeRuntimeState& state, std::string_view root);

// After a change whose read-back named its variable: each value kept at
// this stop under the Watch and evaluated results that is that variable
// shows what the host read back, and every reference into them stays, so
// the next edit finds its variable without a new evaluation.
void show_changed_value(NativeRuntimeState& state, const protocol::VariableNode& read_back);

// After a change whose outcome is unknown: the values kept under the Watch
// and evaluated results are dropped (evaluated again, they are read anew).
void forget_evaluated_values(NativeRuntimeState& state);

}  // namespace zoredidaruv::debugger::dap::native::runtime::evaluated
