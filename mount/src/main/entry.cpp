#include "mount/src/main/entry.hpp"

#include "mount/src/archive_export/export_mode.hpp"
#include "mount/src/archive_import/import_mode.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/health.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/notifications/mount_refresh.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"
#include "mount/src/filesystem/monitor/source_changes.hpp"
#include "mount/src/filesystem/operations/volume.hpp"
#include "mount/src/filesystem/paths/remote_root.hpp"
#include "mount/src/command_jobs/command_jobs.hpp"
#include "mount/src/commands_config/commands_config.hpp"
#include "mount/src/debug_pipe/debugger_session.hpp"
#include "mount/src/library_copy/tool.hpp"
#include "mount/src/main/args.hpp"
#include "mount/src/main/capabilities.hpp"
#include "mount/src/main/checks.hpp"
#include "mount/src/main/editor_sessions.hpp"
#include "mount/src/main/optional_services.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "zoredidaruv/src/debugger/dap/native/session_run.hpp"

#include "ZEZUZ/src/connection/transport.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/limits/limits.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "windows-shell-common/library_copy.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/open_files.hpp"
#include "base/secret_input.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace voduzo::main {

namespace {

constexpr std::string_view kEntryTarget = "mount";
// Captured commands: connecting gets this long, the command's reply the
// queue's capture budget.
constexpr auto kCaptureConnectBudget = std::chrono::seconds(30);

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The user text of a failed start-up, by category code.
std::string startup_text(std::string_view code, std::string_view host, const base::Error& error) {
    // A host that took the connection but never answered within the drive's
    // own time limit is no network fault: its time ran out, which the text
    // says (a connection the system gave up on, ETIMEDOUT, is one).
    if (const auto* io = base::find_io_error(error);
        io && io->kind() == base::IoErrorKind::TimedOut && io->os_code() != ETIMEDOUT)
        return "ZID i host '" + std::string(host) + "' did not answer in time (" + io->display() +
               "). Check that the host and its servers are running.";
    if (code == "connection")
        return "Unable to connect to ZID i host '" + std::string(host) +
               "'. Check the VPN or network connection and verify the connection details.";
    if (code == "authentication")
        return "Unable to sign in to the ZID i. Check the user profile, password, and profile status.";
    if (code == "protocol") return "The ZID i service returned an unexpected protocol response.";
    if (code == "remote_path") return "The configured ZID i remote path was not found or is unavailable.";
    if (code == "permission") return "The ZID i user is not authorized to access the configured remote path.";
    if (code == "conflict") return "The requested mount resource already exists.";
    if (code == "invalid_input") return "The mount configuration contains an invalid value.";
    if (code == "unsupported") return "The requested operation or ZID i configuration is not supported.";
    if (code == "data") return "The ZID i service returned data in an invalid or unsupported format.";
    return error.display();
}

// Runs one captured command on its own remote-command connection.
base::async::Awaitable<stdin_commands::CaptureOutcome> capture_on_host(std::weak_ptr<filesystem::MountFileSystem> weak,
                                                                     std::uint16_t command_port, std::string command) {
    auto alive = weak.lock();
    if (!alive) co_return std::unexpected(std::string("the mount has stopped"));
    const auto& signed_on = alive->signed_on();
    if (!signed_on) co_return std::unexpected(std::string("the mount is not signed on"));
    namespace rc = zezuz::remote_command;
    auto& clock = alive->clock();
    auto connecting =
        base::async::timeout(clock, kCaptureConnectBudget, rc::channel::connect(*signed_on, command_port));
    auto channel = co_await std::move(connecting);
    if (!channel) co_return std::unexpected(std::string("remote-command connection timed out"));
    if (!*channel) co_return std::unexpected(channel->error().display());
    auto running =
        base::async::timeout(clock, command_jobs::kCaptureBudget, rc::channel::run_command(**channel, command));
    auto frame = co_await std::move(running);
    stdin_commands::CaptureOutcome outcome;
    if (!frame) {
        outcome = std::unexpected(std::string(command_jobs::kCaptureLost));
    } else if (!*frame) {
        outcome = std::unexpected((*frame).error().display());
    } else {
        auto parsed = rc::protocol::parse_run_command_reply(**frame, (*channel)->job_ccsid());
        if (!parsed) {
            outcome = std::unexpected(parsed.error());
        } else {
            stdin_commands::CaptureRecord record;
            record.return_code = parsed->return_code;
            for (auto& m : parsed->messages) record.messages.push_back({m.id, m.text});
            outcome = std::move(record);
        }
    }
    auto ending = base::async::timeout(clock, kCaptureConnectBudget, rc::channel::end_job(std::move(**channel)));
    auto ended = co_await std::move(ending);
    if (outcome && (!ended || !*ended)) outcome->warnings.push_back("the command's job could not be ended");
    co_return outcome;
}

// Runs one captured command through the mount's command queue.
base::async::Awaitable<stdin_commands::CaptureOutcome> capture_through_queue(command_jobs::CommandJobs jobs,
                                                                           std::string command) {
    auto submitted = command_jobs::submit_capture(jobs, std::move(command));
    auto result = co_await std::move(submitted);
    if (!result) co_return std::unexpected(std::move(result.error()));
    stdin_commands::CaptureRecord record;
    for (auto& m : result->messages) record.messages.push_back({std::move(m.id), std::move(m.text)});
    record.return_code = result->return_code;
    record.output = std::move(result->output);
    record.warnings = std::move(result->warnings);
    co_return record;
}

// The drive description of the banner.
std::string drive_description(const Args& args, const mount_layout::MountLayout& layout) {
    if (args.paths && mount_layout::is_folder_layout(layout)) return std::to_string(layout.size()) + " folders";
    if (!layout.empty() && layout.front().mount_at == "/") return layout.front().path;
    return {};
}

// The whole-drive root on the host: an existing folder. The host root
// itself is always there.
std::expected<void, std::string> check_remote_root(filesystem::MountFileSystem& context) {
    const auto& layout = *context.layout();
    if (layout.empty() || layout.front().path == "/") return {};
    const std::string& root = layout.front().path;
    auto found = context.runtime().block_on(filesystem::fresh_metadata(context, root, false));
    if (!found) {
        // A path the host cannot resolve at all answers as an invalid name.
        if (found.error() == filesystem::errors::STATUS_OBJECT_NAME_NOT_FOUND ||
            found.error() == filesystem::errors::STATUS_OBJECT_PATH_NOT_FOUND ||
            found.error() == filesystem::errors::STATUS_INVALID_PARAMETER)
            return std::unexpected("the remote root " + root + " does not exist on the ZID i host");
        return std::unexpected("the remote root " + root + " cannot be looked at on the ZID i host (" +
                               filesystem::errors::status_text(found.error()) + ")");
    }
    if (!found->directory) return std::unexpected("the remote root " + root + " is a file, not a folder");
    return {};
}

// The selections behind copy tickets, asked of the mount that issued them.
archive_export::SelectionResolver copy_selections() {
    return [](std::uint32_t mount_id,
              std::string ticket) -> base::async::Awaitable<base::Result<archive_export::CopySelection>> {
        // The pipe client blocks for at most its own time limit.
        auto asking = base::async::spawn_blocking([mount_id, ticket = std::move(ticket)] {
            return windows_shell_common::library_copy::resolve_copy_selection(mount_id, std::nullopt, ticket);
        });
        auto selection = co_await std::move(asking);
        if (!selection) co_return std::unexpected(base::text_error(std::move(selection.error())));
        co_return std::move(*selection);
    };
}

int fail(std::ostream& err, std::string_view text) {
    err << "Error: " << text << std::endl;
    return 1;
}

}  // namespace

