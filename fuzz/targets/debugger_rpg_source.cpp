// The debugger's RPG source reader (entry parameters of a free-form or
// column-bound ILE RPG source). At most 16 definitions in order.
//
// Input: the source text.

#include "zoredidaruv/src/debugger/dap/interface/source.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto found = zoredidaruv::debugger::dap::interface::source::discover_source_parameters(fuzz::as_text(data, size));
    if (!found || !*found) return 0;
    FUZZ_CHECK((*found)->size() <= 16, "more than 16 source parameters");
    std::int64_t position = 0;
    for (const auto& d : **found)
        FUZZ_CHECK(d.at("position").to_number<std::int64_t>() == ++position, "source positions out of order");
    return 0;
}
