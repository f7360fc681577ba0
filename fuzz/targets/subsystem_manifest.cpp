// The subsystem manifest (quovanta.subsystem.json): any text reads as a
// manifest or is refused with one line of text; a manifest that reads has
// its environment in ascending name order without repeats.

#include "desktop/src/system/subsystem/manifest.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = quovanta::system::read_manifest(fuzz::as_text(data, size));
    if (!m) return 0;
    for (std::size_t i = 1; i < m->environment.size(); ++i)
        FUZZ_CHECK(m->environment[i - 1].first < m->environment[i].first, "environment names out of order or repeated");
    (void)quovanta::system::valid_subsystem_id(m->id);
    return 0;
}
