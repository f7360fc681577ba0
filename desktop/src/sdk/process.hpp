#pragma once
// Programs of an installed application's own package: finding them
// (confined to the package), checking the environment a request adds, the
// captured run (output bounded per stream, ended with its application or
// the program's shutdown), the detached start, and the service that keeps
// the supervised ones with their owners and turns their events into
// "application://process" events.
//
// Thread-safety: ApplicationProcessService serialises every operation
// behind one asynchronous lock; the capture runs on the blocking pool and
// never waits for that lock.

#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/sdk/events.hpp"
#include "desktop/src/system/process/manager.hpp"

#include "base/async/core.hpp"
#include "base/async/mutex.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quovanta::sdk::programs {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// The program `file` of the application's package: relative to its main
// folder, without `..`, a root or expansion, a regular file whose canonical
// path lies inside the package root.
std::expected<std::filesystem::path, std::string> resolve_executable(
    const application::ApplicationPackageRegistry& registry, std::string_view application_id, std::string_view file);

// Names not empty and without '=' or NUL; values without NUL.
std::expected<void, std::string> validate_environment(const EnvironmentPairs& environment);

// What one stream of a captured program may write before the capture is
// ended with an error.
inline constexpr std::size_t kMaxCapturedStream = std::size_t(16) << 20;

struct Capture {
    std::string stdout_text;  // UTF-8, invalid sequences as U+FFFD
    std::string stderr_text;
    std::int32_t code = 0;
    bool success() const { return code == 0; }
    std::string to_json() const;
};

// The running captures, so that an application's removal or the program's
// shutdown ends them (their program group is killed and the capture fails
// with "process capture was stopped").
class CaptureRegistry {
public:
    // Registers a capture when it is asked for, before its program starts
    // (a stop from then on ends it, however late the job that runs it
    // begins); its token, or none once the service is shutting down (the
    // capture is not to start).
    std::optional<std::uint64_t> add(std::string application_id);
    // The started program's group; false when the capture was stopped in
    // between (the caller ends the program).
    bool started(std::uint64_t token, pid_t group);
    void remove(std::uint64_t token);
    // Kills the groups of the application's captures (all when empty id
    // and `all`); the number ended.
    std::size_t stop(std::string_view application_id);
    std::size_t stop_all();
    bool was_stopped(std::uint64_t token) const;

private:
    struct Entry {
        std::string application_id;
        pid_t group;
    };
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    bool shutting_down_ = false;
    std::unordered_map<std::uint64_t, Entry> running_;
    std::vector<std::uint64_t> stopped_;
};

// Runs the program of the capture registered as `token` to its end and
// gives what it wrote (blocking: run as a job); the capture leaves the
// registry however it ends. A stream longer than `max_stream` ends the program and the capture
// with "process capture output exceeds <n> bytes on <stream>".
std::expected<Capture, std::string> capture_process(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    const EnvironmentPairs& environment, CaptureRegistry& captures,
                                                    std::uint64_t token,
                                                    std::size_t max_stream = kMaxCapturedStream);

// Starts the program with every stream on the null device and leaves it:
// {"id": system process id, "detached": true} (blocking).
std::expected<std::string, std::string> start_detached_process(const std::filesystem::path& program,
                                                               const std::vector<std::string>& arguments,
                                                               const EnvironmentPairs& environment);

// "application does not own process <id>" unless `owners` maps the id to
// exactly this application.
std::expected<void, std::string> check_owner(const std::unordered_map<quovanta::process::ProcessId, std::string>& owners,
                                             std::string_view application_id, quovanta::process::ProcessId id);

// The "application://process" payload of one event of a supervised process.
std::string process_event_payload(std::string_view application_id, quovanta::process::ProcessId id,
                                  const quovanta::process::ProcessEvent& event);

// Output bytes of one supervised process queued towards the web view at
// most; its readers wait (the program waits in its writes) beyond it.
inline constexpr std::size_t kEventOutputBudget = std::size_t(1) << 20;

class ApplicationProcessService {
public:
    explicit ApplicationProcessService(std::shared_ptr<EventSink> events, base::async::Executor executor,
                                       base::async::Clock& clock = base::async::steady_clock());

    base::async::Awaitable<std::expected<quovanta::process::ProcessId, std::string>> start(
        std::string application_id, std::filesystem::path program, std::vector<std::string> arguments,
        EnvironmentPairs environment);
    base::async::Awaitable<std::expected<std::string, std::string>> start_detached(std::string application_id,
                                                                                  std::filesystem::path program,
                                                                                  std::vector<std::string> arguments,
                                                                                  EnvironmentPairs environment);
    // A capture for the application, ended by stop_application and stop_all.
    base::async::Awaitable<std::expected<Capture, std::string>> capture(std::string application_id,
                                                                        std::filesystem::path program,
                                                                        std::vector<std::string> arguments,
                                                                        EnvironmentPairs environment,
                                                                        std::size_t max_stream = kMaxCapturedStream);
    base::async::Awaitable<std::expected<void, std::string>> stop(std::string application_id,
                                                                  quovanta::process::ProcessId id);
    base::async::Awaitable<std::expected<void, std::string>> write(std::string application_id,
                                                                   quovanta::process::ProcessId id, std::string bytes);
    base::async::Awaitable<std::expected<void, std::string>> stop_application(std::string application_id);
    base::async::Awaitable<void> mark_shutting_down();
    base::async::Awaitable<void> stop_all();

private:
    std::shared_ptr<EventSink> events_;
    base::async::Executor executor_;
    base::async::Mutex lock_;
    quovanta::process::ProcessManager manager_;
    std::unordered_map<quovanta::process::ProcessId, std::string> owners_;
    bool shutting_down_ = false;
    CaptureRegistry captures_;
};

}  // namespace quovanta::sdk::programs
