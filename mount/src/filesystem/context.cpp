/*
 * Builds a mount's context from connections that are already open, guards the few values that
 * change afterwards, and takes everything down in a fixed order. create_context opens the
 * connections itself and assemble_context receives them; both end in ContextBuilder::build, which
 * moves its arguments into the members step by step. The content sessions share one lost flag, one
 * request counter and one clock with the context, so a loss seen by one session counts for the
 * whole mount. The label, service settings, hold time, control sender and task list each have
 * their own mutex, held only to copy or change the value. The destructor needs the runtime to end
 * tasks and close sessions, so it gives the runtime up last.
 */
#include "mount/src/filesystem/context.hpp"

#include "mount/src/filesystem/configuration.hpp"
#include "mount/src/filesystem/security/user_security.hpp"
#include "mount/src/filesystem/startup/services.hpp"
#include "mount/src/filesystem/volume_label.hpp"
#include "mount/src/sql_service/settings.hpp"

#include "rudiv/src/qsys/storage/storage.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"

#include "base/log/log.hpp"

#include <utility>

namespace voduzo::filesystem {

namespace {

bool filters_differ_from_default(const rudiv::filesystem::ListingFilters& filters) {
    return !filters.library.empty() || !filters.object.empty() || !filters.member.empty() || !filters.ifs.empty();
}

}  // namespace

// Builds the members in their order of assembly; only this file makes contexts.
class ContextBuilder {
public:
    // The arguments are consumed as the steps run, so their order matters: a value is read either
    // before its move or from the member it moved into.
    static SharedContext build(std::unique_ptr<base::async::Runtime> runtime, base::async::Clock& clock,
                               std::string host, std::optional<zezuz::SignedOnContext> signed_on,
                               mount_layout::SharedLayout layout, FileSystemConfiguration configuration,
                               ContextConnections connections, VolumeSpace space, std::string label) {
        // The constructor is private and open to this friend only, so std::make_shared could not
        // call it.
        SharedContext context(new MountFileSystem());
        MountFileSystem& c = *context;
        c.runtime_ = std::move(runtime);
        c.clock_ = &clock;
        c.host_ = std::move(host);
        c.signed_on_ = std::move(signed_on);
        // Reads c.host_ because `host` was emptied by the move above. Without a sign-on, tls is
        // false.
        c.service_settings_ = ServiceSettings{.host = c.host_, .tls = c.signed_on_ && c.signed_on_->tls};
        // A null layout becomes an empty one, so layout() of a built context never returns null.
        c.layout_ = layout ? std::move(layout) : std::make_shared<const mount_layout::MountLayout>();
        c.filters_active_ = filters_differ_from_default(configuration.listing_filters);
        c.volume_label_ = std::move(label);
        c.security_ = security::user_security_descriptor(security::current_user());
        c.path_properties_ = std::make_shared<PathPropertiesStore>(clock, configuration.cache_ttl);
        // The content sessions share the context's connection-lost flag,
        // request counter and clock.
        auto session = [&](content_session::ContentConnection connection, std::uint32_t id) {
            // session_environment() hands out clock_, so the clock must be set before the first
            // session is made.
            return std::make_shared<content_session::ContentSession>(std::move(connection), c.session_environment(),
                                                                     id);
        };
        // A connection that was not opened leaves its session pointer null, which is why later
        // code tests the content and source sessions before use.
        if (connections.content) c.content_session_ = session(std::move(*connections.content), kContentSessionId);
        if (connections.source) c.source_session_ = session(std::move(*connections.source), kSourceSessionId);
        for (std::size_t i = 0; i < connections.directories.size(); ++i)
            c.directory_sessions_.push_back(session(std::move(connections.directories[i]), directory_session_id(i)));
        for (std::size_t i = 0; i < connections.qsys_workers.size(); ++i)
            c.qsys_workers_.push_back(session(std::move(connections.qsys_workers[i]), qsys_worker_session_id(i)));
        c.main_pair_ = std::make_unique<sessions::MetadataPair>(std::move(connections.main_command),
                                                                std::move(connections.main_file));
        // One zeroed slot per directory session, so this has to follow the loop that creates them:
        // 3 sessions give 3 slots.
        if (auto queue = c.directory_queue_.lock(); queue) (*queue)->busy.assign(c.directory_sessions_.size(), 0);
        // The extra slot stands for the main pair at index 0, so worker i has slot i + 1: 3
        // workers give 4 slots, and no workers still leave one.
        if (auto queue = c.qsys_worker_queue_.lock(); queue) (*queue)->busy.assign(c.qsys_workers_.size() + 1, 0);
        // The main pair does not count here; a mount that has nothing else builds its gate with
        // false.
        const bool any_session =
            c.content_session_ || c.source_session_ || !c.directory_sessions_.empty() || !c.qsys_workers_.empty();
        c.consistency_gate_ = std::make_unique<content_session::ConsistencyGate>(any_session, clock);
        // The cache is set up through a local pointer and stored in the context only once its
        // small-file option has been applied.
        auto caches =
            std::make_shared<cache::ContentCache>(clock, configuration.cache_ttl, configuration.content_cache);
        cache::apply_small_file_cache(*caches, configuration.small_file_cache);
        c.caches_ = std::move(caches);
        c.volume_space_ = std::make_unique<VolumeSpaceCache>(clock, configuration.cache_ttl, space);
        // Moved last, because the filters, the cache lifetime and the cache options are read from
        // `configuration` in the steps above.
        c.configuration_ = std::move(configuration);
        return context;
    }
};

// Runs on the thread that releases the last owner, and blocks it until the background tasks have
// ended and every session has been closed.
MountFileSystem::~MountFileSystem() {
    // 1. The source-change monitor.
    if (auto slot = monitor_slot_.lock(); slot && (*slot)->has_value()) {
        // Moving from an optional leaves it engaged, so the slot is also reset; otherwise a later
        // caller would find a spent sender there.
        auto sender = std::move(**slot);
        (*slot)->reset();
        sender->send(true);
    }
    // 2. The metadata-pipe listener.
    fire_stop_signal(*this);
    // Ending is not losing: a request cut short from here on says nothing on
    // the control channel.
    auto each_session = [this](auto&& apply) {
        for (auto& s : directory_sessions_) apply(s);
        if (content_session_) apply(content_session_);
        if (source_session_) apply(source_session_);
        for (auto& s : qsys_workers_) apply(s);
    };
    each_session([](const auto& s) { s->set_connection_notifier({}); });
    // Without a runtime there is nothing to run a session's shutdown on, so the other branch only
    // closes the semaphore and the sessions are simply released below.
    if (runtime_) {
        // The background tasks (health checks, the monitor) end while
        // everything they use still exists, and before the sessions close,
        // so no close waits for a probe in flight.
        std::vector<base::async::JoinHandle<void>> tasks;
        {
            // The handles are taken out under the lock and waited for after it, so a thread in
            // track_task is not held up for the length of the joins.
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        // All tasks are aborted before the first join, so they wind down together instead of one
        // after another.
        for (auto& task : tasks) task.abort();
        // The vector is passed as a parameter rather than captured; it is a local that outlives
        // the blocking call, so the reference stays valid across each suspension. Join results are
        // dropped, so one task's outcome does not stop the wait for the rest.
        runtime_->block_on([](std::vector<base::async::JoinHandle<void>>& all) -> base::async::Awaitable<void> {
            for (auto& task : all) (void)co_await task.join();
        }(tasks));
        // 3.-5. The content sessions one by one, each close complete before
        // the next: directory sessions, content, source; then the operation
        // semaphore; then the QSYS workers.
        auto close = [this](const std::shared_ptr<content_session::ContentSession>& s) {
            if (s) runtime_->block_on(s->shutdown());
        };
        for (auto& s : directory_sessions_) close(s);
        close(content_session_);
        close(source_session_);
        operation_semaphore_.close();
        for (auto& s : qsys_workers_) close(s);
        runtime_->shutdown();
    } else {
        operation_semaphore_.close();
    }
    // Sessions and the main pair are released while the runtime object still exists. Another
    // holder of a session's shared pointer can keep that session alive beyond this point.
    directory_sessions_.clear();
    content_session_.reset();
    source_session_.reset();
    qsys_workers_.clear();
    main_pair_.reset();
    // Reset by hand although it is declared first and would go last anyway: the caches, queues and
    // tables are still intact while the runtime is destroyed.
    runtime_.reset();
}

// The flag and the counter are shared pointers, so ids drawn by the sessions and by
// next_request_id() come from one sequence and do not repeat within the mount.
content_session::SessionEnvironment MountFileSystem::session_environment() const {
    return {.connection_lost = loss_report_.flag(), .request_ids = request_ids_, .clock = clock_};
}

void MountFileSystem::spawn_task(base::async::Awaitable<void> task) { track_task(runtime_->spawn(std::move(task))); }

void MountFileSystem::track_task(base::async::JoinHandle<void> task) {
    std::lock_guard lock(tasks_mutex_);
    // Finished handles are dropped at each addition, so the list follows the number of running
    // tasks rather than growing with every task ever started.
    std::erase_if(tasks_, [](const auto& handle) { return handle.is_finished(); });
    tasks_.push_back(std::move(task));
}

std::string MountFileSystem::volume_label() const {
    std::lock_guard lock(label_mutex_);
    return volume_label_;
}

std::optional<base::async::TimePoint> MountFileSystem::main_pair_held_since() const {
    std::lock_guard lock(held_mutex_);
    return main_pair_held_since_;
}

// The caller supplies the time; nullopt marks the pair as free again.
void MountFileSystem::mark_main_pair_held(std::optional<base::async::TimePoint> since) {
    std::lock_guard lock(held_mutex_);
    main_pair_held_since_ = since;
}

// Returns a copy, so send_stop sends after the mutex has been released.
std::optional<ControlSender> MountFileSystem::control_sender() const {
    std::lock_guard lock(control_mutex_);
    return control_sender_;
}

void MountFileSystem::send_stop(StopReason reason) const {
    if (auto sender = control_sender()) (void)sender->try_send(reason);
}

SharedContext assemble_context(std::unique_ptr<base::async::Runtime> runtime, base::async::Clock& clock,
                               std::string host, std::optional<zezuz::SignedOnContext> signed_on,
                               mount_layout::SharedLayout layout, FileSystemConfiguration configuration,
                               ContextConnections connections, VolumeSpace space) {
    // The label is made first because the next statement moves `host` and `layout` away. A null
    // layout is labelled like an empty one.
    std::string label = default_volume_label(host, layout ? *layout : mount_layout::MountLayout{});
    return ContextBuilder::build(std::move(runtime), clock, std::move(host), std::move(signed_on), std::move(layout),
                                 std::move(configuration), std::move(connections), space, std::move(label));
}

base::Result<SharedContext> create_context(ContextInputs inputs) {
    // Refers to the clock itself, not to `inputs`. The context keeps its address, so the clock
    // must outlive the context.
    auto& clock = *inputs.clock;
    const auto& config = inputs.configuration;
    // 1. Checks before anything exists (the password is wiped with `inputs`).
    if (auto checked = check_configuration(
            ServicePorts{inputs.ports.signon_port, inputs.ports.command_port, inputs.ports.file_port},
            config.directory_session_count, config.qsys_directory_workers);
        !checked)
        return std::unexpected(std::move(checked.error()));
    // 2. The runtime.
    auto runtime = std::make_unique<base::async::Runtime>(base::async::Runtime::Options{inputs.worker_threads});
    // 3. Sign on; the password moves into the sign-on.
    auto signed_on = runtime->block_on(
        zezuz::authentication::connect_signon(inputs.host, inputs.user, std::move(inputs.password), inputs.ports,
                                              zezuz::authentication::kSignonBudget, clock));
    if (!signed_on) return std::unexpected(base::box<zezuz::ZezuzError>(std::move(signed_on.error())));
    // 4. The label.
    const mount_layout::MountLayout empty_layout;
    std::string label = default_volume_label(inputs.host, inputs.layout ? *inputs.layout : empty_layout);
    // 9. The start-up plan: the main pair and the dedicated sessions.
    const startup::PlanBudgets budgets{.clock = &clock};
    // No layout means no QSYS path, so the start-up plan is then told false.
    const bool qsys = inputs.layout && mount_layout::reaches_qsys(*inputs.layout);
    auto started = runtime->block_on(
        startup::start_authenticated_services(*signed_on, inputs.ports, inputs.configuration, qsys, budgets));
    if (!started) return std::unexpected(base::box<zezuz::ZezuzError>(std::move(started.error())));
    ContextConnections connections = std::move(*started);
    // 10. The host's storage; a failure closes the plan's connections first.
    auto storage = runtime->block_on(rudiv::qsys::storage::retrieve_system_storage(connections.main_command.channel));
    // The connections are open but no context owns them yet, so no destructor would close them in
    // order. They are closed here while the local runtime still exists; returning destroys it.
    if (!storage) {
        runtime->block_on(startup::close_services(connections, budgets));
        return std::unexpected(base::box<zezuz::ZezuzError>(std::move(storage.error())));
    }
    // 11.-16. The content sessions and the rest of the context.
    return ContextBuilder::build(std::move(runtime), clock, std::move(inputs.host), std::move(*signed_on),
                                 std::move(inputs.layout), std::move(inputs.configuration), std::move(connections),
                                 volume_space_of(*storage), std::move(label));
}

base::Result<void> set_volume_label(MountFileSystem& context, std::string_view label) {
    // Held from reading the current label to storing the new one, so two callers cannot overwrite
    // each other's result halfway. A refused label leaves the old one in place.
    std::lock_guard lock(context.label_mutex_);
    auto applied = apply_volume_label(context.volume_label_, label);
    if (!applied) return std::unexpected(std::move(applied.error()));
    context.volume_label_ = std::move(*applied);
    return {};
}

// The copy is a snapshot: a port recorded later by set_sql_port does not reach settings already
// handed out.
ServiceSettings MountFileSystem::service_settings() const {
    std::lock_guard lock(settings_mutex_);
    return service_settings_;
}

base::Result<void> set_sql_port(MountFileSystem& context, std::uint16_t port) {
    std::lock_guard lock(context.settings_mutex_);
    auto& settings = context.service_settings_;
    // The endpoint is built only to apply the rule; the settings keep the port.
    auto endpoint = sql_service::database_port({.host = settings.host, .tls = settings.tls}, port);
    // A refused port returns before the assignment, so the port recorded earlier, or none, stays
    // in force.
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    settings.sql_port = endpoint->port;
    return {};
}

void set_connection_notifier(MountFileSystem& context, ControlSender sender) {
    // Each session's first discard (the shared flag lets only one report of
    // the mount through) sends the stop on its own copy of the sender.
    auto notify = [sender] {
        // Captures are const inside this lambda, so the send works on a local copy.
        auto copy = sender;
        (void)copy.try_send(StopReason::ConnectionLost);
    };
    for (auto& s : context.directory_sessions_) s->set_connection_notifier(notify);
    if (context.content_session_) context.content_session_->set_connection_notifier(notify);
    if (context.source_session_) context.source_session_->set_connection_notifier(notify);
    for (auto& s : context.qsys_workers_) s->set_connection_notifier(notify);
    // Taken only after the sessions are done, so no session's notifier lock is waited for while
    // control_mutex_ is held. The closures keep their own copies, which is why `sender` can be
    // moved here.
    std::lock_guard lock(context.control_mutex_);
    context.control_sender_ = std::move(sender);
}

// The report calls back into control_sender() and send_stop(), which lock control_mutex_; a caller
// must not hold that mutex, as std::mutex cannot be locked twice by one thread.
void note_connection_loss(MountFileSystem& context, const base::Error& error) { context.loss_report().report(error); }

void fire_stop_signal(MountFileSystem& context) {
    auto slot = context.stop_slot().lock();
    if (!slot || !(*slot)->has_value()) return;
    // Emptying the slot under its lock is what limits this to one signal: the destructor calls it
    // too, and finds nothing if the listener was stopped earlier.
    auto sender = std::move(**slot);
    (*slot)->reset();
    sender->send(true);
}

}  // namespace voduzo::filesystem
