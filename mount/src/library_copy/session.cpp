#include "mount/src/library_copy/session.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/startup/services.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/import/restore_plan.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/plans.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <random>

namespace voduzo::library_copy {

namespace json = boost::json;
namespace transfer = rudiv::transfer;
using base::async::Awaitable;

namespace {

constexpr std::string_view kPreviewRequired = "A preview request is required before execution";
constexpr std::string_view kConfirmPreview = "Confirm the current preview before executing";
constexpr std::string_view kAlreadyRunning = "Library copy is already running";
constexpr std::string_view kSourceChanged = "The source mount changed after preview; reopen Copy library";
constexpr std::string_view kLibraryChanged = "The source mount or library changed; reopen Copy library";
constexpr auto kCloseLimit = std::chrono::seconds(5);

base::BoxedError text_failure(std::string_view text) { return base::text_error(std::string(text)); }
base::BoxedError boxed(zezuz::ZezuzError error) { return base::box<zezuz::ZezuzError>(std::move(error)); }

std::string category_name(const base::Error& error) {
    return std::string(zezuz::error::to_string(zezuz::error::describe_error(error).category));
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}


transfer::NativeEndpoint make_endpoint(std::string role, rudiv::startup::ServiceSessions sessions,
                                       base::async::Clock& clock) {
    transfer::NativeEndpoint endpoint;
    endpoint.role = std::move(role);
    endpoint.command_ccsid = sessions.command.channel.job_ccsid();
    endpoint.command.emplace(std::move(sessions.command));
    endpoint.files.emplace(std::move(sessions.files));
    endpoint.save_file_name = "IRARCHIVE";
    endpoint.outfile_name = endpoint.role == "source" ? "SAVEOUT" : "RSTOUT";
    endpoint.limits.clock = &clock;
    return endpoint;
}

// What the inspection of a plan finds on the destination.
struct Inspection {
    std::vector<transfer::destination_library::PlanItem> items;
    transfer::destination_library::DestinationPlan library;
    std::optional<transfer::destination_library::DestinationPlan> member_container;
};

}  // namespace

namespace {

// The selection's items with whether each already exists at the destination,
// the destination library and the member container as they are now (what a
// preview shows; the engine's own check refuses existing items instead).
Awaitable<zezuz::Result<Inspection>> inspect_destinations(transfer::EndpointPair& pair, const transfer::CopyRequest& request,
                                                 transfer::OperationRecord& record) {
    namespace dl = transfer::destination_library;
    Inspection inspection;
    auto library = co_await transfer::restore::object_exists(pair.destination, "QSYS", request.destination_library,
                                                             "LIB", record);
    if (!library) co_return std::unexpected(std::move(library.error()));
    const bool library_exists = library->has_value();
    const bool whole_library = std::holds_alternative<transfer::LibrarySelection>(request.selection);
    inspection.library = dl::DestinationPlan{
        "/QSYS.LIB/" + request.destination_library + ".LIB", library_exists,
        request.library_creation_policy.value_or(whole_library ? transfer::CreationPolicy::CreateIfMissing
                                                               : transfer::CreationPolicy::ExistingOnly)};
    const auto* members = std::get_if<transfer::MemberItems>(&request.selection);
    if (members) {
        bool container = false;
        if (library_exists) {
            auto found = co_await transfer::restore::check_object_exists(
                pair.destination, request.destination_library, members->destination_file, "FILE", record);
            if (!found) co_return std::unexpected(std::move(found.error()));
            container = *found;
        }
        inspection.member_container = dl::DestinationPlan{
            "/QSYS.LIB/" + request.destination_library + ".LIB/" + members->destination_file + ".FILE", container,
            request.member_container_policy};
    }
    const auto paths = transfer::selection_items(request);
    const auto& items = transfer::selection_items_of(request.selection);
    for (std::size_t i = 0; i < items.size() && i < paths.size(); ++i) {
        const auto& item = items[i];
        bool exists = false;
        if (library_exists) {
            const std::string name = members ? members->destination_file : item.name;
            if (item.member.empty()) {
                auto found = co_await transfer::restore::check_object_exists(
                    pair.destination, request.destination_library, name,
                    std::string(rudiv::qsys::bare_object_type(item.object_type)), record);
                if (!found) co_return std::unexpected(std::move(found.error()));
                exists = *found;
            } else if (!members || inspection.member_container->exists) {
                auto describe = transfer::native::run_native_command(
                    pair.destination, [&](rudiv::qsys::CommandSession& session) {
                        return rudiv::qsys::session::member_description(session, request.destination_library, name,
                                                                        item.member);
                    });
                auto described = co_await std::move(describe);
                exists = described.has_value();
            }
        }
        inspection.items.push_back({paths[i].source_path, paths[i].destination_path, exists});
    }
    co_return inspection;
}

}  // namespace

bool browsable_path(std::string_view native_path) {
    while (!native_path.empty() && native_path.front() == '/') native_path.remove_prefix(1);
    while (!native_path.empty() && native_path.back() == '/') native_path.remove_suffix(1);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = native_path.find('/', start);
        parts.push_back(native_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts.size() <= 2 && same_ignoring_case(parts.front(), "QSYS.LIB");
}

std::optional<json::object> container_entry(const rudiv::enrichment::ListingItem& item,
                                            std::string_view browsed_path) {
    const auto& entry = item.entry;
    std::string name;
    std::string type;
    if (entry.list_details) {
        name = entry.list_details->name;
        type = entry.list_details->object_type;
    } else if (entry.object_description) {
        name = entry.object_description->name;
        type = entry.object_description->object_type;
    } else {
        return std::nullopt;
    }
    std::string_view bare = type;
    bare = rudiv::qsys::bare_object_type(bare);
    std::string kind;
    if (same_ignoring_case(bare, "LIB")) kind = "library";
    else if (same_ignoring_case(bare, "FILE") && entry.object_kind == 1) kind = "sourceFile";
    else return std::nullopt;
    std::string_view base = browsed_path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string path = rudiv::qsys::native_path_for(std::string(base) + "/" + item.display_name);
    return json::object{{"kind", kind}, {"path", path}, {"title", name}};
}

namespace {

// Everything a running copy owns.
struct Running {
    transfer::EndpointPair pair;
    std::optional<transfer::CopyPlan> plan;
    transfer::OperationRecord record;
    std::optional<zezuz::Result<void>> outcome;
    std::atomic<bool> finished{false};
};

bool holds_sessions(const transfer::EndpointPair& pair) {
    return pair.source.command || pair.source.files || pair.destination.command || pair.destination.files;
}

// The copy of a confirmed preview: from now on it owns the pair's sessions;
// it runs the checked plan, whose clean-up ends both jobs and closes both
// file sessions, and then wakes the session's wait. Only a session the
// clean-up left open is closed here: closing what is gone already would
// report transports as unusable that were merely closed.
Awaitable<void> run_library_copy(std::shared_ptr<Running> state, transfer::CancelFlag cancel,
                                 transfer::ProgressSender progress, base::async::Notify* arrivals) {
    auto copied = co_await transfer::run_copy_plan(state->pair, *state->plan, cancel, &progress);
    state->record = std::move(copied.record);
    if (holds_sessions(state->pair)) {
        auto closed = co_await transfer::close_copy_sessions(state->pair);
        if (!closed) state->record.cleanup_warnings.push_back(closed.error().display());
    }
    state->outcome = std::move(copied.result);
    state->finished.store(true, std::memory_order_release);
    arrivals->notify_all();
}

class Session {
public:
    explicit Session(SessionConfig config) : config_(std::move(config)) {}

    Awaitable<base::Result<void>> run() {
        auto first = co_await config_.requests->recv();
        if (!first || !*first) co_return std::unexpected(text_failure(kPreviewRequired));
        if (auto* browse_request = std::get_if<BrowseRequest>(&**first)) co_return co_await browse(browse_request->path);
        if (auto* preview_request = std::get_if<PreviewRequest>(&**first)) co_return co_await copy(*preview_request);
        co_return std::unexpected(text_failure(kPreviewRequired));
    }

private:
    base::Result<void> write(const json::object& message) { return config_.writer->write(message); }

    Awaitable<zezuz::Result<zezuz::SignedOnContext>> sign_on(const std::string& host, const std::string& user,
                                                            const base::SecureString& password) {
        auto signing = zezuz::authentication::connect_signon(host, user, password.clone(), config_.ports,
                                                             zezuz::authentication::kSignonBudget, *config_.clock);
        co_return co_await std::move(signing);
    }

    Awaitable<zezuz::Result<rudiv::startup::ServiceSessions>> services(const zezuz::SignedOnContext& context) {
        auto starting = rudiv::startup::start_services(context, config_.ports.command_port, config_.ports.file_port,
                                                       rudiv::startup::StartupBudgets{.clock = *config_.clock});
        co_return co_await std::move(starting);
    }

    // The browse: the destination's QSYS root or one library, its containers.
    Awaitable<base::Result<void>> browse(const std::string& path) {
        auto context = co_await sign_on(config_.destination_host, config_.destination_user,
                                        config_.destination_password);
        if (!context) co_return std::unexpected(boxed(std::move(context.error())));
        auto sessions = co_await services(*context);
        if (!sessions) co_return std::unexpected(boxed(std::move(sessions.error())));
        std::optional<std::string> failure;
        json::array entries;
        json::array warnings;
        if (!browsable_path(rudiv::qsys::native_path_for(path))) {
            failure = "Browse QSYS or a destination library";
        } else {
            auto listing = co_await rudiv::filesystem::list_with_member_metadata(path, sessions->borrow(),
                                                                                rudiv::filesystem::ListingFilters{},
                                                                                false);
            if (!listing) {
                failure = listing.error().display();
            } else {
                for (const auto& item : listing->first)
                    if (auto container = container_entry(item, path)) entries.push_back(std::move(*container));
                for (const auto& warning : listing->second) warnings.emplace_back(warning);
            }
        }
        json::array cleanup;
        auto ending = base::async::timeout(*config_.clock, kCloseLimit,
                                           zezuz::remote_command::channel::end_job(std::move(sessions->command.channel)));
        auto ended = co_await std::move(ending);
        if (!ended) cleanup.emplace_back("remote-command job end timed out");
        else if (!*ended) cleanup.emplace_back(ended->error().display());
        else cleanup.emplace_back(nullptr);
        auto closing = base::async::timeout(*config_.clock, kCloseLimit, rudiv::ifs::close_connection(sessions->files));
        auto closed = co_await std::move(closing);
        if (!closed) cleanup.emplace_back("file connection close timed out");
        else if (!*closed) cleanup.emplace_back(closed->error().display());
        else cleanup.emplace_back(nullptr);
        if (failure) co_return std::unexpected(text_failure(*failure));
        co_return write(json::object{{"cleanupWarnings", std::move(cleanup)},
                                     {"entries", std::move(entries)},
                                     {"host", config_.destination_host},
                                     {"path", path},
                                     {"type", "copyContainers"},
                                     {"user", config_.destination_user},
                                     {"warnings", std::move(warnings)}});
    }

    // Reports a failure of the inspection or the destination check.
    Awaitable<base::Result<void>> report_preview_failure(transfer::EndpointPair& pair, const zezuz::ZezuzError& error) {
        auto closed = co_await transfer::close_copy_sessions(pair);
        auto written = write(json::object{{"category", category_name(error)},
                                          {"cleanupWarning", closed ? json::value(nullptr)
                                                                    : json::value(closed.error().display())},
                                          {"error", error.display()},
                                          {"type", "libraryCopyError"}});
        if (!written) co_return written;
        co_return base::Result<void>{};
    }

    Awaitable<base::Result<void>> copy(const PreviewRequest& preview) {
        // 1.-3. The selection, its identity, the plan.
        auto selection = preview_selection(config_.mount_id, config_.source_path, config_.ticket);
        if (!selection) co_return std::unexpected(text_failure(selection.error()));
        if (!same_ignoring_case(selection->host, config_.source_host) ||
            !same_ignoring_case(selection->user, config_.source_user) ||
            !same_ignoring_case(selection->library, preview.source_library))
            co_return std::unexpected(text_failure(kLibraryChanged));
        auto plan = plan_from_selection(*selection, preview);
        if (!plan) co_return std::unexpected(boxed(std::move(plan.error())));
        // 4. Sign-on to both hosts.
        auto source_context = co_await sign_on(config_.source_host, config_.source_user, config_.source_password);
        if (!source_context) co_return std::unexpected(boxed(std::move(source_context.error())));
        auto destination_context =
            co_await sign_on(config_.destination_host, config_.destination_user, config_.destination_password);
        if (!destination_context) co_return std::unexpected(boxed(std::move(destination_context.error())));
        // 5. The operation id.
        auto operation_id = transfer::new_operation_id();
        if (!operation_id) co_return std::unexpected(boxed(std::move(operation_id.error())));
        // 6.-7. Services and endpoints.
        auto started = co_await transfer::join_endpoint_sessions(services(*source_context),
                                                                 services(*destination_context));
        auto& [source_services, destination_services] = started;
        if (!source_services || !destination_services) {
            // The host that did start is closed again within the close limit.
            auto close_started = [this](rudiv::startup::ServiceSessions sessions) -> Awaitable<void> {
                auto closing = base::async::timeout(*config_.clock, kCloseLimit,
                                                    transfer::copy_step_a(std::move(sessions)));
                (void)co_await std::move(closing);
            };
            if (source_services) {
                co_await close_started(std::move(*source_services));
                co_return std::unexpected(boxed(std::move(destination_services.error())));
            }
            if (destination_services) co_await close_started(std::move(*destination_services));
            co_return std::unexpected(boxed(std::move(source_services.error())));
        }
        auto state = std::make_shared<Running>();
        state->pair = transfer::EndpointPair{
            make_endpoint("source", std::move(*source_services), *config_.clock),
            make_endpoint("destination", std::move(*destination_services), *config_.clock), *operation_id};
        // 8.-9. Inspection and the destination check.
        transfer::OperationRecord preview_record;
        auto inspected = co_await inspect_destinations(state->pair, plan->request, preview_record);
        if (!inspected) co_return co_await report_preview_failure(state->pair, inspected.error());
        const bool any_exists =
            std::any_of(inspected->items.begin(), inspected->items.end(), [](const auto& item) { return item.exists; });
        const bool can_execute = preview.overwrite || !any_exists;
        Inspection shown = std::move(*inspected);
        if (can_execute) {
            auto checked = co_await transfer::check_copy_destinations(plan->request, state->pair, preview_record);
            if (!checked) co_return co_await report_preview_failure(state->pair, checked.error());
            state->plan = std::move(*checked);
            auto again = co_await inspect_destinations(state->pair, state->plan->request, preview_record);
            if (!again) co_return co_await report_preview_failure(state->pair, again.error());
            shown = std::move(*again);
        }
        // 10. Where the copy lands.
        std::string destination_path = preview.destination_library;
        if (!shown.items.empty()) {
            destination_path = shown.items.front().destination;
            if (selection->kind != "library") {
                const auto slash = destination_path.rfind('/');
                if (slash != std::string::npos) destination_path.resize(slash);
            }
        }
        // 11. The preview.
        json::array source_paths;
        for (const auto& path : selection->paths) source_paths.emplace_back(path);
        namespace dl = transfer::destination_library;
        json::object message{{"canExecute", can_execute},
                             {"destinationHost", config_.destination_host},
                             {"destinationLibrary", preview.destination_library},
                             {"destinationLibraryPreview", dl::library_plan_json(shown.library)},
                             {"destinationPath", destination_path},
                             {"destinationUser", config_.destination_user},
                             {"items", dl::container_plans_json(shown.items)},
                             {"kind", selection->kind},
                             {"maximumArchiveBytes", preview.maximum_archive_bytes},
                             {"memberContainer", dl::optional_library_plan_json(shown.member_container)},
                             {"operationId", *operation_id},
                             {"overwrite", preview.overwrite},
                             {"sourceHost", config_.source_host},
                             {"sourceLibrary", preview.source_library},
                             {"sourcePaths", std::move(source_paths)},
                             {"sourceUser", config_.source_user},
                             {"targetRelease", preview.target_release},
                             {"type", "libraryCopyPreview"}};
        if (!write(message)) {
            auto closed = co_await transfer::close_copy_sessions(state->pair);
            if (!closed) co_return std::unexpected(boxed(std::move(closed.error())));
            co_return base::Result<void>{};
        }
        co_return co_await confirm(std::move(state), *selection, *operation_id);
    }


    Awaitable<base::Result<void>> close_and_report(Running& state, const std::string& operation_id) {
        auto closed = co_await transfer::close_copy_sessions(state.pair);
        if (!closed) co_return std::unexpected(boxed(std::move(closed.error())));
        co_return write(json::object{{"operationId", operation_id}, {"type", "libraryCopyClosed"}});
    }

    // Waiting for the driver's confirmation of the preview.
    Awaitable<base::Result<void>> confirm(std::shared_ptr<Running> state, const CopySelection& previewed,
                                          const std::string& operation_id) {
        for (;;) {
            auto item = co_await config_.requests->recv();
            if (!item) co_return co_await close_and_report(*state, operation_id);
            if (*item) {
                if (std::holds_alternative<CloseRequest>(**item)) co_return co_await close_and_report(*state, operation_id);
                if (auto* cancel = std::get_if<CancelRequest>(&**item); cancel && cancel->operation_id == operation_id)
                    co_return co_await close_and_report(*state, operation_id);
                if (auto* execute = std::get_if<ExecuteRequest>(&**item);
                    execute && execute->operation_id == operation_id && state->plan) {
                    co_return co_await start(std::move(state), previewed, operation_id);
                }
            }
            auto refused = write(json::object{
                {"error", kConfirmPreview}, {"operationId", operation_id}, {"type", "libraryCopyError"}});
            if (!refused) co_return refused;
        }
    }

    Awaitable<base::Result<void>> start(std::shared_ptr<Running> state, const CopySelection& previewed,
                                        const std::string& operation_id) {
        auto current = preview_selection(config_.mount_id, config_.source_path, config_.ticket);
        if (!current || *current != previewed) {
            auto closed = co_await transfer::close_copy_sessions(state->pair);
            if (!closed) co_return std::unexpected(boxed(std::move(closed.error())));
            co_return std::unexpected(text_failure(kSourceChanged));
        }
        auto cancel = transfer::new_cancel_flag();
        auto [progress_sender, progress] = base::async::watch<transfer::ProgressSnapshot>({});
        auto done = std::make_shared<base::async::Notify>();
        auto* arrivals = config_.arrivals;
        // Each published progress value wakes the wait as well.
        auto forward = [](base::async::WatchReceiver<transfer::ProgressSnapshot> watched,
                          base::async::Notify* arrivals) -> Awaitable<void> {
            while (co_await watched.changed()) arrivals->notify_all();
        };
        auto executor = co_await boost::asio::this_coro::executor;
        auto forwarding = base::async::spawn(executor, forward(progress_sender.subscribe(), arrivals));
        auto task = base::async::spawn(executor, run_library_copy(state, cancel, std::move(progress_sender), arrivals));
        std::mt19937 random{std::random_device{}()};
        bool reading = true;
        for (;;) {
            auto waiter = arrivals->register_waiter();
            std::array<int, 3> order{0, 1, 2};
            std::shuffle(order.begin(), order.end(), random);
            bool acted = false;
            for (int source : order) {
                if (source == 0 && state->finished.load(std::memory_order_acquire)) {
                    co_return write_result(*state, operation_id);
                }
                if (source == 1 && progress.has_changed()) {
                    const auto value = progress.borrow_and_update();
                    json::object line{{"bytesCopied", value.bytes_copied},
                                      {"operationId", value.operation_id},
                                      {"phase", transfer::to_string(value.phase)},
                                      {"totalBytes", value.total_bytes ? json::value(*value.total_bytes)
                                                                       : json::value(nullptr)},
                                      {"type", "libraryCopyProgress"}};
                    if (!write(line)) transfer::cancel(cancel);
                    acted = true;
                    break;
                }
                if (source == 2 && reading) {
                    auto item = config_.requests->try_recv();
                    if (!item && !config_.requests->finished()) continue;
                    acted = true;
                    if (!item || (*item && std::holds_alternative<CloseRequest>(**item))) {
                        transfer::cancel(cancel);
                        reading = false;
                        break;
                    }
                    if (*item) {
                        if (auto* c = std::get_if<CancelRequest>(&**item); c && c->operation_id == operation_id) {
                            transfer::cancel(cancel);
                            (void)write(json::object{{"operationId", operation_id}, {"type", "libraryCopyCancelling"}});
                            break;
                        }
                    }
                    (void)write(json::object{
                        {"error", kAlreadyRunning}, {"operationId", operation_id}, {"type", "libraryCopyError"}});
                    break;
                }
            }
            // The copy's end, its progress and the reader all poke `arrivals`.
            if (!acted) co_await waiter.wait();
        }
    }

    base::Result<void> write_result(Running& state, const std::string& operation_id) {
        const auto& outcome = *state.outcome;
        const bool ok = outcome.has_value() && state.record.destination_state == transfer::DestinationState::Verified;
        state.record.operation_id = operation_id;
        auto report = transfer::import::take_transfer_report(state.record);
        report.source_job = state.record.source_job;
        json::object line{{"category", outcome ? json::value(nullptr) : json::value(category_name(outcome.error()))},
                          {"error", outcome ? json::value(nullptr) : json::value(outcome.error().display())},
                          {"ok", ok},
                          {"operationId", operation_id},
                          {"report", report_json(report)},
                          {"type", "libraryCopyResult"}};
        return write(line);
    }

    SessionConfig config_;
};

}  // namespace

Awaitable<base::Result<void>> run_session(SessionConfig config) {
    Session session(std::move(config));
    co_return co_await session.run();
}

}  // namespace voduzo::library_copy
