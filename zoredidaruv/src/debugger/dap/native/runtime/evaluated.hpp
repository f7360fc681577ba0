#pragma once
// Values produced by `evaluate` (hover, Watch, console) stay browsable for
// the rest of the stop: the result tree of each evaluated expression is
// retained, each node is addressed by a handle that a variablesReference
// stands for, and large arrays of an ILE C view are shown as pages read
// natively on demand. This module holds those retained values, their
// handles and the native page read in flight, answers `variables` requests
// under an evaluated value, and forgets what one expression left behind.
// Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"

#include "base/async/clock.hpp"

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

// The expression a handle's value comes from.
const std::string& handle_text(const EvaluatedHandle& handle);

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

// The handle a reference stands for (Watch references first), or none.
std::optional<EvaluatedHandle> evaluated_root_snapshot(const NativeRuntimeState& state, std::int32_t reference);
// InvalidInput "stale native variable tree", "stale native variable child",
// "stale evaluated window", "stale evaluated window child".
Result<const locals::LocalsNode*> resolve_evaluated_window(const NativeRuntimeState& state,
                                                           const EvaluatedHandle& handle);
// The bounds of a lazily paged array at a verified stop of an ILE C view; none otherwise.
std::optional<std::pair<std::int32_t, std::int32_t>> lazy_array_bounds_at_stop(const NativeRuntimeState& state,
                                                                               const locals::LocalsNode& node);
// The child handles of a value: the elements of its retained pages for a
// paged array, its materialized children otherwise.
Result<std::vector<EvaluatedHandle>> window_children(const NativeRuntimeState& state, const EvaluatedHandle& handle);
std::vector<EvaluatedHandle> build_window_children(const NativeRuntimeState& state, const EvaluatedHandle& handle);
// The retained page of the handle with that first and last index, or none.
std::optional<std::int32_t> find_evaluated_entry(const EvaluatedInspection& inspection, const EvaluatedHandle& handle,
                                                 std::int32_t first, std::int32_t last);

// Forgets the expression's Watch result, its references and its retained pages.
void forget_variable_entries(NativeRuntimeState& state, std::string_view expression);

// A `variables` response under an evaluated value or the "Evaluated
// expressions" scope, answered from what is retained.
Result<boost::json::object> answer_evaluated_variables(NativeRuntimeState& state, const boost::json::object& request,
                                                       std::int32_t reference,
                                                       const locals::VariablesArguments& arguments);

}  // namespace zoredidaruv::debugger::dap::native::runtime
