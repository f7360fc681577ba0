#pragma once
// Values produced by `evaluate` (hover, Watch, console) stay browsable for
// the rest of the stop: the result tree of each evaluated expression is
// retained and each node is addressed by a handle that a
// variablesReference stands for. These are the handles and the record of
// a native page read of an evaluated array. Owner task only.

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
