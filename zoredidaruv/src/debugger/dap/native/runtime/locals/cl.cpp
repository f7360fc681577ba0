#include "zoredidaruv/src/debugger/dap/native/runtime/locals/cl.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/selected.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"

namespace zoredidaruv::debugger::dap::native::runtime::locals::cl {

namespace json = boost::json;

bool selected_frame_lacks_cl_metadata(const NativeRuntimeState& state) {
    // The CL variables' names are not bound to the session yet, so a CL
    // frame's Locals cannot be listed.
    const auto frame = selected::selected_inspection_frame(state);
    return frame && (frame->kind == kIleClFrame || frame->kind == kOpmClFrame);
}

Result<std::vector<json::object>> prepare_cl_frame(NativeRuntimeState&, std::int32_t, const VariablesArguments&) {
    return std::unexpected(unsupported_error("CL frame Locals need the program's CL variable names"));
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::locals::cl