std::optional<base::IoError> stop_reason_error(filesystem::StopReason reason, std::string_view host) {
    if (reason != filesystem::StopReason::ConnectionLost) return std::nullopt;
    return base::IoError(base::IoErrorKind::ConnectionAborted,
                         "Connection to ZID i host '" + std::string(host) +
                             "' was lost. Check the VPN or network connection, then reconnect the mount.");
}

std::uint32_t fnv1a_lowercase_parts(std::string_view a, std::string_view b, std::string_view c) {
    std::uint32_t h = 0x811C9DC5u;
    auto feed = [&h](unsigned char x) {
        if (x >= 0x41 && x <= 0x5A) x = static_cast<unsigned char>(x + 0x20);
        h = (h ^ x) * 0x01000193u;
    };
    for (unsigned char x : a) feed(x);
    feed(0);
    for (unsigned char x : b) feed(x);
    feed(0);
    for (unsigned char x : c) feed(x);
    return h == 0 ? 1 : h;
}

std::uint32_t default_mount_id(std::string_view host, const std::optional<std::string>& fingerprint,
                               std::string_view mount_point, std::string_view remote_root) {
    return fnv1a_lowercase_parts(host, fingerprint ? std::string_view(*fingerprint) : remote_root, mount_point);
}

std::string metadata_pipe_name(std::uint32_t mount_id) { return metadata_pipe::pipe_name_for(mount_id); }

