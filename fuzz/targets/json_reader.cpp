// The strict JSON reader (base/json): any text is refused with a JsonError or
// read into a value that the writer writes back and the reader reads again to
// the same value and the same text (values holding a number too large for a
// double aside: they read as an infinity, which JSON cannot carry).

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>

namespace {

bool finite(const boost::json::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (const auto* array = value.if_array()) return std::all_of(array->begin(), array->end(), finite);
    if (const auto* object = value.if_object()) {
        return std::all_of(object->begin(), object->end(), [](const auto& item) { return finite(item.value()); });
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::json::ReadLimits limits{.max_bytes = 1 << 20, .max_depth = 64};
    auto value = base::json::read(fuzz::as_text(data, size), limits);
    if (!value) {
        FUZZ_CHECK(value.error().offset() <= size, value.error().debug());
        return 0;
    }
    if (!finite(*value)) return 0;
    auto written = base::json::write_sorted(*value);
    FUZZ_CHECK(written.has_value(), "a value the reader accepted cannot be written");
    auto again = base::json::read(*written, {.max_bytes = written->size(), .max_depth = 64});
    FUZZ_CHECK(again.has_value(), "written text is refused: " + *written);
    FUZZ_CHECK(*again == *value, *written + " reads back as " + boost::json::serialize(*again));
    auto rewritten = base::json::write_sorted(*again);
    FUZZ_CHECK(rewritten && *rewritten == *written, "writing is not stable: " + *written);
    return 0;
}
