#pragma once
// The preview of an OPM CL program's interface: the parameter hints of the
// advisory header of the CL source the program object records as its origin,
// marked unverified. Runs only when the connection settings trust the native
// classification.

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <string_view>

namespace zoredidaruv::debugger::dap::interface::opm {

base::async::Awaitable<Result<LaunchInterface>> preview_opm_cl_interface(LaunchInterface launch,
                                                                         std::string_view library,
                                                                         std::string_view program,
                                                                         native::TargetDescriptor& descriptor,
                                                                         const DebuggerConnectionSettings& settings,
                                                                         base::async::Clock& clock);

}  // namespace zoredidaruv::debugger::dap::interface::opm
