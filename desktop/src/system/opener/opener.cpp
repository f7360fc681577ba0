#include "desktop/src/system/opener/opener.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "platform/src/process/child.hpp"

#include <cstdlib>
#include <memory>

namespace quovanta::system::opener {

namespace process = platform::process;
using base::async::Awaitable;

namespace {

Awaitable<base::Result<process::ExitStatus>> wait_for(std::shared_ptr<process::Child> child) { co_return co_await process::wait_exit(*child); }

}  // namespace

Awaitable<std::optional<std::string>> open_with_desktop(base::async::Executor executor, base::async::Clock& clock, base::async::Duration wait,
                                                        std::string target) {
    if (target.find("://") != std::string::npos && !target.starts_with("http://") && !target.starts_with("https://"))
        co_return "only http and https addresses are opened";
    process::SpawnOptions options;
    const char* custom = std::getenv("YVO_OPENER");
    options.program = custom && *custom ? custom : "xdg-open";
    options.arguments = {target};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = process::StreamMode::Null;
    auto started = process::spawn(options);
    if (!started) co_return "the opener did not start: " + started.error()->display();
    auto child = std::make_shared<process::Child>(std::move(*started));
    auto waited = base::async::spawn(base::async::unstranded(executor), wait_for(child));
    auto status = co_await base::async::timeout(clock, wait, waited.join());
    // Still running: the desktop has it; its end is reaped when it comes.
    if (!status) co_return std::nullopt;
    if (!*status || !**status) co_return "the opener could not be waited for";
    const auto& st = ***status;
    if (!st.success())
        co_return st.code ? "the opener failed with exit code " + std::to_string(*st.code) : "the opener ended by signal " + std::to_string(st.signal.value_or(0));
    co_return std::nullopt;
}

}  // namespace quovanta::system::opener