StartupError report_startup_error(std::string_view host, const base::Error& error) {
    const auto report = zezuz::error::describe_error(error, host);
    QV_DEBUG(kEntryTarget, "ZID i mount startup failed", {"category", report.code}, {"details", report.detail},
             {"os_code", report.os_code ? std::to_string(*report.os_code) : std::string("none")});
    if (const auto* refused = zezuz::connection::transport::find_certificate_refusal(error))
        return {"The certificate of ZID i host '" + std::string(host) + "' was refused: " + refused->reason() + ".",
                base::box<base::TextError>(error.display())};
    return {startup_text(report.code, host, error), base::box<base::TextError>(error.display())};
}

base::Result<std::string> default_mount_point(std::string_view host) {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::unexpected(base::box<base::IoError>(base::IoErrorKind::NotFound,
                                                        "HOME is not set; give the mount point with --mount-point"));
    const std::string parent = std::string(home) + "/voduzo";
    const std::string point = parent + "/" + std::string(host);
    for (const auto& dir : {parent, point}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            const int code = errno;
            return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(code).kind(),
                                                            "cannot create the mount point " + dir));
        }
    }
    return point;
}

int mount_main(std::span<const std::string> arguments, EntryEnvironment& environment) {
    auto& err = environment.err;
    // 1. The command line.
    auto parsed = parse_mount_args(arguments);
    if (!parsed) {
        environment.out << parsed.error().output << std::flush;
        err << parsed.error().error << std::flush;
        return parsed.error().status;
    }
    const Args& args = *parsed;
    // 2. The capability report, and nothing else.
    if (args.capabilities) {
        environment.out << capabilities_line() << '\n' << std::flush;
        return 0;
    }
    // 3. The tool modes: their own exchange on standard input and output.
    if (args.library_copy) {
        std::optional<base::SecureString> password;
        if (environment.environment_password) password = environment.environment_password();
        auto copied = library_copy::run(args, std::move(password));
        if (!copied) return fail(err, copied.error()->display());
        return 0;
    }
    if (args.archive_import || args.archive_export) {
        // As in the library copy: standard error carries only the error line
        // below, unless the user asked for the log.
        if (args.verbose) base::log::init("", base::log::Level::Debug);
        else base::log::set_filter(base::log::Filter(base::log::Level::Off));
        auto options = validate_service_options(args);
        if (!options) return fail(err, options.error()->display());
        if (args.archive_export) {
            archive_export::ModeOptions mode{
                .host = args.host,
                .user = args.user,
                .password = environment.environment_password ? environment.environment_password() : std::nullopt,
                .ports = *options,
                .resolve = copy_selections(),
                .in_fd = STDIN_FILENO,
                .out_fd = STDOUT_FILENO};
            auto done = archive_export::run(std::move(mode));
            if (!done) return fail(err, done.error()->display());
            return 0;
        }
        archive_import::ModeOptions mode{
            .destination = {.host = args.host,
                            .user = args.user,
                            .password = environment.environment_password ? environment.environment_password()
                                                                         : std::nullopt,
                            .ports = *options},
            .in_fd = STDIN_FILENO,
            .out_fd = STDOUT_FILENO};
        auto done = archive_import::run(std::move(mode));
        if (!done) return fail(err, done.error()->display());
        return 0;
    }
    // 4. Service options and TLS trust.
    auto ports = validate_service_options(args);
    if (!ports) return fail(err, ports.error()->display());
    // 5. The command environment (VODUZO_COMMAND_ENVIRONMENT).
    auto command_environment = commands_config::read_command_environment();
    if (!command_environment) return fail(err, command_environment.error()->display());
    // 6. The command catalogue, bound to a copy of the environment.
    std::shared_ptr<const commands_config::CommandsConfig> catalogue;
    if (args.commands_config) {
        auto loaded = commands_config::load_catalogue(*args.commands_config);
        if (!loaded) return fail(err, loaded.error()->display());
        auto bound = commands_config::bind_environment(std::move(*loaded), *command_environment);
        if (!bound) return fail(err, bound.error()->display());
        catalogue = std::make_shared<const commands_config::CommandsConfig>(std::move(*bound));
    }
    // 7.
    if (!args.host) return fail(err, "an ZID i host is required");
    const std::string& host = *args.host;
    // 8. The file-size limit, published for the host clients.
    auto mib = check_max_file_size(args.max_file_size);
    if (!mib) return fail(err, mib.error());
    ::setenv("ZEZUZ_MAX_FILE_SIZE_MIB", std::to_string(*mib).c_str(), 1);
    if (auto limit = zezuz::limits::max_file_size_bytes(); !limit) return fail(err, limit.error());
    // 9. Listing filters.
    const char* filters_text = std::getenv("VODUZO_LISTING_FILTERS");
    const std::string filters_value = filters_text ? filters_text : "{}";
    if (!base::json::is_valid_utf8(filters_value))
        return fail(err, "environment variable VODUZO_LISTING_FILTERS is not valid Unicode");
    auto filters = read_listing_filters(filters_value);
    if (!filters) return fail(err, filters.error());
    // 10. The user profile.
    auto user = resolve_user_profile(args, environment.in, environment.out);
    if (!user) return fail(err, user.error()->display());
    // 11. Logging only with --verbose; otherwise nothing is written.
    if (args.verbose) base::log::init("", base::log::Level::Debug);
    else base::log::set_filter(base::log::Filter(base::log::Level::Off));
    // The mount point: as given, or the per-user default.
    std::string mount_point;
    if (args.mount_point) {
        mount_point = *args.mount_point;
    } else {
        auto point = default_mount_point(host);
        if (!point) return fail(err, point.error()->display());
        mount_point = std::move(*point);
    }
    // 12.
    QV_DEBUG(kEntryTarget, "starting ZID i IFS mount", {"host", host}, {"user", *user},
             {"remote_root", args.remote_root}, {"mount_point", mount_point});
    // 13. The control channel; signals become stop requests.
    auto [control, receiver] = base::async::channel<filesystem::StopReason>(64);
    auto request_stop = [control]() mutable { (void)control.try_send(filesystem::StopReason::StopRequested); };
    if (environment.install_signal_handler) environment.install_signal_handler(request_stop);
    // 14. The driver, before the password, so a machine without it fails first.
    if (auto loaded = environment.driver.load(); !loaded) return fail(err, loaded.error()->display());
    // 15. The password, moved into the sign-on.
    auto password = environment.read_password();
    if (!password) return fail(err, password.error()->display());
    // 16. The context: sign-on, start-up plan, storage, label.
    filesystem::FileSystemConfiguration configuration{
        .listing_filters = std::move(*filters),
        .cache_ttl = std::chrono::seconds(args.cache_ttl_seconds),
        .max_file_size = args.max_file_size,
        .extended = args.extended,
        .persistent_handles = args.persistent_handles,
        .content_cache = args.content_cache,
        .small_file_cache = args.small_file_cache,
        .dedicated_content_session = args.dedicated_content_session,
        .dedicated_source_session = args.dedicated_source_session,
        .dedicated_directory_session = args.dedicated_directory_session,
        .directory_session_count = args.directory_session_count,
        .qsys_directory_workers = args.qsys_directory_workers,
    };
    filesystem::ContextInputs inputs{.host = host,
                                     .user = *user,
                                     .password = std::move(*password),
                                     .configuration = std::move(configuration),
                                     .ports = *ports,
                                     .clock = environment.clock};
    base::Result<filesystem::SharedContext> created;
    if (args.paths) {
        inputs.layout = std::make_shared<const mount_layout::MountLayout>(*args.paths);
        created = filesystem::create_context(std::move(inputs));
    } else {
        created = filesystem::paths::resolve_remote_root(args.remote_root, std::move(inputs));
    }
    if (!created) return fail(err, report_startup_error(host, *created.error()).message);
    filesystem::SharedContext context = std::move(*created);
    // 17. An explicit SQL database port: checked by the SQL service's rule and
    // recorded in the context's service settings, which the pipe services copy.
    if (args.sql_port) {
        if (auto recorded = filesystem::set_sql_port(*context, *args.sql_port); !recorded)
            return fail(err, recorded.error()->display());
    }
    // The remote root must be a folder the host has.
    if (!args.paths) {
        if (auto root = check_remote_root(*context); !root) return fail(err, root.error());
    }
    const mount_layout::SharedLayout shared_layout = context->layout();
    const mount_layout::MountLayout& layout = *shared_layout;
    // 19.-20. Read-only flag and label.
    context->set_read_only(args.read_only);
    if (args.volume_label) {
        if (auto labelled = filesystem::set_volume_label(*context, *args.volume_label); !labelled)
            return fail(err, labelled.error()->display());
    }
    // 21.-22. Fingerprint and mount id.
    std::optional<std::string> fingerprint;
    if (args.paths) {
        auto print = mount_layout::layout_fingerprint(layout);
        if (!print) return fail(err, print.error()->display());
        fingerprint = std::move(*print);
    }
    const std::uint32_t mount_id =
        args.mount_id ? *args.mount_id : default_mount_id(host, fingerprint, mount_point, args.remote_root);
    // 23.-25. Connection loss reaches the control channel; health checks and
    // the source-change monitor run from here on.
    filesystem::set_connection_notifier(*context, control);
    filesystem::spawn_health_checks(*context);
    filesystem::monitor::start_source_change_monitor(*context);
    // 29.-33. The volume, mounted and served.
    auto volume = std::make_shared<filesystem::operations::DriveVolume>(context);
    const DriveParameters parameters{.mount_point = mount_point,
                                     .info_timeout_ms = info_timeout_ms(args.cache_ttl_seconds),
                                     .read_only = args.read_only,
                                     .serial = mount_id,
                                     .label = context->volume_label(),
                                     .debug = args.verbose};
    // The pipes' runtime folder passes its checks before anything is
    // mounted: a refusal then leaves no mount to take down.
    if (auto runtime = platform::local_pipe::runtime_directory(); !runtime)
        return fail(err, runtime.error()->display());
    auto mounted = environment.driver.start(*volume, parameters);
    if (!mounted) return fail(err, mounted.error()->display());
    // 26. The metadata pipe, once the volume is mounted (a mount point in use
    // is reported as such, not as the pipe its mount already serves); a name
    // already served ends the run, and the stop takes the mount down.
    // The command pipe resolves selected items with the same lookups, under
    // the same bound on host lookups at a time.
    metadata_pipe::MetadataPipeContext items{.layout = context->layout(),
                                             .store = context->path_properties(),
                                             .host_enrichment = metadata_pipe::mount_host_enrichment(context),
                                             .clock = &context->clock(),
                                             .host_gate = std::make_shared<base::async::Semaphore>(
                                                 metadata_pipe::PipeLimits{}.max_host_lookups)};
    auto metadata = metadata_pipe::start_listener(context->runtime(), items, mount_id);
    if (!metadata) {
        (*mounted)->stop();
        return fail(err, metadata.error()->display());
    }
    // A killed program leaves no socket behind: the drive's watcher removes
    // them once it has given the mount back.
    (*mounted)->remove_if_killed((*metadata)->socket_path());
    // 32. The banner.
    err << "Mounted ZID i " << host << ":" << drive_description(args, layout) << " at " << mount_point << "\n"
        << "Mount ID: " << hex8(mount_id) << "\n"
        << "Press Ctrl+C or send 'stop' on stdin to stop the mount." << std::endl;
    err << "Metadata socket: " << (*metadata)->socket_path() << std::endl;
    // 34. The pipe services; a failed start ends the mount. Each SQL
    // connection's editor session signs on with the mount's credentials.
    std::shared_ptr<sql_service::EditorSessions> sql_editors;
    if (context->signed_on())
        sql_editors = editor_sessions(context->runtime().executor(), *context->signed_on(), ports->tls, &context->clock());
    // The command queue: every captured command of the pipe and of standard
    // input runs through it, in one-shot sessions of the mount's user.
    const std::uint16_t capture_port = ports->command_port;
    command_pipe::CaptureSubmit command_capture = [weak = std::weak_ptr<filesystem::MountFileSystem>(context),
                                                   capture_port](std::string command) {
        return capture_on_host(weak, capture_port, std::move(command));
    };
    // The settings every debug session is built from come with the queue.
    command_jobs::DebugSettingsSource debug_settings;
    std::optional<command_jobs::CommandJobs> command_queue;
    if (context->signed_on()) {
        command_jobs::CommandJobs jobs = command_jobs::start_command_queue(
            context->runtime().executor(),
            command_jobs::QueueSettings{
                .host = host,
                .user = *user,
                .connection = *context->signed_on(),
                .ports = rudiv::one_shot::OneShotPorts{0, ports->command_port, ports->file_port},
                .environment = rudiv::qsys::LibraryEnvironment{command_environment->current_library,
                                                               command_environment->library_list},
                .clock = &context->clock()});
        debug_settings = jobs.debug_settings;
        // An explicit debugger hub port is checked and kept for every debug
        // session's settings.
        if (args.debugger_hub_port) {
            if (auto stored = debug_pipe::set_debugger_hub_port(debug_settings, *args.debugger_hub_port); !stored) {
                (*mounted)->stop();
                return fail(err, stored.error().display());
            }
        }
        command_capture = [jobs](std::string command) { return capture_through_queue(jobs, std::move(command)); };
        command_queue = jobs;
    }
    // The debug pipes and their sessions have a runtime of their own.
    std::optional<base::async::Runtime> debug_runtime(
        std::in_place, base::async::Runtime::Options{.worker_threads = debug_pipe::kDebugWorkerThreads,
                                                 .idle_spin = debug_pipe::kDebugIdleSpin,
                                                 .answer_spin = debug_pipe::kDebugAnswerSpin});
    auto services = start_optional_services(
        context->runtime(),
        PipeServiceOptions{.mount_id = mount_id,
                           .settings = context->service_settings(),
                           .allow_mcp_sql = args.allow_mcp_sql,
                           .allow_mcp_commands = args.allow_mcp_commands,
                           .editors = sql_editors,
                           .language_server = language_server(),
                           .user = *user,
                           .layout = shared_layout,
                           .submit_capture = command_capture,
                           .clock = &context->clock(),
                           // The debugger's DAP session for every admitted debug
                           // connection, launching and attaching through the
                           // native session run.
                           .debugger = context->signed_on()
                                           ? debug_pipe::debugger_session_starter(
                                                 debug_runtime->executor(), context->clock(),
                                                 zoredidaruv::debugger::dap::native::owner::native_session_services())
                                           : debug_pipe::DapSessionStarter(),
                           .debug_runtime = &*debug_runtime,
                           .debugger_available = context->signed_on().has_value(),
                           .debug_settings = debug_settings,
                           // The debug pipe's description names the process
                           // that serves it, as the SQL and MCP ones do.
                           .process_id = static_cast<std::uint32_t>(::getpid()),
                           .items = std::make_shared<const metadata_pipe::MetadataPipeContext>(items),
                           .refresh = filesystem::notifications::mount_destination_refresh(context),
                           .jobs = command_queue,
                           .catalogue = catalogue,
                           .command_environment = *command_environment});
    if (!services) {
        (*mounted)->stop();
        return fail(err, services.error()->display());
    }
    for (const auto& socket : socket_files(*services)) (*mounted)->remove_if_killed(socket);
    print_pipe_services(err, *services);
    // 35. The standard-input control.
    if (environment.start_stdin_control) {
        std::weak_ptr<filesystem::MountFileSystem> weak = context;
        environment.start_stdin_control(
            [weak, command_capture](const std::string& command) -> stdin_commands::CaptureOutcome {
                auto alive = weak.lock();
                if (!alive) return std::unexpected(std::string("the mount has stopped"));
                return alive->runtime().block_on(command_capture(command));
            },
            request_stop);
    }
    if (environment.on_mounted)
        environment.on_mounted([control](filesystem::StopReason reason) mutable { (void)control.try_send(reason); });
    // 36. The first stop reason ends the run.
    auto reason = context->runtime().block_on(receiver.recv());
    // 37.-39.
    err << "Stopping mount..." << std::endl;
    // 38. Every SQL connection is told and awaited; unverified cleanup
    // receipts are printed when the service reports a failure.
    // A capture or another command-pipe request still being answered when
    // the host is lost is told so, in the words the mount ends with.
    const auto lost = reason ? stop_reason_error(*reason, host) : std::nullopt;
    auto stopped = sql_service::stop_pipe_services(std::move(*services), err, lost.has_value(),
                                                   lost ? std::optional(lost->display()) : std::nullopt);
    debug_runtime.reset();
    (*metadata)->stop();
    (*mounted)->stop();
    mounted->reset();
    volume.reset();
    context.reset();
    // 40.
    if (!stopped) return fail(err, stopped.error()->display());
    if (!reason) return fail(err, "receiving on a closed channel");
    if (auto lost = stop_reason_error(*reason, host)) return fail(err, lost->display());
    return 0;
}

