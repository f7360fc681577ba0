/*
 * Finds programs inside an application's package and runs them in three ways: captured to the end,
 * detached, or supervised with their events forwarded to an EventSink. ApplicationProcessService
 * is the entry point for running them. Its lock_ guards owners_ and shutting_down_, while captures
 * go through CaptureRegistry, which has its own mutex, so a long capture does not hold up the
 * other operations. A capture is added to the registry, started, drained and removed; a stop marks
 * its token and kills its group. A supervised process is recorded in owners_, and stop and write
 * check that record before they touch the manager.
 */
#include "desktop/src/sdk/process.hpp"

#include "platform/src/process/child.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/json/writer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quovanta::sdk::programs {

namespace {

namespace fs = std::filesystem;
using quovanta::process::ProcessEvent;
using quovanta::process::ProcessId;
using quovanta::process::ProcessState;

// The platform triple a package may suffix its programs' names with.
#if defined(__x86_64__)
constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kTriple = "aarch64-unknown-linux-gnu";
#else
constexpr std::string_view kTriple = "unknown-linux-gnu";
#endif

std::string invalid_path(std::string_view file) { return "invalid application executable path: " + std::string(file); }

// The path's components (slash and backslash both separate); none when it
// is rooted or climbs.
std::optional<fs::path> relative_components(std::string_view file) {
    // front() needs a non-empty string; resolve_executable turns an empty name away before calling
    // this.
    if (file.front() == '/' || file.front() == '\\') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    // "<=" lets the last part through and also ends the loop: for "bin\tool" (8 characters) the
    // parts are [0,3) and [4,8), then start becomes 9. Empty and "." parts are dropped, so
    // "bin//./tool" gives bin/tool.
    while (start <= file.size()) {
        const std::size_t end = std::min(file.find_first_of("/\\", start), file.size());
        const std::string_view part = file.substr(start, end - start);
        // Refused wherever it stands, even in "bin/../tool", which would stay inside the folder.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= fs::path(std::string(part));
        start = end + 1;
    }
    return out;
}

// Follows symbolic links, so a link to a regular file passes here; where it leads is checked later
// on the canonical path.
bool is_regular_file(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole components rather than text, so "/apps/one-more" is not within "/apps/one". Links
// are not resolved here: both paths must already be in the same canonical form. A path equal to
// the root counts as within.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string os_text(int error) { return std::strerror(error); }

// Follows the shell's convention for signals: a program killed by SIGKILL (9) gives 137. A status
// that is neither an exit nor a signal gives -1.
std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Stream modes and die_with_parent keep their defaults here; the callers change what their kind of
// run needs.
platform::process::SpawnOptions spawn_options(const fs::path& program, const std::vector<std::string>& arguments,
                                              const EnvironmentPairs& environment) {
    platform::process::SpawnOptions options;
    options.program = program.string();
    options.arguments = arguments;
    options.environment = environment;
    return options;
}

// An Error event concerns the program's input and becomes "stdinError"; the word "error" is used
// for the Failed state of the process itself.
std::string_view kind_word(const ProcessEvent& event) {
    switch (event.kind) {
        case ProcessEvent::Kind::Stdout: return "stdout";
        case ProcessEvent::Kind::Stderr: return "stderr";
        case ProcessEvent::Kind::Error: return "stdinError";
        case ProcessEvent::Kind::State: break;
    }
    switch (event.state.kind) {
        case ProcessState::Kind::Starting: return "starting";
        case ProcessState::Kind::Running: return "running";
        case ProcessState::Kind::Stopping: return "stopping";
        case ProcessState::Kind::Exited: return "exit";
        case ProcessState::Kind::Failed: return "error";
    }
    return "error";
}

// Forwards one supervised process's events until its queue ends.
base::async::Awaitable<void> event_pump(std::shared_ptr<EventSink> events, std::string application_id, ProcessId id,
                                        quovanta::process::ObserverReceiver rx) {
    // Each emit is awaited before the next event is taken, which keeps the events in order and
    // lets a slow sink hold back the queue instead of piling up jobs.
    while (auto event = co_await rx.recv()) {
        std::string payload = process_event_payload(application_id, id, *event);
        // The job borrows events and payload by reference; both live in this coroutine's frame,
        // which is suspended until the job is done.
        co_await base::async::spawn_blocking(
            [&] { return events->emit("application://process", std::move(payload)); });
    }
}

}  // namespace

// The whole lookup runs inside the registry's read lock, because the package pointer is handed to
// the callback. The callback writes its outcome to result, and the lock's own failure is reported
// separately at the end.
std::expected<fs::path, std::string> resolve_executable(const application::ApplicationPackageRegistry& registry,
                                                        std::string_view application_id, std::string_view file) {
    // Stands as the answer when the callback gets no package and returns at once.
    std::expected<fs::path, std::string> result = std::unexpected(std::string(application::kNotRegistered));
    auto locked = registry.with_read_lock(application_id, [&](const application::RegisteredApplicationPackage* package) {
        if (!package) return;
        if (file.empty()) {
            result = std::unexpected(invalid_path(file));
            return;
        }
        auto relative = relative_components(file);
        if (!relative) {
            result = std::unexpected(invalid_path(file));
            return;
        }
        const fs::path given = package->main_directory / *relative;
        std::vector<fs::path> candidates{given};
        // The suffix goes between stem and extension: on x86-64 "tool.sh" also tries
        // "tool-x86_64-unknown-linux-gnu.sh". A name such as "." leaves no file name, so there is
        // no second candidate.
        if (given.has_filename() && given.has_parent_path()) {
            const std::string ext = given.extension().string();
            candidates.push_back(given.parent_path() /
                                 (given.stem().string() + "-" + std::string(kTriple) + ext));
        }
        // The name as given comes first in the list and wins when both files exist.
        const auto found = std::ranges::find_if(candidates, is_regular_file);
        if (found == candidates.end()) {
            result = std::unexpected("application executable does not exist at " + given.string());
            return;
        }
        std::error_code ec;
        // Links must be resolved before the containment test: a link inside the package may point
        // outside it, and its unresolved path would still look contained.
        fs::path canonical = fs::canonical(*found, ec);
        if (ec) {
            result = std::unexpected("could not resolve application binary: " + ec.message());
            return;
        }
        if (!within(canonical, package->root)) {
            result = std::unexpected(std::string("application executable escapes its package"));
            return;
        }
        result = std::move(canonical);
    });
    if (!locked) return std::unexpected(locked.error());
    return result;
}

// The environment is passed on as "NAME=value" C strings. A name "A=B" with value "c" would become
// "A=B=c" and be read as A with "B=c"; a NUL would cut the entry short. The first bad pair ends
// the check.
std::expected<void, std::string> validate_environment(const EnvironmentPairs& environment) {
    for (const auto& [name, value] : environment) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
            return std::unexpected("invalid process environment variable name: " + name);
        if (value.find('\0') != std::string::npos)
            return std::unexpected("process environment variable " + name + " contains a null byte");
    }
    return {};
}

