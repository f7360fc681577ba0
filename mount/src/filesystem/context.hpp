#pragma once
// The drive's file-system context, MountFileSystem: the one object every
// volume operation, pipe service and background task of a mount works on. It
// owns the asynchronous runtime, the main command/file pair, the content
// sessions, the caches and tables, and the mount's connection-lost state.
//
// Built once by create_context (sign-on, start-up plan, storage measurement,
// label) or, when the connections exist already, by assemble_context. Shared
// as std::shared_ptr<MountFileSystem>; the last owner's release runs the
// orderly teardown (monitor stop, stop signal, content sessions closed one by
// one, operation semaphore closed, QSYS workers closed). Teardown is not a
// lost connection: it reports nothing on the control channel.
//
// Lock order: the main command lock before the main file lock; a lookup's
// flight table before the flight's state; the cache locks are short and never
// held around host work.
//
// Every request on the main pair is bounded by `main_pair_bound` on the
// context's clock: a request that runs past it counts as a lost connection
// (see run_on_main_pair).

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/content_session/session.hpp"
#include "mount/src/filesystem/directory_queue/queue.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/notifications/pending.hpp"
#include "mount/src/filesystem/open_file.hpp"
#include "mount/src/filesystem/path_properties.hpp"
#include "mount/src/filesystem/poison_lock.hpp"
#include "mount/src/filesystem/range_reads/in_flight.hpp"
#include "mount/src/filesystem/sessions/metadata_pair.hpp"
#include "mount/src/filesystem/source_baselines.hpp"
#include "mount/src/filesystem/stop_reason.hpp"
#include "mount/src/filesystem/volume_space.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include "rudiv/src/filesystem/listing_filters.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voduzo::filesystem {

inline constexpr std::string_view kLogTarget = "voduzo::filesystem";

// Senders never wait: a full or closed channel drops the reason.
using ControlSender = base::async::Sender<StopReason>;
using ControlReceiver = base::async::Receiver<StopReason>;

// Main-pair requests that run longer than this count as a lost connection.
inline constexpr base::async::Duration kDefaultMainPairBound = std::chrono::seconds(20);
inline constexpr std::uint32_t kOperationPermits = 64;

// The file-system options of the mount's command line.
struct FileSystemConfiguration {
    rudiv::filesystem::ListingFilters listing_filters;
    base::async::Duration cache_ttl = std::chrono::seconds(30);
    std::uint64_t max_file_size = 64ull << 20;
    bool extended = false;
    bool persistent_handles = false;
    bool content_cache = false;
    bool small_file_cache = false;
    bool dedicated_content_session = false;
    bool dedicated_source_session = false;
    bool dedicated_directory_session = false;
    std::uint8_t directory_session_count = 1;
    std::uint8_t qsys_directory_workers = 1;
    // The bound of every request on the main command/file pair.
    base::async::Duration main_pair_bound = kDefaultMainPairBound;
};

// What create_context needs, in the order it uses it.
struct ContextInputs {
    std::string host;
    std::string user;
    base::SecureString password;
    mount_layout::SharedLayout layout;
    FileSystemConfiguration configuration;
    zezuz::connection::ServicePorts ports;
    // Every time-out of the context runs on this clock (tests: a ManualClock).
    base::async::Clock* clock = &base::async::steady_clock();
    // 0: the runtime's default.
    unsigned worker_threads = 0;
};

// What the pipe services take from the context (a copy): the host and
// transport of its sign-on and the SQL database port an explicit --sql-port
// recorded (none: the transport's default).
struct ServiceSettings {
    std::string host;
    bool tls = false;
    std::optional<std::uint16_t> sql_port;
};

// The connections a context is assembled from (the start-up plan's result).
// The context turns the dedicated ones into its content sessions.
struct ContextConnections {
    rudiv::qsys::CommandSession main_command;
    rudiv::ifs::FileServiceSession main_file;
    std::optional<content_session::ContentConnection> content;
    std::optional<content_session::ContentConnection> source;
    std::vector<content_session::ContentConnection> directories;
    std::vector<content_session::ContentConnection> qsys_workers;
};

class MountFileSystem {
public:
    MountFileSystem(const MountFileSystem&) = delete;
    MountFileSystem& operator=(const MountFileSystem&) = delete;
    ~MountFileSystem();

    // --- runtime and time ---------------------------------------------------
    base::async::Runtime& runtime() { return *runtime_; }
    // Spawns a background task of the context (health checks, the monitor);
    // the teardown aborts and joins these before anything they use goes.
    void spawn_task(base::async::Awaitable<void> task);
    // The same for a task spawned elsewhere (an operation's): the teardown
    // aborts it (its request is answered cancelled) and waits for its end.
    void track_task(base::async::JoinHandle<void> task);
    base::async::Clock& clock() { return *clock_; }

