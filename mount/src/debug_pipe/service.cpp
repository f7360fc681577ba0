#include "mount/src/debug_pipe/service.hpp"

#include "mount/src/debug_pipe/status.hpp"
#include "mount/src/sql_service/race.hpp"

#include "base/async/semaphore.hpp"
#include "base/log/log.hpp"

#include <vector>

namespace voduzo::debug_pipe {

using base::async::Awaitable;
using Listener = std::unique_ptr<platform::local_pipe::PipeListener>;

namespace {

// Waits for the next client (the listener's own loop meets accept failures:
// it pauses and tries again, never ending on them); nothing when `stop`
// changed or the listening socket failed for good.
Awaitable<std::optional<platform::local_pipe::Socket>> next_client(platform::local_pipe::PipeListener& pipe,
                                                                    base::async::WatchReceiver<bool>& stop) {
    if (stop.borrow()) co_return std::nullopt;
    auto race = sql_service::first_of(sql_service::signal_changed(stop), pipe.accept());
    auto next = co_await std::move(race);
    if (next.index() == 0) co_return std::nullopt;
    auto accepted = std::get<1>(std::move(next));
    if (accepted) co_return std::move(*accepted);
    QV_WARN(kLogTarget, "debug pipe stopped accepting", {"name", pipe.pipe_name()},
            {"error", accepted.error()->display()});
    co_return std::nullopt;
}

void close_socket(platform::local_pipe::Socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(platform::local_pipe::Socket::shutdown_both, ignored);
    socket.close(ignored);
}

Awaitable<void> serve_status(base::async::SemaphorePermit permit, platform::local_pipe::Socket socket,
                             DebugGreeting greeting, registry::SharedRegistry registry, base::async::Clock& clock) {
    auto pipe = std::make_shared<framing::PipeHandle>(std::move(socket));
    auto served = co_await status::serve_request(pipe, std::move(greeting), std::move(registry), clock);
    if (!served) QV_DEBUG(kLogTarget, "debug status request ended", {"error", served.error()->display()});
    (void)permit;
}

Awaitable<base::Result<void>> run_status_listener(Listener pipe, DebugGreeting greeting,
                                                  registry::SharedRegistry registry,
                                                  base::async::WatchReceiver<bool> stop, base::async::Clock& clock) {
    base::async::Semaphore permits(kMaxStatusRequests);
    std::vector<base::async::JoinHandle<void>> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        std::erase_if(tasks, [](const auto& task) { return task.is_finished(); });
        auto client = co_await next_client(*pipe, stop);
        if (!client) break;
        auto permit = permits.try_acquire();
        if (!permit) {
            close_socket(*client);
            continue;
        }
        tasks.push_back(base::async::spawn(
            ex, serve_status(std::move(*permit), std::move(*client), greeting, registry, clock)));
    }
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)co_await task.join();
    pipe->close();
    co_return base::Result<void>();
}

Awaitable<base::Result<void>> serve_with_permit(base::async::SemaphorePermit permit, ConnectionInput input,
                                                SharedDebugEnvironment environment) {
    auto served = co_await serve_connection(std::move(input), std::move(environment));
    if (!served) QV_DEBUG(kLogTarget, "debug connection ended", {"error", served.error()->display()});
    (void)permit;
    co_return served;
}

bool session_failed(const base::async::JoinResult<base::Result<void>>& result) { return !result || !*result; }

struct DebugListenerInput {
    Listener pipe;
    DebugSettingsSource settings;
    DebugGreeting greeting;
    SharedDebugEnvironment environment;
    std::shared_ptr<base::async::WatchSender<bool>> stop;
    base::async::JoinHandle<base::Result<void>> status_task;
    base::async::WatchSender<bool> status_stop;
    registry::SharedRegistry registry;
};

