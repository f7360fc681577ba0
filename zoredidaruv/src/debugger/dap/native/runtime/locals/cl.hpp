#pragma once
// The Locals of a CL frame: the debug server does not list a CL frame's
// variables, so their names come from the program's compiled CL metadata
// (the declarations of an OPM CL source, the dumped variables of an ILE CL
// module) and each value is read with one native monitor at a time, within
// the stop's 64 monitors. A Watch evaluation that arrives while a CL value
// read is in flight waits in a one-slot queue. Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::locals::cl {

inline constexpr std::uint32_t kIleClFrame = 0x60000;
inline constexpr std::uint32_t kOpmClFrame = 0x60001;
inline constexpr std::size_t kMaxMonitors = 64;

// The monitor read of one CL variable of the batch.
struct ClValueRead {
    base::async::TimePoint deadline{};
    std::int32_t request_seq = 0;
    std::string name;
    std::string view_identifier;
    std::int32_t frame_number = 0;
    std::uint32_t mode = 0;
    bool draining = false;
};

// A Watch evaluation waiting for a CL value read to end.
struct IdentifierRequest {
    base::async::TimePoint deadline{};
    boost::json::object request;
    std::int32_t frame_key = 0;
};

// The selected frame is a CL frame of a program whose CL metadata is not bound.
bool selected_frame_lacks_cl_metadata(const NativeRuntimeState& state);

// Starts the CL inspection of the selected frame for a `variables` request
// (refused while the CL variables' names are not bound to the session).
Result<std::vector<boost::json::object>> prepare_cl_frame(NativeRuntimeState& state, std::int32_t request_seq,
                                                          const VariablesArguments& window);
}  // namespace zoredidaruv::debugger::dap::native::runtime::locals::cl
