// What the broker reads of a mount's replies: the SQL description and
// command permission of discovery, a command's report, the SQL-MCP pipe's
// greeting, open acknowledgement, identity and run contexts. A description
// that is accepted is written back and read again to the same descriptor;
// an execution version, when one is taken, is one the broker can run.

#include "fuzz/support/check.hpp"
#include "mount-sql/src/native/commands.hpp"
#include "mount-sql/src/native/connection.hpp"
#include "mount-sql/src/native/discovery/discovery.hpp"
#include "mount-sql/src/native/open.hpp"
#include "mount-sql/src/native/reader.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/object.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace native = mount_sql::native;
    auto value = mount_sql::tools::parse_json_strict(fuzz::as_text(data, size));
    if (!value) return 0;
    auto mount = native::discovery::read_mount_descriptor(*value, "Label", "/mnt/a", "linux");
    if (mount) {
        // The list form lacks only the description's version.
        auto written = native::discovery::to_json(*mount);
        written.as_object()["version"] = 1;
        auto back = native::discovery::read_mount_descriptor(written, mount->title, mount->mountPath, mount->platform);
        FUZZ_CHECK(back.has_value() && *back == *mount, "an accepted description changes through its own form");
        (void)native::open::greeting_matches(*value, *mount);
    }
    (void)native::discovery::read_mcp_policy(*value);
    (void)native::discovery::read_command_policy(*value);
    (void)native::commands::read_command_result(*value, "DSPLIBL");
    if (const auto version = native::open::execution_version(*value))
        FUZZ_CHECK(*version >= 1 && *version <= 5, "an execution version outside 1-5 was taken");
    (void)native::connection::valid_context(*value);
    const native::reader::Identity identity{.zizirUr = "0000ABCD", .instanceId = std::string(32, 'A'),
                                           .ownerId = boost::json::value(std::string(32, 'B'))};
    (void)native::reader::from_mount(*value, identity);
    if (const auto* o = value->if_object()) {
        if (const auto* result = o->if_contains("result")) (void)native::connection::valid_context(*result);
    }
    return 0;
}