Awaitable<base::Result<void>> run_listener(DebugListenerInput in) {
    auto watching = in.stop->subscribe();
    base::async::Semaphore permits(kMaxConnections);
    std::vector<base::async::JoinHandle<base::Result<void>>> tasks;
    bool failed = false;
    bool status_ended = false;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (watching.borrow()) break;
        if (in.status_task.is_finished()) {
            failed = true;
            status_ended = true;
            break;
        }
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (!it->is_finished()) {
                ++it;
                continue;
            }
            failed = session_failed(co_await it->join()) || failed;
            it = tasks.erase(it);
        }
        auto client = co_await next_client(*in.pipe, watching);
        if (!client) break;
        auto permit = permits.try_acquire();
        if (!permit) {
            // Four sessions run already: closed without a word.
            close_socket(*client);
            continue;
        }
        auto connected = std::make_shared<framing::PipeHandle>(std::move(*client));
        connected->widen_send_buffer(framing::kSendBufferBytes);
        ConnectionInput input{.pipe = std::move(connected),
                              .settings = in.settings,
                              .greeting = in.greeting,
                              .mount_stop = in.stop->subscribe(),
                              .registry = in.registry};
        tasks.push_back(base::async::spawn(ex, serve_with_permit(std::move(*permit), std::move(input), in.environment)));
    }
    in.pipe->close();
    in.stop->send(true);
    for (auto& task : tasks) failed = session_failed(co_await task.join()) || failed;
    in.status_stop.send(true);
    if (!status_ended) {
        auto status = co_await in.status_task.join();
        if (!status || !*status) failed = true;
    }
    if (failed) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, std::string(kListenerFailed)));
    co_return base::Result<void>();
}

Awaitable<void> join_listener(base::async::JoinHandle<base::Result<void>>& task,
                              std::optional<base::BoxedError>& outcome) {
    auto joined = co_await task.join();
    if (!joined) outcome = base::io_error(base::IoErrorKind::Other, std::string(kListenerCleanupFailed));
    else if (!*joined) outcome = joined->error();
}

}  // namespace

base::Result<Listener> create_first_instance(base::async::Runtime& runtime, const ServiceOptions& options,
                                             std::string_view name) {
    if (options.pipe_directory)
        return platform::local_pipe::PipeListener::bind_in(runtime.executor(), *options.pipe_directory, name,
                                                           options.peer_check);
    return platform::local_pipe::PipeListener::bind(runtime.executor(), name, options.peer_check);
}

namespace status {

base::Result<Listener> create_first_instance(base::async::Runtime& runtime, const ServiceOptions& options,
                                             const DebugGreeting& greeting) {
    return debug_pipe::create_first_instance(runtime, options, status_pipe_name(greeting));
}

}  // namespace status

base::Result<std::unique_ptr<DebugServices>> start_services(base::async::Runtime& runtime,
                                                            const DebugSettingsSource& settings,
                                                            SharedDebugEnvironment environment,
                                                            const ServiceOptions& options) {
    auto token = new_token();
    if (!token) return std::unexpected(token.error());
    const auto greeting = announce(options.mount_id, std::move(*token), options.process_id);
    auto debug_pipe = create_first_instance(runtime, options, greeting.pipe);
    if (!debug_pipe) return std::unexpected(debug_pipe.error());
    auto registry = registry::new_registry(*environment->clock);
    auto status_pipe = status::create_first_instance(runtime, options, greeting);
    if (!status_pipe) return std::unexpected(status_pipe.error());

    std::unique_ptr<DebugServices> services(new DebugServices());
    services->runtime_ = &runtime;
    services->greeting_ = greeting;
    services->registry_ = registry;
    services->debug_socket_ = (*debug_pipe)->socket_path();
    services->status_socket_ = (*status_pipe)->socket_path();
    const platform::local_pipe::AcceptPace pace{
        .first = options.accept_backoff_first, .max = options.accept_backoff_max, .clock = environment->clock};
    (*debug_pipe)->set_accept_pace(pace);
    (*status_pipe)->set_accept_pace(pace);

    auto [status_stop, status_watch] = base::async::watch<bool>(false);
    auto status_task = runtime.spawn(
        run_status_listener(std::move(*status_pipe), greeting, registry, std::move(status_watch), *environment->clock));
    auto [stop, stop_watch] = base::async::watch<bool>(false);
    (void)stop_watch;
    services->stop_ = std::make_shared<base::async::WatchSender<bool>>(std::move(stop));
    DebugListenerInput input{.pipe = std::move(*debug_pipe),
                             .settings = settings,
                             .greeting = greeting,
                             .environment = std::move(environment),
                             .stop = services->stop_,
                             .status_task = std::move(status_task),
                             .status_stop = std::move(status_stop),
                             .registry = registry};
    services->listener_.emplace(runtime.spawn(run_listener(std::move(input))));
    return services;
}

std::optional<base::BoxedError> stop_services(DebugServices& services) {
    if (!services.listener_) return std::nullopt;
    services.stop_->send(true);
    auto task = std::move(*services.listener_);
    services.listener_.reset();
    std::optional<base::BoxedError> outcome;
    services.runtime_->block_on(join_listener(task, outcome));
    return outcome;
}

DebugServices::~DebugServices() { (void)stop_services(*this); }

}  // namespace voduzo::debug_pipe
