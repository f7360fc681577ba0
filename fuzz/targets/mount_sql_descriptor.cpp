// The descriptor reader of broker.json: what it accepts is written by the
// broker's writer into a text that reads back to the same descriptor.

#include "fuzz/support/check.hpp"
#include "mount-sql/src/runtime/lifecycle/descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto d = mount_sql::runtime::lifecycle::read_descriptor(fuzz::as_text(data, size));
    if (!d) return 0;
    const auto text = mount_sql::runtime::lifecycle::descriptor_json(*d);
    auto back = mount_sql::runtime::lifecycle::read_descriptor(text);
    FUZZ_CHECK(back.has_value(), "the written descriptor is refused: " + text);
    FUZZ_CHECK(back->version == d->version && back->processId == d->processId && back->endpoint == d->endpoint &&
                   back->instanceId == d->instanceId,
               "the descriptor changes through its text: " + text);
    return 0;
}
