// Tagged SQL values from JSON text: any text that reads as JSON either gives a
// value or an InvalidInput refusal, and a value read back through its written
// tagged form is the same value.

#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/types/value_json.hpp"
#include "base/json/reader.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto json = base::json::read(text, {.max_bytes = 1 << 20, .max_depth = 32});
    if (!json) return 0;
    auto value = devoro::sql::types::value_from_json(*json);
    if (!value) return 0;
    auto again = devoro::sql::types::value_from_json(devoro::sql::types::value_to_json(*value));
    FUZZ_CHECK(again.has_value(), "the written tagged form of a value did not read back");
    FUZZ_CHECK(*again == *value, "a value changed through its tagged form");
    return 0;
}