    // --- identity and configuration -------------------------------------
    const std::string& host() const { return host_; }
    const FileSystemConfiguration& configuration() const { return configuration_; }
    const mount_layout::SharedLayout& layout() const { return layout_; }
    bool filters_active() const { return filters_active_; }
    bool extended() const { return configuration_.extended; }
    bool persistent_handles() const { return configuration_.persistent_handles; }
    std::uint64_t max_file_size() const { return configuration_.max_file_size; }
    // Set by the entry before the volume exists; never changed afterwards.
    bool read_only() const { return read_only_.load(std::memory_order_acquire); }
    void set_read_only(bool read_only) { read_only_.store(read_only, std::memory_order_release); }
    std::string volume_label() const;
    const platform::volume::SecurityDescriptor& security_descriptor() const { return security_; }
    const std::optional<zezuz::SignedOnContext>& signed_on() const { return signed_on_; }
    // A copy of the service settings (set_sql_port records the SQL port there).
    ServiceSettings service_settings() const;

    // --- the main command/file pair --------------------------------------
    // Take it through hold_main_pair / try_hold_main_pair (main_pair.hpp),
    // which keep the time of the current hold for the health check.
    sessions::MetadataPair& main_pair() { return *main_pair_; }
    // When the current holder took the pair; nullopt while it is free.
    std::optional<base::async::TimePoint> main_pair_held_since() const;
    void mark_main_pair_held(std::optional<base::async::TimePoint> since);

    // --- content sessions (numbers 1, 2-5, 6, 7-9) ------------------------
    const std::shared_ptr<content_session::ContentSession>& content_session() const { return content_session_; }
    const std::shared_ptr<content_session::ContentSession>& source_session() const { return source_session_; }
    const std::vector<std::shared_ptr<content_session::ContentSession>>& directory_sessions() const {
        return directory_sessions_;
    }
    const std::vector<std::shared_ptr<content_session::ContentSession>>& qsys_workers() const { return qsys_workers_; }

    // --- shared state -------------------------------------------------------
    const std::shared_ptr<cache::ContentCache>& caches() const { return caches_; }
    VolumeSpaceCache& volume_space() { return *volume_space_; }
    const std::shared_ptr<PathPropertiesStore>& path_properties() const { return path_properties_; }
    const std::shared_ptr<OpenFileRegistry>& open_files() const { return open_files_; }
    const std::shared_ptr<notifications::PendingNotificationQueue>& notification_queue() const {
        return notification_queue_;
    }
    content_session::ConsistencyGate& consistency_gate() { return *consistency_gate_; }
    // The ordinary range reads under way (equal reads share one host read).
    range_reads::InFlightRangeReads& range_reads_in_flight() { return range_reads_in_flight_; }
    // Per process and member, the version the process last read or wrote.
    SourceBaselineTable& source_baselines() { return source_baselines_; }
    base::async::Semaphore& operation_semaphore() { return operation_semaphore_; }
    // The listings assigned to each directory session.
    directory_queue::SharedQueue& directory_queue() { return directory_queue_; }
    // Slot 0 the main pair, then one per QSYS worker.
    directory_queue::SharedQueue& qsys_worker_queue() { return qsys_worker_queue_; }
    // The mount's request counter, shared with the content sessions; the
    // first id is 1.
    std::uint64_t next_request_id() { return request_ids_->next(); }
    const std::shared_ptr<content_session::RequestCounter>& request_ids() const { return request_ids_; }
    // What every content session of this context shares with it.
    content_session::SessionEnvironment session_environment() const;

    // --- connection loss and stopping ----------------------------------------
    // The report every failed host request is shown to (see
    // note_connection_loss); its flag is the one the content sessions share.
    errors::ConnectionLossReport& loss_report() { return loss_report_; }
    const std::shared_ptr<std::atomic<bool>>& connection_lost_flag() const { return loss_report_.flag(); }
    bool connection_lost() const { return loss_report_.connection_lost(); }
    std::optional<ControlSender> control_sender() const;
    // Sends on the control sender when one is installed; never waits.
    void send_stop(StopReason reason) const;

    // Slots for the stop senders of the metadata-pipe listener and the
    // source-change monitor.
    PoisonLock<std::optional<base::async::OneshotSender<bool>>>& stop_slot() { return stop_slot_; }
    PoisonLock<std::optional<base::async::OneshotSender<bool>>>& monitor_slot() { return monitor_slot_; }

private:
    friend class ContextBuilder;
    MountFileSystem() = default;

