#include "desktop/src/system/process/opener.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "platform/src/process/child.hpp"

#include <cstdlib>
#include <memory>

namespace quovanta::process {

namespace {

base::async::Awaitable<base::Result<platform::process::ExitStatus>> wait_for_opener(
    std::shared_ptr<platform::process::Child> child) {
    co_return co_await platform::process::wait_exit(*child);
}

}  // namespace

base::async::Awaitable<std::optional<std::string>> open_with_desktop(base::async::Executor executor,
                                                                     base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string target) {
    namespace pp = platform::process;
    if (target.find("://") != std::string::npos && !target.starts_with("http://") && !target.starts_with("https://"))
        co_return "only http and https addresses are opened";
    pp::SpawnOptions options;
    const char* custom = std::getenv("YVO_OPENER");
    options.program = custom && *custom ? custom : "xdg-open";
    options.arguments = {std::move(target)};
    // The programs it starts (a browser, an editor) outlive the opening and
    // start others: the environment manager's token is not theirs.
    options.unset_environment = {"YVO_ACCESS_TOKEN"};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pp::StreamMode::Null;
    auto started = pp::spawn(options);
    if (!started) co_return "the opener did not start: " + started.error()->display();
    auto child = std::make_shared<pp::Child>(std::move(*started));
    auto waited = base::async::spawn(executor, wait_for_opener(child));
    auto status = co_await base::async::timeout(clock, wait, waited.join());
    if (!status) co_return std::nullopt;
    if (!*status || !**status) co_return "the opener could not be waited for";
    if (!(**status)->success()) {
        const auto& st = ***status;
        co_return st.code ? "the opener failed with exit code " + std::to_string(*st.code)
                          : "the opener ended by signal " + std::to_string(st.signal.value_or(0));
    }
    co_return std::nullopt;
}

}  // namespace quovanta::process
