// The debugger's CL header reader and declaration lister. A header gives at
// most 16 *CHAR parameters of 1 to 4,096 bytes with distinct names; the
// declared names are distinct CL variables.
//
// Input: one byte for the native counts (bit 0: a minimum, bit 1: a maximum,
// the high nibble their value), then the CL source.

#include "zoredidaruv/src/debugger/dap/interface/cl_header.hpp"
#include "fuzz/support/check.hpp"

#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cl = zoredidaruv::debugger::dap::interface::cl_header;
    if (size == 0) return 0;
    const std::uint32_t count = data[0] >> 4;
    const auto text = fuzz::as_text(data + 1, size - 1);
    auto header = cl::parse_cl_header(text, (data[0] & 1) ? std::optional(count) : std::nullopt,
                                      (data[0] & 2) ? std::optional(count) : std::nullopt);
    if (header) {
        FUZZ_CHECK(header->size() <= 16, "more than 16 header parameters");
        std::set<std::string> names;
        for (const auto& d : *header) {
            const auto length = d.at("byteLength").to_number<std::int64_t>();
            FUZZ_CHECK(length >= 1 && length <= 4096, "header length outside 1..4096");
            FUZZ_CHECK(names.insert(std::string(d.at("name").as_string())).second, "a header parameter twice");
        }
    }
    if (auto names = cl::cl_declarations(text)) {
        std::set<std::string> seen;
        for (const auto& n : *names) {
            FUZZ_CHECK(n.size() >= 2 && n[0] == '&', "a declared name that is no CL variable");
            FUZZ_CHECK(seen.insert(n).second, "a declared name listed twice");
        }
    }
    return 0;
}
