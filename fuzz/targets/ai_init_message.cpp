// The agent page's first message: any text read as an init message; one
// that reads has a type, a cookie and an env map, and its env passes the
// session's check only with names from the allowed list.

#include "desktop/src/subsystems/ai/agent/app_server_process.hpp"
#include "desktop/src/subsystems/ai/agent/session/connection.hpp"
#include "fuzz/support/check.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace session = quovanta::subsystems::ai::agent::session;
    namespace process = quovanta::subsystems::ai::agent::app_server_process;
    if (size > (1 << 20)) return 0;
    auto init = session::parse_init_message(fuzz::as_text(data, size));
    if (!init) {
        FUZZ_CHECK(!init.error().empty(), "a refused init message has no reason");
        return 0;
    }
    if (!process::check_session_env(init->env)) return 0;
    for (const auto& [name, value] : init->env) {
        FUZZ_CHECK(std::find(std::begin(process::kAllowedEnvNames), std::end(process::kAllowedEnvNames), name) != std::end(process::kAllowedEnvNames),
                   "a name outside the list passed the check");
        FUZZ_CHECK(value.find('\0') == std::string::npos, "a value with NUL passed the check");
    }
    return 0;
}
