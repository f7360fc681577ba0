// The ZIP directory reader (base/zip): any bytes as a whole file. An end
// record found has its comment reaching exactly to the end; the ZIP64
// records and the directory are read only where they lie inside the file;
// every central header read moves the reader past its fixed part and its
// names, one that fails leaves the reader where it was, and a local header's
// data start after it.

#include "base/zip/central_directory.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace zip = base::zip;
    const auto file = fuzz::as_bytes(data, size);
    auto end = zip::find_end_record(file.subspan(size - zip::end_search_length(size)), size);
    if (!end) return 0;
    FUZZ_CHECK(end->offset + zip::kEndSize + end->comment_length == size,
               "the end record's comment does not reach the end");
    std::uint64_t count = end->entries_total, dir_size = end->directory_size, dir_offset = end->directory_offset;
    if (end->defers_to_zip64()) {
        if (end->offset < zip::kZip64LocatorSize) return 0;
        auto locator =
            zip::parse_zip64_locator(file.subspan(end->offset - zip::kZip64LocatorSize, zip::kZip64LocatorSize));
        if (!locator || !zip::within(size, locator->record_offset, zip::kZip64EndSize)) return 0;
        auto record = zip::parse_zip64_end_record(file.subspan(locator->record_offset, zip::kZip64EndSize));
        if (!record) return 0;
        count = record->entries_total, dir_size = record->directory_size, dir_offset = record->directory_offset;
    }
    if (!zip::within(size, dir_offset, dir_size)) return 0;
    base::ByteReader reader(file.subspan(dir_offset, dir_size));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t before = reader.position();
        auto entry = zip::read_central_entry(reader);
        if (!entry) {
            FUZZ_CHECK(reader.position() == before, "a failed central header moved the reader");
            break;
        }
        FUZZ_CHECK(reader.position() >= before + zip::kCentralHeaderSize + entry->name.size(),
                   "the reader did not move past the header");
        FUZZ_CHECK(!(entry->zip64_missing && entry->zip64_fields > 0), "a ZIP64 field both given and missing");
        if (!zip::within(size, entry->local_header_offset, zip::kLocalHeaderSize)) continue;
        auto local = zip::parse_local_header(file.subspan(entry->local_header_offset, zip::kLocalHeaderSize));
        if (local) {
            FUZZ_CHECK(
                local->data_offset(entry->local_header_offset) >= entry->local_header_offset + zip::kLocalHeaderSize,
                "data before the end of their local header");
        }
    }
    return 0;
}
