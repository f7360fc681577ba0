// The debugger's readers of CL symbols: a QZRUCLSP reply (its receiver is
// exactly 65,536 bytes) and a DMPV0100 page (at most 64 names, each "&"
// and a CL name, none twice).
//
// Input: one byte choosing the reader (even: the reply, odd: the page), then
// the bytes.

#include "zoredidaruv/src/debugger/metadata/debugger_symbols.hpp"
#include "fuzz/support/check.hpp"

#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace symbols = zoredidaruv::debugger::metadata::debugger_symbols;
    if (size == 0) return 0;
    const auto bytes = fuzz::as_bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        if (auto receiver = symbols::parse_symbol_reply(bytes))
            FUZZ_CHECK(receiver->size() == symbols::kReceiverBytes, "a receiver of another size");
        return 0;
    }
    if (auto page = symbols::parse_dmpv_page(bytes, "MYLIB", 37)) {
        FUZZ_CHECK(page->names.size() <= 64, "more than 64 names on a page");
        std::set<std::string> seen;
        for (const auto& n : page->names) {
            FUZZ_CHECK(n.size() >= 2 && n[0] == '&' && symbols::is_cl_name(n.substr(1)), "a name that is no CL symbol");
            FUZZ_CHECK(seen.insert(n).second, "a name twice on a page");
        }
    }
    return 0;
}
