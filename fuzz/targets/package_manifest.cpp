// The save package's manifest reader: any text is refused with an error or
// read into a manifest whose stored form reads back to the same manifest.

#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_import/package/manifest_reader.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pkg = voduzo::archive_import::package;
    auto read = pkg::read_manifest(fuzz::as_text(data, size), UINT64_MAX);
    if (!read) return 0;
    auto text = voduzo::package::manifest_text(read->manifest);
    FUZZ_CHECK(text.has_value(), "an accepted manifest cannot be written");
    auto again = pkg::read_manifest(*text, UINT64_MAX);
    FUZZ_CHECK(again.has_value(), *text);
    FUZZ_CHECK(again->manifest == read->manifest, *text);
    return 0;
}