    std::unique_ptr<base::async::Runtime> runtime_;
    std::mutex tasks_mutex_;
    std::vector<base::async::JoinHandle<void>> tasks_;
    base::async::Clock* clock_ = &base::async::steady_clock();
    std::string host_;
    FileSystemConfiguration configuration_;
    std::optional<zezuz::SignedOnContext> signed_on_;
    mount_layout::SharedLayout layout_;
    bool filters_active_ = false;
    std::atomic<bool> read_only_{false};
    mutable std::mutex label_mutex_;
    std::string volume_label_;
    mutable std::mutex settings_mutex_;
    ServiceSettings service_settings_;
    platform::volume::SecurityDescriptor security_;

    std::unique_ptr<sessions::MetadataPair> main_pair_;
    mutable std::mutex held_mutex_;
    std::optional<base::async::TimePoint> main_pair_held_since_;
    std::shared_ptr<content_session::ContentSession> content_session_;
    std::shared_ptr<content_session::ContentSession> source_session_;
    std::vector<std::shared_ptr<content_session::ContentSession>> directory_sessions_;
    std::vector<std::shared_ptr<content_session::ContentSession>> qsys_workers_;

    std::shared_ptr<cache::ContentCache> caches_;
    std::unique_ptr<VolumeSpaceCache> volume_space_;
    std::shared_ptr<PathPropertiesStore> path_properties_;
    std::shared_ptr<OpenFileRegistry> open_files_ = std::make_shared<OpenFileRegistry>();
    std::shared_ptr<notifications::PendingNotificationQueue> notification_queue_ =
        std::make_shared<notifications::PendingNotificationQueue>();
    std::unique_ptr<content_session::ConsistencyGate> consistency_gate_;
    range_reads::InFlightRangeReads range_reads_in_flight_;
    SourceBaselineTable source_baselines_;
    base::async::Semaphore operation_semaphore_{kOperationPermits};
    directory_queue::SharedQueue directory_queue_;
    directory_queue::SharedQueue qsys_worker_queue_;
    std::shared_ptr<content_session::RequestCounter> request_ids_ = std::make_shared<content_session::RequestCounter>();

    mutable std::mutex control_mutex_;
    std::optional<ControlSender> control_sender_;
    errors::ConnectionLossReport loss_report_{[this] { send_stop(StopReason::ConnectionLost); },
                                              [this] { return control_sender().has_value(); }};
    PoisonLock<std::optional<base::async::OneshotSender<bool>>> stop_slot_;
    PoisonLock<std::optional<base::async::OneshotSender<bool>>> monitor_slot_;
    // Labels the volume: changed by set_volume_label.
    friend base::Result<void> set_volume_label(MountFileSystem& context, std::string_view label);
    friend base::Result<void> set_sql_port(MountFileSystem& context, std::uint16_t port);
    friend void set_connection_notifier(MountFileSystem& context, ControlSender sender);
};

using SharedContext = std::shared_ptr<MountFileSystem>;

// Checks the configuration, builds the runtime, signs on, runs the start-up
// plan, measures the host's storage, chooses the label and assembles the
// context. Check failures are invalid-input errors; host failures pass the
// failing step's ZezuzError unchanged. The password is wiped whenever it was
// not handed to the sign-on.
base::Result<SharedContext> create_context(ContextInputs inputs);

// Assembles a context around connections that exist already (what
// create_context does after the start-up plan). `space` is the host's storage
// as measured at start-up.
SharedContext assemble_context(std::unique_ptr<base::async::Runtime> runtime, base::async::Clock& clock,
                               std::string host, std::optional<zezuz::SignedOnContext> signed_on,
                               mount_layout::SharedLayout layout, FileSystemConfiguration configuration,
                               ContextConnections connections, VolumeSpace space);

// Replaces the label with `label` fitted to 32 UTF-16 units; a blank label
// keeps the one chosen at creation; a NUL fails ("volume label must not
// contain null bytes").
base::Result<void> set_volume_label(MountFileSystem& context, std::string_view label);

// Checks an explicit SQL database port by the SQL service's port rule (0 is
// "invalid SQL database port") and records it in the service settings.
base::Result<void> set_sql_port(MountFileSystem& context, std::uint16_t port);

// Installs the sender of the mount's control channel: every content session
// (directory sessions, content, source, QSYS workers) gets a notifier that
// sends StopReason::ConnectionLost on a copy of it, then the context itself
// takes it, replacing an earlier one.
void set_connection_notifier(MountFileSystem& context, ControlSender sender);

// The first Connection-category failure reported while a control sender is
// installed sets the connection-lost flag, sends StopReason::ConnectionLost
// and logs "ZID i connection was lost"; everything else does nothing.
void note_connection_loss(MountFileSystem& context, const base::Error& error);

// Fires the metadata-pipe listener's stop sender once; later calls do nothing.
void fire_stop_signal(MountFileSystem& context);

}  // namespace voduzo::filesystem