// The captured text is held as the raw bytes read from the pipes; invalid UTF-8 is replaced only
// here, so that the JSON stays valid.
std::string Capture::to_json() const {
    std::string out = "{\"stdout\":";
    base::json::append_string(out, stdout_text, base::json::InvalidUtf8::Replace);
    out += ",\"stderr\":";
    base::json::append_string(out, stderr_text, base::json::InvalidUtf8::Replace);
    out += ",\"code\":" + std::to_string(code) + ",\"success\":" + (success() ? "true" : "false") + "}";
    return out;
}

// The group -1 means that no program runs yet; the stop methods then only mark the token. Tokens
// count up from 1 and are not reused after removal.
std::optional<std::uint64_t> CaptureRegistry::add(std::string application_id) {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return std::nullopt;
    const std::uint64_t token = next_++;
    running_.emplace(token, Entry{std::move(application_id), -1});
    return token;
}

// Records the group and looks for a stop under one lock, so no stop is lost: an earlier one has
// marked the token and gives false here, a later one finds the group and kills it.
bool CaptureRegistry::started(std::uint64_t token, pid_t group) {
    std::lock_guard lock(mutex_);
    auto found = running_.find(token);
    if (found == running_.end()) return false;
    found->second.group = group;
    return std::ranges::find(stopped_, token) == stopped_.end();
}

// Clears the stop mark as well, so was_stopped must be asked before this. A token can be marked
// more than once by repeated stops, and std::erase takes out every copy.
void CaptureRegistry::remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    running_.erase(token);
    std::erase(stopped_, token);
}

// Entries stay in running_ after the kill; capture_process removes its own once it has reaped the
// program. The count includes captures whose program has not started.
std::size_t CaptureRegistry::stop(std::string_view application_id) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [token, entry] : running_) {
        if (entry.application_id != application_id) continue;
        stopped_.push_back(token);
        if (entry.group > 0) platform::process::signal_group(entry.group, SIGKILL);
        ++n;
    }
    return n;
}

