// The environment manager's request readers: any JSON value read as every
// record (the /ws envelope, the HTTP bodies, the bridge records), any text
// as the two query records; each reads or refuses with one line of text
// (a record's refusal names the key or value it refuses, a `conn_id` that
// is no UUID among them, so a line feed inside a key or string of the value
// shows in its text), and what a /ws envelope reads is written back as JSON.

#include "desktop/src/subsystems/yvo/server/models/models.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace models = quovanta::yvo::models;
    const auto text = fuzz::as_text(data, size);
    // Set once the text is read as a JSON value.
    bool named_line_feed = false;
    auto one_line = [&named_line_feed](const std::string& e) {
        FUZZ_CHECK(named_line_feed || e.find('\n') == std::string::npos, "an error text spans lines: " + e);
    };
    if (auto q = models::read_info_query(text); !q) one_line(q.error());
    if (auto q = models::read_file_query_query(text); !q) one_line(q.error());
    auto value = mcp::json::read(text, {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return 0;
    named_line_feed = fuzz::holds_line_feed(*value);
    if (auto r = models::read_ws_envelope(*value); !r) one_line(r.error());
    if (auto r = models::read_ifs_post(*value); !r) one_line(r.error());
    if (auto r = models::read_ifs_download(*value); !r) one_line(r.error());
    if (auto r = models::read_ifs_save(*value); !r) one_line(r.error());
    if (auto r = models::read_ifs_remove(*value); !r) one_line(r.error());
    if (auto r = models::read_call_request(*value); !r) one_line(r.error());
    if (auto r = models::read_client_bridge_response(*value); !r) one_line(r.error());
    if (auto r = models::read_client_bridge_request(*value); r) {
        const std::string forwarded = models::client_bridge_request_to_json("id", r->payload);
        FUZZ_CHECK(mcp::json::read(forwarded).has_value(), "a forwarded bridge request is not JSON");
    } else {
        one_line(r.error());
    }
    return 0;
}
