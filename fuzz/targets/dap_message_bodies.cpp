// A DAP frame body decoded from its text (the reader measures its depth and
// compact size as it builds the value) against the same body read first and
// then decoded as a value (measured by a walk): the same verdict, error
// text, size, number and kind, and the same value. Client messages refuse
// events either way.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"

#include "base/json/reader.hpp"

#include <boost/json/serialize.hpp>

namespace {

namespace message = zoredidaruv::debugger::dap::message;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzz::as_text(data, size);
    const auto from_text = message::decode_body(body);
    auto value = base::json::read(body, base::json::ReadLimits{.max_bytes = message::kMaxBodyBytes,
                                                               .max_depth = message::kReaderDepth - 1});
    if (!value) {
        FUZZ_CHECK(!from_text, "a body decoded that the reader refuses");
        return 0;
    }
    const auto from_value = message::decode_client_message(std::move(*value));
    FUZZ_CHECK(from_text.has_value() == from_value.has_value(),
               from_text ? "decoded from its text only; as a value: " + from_value.error().display()
                         : "decoded as a value only; from its text: " + from_text.error().display());
    if (!from_text) {
        FUZZ_CHECK(from_text.error().display() == from_value.error().display(),
                   from_text.error().display() + " for " + from_value.error().display());
        return 0;
    }
    FUZZ_CHECK(from_text->size == from_value->size,
               "sizes " + std::to_string(from_text->size) + " and " + std::to_string(from_value->size));
    FUZZ_CHECK(from_text->seq == from_value->seq && from_text->kind == from_value->kind, "another number or kind");
    FUZZ_CHECK(from_text->value == from_value->value, "another value: " + boost::json::serialize(from_text->value));
    FUZZ_CHECK(message::compact_size(from_text->value, UINT64_MAX) == from_text->size, "a size that is not the compact size");
    return 0;
}