std::size_t CaptureRegistry::stop_all() {
    std::lock_guard lock(mutex_);
    // Set under the same lock that add takes, so a capture is either in running_ for the sweep
    // below or refused.
    shutting_down_ = true;
    for (const auto& [token, entry] : running_) {
        stopped_.push_back(token);
        if (entry.group > 0) platform::process::signal_group(entry.group, SIGKILL);
    }
    return running_.size();
}

bool CaptureRegistry::was_stopped(std::uint64_t token) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(stopped_, token) != stopped_.end();
}

// Spawns the program, collects both pipes until they close or the program ends, reaps it, and only
// then decides between result and error. The token must come from CaptureRegistry::add, and each
// way out removes it.
std::expected<Capture, std::string> capture_process(const fs::path& program, const std::vector<std::string>& arguments,
                                                    const EnvironmentPairs& environment, CaptureRegistry& captures,
                                                    std::uint64_t token, std::size_t max_stream) {
    // Stopped while it waited for its job to begin: nothing is started.
    if (captures.was_stopped(token)) {
        captures.remove(token);
        return std::unexpected(std::string("process capture was stopped"));
    }
    auto options = spawn_options(program, arguments, environment);
    options.stdin_mode = platform::process::StreamMode::Null;
    auto child = platform::process::spawn(options);
    if (!child) {
        captures.remove(token);
        return std::unexpected("could not run application executable " + program.string() + ": " + child.error()->display());
    }
    const bool registered = captures.started(token, child->pid);
    // A stop arrived while the program was being spawned and had no group to signal, so the kill
    // is made here. The child's pid serves as the group id, which relies on spawn making it a
    // group leader.
    if (!registered) platform::process::signal_group(child->pid, SIGKILL);

    Capture capture;
    std::string* sinks[2] = {&capture.stdout_text, &capture.stderr_text};
    // Slots 0 and 1 match the indexes of sinks and open. The third is a pidfd, which becomes
    // readable when the program ends.
    pollfd fds[3] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}, {child->pidfd.get(), POLLIN, 0}};
    bool open[2] = {true, true};
    bool ended = false;
    std::optional<std::string> overflow;
    char buffer[65536];
    // Reads what each pipe holds now; a pipe at its end is closed.
    const auto drain = [&](int i) {
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Tested before appending, so a stream may reach the limit exactly: with a limit
                // of 10 and 8 bytes held, 2 more fit, while 3 more end the capture with an error.
                if (sinks[i]->size() + std::size_t(n) > max_stream) {
                    overflow = "process capture output exceeds " + std::to_string(max_stream) + " bytes on " +
                               (i == 0 ? "stdout" : "stderr");
                    return;
                }
                sinks[i]->append(buffer, std::size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The pipe is empty for now but still open. This return is what hands control back to
            // poll, so the descriptors have to be non-blocking.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // End of stream, or a read error treated the same way. poll ignores a negative
            // descriptor; a closed pipe left in the set would wake it again and again.
            open[i] = false;
            fds[i].fd = -1;
            return;
        }
    };
    while ((open[0] || open[1]) && !overflow) {
        if (ended) {
            // The program has ended: what it left in its pipes is taken, a
            // descendant that keeps them open is not waited for.
            for (int i = 0; i < 2 && !overflow; ++i)
                if (open[i]) drain(i);
            break;
        }
        // No time-out is needed: the pidfd wakes the wait even if a descendant holds the pipes
        // open and writes nothing.
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && !overflow; ++i)
            if (open[i] && fds[i].revents) drain(i);
        // Only noted here, so that the next pass drains once more and picks up bytes written
        // between the last read and the program's end.
        if (fds[2].revents) ended = true;
    }
    // Must come before waitpid: nobody reads the pipes any more, so a program still writing could
    // block on a full pipe and the wait would not end.
    if (overflow) platform::process::signal_group(child->pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(child->pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    const int wait_error = waited < 0 ? errno : 0;
    // Read before remove, which erases the mark. A stop outranks an overflow, and both outrank a
    // failed wait, so a killed program is reported as stopped and not as exit code 137.
    const bool stopped = !registered || captures.was_stopped(token);
    captures.remove(token);
    if (stopped) return std::unexpected(std::string("process capture was stopped"));
    if (overflow) return std::unexpected(*overflow);
    if (wait_error) return std::unexpected("could not run application executable " + program.string() + ": " + os_text(wait_error));
    // A non-zero code is still a result, not an error; the caller reads it from the Capture.
    capture.code = exit_code_of(status);
    return capture;
}

std::expected<std::string, std::string> start_detached_process(const fs::path& program,
                                                               const std::vector<std::string>& arguments,
                                                               const EnvironmentPairs& environment) {
    auto options = spawn_options(program, arguments, environment);
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::process::StreamMode::Null;
    // A detached program outlives the desktop.
    options.die_with_parent = false;
    auto child = platform::process::spawn(options);
    if (!child)
        return std::unexpected("could not start application executable " + program.string() + ": " + child.error()->display());
    const pid_t pid = child->pid;
    // Reaped by a thread of its own, so that no zombie is left while the
    // desktop runs; nothing waits for it.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // This id is the system's pid, not a ProcessId recorded in owners_ for stop and write.
    return "{\"id\":" + std::to_string(pid) + ",\"detached\":true}";
}

// An unknown id and one owned by another application give the same message, so the answer does not
// tell whether a foreign process exists.
std::expected<void, std::string> check_owner(const std::unordered_map<ProcessId, std::string>& owners,
                                             std::string_view application_id, ProcessId id) {
    auto found = owners.find(id);
    if (found == owners.end() || found->second != application_id)
        return std::unexpected("application does not own process " + std::to_string(id));
    return {};
}

// Fields that do not apply to the event are written as null, so the record keeps one shape. An
// exit with code 3 has kind "exit", data null, code 3 and message null.
std::string process_event_payload(std::string_view application_id, ProcessId id, const ProcessEvent& event) {
    std::string out = "{\"applicationId\":";
    base::json::append_string(out, application_id, base::json::InvalidUtf8::Replace);
    out += ",\"processId\":" + std::to_string(id) + ",\"kind\":\"";
    out += kind_word(event);
    out += "\",\"data\":";
    const bool output = event.kind == ProcessEvent::Kind::Stdout || event.kind == ProcessEvent::Kind::Stderr;
    if (output)
        append_byte_array(out, event.bytes);
    else
        out += "null";
    out += ",\"code\":";
    // An Exited state without a code also gives null here.
    if (event.kind == ProcessEvent::Kind::State && event.state.kind == ProcessState::Kind::Exited && event.state.code)
        out += std::to_string(*event.state.code);
    else
        out += "null";
    out += ",\"message\":";
    // An Error event carries its text in bytes, the member that holds output for Stdout and
    // Stderr.
    if (event.kind == ProcessEvent::Kind::Error)
        base::json::append_string(out, event.bytes, base::json::InvalidUtf8::Replace);
    else if (event.kind == ProcessEvent::Kind::State && event.state.kind == ProcessState::Kind::Failed)
        base::json::append_string(out, event.state.failure, base::json::InvalidUtf8::Replace);
    else
        out += "null";
    out += "}";
    return out;
}

ApplicationProcessService::ApplicationProcessService(std::shared_ptr<EventSink> events, base::async::Executor executor,
                                                     base::async::Clock& clock)
    : events_(std::move(events)), executor_(std::move(executor)), manager_(clock) {}

base::async::Awaitable<std::expected<ProcessId, std::string>> ApplicationProcessService::start(
    std::string application_id, fs::path program, std::vector<std::string> arguments, EnvironmentPairs environment) {
    auto [tx, rx] = quovanta::process::observer_queue(kEventOutputBudget);
    auto guard = co_await lock_.lock();
    // Checked after the lock is taken, so a start that was waiting while shutdown was marked is
    // refused, and one already past this point finishes before the flag can change.
    if (shutting_down_) co_return std::unexpected(std::string("application is shutting down"));
    quovanta::process::ProcessSpec spec;
    spec.program = program.string();
    spec.arguments = std::move(arguments);
    spec.environment = std::move(environment);
    spec.stop_timeout = std::chrono::seconds(10);
    spec.stdin_capacity = 32;
    spec.event_capacity = 128;
    auto id = co_await manager_.spawn_supervised_process(std::move(spec), std::move(tx));
    if (!id) co_return std::unexpected(id.error().display());
    // Copies the id, since the next statement moves it into the pump. The pump's task is not kept;
    // it ends when the event queue does.
    owners_[*id] = application_id;
    (void)base::async::spawn(executor_, event_pump(events_, std::move(application_id), *id, std::move(rx)));
    co_return *id;
}

// Nothing is added to owners_, so stop_application and stop_all leave the program running. The
// lock is held until the spawn is done, which makes a shutdown wait for a start in progress.
base::async::Awaitable<std::expected<std::string, std::string>> ApplicationProcessService::start_detached(
    std::string, fs::path program, std::vector<std::string> arguments, EnvironmentPairs environment) {
    auto guard = co_await lock_.lock();
    if (shutting_down_) co_return std::unexpected(std::string("application is shutting down"));
    co_return co_await base::async::spawn_blocking(
        [&] { return start_detached_process(program, arguments, environment); });
}

base::async::Awaitable<std::expected<Capture, std::string>> ApplicationProcessService::capture(
    std::string application_id, fs::path program, std::vector<std::string> arguments, EnvironmentPairs environment,
    std::size_t max_stream) {
    // Registered now, before the job waits for a thread of the blocking
    // pool: a stop of the application from here on ends this capture too.
    const auto token = captures_.add(application_id);
    if (!token) co_return std::unexpected(std::string("process capture was stopped"));
    co_return co_await base::async::spawn_blocking(
        [&] { return capture_process(program, arguments, environment, captures_, *token, max_stream); });
}

base::async::Awaitable<std::expected<void, std::string>> ApplicationProcessService::stop(std::string application_id,
                                                                                       ProcessId id) {
    auto guard = co_await lock_.lock();
    if (auto owned = check_owner(owners_, application_id, id); !owned) co_return owned;
    // The lock stays held during this wait, so other starts, stops and writes queue behind it.
    auto stopped = co_await manager_.wait_for_terminal_state(id);
    // Ownership goes even if the manager reports an error; another stop for this id then fails in
    // check_owner.
    owners_.erase(id);
    if (!stopped) co_return std::unexpected(stopped.error().display());
    co_return std::expected<void, std::string>{};
}

base::async::Awaitable<std::expected<void, std::string>> ApplicationProcessService::write(std::string application_id,
                                                                                        ProcessId id, std::string bytes) {
    quovanta::process::InputSender input;
    {
        auto guard = co_await lock_.lock();
        if (auto owned = check_owner(owners_, application_id, id); !owned) co_return owned;
        // Ownership alone is not enough: an entry stays in owners_ after the program exits by
        // itself, until a stop removes it.
        if (!manager_.contains(id)) co_return std::unexpected("managed process " + std::to_string(id) + " was not found");
        if (manager_.stop_requested(id))
            co_return std::unexpected("process " + std::to_string(id) + " supervisor has stopped");
        auto sender = manager_.stdin_sender(id);
        if (!sender) co_return std::unexpected(sender.error().display());
        input = std::move(*sender);
    }
    auto sent = co_await input.send(std::move(bytes));
    if (!sent) co_return std::unexpected("process " + std::to_string(id) + " input has closed");
    co_return std::expected<void, std::string>{};
}

base::async::Awaitable<std::expected<void, std::string>> ApplicationProcessService::stop_application(
    std::string application_id) {
    // Done before waiting for the lock, so captures end at once even when another operation holds
    // it.
    captures_.stop(application_id);
    auto guard = co_await lock_.lock();
    // The ids are copied first because the loop below erases from owners_, which would invalidate
    // the iterator of a loop over the map.
    std::vector<ProcessId> ids;
    for (const auto& [id, owner] : owners_)
        if (owner == application_id) ids.push_back(id);
    for (ProcessId id : ids) {
        auto stopped = co_await manager_.wait_for_terminal_state(id);
        // The first failure ends the call. That id and those after it stay owned, so a later call
        // takes them up again.
        if (!stopped) co_return std::unexpected(stopped.error().display());
        owners_.erase(id);
    }
    co_return std::expected<void, std::string>{};
}

// Once this returns, start and start_detached refuse, while running processes go on. Captures have
// a flag of their own, which stop_all sets.
base::async::Awaitable<void> ApplicationProcessService::mark_shutting_down() {
    auto guard = co_await lock_.lock();
    shutting_down_ = true;
}

base::async::Awaitable<void> ApplicationProcessService::stop_all() {
    captures_.stop_all();
    auto guard = co_await lock_.lock();
    shutting_down_ = true;
    co_await manager_.stop_all();
    // Afterwards stop and write find no owner for the old ids and answer with the ownership error.
    owners_.clear();
}

}  // namespace quovanta::sdk::programs
