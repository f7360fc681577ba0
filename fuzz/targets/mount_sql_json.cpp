// The broker's strict JSON reader: a text it accepts is written compactly
// (members sorted, numbers as read) and reads back to the same text.

#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = mount_sql::tools::parse_json_strict(fuzz::as_text(data, size));
    if (!value) return 0;
    auto written = base::json::write_sorted(*value);
    FUZZ_CHECK(written.has_value(), "an accepted value cannot be written");
    auto again = mount_sql::tools::parse_json_strict(*written);
    FUZZ_CHECK(again.has_value(), "written text is refused: " + *written);
    auto rewritten = base::json::write_sorted(*again);
    FUZZ_CHECK(rewritten && *rewritten == *written, "the text changes when read again: " + *written);
    return 0;
}
