// The debugger's PCML reader (the entry interface of an ILE program's module).
// At most 16 definitions, positions 1, 2, ... in order, each with its
// supported flag true exactly when it names no issue.
//
// Input: the PCML text.

#include "zoredidaruv/src/debugger/dap/interface/pcml.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = zoredidaruv::debugger::dap::interface::discovery::parse_pcml(fuzz::as_text(data, size), "MYLIB",
                                                                              "PAYROLL");
    if (!parsed || !*parsed) return 0;
    FUZZ_CHECK((*parsed)->size() <= 16, "more than 16 PCML parameters");
    std::int64_t position = 0;
    for (const auto& d : **parsed) {
        FUZZ_CHECK(d.at("position").to_number<std::int64_t>() == ++position, "PCML positions out of order");
        FUZZ_CHECK(d.at("supported").as_bool() == d.at("issueCodes").as_array().empty(),
                   "supported disagrees with the issue codes");
    }
    return 0;
}