int run_mount_program(int argc, char** argv, DriveDriver& driver) {
    // A peer that goes away while the mount writes to it (a pipe's client,
    // the reader of a tool mode's output) must not end the mount and every
    // other session with SIGPIPE: the write fails with EPIPE and only that
    // peer's work ends. Children get the default back (platform/process).
    ::signal(SIGPIPE, SIG_IGN);
    // Every pipe client and host connection holds a descriptor: all the
    // system allows, so that a burst of clients meets the hard limit, not
    // the usual soft one (the listeners pause at either, never end).
    if (const auto raised = base::raise_open_file_limit(); raised.refused != 0)
        QV_WARN(kEntryTarget, "cannot raise the open-file limit", {"limit", raised.before},
                {"error", std::string(std::strerror(raised.refused))});
    // The password leaves the environment before anything else runs: nothing
    // later (nor fusermount3, nor a command's child) sees it there, and the
    // process holding it is kept out of core images and same-user tracers.
    auto environment_password =
        std::make_shared<std::optional<base::SecureString>>(base::take_environment_secret("ZEZUZ_PASSWORD"));
    base::keep_secrets_out_of_dumps();
    std::vector<std::string> arguments(argv, argv + argc);
    EntryEnvironment environment{
        .in = std::cin,
        .out = std::cout,
        .err = std::cerr,
        .driver = driver,
        .environment_password =
            [environment_password]() -> std::optional<base::SecureString> {
                std::optional<base::SecureString> taken = std::move(*environment_password);
                environment_password->reset();
                return taken;
            },
        .read_password =
            [environment_password] {
                std::optional<base::SecureString> taken = std::move(*environment_password);
                environment_password->reset();
                return read_password(std::move(taken));
            },
        .install_signal_handler =
            [](std::function<void()> stop) {
                // Blocked here, before any other thread exists, so that only
                // the waiting thread takes them.
                sigset_t signals;
                sigemptyset(&signals);
                sigaddset(&signals, SIGINT);
                sigaddset(&signals, SIGTERM);
                sigaddset(&signals, SIGHUP);
                ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
                std::thread([signals, stop = std::move(stop)] {
                    for (;;) {
                        int signal = 0;
                        if (::sigwait(&signals, &signal) == 0) stop();
                    }
                }).detach();
            },
        .start_stdin_control =
            [](stdin_commands::CaptureRunner run, std::function<void()> stop) {
                stdin_commands::start_threads(std::move(run), std::move(stop));
            },
        .on_mounted = {},
    };
    return mount_main(arguments, environment);
}

}  // namespace voduzo::main
