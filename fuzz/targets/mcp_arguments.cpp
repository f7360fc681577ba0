// The MCP argument readers: any JSON value is read as a request, as tools/call
// parameters and as the records with lists, enumerations, nested records and
// optional members; each either reads or refuses with one line of text, a
// line break in it coming only from a key or string of the input it names.

#include "fuzz/support/check.hpp"
#include "fuzz/support/json_value.hpp"
#include "product-mcp/src/server/server.hpp"
#include "product-mcp/src/tools/api/service.hpp"
#include "product-mcp/src/tools/workspace/json/patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = mcp::json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return 0;
    const bool named_line_feed = fuzz::holds_line_feed(*value);
    auto one_line = [&](const std::string& text) {
        FUZZ_CHECK(named_line_feed || text.find('\n') == std::string::npos, "an error text spans lines: " + text);
    };
    if (auto r = mcp::server::decode_request(*value); !r) one_line(r.error());
    quovanta_mcp::tools::workspace::JsonPatchArgs patch;
    if (auto err = quovanta_mcp::tools::workspace::decode_json_patch_args(*value, patch)) one_line(*err);
    quovanta_mcp::tools::service_create::ServiceToolArgs service;
    if (auto err = quovanta_mcp::tools::service_create::decode(*value, service)) {
        one_line(*err);
    } else {
        auto body = quovanta_mcp::tools::service_create::request_body(service);
        FUZZ_CHECK(mcp::json::read(mcp::json::write_compact(body)).has_value(), "a request body is not JSON");
    }
    return 0;
}
