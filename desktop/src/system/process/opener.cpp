/*
 * Checks a target for its kind of opening, then runs a desktop opener program on it and turns the
 * outcome into an optional error text, where an empty result means no failure was seen. Three
 * entry points each pair one check with the same path: the check yields either the text to hand
 * over or a reason, run_checked stops at a reason, and run_opener starts the child and waits for
 * it within a limit. The child's exit is awaited in a task of its own, so that the caller's limit
 * and the child's lifetime stay independent.
 */
#include "desktop/src/system/process/opener.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "base/unique_fd.hpp"
#include "desktop/src/net/web_url.hpp"
#include "platform/src/process/child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <cstdlib>
#include <memory>

namespace quovanta::process {

namespace {

// The shared pointer is taken by value so that the coroutine's frame keeps the child alive after
// run_opener has returned on its time limit.
base::async::Awaitable<base::Result<platform::process::ExitStatus>> wait_for_opener(
    std::shared_ptr<platform::process::Child> child) {
    co_return co_await platform::process::wait_exit(*child);
}

}  // namespace

std::optional<std::string> refusal_to_open_file(const std::string& path) {
    std::string lower = std::filesystem::path(path).filename().string();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name is tested before the file is looked at, so this refusal also holds for a folder or
    // a path that does not exist.
    if (lower.ends_with(".desktop")) return "refusing to open a desktop entry: " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // One execute bit of the three is enough: mode 0654 is refused for its group bit alone.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return "refusing to open an executable file: " + path;
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the stat.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char head[4] = {};
    const ssize_t n = ::read(fd.get(), head, sizeof head);
    // A failed read gives -1 and matches neither test; a three-byte file holding "#!" and a line
    // feed is still caught here.
    if (n >= 2 && head[0] == '#' && head[1] == '!') return "refusing to open a script: " + path;
    // The literal is in two pieces because a hex escape takes every hex digit after it, and the E
    // would be read as part of it.
    if (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return "refusing to open a program: " + path;
    return std::nullopt;
}

std::expected<std::string, std::string> opener_target(const std::string& target) {
    // Must come first: front() on an empty string is undefined.
    if (target.empty()) return std::unexpected(std::string("nothing to open"));
    // Read by the opener as one of its options.
    if (target.front() == '-') return std::unexpected("refusing to open " + target);
    // A leading slash or dot marks a path, which skips the address rules: "./a:b.txt" goes to the
    // file check, while "a:b.txt" is refused for its colon.
    if (target.front() != '/' && target.front() != '.') {
        if (auto url = net::parse_web_url(target)) {
            if ((url->scheme != "http" && url->scheme != "https") || url->has_credentials())
                return std::unexpected(std::string("only http and https addresses are opened"));
            // The parsed form goes out, not the caller's text, so the opener reads the same
            // address that was checked.
            return url->href;
        }
        // No scheme at all: a relative path.
        if (target.find(':') != std::string::npos) return std::unexpected(std::string("only http and https addresses are opened"));
    }
    if (auto refusal = refusal_to_open_file(target)) return std::unexpected(*refusal);
    return target;
}

namespace {

// Starts the opener with a target already checked and waits for it as
// open_with_desktop says.
base::async::Awaitable<std::optional<std::string>> run_opener(base::async::Executor executor,
                                                              base::async::Clock& clock, base::async::Duration wait,
                                                              std::string checked) {
    namespace pp = platform::process;
    pp::SpawnOptions options;
    const char* custom = std::getenv("YVO_OPENER");
    // A variable set to nothing counts as unset.
    options.program = custom && *custom ? custom : "xdg-open";
    options.arguments = {std::move(checked)};
    // The programs it starts (a browser, an editor) outlive the opening and
    // start others: the environment manager's token is not theirs.
    options.unset_environment = {"YVO_ACCESS_TOKEN"};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pp::StreamMode::Null;
    auto started = pp::spawn(options);
    if (!started) co_return "the opener did not start: " + started.error()->display();
    auto child = std::make_shared<pp::Child>(std::move(*started));
    auto waited = base::async::spawn(executor, wait_for_opener(child));
    auto status = co_await base::async::timeout(clock, wait, waited.join());
    // The result has three layers: empty here means the time ran out, the next layer is the
    // waiting task's own outcome, and the innermost is what wait_exit reported.
    if (!status) co_return std::nullopt;
    if (!*status || !**status) co_return "the opener could not be waited for";
    if (!(**status)->success()) {
        const auto& st = ***status;
        co_return st.code ? "the opener failed with exit code " + std::to_string(*st.code)
                          : "the opener ended by signal " + std::to_string(st.signal.value_or(0));
    }
    co_return std::nullopt;
}

// Starts the opener with a target its check let through, or answers why the
// check refused it.
base::async::Awaitable<std::optional<std::string>> run_checked(base::async::Executor executor, base::async::Clock& clock,
                                                               base::async::Duration wait,
                                                               std::expected<std::string, std::string> checked) {
    if (!checked) co_return checked.error();
    co_return co_await run_opener(std::move(executor), clock, wait, std::move(*checked));
}

}  // namespace

// A plain function, not a coroutine: the check runs during the call itself. The clock is held by
// reference and must outlive the returned awaitable.
base::async::Awaitable<std::optional<std::string>> open_with_desktop(base::async::Executor executor,
                                                                     base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string target) {
    return run_checked(std::move(executor), clock, wait, opener_target(target));
}

namespace {

// Accepts 0x21 to 0x7E. Taking each byte as unsigned keeps those from 0x80 up from turning
// negative. An empty text passes.
bool printable_without_blanks(std::string_view link) {
    return std::ranges::all_of(link, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

std::expected<std::string, std::string> deep_link_target(const std::string& link) {
    // The comparison is case-sensitive, unlike the scheme test in clicked_link_target.
    if (!link.starts_with("quovanta:")) return std::unexpected(std::string("only quovanta: links are opened here"));
    if (!printable_without_blanks(link)) return std::unexpected(std::string("a deep link is printable ASCII without blanks"));
    return link;
}

std::expected<std::string, std::string> clicked_link_target(const std::string& link) {
    const auto colon = link.find(':');
    // Without a colon the scheme is empty and matches nothing below, so the later uses of colon
    // always have a real position.
    std::string scheme = link.substr(0, colon == std::string::npos ? 0 : colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return opener_target(link);
    if (scheme != "mailto" && scheme != "tel")
        return std::unexpected(std::string("only http, https, mailto and tel links are opened"));
    // For "mailto:" the colon is at 6 and the size is 7, so a link with nothing after its scheme
    // is refused.
    if (colon + 1 == link.size() || !printable_without_blanks(link))
        return std::unexpected("a " + scheme + ": link is printable ASCII without blanks");
    // Only the scheme changes case: "MailTo:Ann" becomes "mailto:Ann".
    return scheme + link.substr(colon);
}

base::async::Awaitable<std::optional<std::string>> open_clicked_link(base::async::Executor executor,
                                                                     base::async::Clock& clock,
                                                                     base::async::Duration wait, std::string link) {
    return run_checked(std::move(executor), clock, wait, clicked_link_target(link));
}

base::async::Awaitable<std::optional<std::string>> open_deep_link(base::async::Executor executor,
                                                                  base::async::Clock& clock,
                                                                  base::async::Duration wait, std::string link) {
    return run_checked(std::move(executor), clock, wait, deep_link_target(link));
}

}  // namespace quovanta::process
