#pragma once
// The debug pipe and the debug-status pipe of one mount run: their start
// (names from one fresh token, first instances bound so that a name in use
// fails the start), their two listeners and their stop.
//
// The debug listener serves at most 4 connections at once (a 5th client is
// closed at once, without a word); the status listener at most 8 requests.
// Accept failures (out of descriptors and the like) back off and retry; they
// never end a listener. At stop the debug listener stops accepting, tells
// every connection that the mount stops, waits for every session's cleanup
// and only then stops the status listener, so receipts stay readable while
// sessions wind down.

#include "mount/src/debug_pipe/connection.hpp"
#include "mount/src/debug_pipe/greeting.hpp"
#include "mount/src/debug_pipe/registry.hpp"
#include "mount/src/debug_pipe/settings.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace voduzo::debug_pipe {

inline constexpr std::size_t kMaxConnections = 4;
inline constexpr std::size_t kMaxStatusRequests = 8;
inline constexpr std::string_view kListenerFailed = "Debug listener or session cleanup failed";
inline constexpr std::string_view kListenerCleanupFailed = "Debug listener cleanup failed";

struct ServiceOptions {
    std::uint32_t mount_id = 0;
    std::uint32_t process_id = 0;
    // Where the sockets live: the user's runtime directory when empty.
    std::optional<std::string> pipe_directory;
    platform::local_pipe::PeerCheck peer_check;
    base::async::Duration accept_backoff_first = std::chrono::milliseconds(50);
    base::async::Duration accept_backoff_max = std::chrono::seconds(1);
};

// The threads of the runtime the debug pipes and their debugger sessions run
// on. A debugger step is a chain of hand-offs (the client's message, the
// session, the native owner, the debug server's channel and back): on one
// thread each hand-off is the next job of that thread, where with more every
// wake-up from the network also woke a second thread to take the work over.
inline constexpr unsigned kDebugWorkerThreads = 1;
// How long that thread looks for its next completion before it sleeps: a
// step waits on the debug server's answers and the client's next request,
// each of which comes sooner than a sleep and its wake-up take here.
inline constexpr std::chrono::microseconds kDebugIdleSpin{100};
// How long it looks while the debug server owes an answer to a request just
// sent (or an editor its requests for the stop it was just told of): its
// answers come within tens of microseconds, but one that has to wake the
// server first (or a host a network hop away) takes a few hundred, and this
// thread's own sleep would add as much again.
inline constexpr std::chrono::microseconds kDebugAnswerSpin{500};

// The running debug services; stop_services ends them.
class DebugServices {
public:
    ~DebugServices();
    DebugServices(const DebugServices&) = delete;
    DebugServices& operator=(const DebugServices&) = delete;

    const DebugGreeting& greeting() const { return greeting_; }
    const registry::SharedRegistry& registry() const { return registry_; }
    const std::string& debug_socket() const { return debug_socket_; }
    const std::string& status_socket() const { return status_socket_; }

private:
    friend base::Result<std::unique_ptr<DebugServices>> start_services(base::async::Runtime&, const DebugSettingsSource&,
                                                                       SharedDebugEnvironment, const ServiceOptions&);
    friend std::optional<base::BoxedError> stop_services(DebugServices& services);
    DebugServices() = default;

    base::async::Runtime* runtime_ = nullptr;
    std::shared_ptr<base::async::WatchSender<bool>> stop_;
    std::optional<base::async::JoinHandle<base::Result<void>>> listener_;
    DebugGreeting greeting_;
    registry::SharedRegistry registry_;
    std::string debug_socket_;
    std::string status_socket_;
};

// The debug pipe's first instance under `name` (first-instance rule; owner
// only); a name already served is the error.
base::Result<std::unique_ptr<platform::local_pipe::PipeListener>> create_first_instance(
    base::async::Runtime& runtime, const ServiceOptions& options, std::string_view name);

namespace status {
// The status pipe's first instance, its name formed from the greeting's mount
// id and instance token.
base::Result<std::unique_ptr<platform::local_pipe::PipeListener>> create_first_instance(
    base::async::Runtime& runtime, const ServiceOptions& options, const DebugGreeting& greeting);
}  // namespace status

// Draws the debug instance token, binds both pipes' first instances and
// starts both listeners. Nothing runs when it fails.
base::Result<std::unique_ptr<DebugServices>> start_services(base::async::Runtime& runtime,
                                                            const DebugSettingsSource& settings,
                                                            SharedDebugEnvironment environment,
                                                            const ServiceOptions& options);

// Stops accepting, stops every session and waits for the listener (called off
// the runtime's threads): nothing, "Debug listener or session cleanup failed"
// or "Debug listener cleanup failed". Idempotent.
std::optional<base::BoxedError> stop_services(DebugServices& services);

}  // namespace voduzo::debug_pipe
