// The debugger's launch and attach argument readers, the parameter
// confirmations (manual and discovered) and the values-only probe. A parsed
// launch has one encoding per definition, its names are object names, and
// its declared arguments fit the launch.
//
// Input: a JSON text: a DAP request, a confirmation or an interface object.

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "base/json/reader.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace args = zoredidaruv::debugger::dap::arguments;
    namespace di = zoredidaruv::debugger::dap::interface;
    auto value = base::json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 32});
    if (!value) return 0;
    if (value->is_object()) {
        const auto& object = value->as_object();
        if (auto launch = args::parse_launch_arguments(object)) {
            FUZZ_CHECK(di::validate_object_name(launch->library).has_value() &&
                           di::validate_object_name(launch->name).has_value(),
                       "a launch of names that are no object names");
            FUZZ_CHECK(launch->parameters.encoded.size() == launch->parameters.deferred.size(),
                       "encodings and deferred characters differ in number");
            FUZZ_CHECK(args::bounded_declared_arguments(*launch).has_value(), "a launch that does not fit itself");
        }
        if (auto attach = args::parse_attach_arguments(object))
            FUZZ_CHECK(attach->job.size() >= 10, "an attach job shorter than its parts");
        (void)args::discovered::probe_discovered_arguments(object);
        if (auto parameters = args::discovered::parse_discovered_values(*value))
            (void)args::discovered::apply_supplied_values(*parameters, object);
    }
    if (auto parameters = args::parse_launch_parameters(*value, true)) {
        FUZZ_CHECK(parameters->encoded.size() == parameters->definitions.size() ||
                       (parameters->definitions.empty() && parameters->encoded.empty()),
                   "encodings and definitions differ in number");
        (void)args::render_declared_arguments(*parameters);
        (void)args::check_argument_ccsid(*parameters, 37);
    }
    return 0;
}
