// A subsystem program's control lines: any line of standard input, read as
// the stop command, a routed line delivered into the pending routes, or
// something ignored; nothing ends the program. A route registered before
// may receive answers; a stop is only ever the text "stop".

#include "desktop/src/bin/yvo-subsystem/protocol.hpp"
#include "desktop/src/subsystems/protocol/pending_routes.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = quovanta::subsystems::protocol;
    protocol::PendingRouteTable routes;
    auto answers = routes.register_route("7", "ai");
    const auto text = fuzz::as_text(data, size);
    const auto action = quovanta::yvo_subsystem::read_control_line(text, routes);
    if (action == quovanta::yvo_subsystem::ControlAction::Stop) {
        auto value = mcp::json::read(text);
        FUZZ_CHECK(value.has_value(), "a stop that is no JSON");
        auto command = quovanta::yvo_subsystem::read_subsystem_command(*value);
        FUZZ_CHECK(command && *command == "stop", "a stop that is no stop command");
    }
    while (answers.try_recv()) {
    }
    FUZZ_CHECK(routes.size() <= 1, "a delivery added a route");
    return 0;
}
