// The debugger's readers of host program metadata: the launch interface of a
// PGMI0100 receiver, the PCML texts of an RPII0100 record and the entry
// module's source in a PGML0100 bound-module list. A launch interface
// carries a 64-digit revision; a found source has valid object names.
//
// Input: one byte choosing the reader (0 PGMI0100, 1 RPII0100, 2 PGML0100),
// then the receiver.

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace di = zoredidaruv::debugger::dap::interface;
    if (size == 0) return 0;
    const auto bytes = fuzz::as_bytes(data + 1, size - 1);
    const di::discovery::ExpectedProgram expected{
        .library = "MYLIB", .program = "PAYROLL", .module = "PAYROLL", .module_library = "MYLIB"};
    switch (data[0] % 3) {
        case 0:
            if (auto launch = di::build_launch_interface(bytes, 37, "MYLIB", "PAYROLL"))
                FUZZ_CHECK(launch->interface.at("snapshotRevision").as_string().size() == 64, "a revision of odd size");
            break;
        case 1:
            if (auto texts = di::discovery::parse_interface_metadata(bytes, 37, expected))
                FUZZ_CHECK(texts->size() <= 1024, "more PCML texts than entries");
            break;
        default:
            if (auto found = di::discovery::parse_bound_modules(bytes, 37, expected); found && *found) {
                FUZZ_CHECK(di::validate_object_name((*found)->library).has_value() &&
                               di::validate_object_name((*found)->file).has_value() &&
                               di::validate_object_name((*found)->member).has_value(),
                           "an entry module source that is no object name");
            }
            break;
    }
    return 0;
}
