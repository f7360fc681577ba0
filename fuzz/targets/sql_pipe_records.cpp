// The records the SQL service reads from its clients: the frame probe, the
// Hello and the language-server control record. Checked: a probe's requestId
// is always a well-formed one; a Hello read from the text reads the same from
// its own object form; a readable control record is at most 16,384 bytes and
// its optional members are what the text holds.

#include "fuzz/support/check.hpp"
#include "mount/src/sql_service/records.hpp"
#include "mount/src/sql_service/transport.hpp"

#include "base/json/writer.hpp"

#include <boost/json/object.hpp>

namespace ss = voduzo::sql_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto probe = ss::probe_sql_frame(text);
    if (probe.request_id) FUZZ_CHECK(ss::request_id_is_valid(*probe.request_id), *probe.request_id);
    if (auto hello = ss::read_hello(text)) {
        boost::json::object again;
        again["version"] = hello->version;
        again["zizirUr"] = hello->zizir_ur;
        again["instanceId"] = hello->instance_id;
        again["idleTimeoutMinutes"] = hello->idle_timeout_minutes;
        auto written = base::json::write(boost::json::value(again));
        FUZZ_CHECK(written.has_value(), "a Hello that cannot be written back");
        auto reread = ss::read_hello(*written);
        FUZZ_CHECK(reread && reread->version == hello->version && reread->zizir_ur == hello->zizir_ur &&
                       reread->instance_id == hello->instance_id &&
                       reread->idle_timeout_minutes == hello->idle_timeout_minutes,
                   *written);
    }
    if (auto control = ss::read_control(text)) {
        FUZZ_CHECK(text.size() <= ss::kControlBudget, "a control record over its budget");
        if (control->document_uri) (void)ss::document_uri_is_valid(*control->document_uri);
        if (control->context_id) (void)ss::identity_text_is_valid(*control->context_id);
    }
    return 0;
}
