/*
 * Runs one import session over a line-based message channel. The first request picks a job: list
 * libraries, open a package, or preview a restore, which a later execute can confirm. A detached
 * thread parses input into a queue; while a job runs, a helper task reads that queue and turns
 * cancel, close or end of input into the shared cancel flag. A preview stages the save file on the
 * destination host and keeps its session open until the matching execute or a closing request
 * arrives. Helpers are joined before a job's last line is written.
 */
#include "mount/src/archive_import/import_mode.hpp"

#include "mount/src/archive_export/evidence.hpp"
#include "mount/src/archive_export/mode_start.hpp"
#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_import/package/reader.hpp"
#include "mount/src/library_copy/requests.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "rudiv/src/service/connect.hpp"
#include "rudiv/src/filesystem/listing_filters.hpp"
#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/import/destination.hpp"
#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/import/names.hpp"
#include "rudiv/src/transfer/import/restore_plan.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace voduzo::archive_import {

using base::async::Awaitable;
namespace transfer = rudiv::transfer;
namespace fmt = voduzo::package;

namespace import_mode_detail {

constexpr std::string_view kValidating = "Package validation is already running";
constexpr std::string_view kInspecting = "Inspection is already running; request was not repeated";
constexpr std::string_view kConfirm = "Confirm the current executable preview before restoring";
constexpr std::string_view kRestoring = "Restore is already running; request was not repeated";

// Builds the error as a ZezuzError, so that category_of can later recover its category for the
// archiveImportError line.
base::BoxedError refusal(std::string text) {
    return base::box<zezuz::error::ZezuzError>(transfer::invalid_input(std::move(text)));
}

base::BoxedError boxed(zezuz::error::ZezuzError error) { return base::box<zezuz::error::ZezuzError>(std::move(error)); }

// The box may also hold errors of other types, such as the I/O and text errors of the package
// layer; those have no category of their own and are classified by from_boxed_error.
zezuz::error::ErrorCategory category_of(const base::BoxedError& error) {
    if (const auto* known = dynamic_cast<const zezuz::error::ZezuzError*>(error.get())) return known->category();
    return zezuz::error::from_boxed_error(error).category();
}

std::string_view policy_name(transfer::CreationPolicy policy) {
    return policy == transfer::CreationPolicy::CreateIfMissing ? "createIfMissing" : "existingOnly";
}

boost::json::array texts(const std::vector<std::string>& items) {
    boost::json::array out;
    for (const auto& item : items) out.push_back(boost::json::string(item));
    return out;
}

// Checks the form only: 64 hexadecimal digits in either case. Whether the id belongs to the
// package is left to the validation, which receives it as the expected id.
bool is_package_id(std::string_view id) {
    if (id.size() != 64) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Absent and null both give an empty optional, the two known names give their policy, and anything
// else, a value that is not a string included, is an error. The empty result must stay distinct
// from `existingOnly`: run_preview refuses any given member container policy for a package that is
// not a members selection.
std::expected<std::optional<transfer::CreationPolicy>, std::string> read_policy(const boost::json::object& object,
                                                                               std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || value->is_null()) return std::optional<transfer::CreationPolicy>{};
    if (value->is_string()) {
        if (value->as_string() == "existingOnly") return std::optional(transfer::CreationPolicy::ExistingOnly);
        if (value->as_string() == "createIfMissing") return std::optional(transfer::CreationPolicy::CreateIfMissing);
    }
    return std::unexpected("unknown variant of `" + std::string(key) +
                           "`, expected one of `existingOnly`, `createIfMissing`");
}

// The message writer shared by the session and its jobs, with the lock that
// keeps progress from being written once a job's last line is out.
struct Output {
    // Borrowed: the writer must outlive the session and the helper tasks that write through it.
    tool_lines::MessageWriter* writer;
    std::mutex progress_lock;
    // Guarded by progress_lock. while_serving opens it for a job that reports progress and closes
    // it when the job has returned.
    bool progress_open = true;

    base::Result<void> write(const boost::json::value& message) { return writer->write(message); }
    void notice(std::string_view text) {
        (void)write(boost::json::object{{"type", "archiveImportNotice"}, {"message", text}});
    }
};

// Writes each new progress value while the job runs; a failed write sets
// the cancel flag.
Awaitable<void> relay_progress(base::async::WatchReceiver<transfer::ProgressSnapshot> values, Output& out,
                               transfer::CancelFlag cancel) {
    while (co_await values.changed()) {
        const auto value = values.borrow();
        // Held across the test and the write, so while_serving cannot close the gate between them
        // and a progress line cannot follow the job's last line.
        std::lock_guard guard(out.progress_lock);
        // A value that arrives after the gate has closed is dropped; the loop itself ends through
        // changed() or the abort in while_serving.
        if (!out.progress_open) continue;
        if (!out.write(progress_json(value))) transfer::cancel(cancel);
    }
}

// Answers requests while a job runs: `cancel`, `close` and the end of input
// set the flag and end reading; anything else gets `notice`.
Awaitable<void> serve_requests(RequestQueue& queue, Output& out, transfer::CancelFlag cancel,
                               std::string_view notice, std::shared_ptr<bool> reading) {
    while (*reading) {
        auto item = co_await queue.recv();
        // An empty item is the end of input. An item holding an error is a line that could not be
        // parsed; it gets the same notice as a request that cannot be served now.
        if (!item || (*item && ((**item).type == Input::Type::Cancel || (**item).type == Input::Type::Close))) {
            transfer::cancel(cancel);
            *reading = false;
            break;
        }
        out.notice(notice);
    }
}

// A job on the session's task with requests and progress served beside it.
template <class T>
Awaitable<T> while_serving(Awaitable<T> job, RequestQueue& queue, Output& out, const transfer::CancelFlag& cancel,
                           std::string_view notice, std::shared_ptr<bool> reading,
                           base::async::WatchReceiver<transfer::ProgressSnapshot>* progress) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::optional<base::async::JoinHandle<void>> server;
    // A cancel, a close or the end of input during an earlier job has cleared the flag, and then
    // no further reader is started.
    if (*reading) {
        auto serving = serve_requests(queue, out, cancel, notice, reading);
        server.emplace(base::async::spawn(executor, std::move(serving)));
    }
    std::optional<base::async::JoinHandle<void>> relay;
    if (progress) {
        {
            // The gate has to be opened before the relay starts: the previous job left it closed,
            // and the restore's first progress values would be dropped.
            std::lock_guard guard(out.progress_lock);
            out.progress_open = true;
        }
        auto relaying = relay_progress(*progress, out, cancel);
        relay.emplace(base::async::spawn(executor, std::move(relaying)));
    }
    // The result is kept in a local and not returned at once, because the helpers still refer to
    // the queue and the output and must be stopped first.
    T result = co_await std::move(job);
    {
        // Taking the lock waits for a progress line that is being written; after that the closed
        // gate holds back any later one.
        std::lock_guard guard(out.progress_lock);
        out.progress_open = false;
    }
    // Each helper is aborted and then joined. Without the join a reader could still take a request
    // from the queue that is meant for the next job or for the wait for confirmation.
    for (auto* handle : {server ? &*server : nullptr, relay ? &*relay : nullptr}) {
        if (!handle) continue;
        handle->abort();
        (void)co_await handle->join();
    }
    co_return result;
}

Awaitable<base::Result<transfer::NativeEndpoint>> connect_destination(const Destination& destination,
                                                                      base::SecureString password) {
    using Result = base::Result<transfer::NativeEndpoint>;
    // Host and user are dereferenced here, so destination_values must have accepted the
    // destination first; it refuses missing and empty ones and also supplies the password.
    auto signing_on = zezuz::authentication::connect_signon(*destination.host, *destination.user, std::move(password),
                                                            destination.ports);
    auto signed_on = co_await std::move(signing_on);
    if (!signed_on) co_return Result(std::unexpected(boxed(std::move(signed_on.error()))));
    transfer::NativeEndpoint endpoint;
    endpoint.role = "destination";
    // run_preview builds the target of its copy command from this name. The file lies in QTEMP,
    // which is private to a job, so a fixed name does not collide between two sessions.
    endpoint.save_file_name = "IRARCHIVE";
    endpoint.outfile_name = "RSTOUT";
    auto connecting = rudiv::service::connect_command_service(*signed_on, destination.ports);
    auto opening = rudiv::service::connect_file_service(*signed_on, destination.ports);
    // Both outcomes are awaited before either is examined. When just one service could be reached,
    // the branches below end that one, so that no connection is left open on the host.
    auto command = co_await std::move(connecting);
    auto files = co_await std::move(opening);
    if (!command) {
        if (files) (void)co_await rudiv::ifs::close_connection(*files);
        co_return Result(std::unexpected(boxed(std::move(command.error()))));
    }
    if (!files) {
        auto ending = zezuz::remote_command::channel::end_job(std::move(command->channel));
        (void)co_await std::move(ending);
        co_return Result(std::unexpected(boxed(std::move(files.error()))));
    }
    // Read before the command service is moved into the endpoint on the next line.
    endpoint.command_ccsid = command->channel.job_ccsid();
    endpoint.command.emplace(std::move(*command));
    endpoint.files.emplace(std::move(*files));
    co_return endpoint;
}

// What the package validation hands on.
struct Validated {
    fmt::Manifest manifest;
    std::string id;
    boost::json::value description;
    // The extracted save file is deleted when the last holder lets go, so this value has to live
    // until the upload is over. run_session keeps it in its own frame for that reason.
    std::shared_ptr<fmt::TempFile> save_file;
};

}  // namespace import_mode_detail

namespace package {

// Runs the reader on the blocking pool: reading and hashing a large file would otherwise occupy a
// worker thread and delay the answer to a cancel.
Awaitable<base::Result<OpenedPackage>> validate_package(std::string path, OpenOptions options) {
    // Not a coroutine itself: the job owns the path and options.
    return base::async::spawn_blocking([path = std::move(path), options = std::move(options)] {
        auto opened = open_package(path, options);
        // The digests leave per-thread state in the TLS library (its error
        // stack, made on the first use in the process); the pool thread
        // gives it back rather than keeping it past the library's cleanup.
        OPENSSL_thread_stop();
        return opened;
    });
}

}  // namespace package

namespace import_mode_detail {

Awaitable<base::Result<Validated>> validate(std::string path, std::uint64_t budget, std::optional<std::string> expected,
                                            std::shared_ptr<std::atomic<bool>> cancel,
                                            std::filesystem::path temp_directory) {
    // A path no package can have is the caller's mistake, said before the
    // reader looks at the file.
    if (!package::is_package_path(path)) co_return std::unexpected(refusal(std::string(package::kChoosePackagePath)));
    package::OpenOptions options;
    // The caller's limit on the archive size; the evidence check below is handed a limit as well.
    options.maximum_archive_bytes = budget;
    options.expected_package_id = std::move(expected);
    options.cancel = cancel.get();  // the flag outlives the validation: this frame holds it
    options.temp_directory = std::move(temp_directory);
    // Passes the restore's own manifest rules into the package reader as a callback, so the
    // manifest is converted to the restore's form here. The error is boxed as a ZezuzError to keep
    // its category.
    options.check_evidence = [](const fmt::Manifest& manifest, std::uint64_t limit) -> base::Result<void> {
        auto checked = transfer::import::validate_manifest(archive_evidence(manifest), limit);
        if (!checked) return std::unexpected(boxed(std::move(checked.error())));
        return {};
    };
    auto opened = co_await package::validate_package(std::move(path), std::move(options));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The temporary file can only be moved, so it goes into shared ownership here and the result
    // stays easy to pass on.
    co_return Validated{std::move(opened->manifest), std::move(opened->id), std::move(opened->description),
                        std::make_shared<fmt::TempFile>(std::move(opened->save_file))};
}

// Copies the extracted save file into the staging directory of the
// destination, hashing what was sent, then has the host read it back.
Awaitable<zezuz::Result<void>> upload_save_file(transfer::NativeEndpoint& endpoint, int fd, std::uint64_t length,
                                                const std::string& sha256, const transfer::CancelFlag& cancel,
                                                transfer::OperationRecord& record, transfer::ProgressSender* progress) {
    // The target path is derived from the endpoint's staging directory, so create_staging has to
    // have run on this endpoint before.
    auto target = transfer::native::staging_archive_path(endpoint);
    if (!target) co_return zezuz::Result<void>(std::unexpected(std::move(target.error())));
    co_return co_await transfer::stream::upload_archive(endpoint, *target, fd, length, sha256, cancel, record,
                                                         progress);
}

boost::json::object item_json(const transfer::import::ItemDecision& item) {
    return {{"destination", item.destination}, {"exists", item.exists}, {"source", item.source}};
}

boost::json::object decision_json(const std::string& path, bool exists, bool create, bool allowed) {
    // `action` tells what will happen and `policy` what was permitted. A library that exists while
    // creation is allowed therefore shows `reuse` together with `createIfMissing`.
    return {{"action", create ? "create" : "reuse"},
            {"destination", path},
            {"exists", exists},
            {"policy", allowed ? "createIfMissing" : "existingOnly"}};
}

// The objects of an inspected save: {attribute, name, objectType, owner, text}.
boost::json::array saved_objects_json(const std::vector<transfer::inspection::SavedObject>& saved) {
    boost::json::array objects;
    for (const auto& o : saved) {
        objects.push_back(boost::json::object{{"attribute", o.identity.attribute},
                                              {"name", o.identity.name},
                                              {"objectType", o.identity.object_type},
                                              {"owner", o.owner},
                                              {"text", o.text}});
    }
    return objects;
}

boost::json::object inspection_json(const transfer::inspection::InspectedSave& save) {
    boost::json::array objects = saved_objects_json(save.objects);
    boost::json::array members;
    for (const auto& m : save.members) {
        members.push_back(boost::json::object{
            {"attribute", m.attribute}, {"member", m.member}, {"name", m.name}, {"objectType", m.object_type}});
    }
    return {{"members", std::move(members)},
            {"objects", std::move(objects)},
            {"saveCommand", save.save_command},
            {"savedRelease", save.release},
            {"sourceLibrary", save.library},
            {"warnings", boost::json::array{}}};
}

// Fixed texts for the user about what a preview leaves open; nothing is checked here. A members
// package gets five entries, any other three.
boost::json::array pending_checks(bool members) {
    boost::json::array out;
    out.push_back("Native restore authority, compatibility, locks and storage");
    if (members) {
        out.push_back("Saved source format, raw record fields and lossless destination conversion");
        out.push_back("Confirmed source-container creation/reuse and fresh destination definition");
    }
    out.push_back("Confirmed library creation/reuse, native creation authority and library properties");
    out.push_back("Fresh publication conflicts and destination verification");
    return out;
}

// A prepared preview: the destination session, its plan and whether it may run.
struct Prepared {
    // Held by pointer so that the session keeps its address when this struct is moved; run_preview
    // takes references to its record and endpoint.
    std::unique_ptr<transfer::import::DestinationSession> session;
    transfer::import::RestorePlan plan;
    // False when an item already exists and overwriting was not requested. run_session then
    // answers an execute with a notice and goes on waiting.
    bool executable = false;
};

// How the preview job ended.
// Its last line is written by the session once no request is served any
// more, so that nothing answers a request sent after that line.
struct PreviewEnd {
    // Three shapes occur: `error` alone when the operation never got as far as its announcement,
    // `line` alone when the staging has already been finished, and `line` with `prepared` when the
    // session is still open and the receiver has to finish it.
    std::optional<Prepared> prepared;  // waiting for execution
    std::optional<base::BoxedError> error;  // the session's error
    std::optional<boost::json::object> line;  // the preview, or the job's result or closing line
};

// `error` and `category` are always present and null without an error. `ok` is passed in
// separately because it can be false with no error at all, for instance when a restored item was
// not verified.
boost::json::object result_json(const std::optional<zezuz::error::ZezuzError>& error, bool ok,
                                const transfer::TransferReport& report) {
    return {{"type", "archiveImportResult"},
            {"ok", ok},
            {"error", error ? boost::json::value(error->display()) : boost::json::value(nullptr)},
            {"category", error ? boost::json::value(zezuz::error::to_string(error->category()))
                               : boost::json::value(nullptr)},
            {"report", library_copy::report_json(report)}};
}

}  // namespace import_mode_detail

using namespace import_mode_detail;

// Turns one line into a request or an error text. For requests with fields, unknown keys are
// refused first, then the fields are read in a fixed order and the first problem is the one
// reported. The input is filled only after all its fields have been read.
RequestItem parse_input(std::string_view line) {
    auto object = archive_export::request_object(line);
    if (!object) return std::unexpected(std::move(object.error()));
    // The view points into `object`, which has to stay alive while `type` is used. as_string
    // throws for a value of another kind, so this line relies on request_object having required a
    // string.
    const std::string_view type = (*object)["type"].as_string();
    Input input;
    archive_export::RecordFields fields(*object, type);
    auto fail = [](std::string text) -> RequestItem { return std::unexpected(std::move(text)); };
    // The two stopping requests return before any field is examined, so an extra key does not turn
    // them into errors.
    if (type == "cancel" || type == "close") {
        input.type = type == "cancel" ? Input::Type::Cancel : Input::Type::Close;
        return input;
    }
    if (type == "open") {
        if (auto others = fields.no_others({"path", "maximumArchiveBytes"}); !others) return fail(others.error());
        auto path = fields.text("path");
        if (!path) return fail(path.error());
        auto bytes = fields.count("maximumArchiveBytes");
        if (!bytes) return fail(bytes.error());
        input.type = Input::Type::Open;
        input.path = std::move(*path);
        input.maximum_archive_bytes = *bytes;
        return input;
    }
    if (type == "preview") {
        if (auto others = fields.no_others({"path", "expectedPackageId", "destination", "maximumArchiveBytes",
                                            "overwrite", "memberContainerPolicy", "libraryCreationPolicy"});
            !others)
            return fail(others.error());
        auto path = fields.text("path");
        if (!path) return fail(path.error());
        auto id = fields.text("expectedPackageId");
        if (!id) return fail(id.error());
        auto destination = fields.text("destination");
        if (!destination) return fail(destination.error());
        auto bytes = fields.count("maximumArchiveBytes");
        if (!bytes) return fail(bytes.error());
        auto overwrite = fields.flag("overwrite");
        if (!overwrite) return fail(overwrite.error());
        auto container = read_policy(*object, "memberContainerPolicy");
        if (!container) return fail(container.error());
        auto library = read_policy(*object, "libraryCreationPolicy");
        if (!library) return fail(library.error());
        input.type = Input::Type::Preview;
        input.path = std::move(*path);
        input.expected_package_id = std::move(*id);
        input.destination = std::move(*destination);
        input.maximum_archive_bytes = *bytes;
        // A missing flag counts as false, which makes a preview that finds existing items not
        // executable.
        input.overwrite = overwrite->value_or(false);
        // Stored still optional, so that run_preview can tell a policy that was given from one
        // that was left out.
        input.member_container_policy = *container;
        input.library_creation_policy = *library;
        return input;
    }
    if (type == "browse") {
        if (auto others = fields.no_others({"path"}); !others) return fail(others.error());
        auto path = fields.text("path");
        if (!path) return fail(path.error());
        input.type = Input::Type::Browse;
        input.path = std::move(*path);
        return input;
    }
    if (type == "execute") {
        if (auto others = fields.no_others({"operationId"}); !others) return fail(others.error());
        auto id = fields.text("operationId");
        if (!id) return fail(id.error());
        input.type = Input::Type::Execute;
        input.operation_id = std::move(*id);
        return input;
    }
    return fail("unknown variant `" + std::string(type) +
                "`, expected one of `open`, `preview`, `browse`, `execute`, `cancel`, `close`");
}

// Runs on the thread that run detaches. A line that cannot be parsed enters the queue as an error
// text: as the first request it fails the session, later it only earns a notice.
void read_requests(int fd, RequestQueue& queue) {
    const tool_lines::LineRules rules{.limit_text = std::string(kLimitText), .after_limit = tool_lines::AfterLimit::Stop};
    tool_lines::read_requests<Input>(fd, queue, rules, parse_input);
}

boost::json::object progress_json(const transfer::ProgressSnapshot& progress) {
    // `totalBytes` is null while the total is unknown, which keeps it apart from a real total of
    // 0.
    return {{"type", "archiveImportProgress"},
            {"operationId", progress.operation_id},
            {"phase", transfer::to_string(progress.phase)},
            {"bytesCopied", progress.bytes_copied},
            {"totalBytes",
             progress.total_bytes ? boost::json::value(*progress.total_bytes) : boost::json::value(nullptr)}};
}

// Converts the stored manifest into the restore's own form. It is called for the validation and
// again for the preview, where the names are then translated in that copy while the manifest keeps
// them as stored.
transfer::import::ArchiveEvidence archive_evidence(const fmt::Manifest& manifest) {
    transfer::import::ArchiveEvidence evidence;
    evidence.source_library = manifest.source_library;
    evidence.selection = package::selection_of(manifest);
    // Only an objects selection fills the second list, with the same items; for the other kinds it
    // keeps its default.
    if (const auto* objects = std::get_if<transfer::ObjectItems>(&evidence.selection)) {
        evidence.legacy_object_view = objects->items;
    }
    evidence.requested_target_release = manifest.requested_target_release;
    for (const auto& row : manifest.inventory) {
        evidence.inventory.push_back({row.name, row.object_type, row.member, row.attribute});
    }
    for (const auto& row : manifest.owners) evidence.owners.push_back({row.name, row.object_type, row.owner});
    evidence.source_name_ccsid = manifest.source_name_ccsid;
    evidence.archive_length = manifest.archive_bytes;
    evidence.archive_sha256 = manifest.archive_sha256;
    return evidence;
}

namespace import_mode_detail {

// The destination values in their order; the password is taken out.
base::Result<base::SecureString> destination_values(Destination& destination) {
    // All three tests come before the password is moved, so a refusal leaves the destination
    // unchanged. Their order also decides which missing value the user hears about first.
    if (!destination.host || destination.host->empty()) return std::unexpected(refusal("Destination host is required"));
    if (!destination.user || destination.user->empty())
        return std::unexpected(refusal("Destination profile is required"));
    if (!archive_export::usable_password(destination.password))
        return std::unexpected(refusal("Destination password is required"));
    // Moved out and then reset, so the destination, which lives as long as the session, no longer
    // holds the password. A second call on the same destination finds none.
    base::SecureString password = std::move(*destination.password);
    destination.password.reset();
    return password;
}

Awaitable<base::Result<void>> browse(SessionInputs& inputs, const std::string& path) {
    using Result = base::Result<void>;
    auto password = destination_values(inputs.destination);
    if (!password) co_return Result(std::unexpected(std::move(password.error())));
    std::string native = rudiv::qsys::native_path_for(path);
    // `rest` and the parts cut from it are views into `native`, which must therefore outlive them.
    std::string_view rest = native;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::vector<std::string_view> parts;
    // With "QSYS.LIB/MYLIB.LIB" the first slash is at 8, giving "QSYS.LIB"; the search goes on at
    // 9, finds no slash, and the remainder "MYLIB.LIB" is the last part. An empty path skips the
    // loop and leaves no parts.
    for (std::size_t at = 0; !rest.empty();) {
        const auto slash = rest.find('/', at);
        parts.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // Decided before the sign-on, so a wrong path costs no connection. A doubled slash in the
    // middle yields an empty part that counts too: "QSYS.LIB//MYLIB.LIB" has three parts and is
    // refused.
    if (parts.empty() || parts.size() > 2 || parts.front() != "QSYS.LIB") {
        co_return Result(std::unexpected(refusal("Browse QSYS or one destination library")));
    }
    auto connecting = connect_destination(inputs.destination, std::move(*password));
    auto endpoint = co_await std::move(connecting);
    if (!endpoint) co_return Result(std::unexpected(std::move(endpoint.error())));
    // The listing borrows its filters until it has been awaited.
    const rudiv::filesystem::ListingFilters no_filters{};
    auto listing_task = rudiv::filesystem::list_with_member_metadata(
        path, rudiv::qsys::CommandFileSessionPair{*endpoint->command, *endpoint->files}, no_filters, false);
    auto listing = co_await std::move(listing_task);
    // Both sessions are ended, each one's failure kept as a warning.
    boost::json::array cleanup;
    {
        // Both sessions are ended before the listing's result is looked at, so a failed listing
        // does not leave them open.
        auto ending = zezuz::remote_command::channel::end_job(std::move(endpoint->command->channel));
        auto ended = co_await std::move(ending);
        // The position carries the meaning: the first element stands for the command job, the
        // second for the file connection, and null says that ending it worked.
        cleanup.push_back(ended ? boost::json::value(nullptr) : boost::json::value(ended.error().display()));
        auto closing = rudiv::ifs::close_connection(*endpoint->files);
        auto closed = co_await std::move(closing);
        cleanup.push_back(closed ? boost::json::value(nullptr) : boost::json::value(closed.error().display()));
    }
    if (!listing) co_return Result(std::unexpected(boxed(std::move(listing.error()))));
    boost::json::array entries;
    for (const auto& item : listing->first) {
        const auto& entry = item.entry;
        const std::string* name = nullptr;
        std::string_view type;
        // The list details are preferred over the object description when both are present; an
        // entry with neither has no name to show and is skipped.
        if (entry.list_details) {
            name = &entry.list_details->name;
            type = entry.list_details->object_type;
        } else if (entry.object_description) {
            name = &entry.object_description->name;
            type = entry.object_description->object_type;
        } else {
            continue;
        }
        type = rudiv::qsys::bare_object_type(type);
        // Only libraries are sent; entries of other types are left out without a warning.
        if (type == "LIB") entries.push_back(boost::json::string(*name));
    }
    co_return inputs.writer->write(boost::json::object{{"type", "archiveImportLibraries"},
                                                       {"entries", std::move(entries)},
                                                       {"warnings", texts(listing->second)},
                                                       {"cleanupWarnings", std::move(cleanup)}});
}

// The destination inspection: sign-on, staging, upload, listing, evidence,
// destination decisions and the preview line.
Awaitable<PreviewEnd> run_preview(const Input& request, const Validated& package, base::SecureString password,
                                      const Destination& destination, const transfer::CancelFlag& cancel,
                                      transfer::ProgressSender* progress, Output& out) {
    PreviewEnd end;
    auto operation_id = transfer::new_operation_id();
    if (!operation_id) {
        // Failures up to the sign-on go into `error` and not into a result line: no operation id
        // has been announced yet, so the whole session fails with this error.
        end.error = boxed(std::move(operation_id.error()));
        co_return end;
    }
    auto connecting = connect_destination(destination, std::move(password));
    auto endpoint = co_await std::move(connecting);
    if (!endpoint) {
        end.error = std::move(endpoint.error());
        co_return end;
    }
    auto session = std::make_unique<transfer::import::DestinationSession>();
    session->session_id = *operation_id;
    // The restore plan built at the end carries the same id and the same generation, which ties it
    // to this session.
    session->generation = 1;
    session->endpoint = std::move(*endpoint);
    session->cancel = cancel;
    // Points to the sender in run_session's frame. The session keeps the pointer after this
    // function has returned, so the sender must live until the restore is over.
    session->progress = progress;
    // A reference into the heap-allocated session: the steps below fill the record that the
    // session itself owns.
    transfer::OperationRecord& record = session->record;
    record.operation_id = *operation_id;
    record.source_library = package.manifest.source_library;
    record.destination_job = session->endpoint.command->channel.job_name();

    // The operation is announced once the destination's services run, before
    // anything is staged; a cancel that came first, or an announcement that
    // cannot be written, closes it (nothing is on the host yet).
    const bool announced =
        !transfer::is_cancelled(cancel) &&
        out.write(boost::json::object{{"type", "archiveImportStarted"}, {"operationId", *operation_id}}).has_value();
    if (!announced) {
        auto finishing = transfer::import::finish_staging(*session);
        auto report = co_await std::move(finishing);
        end.line = boost::json::object{{"type", "archiveImportClosed"}, {"report", library_copy::report_json(report)}};
        co_return end;
    }

    // A failure from here on is the job's result line; the staging goes.
    auto fail = [&](zezuz::error::ZezuzError error) -> Awaitable<PreviewEnd> {
        // The staging is finished before the line is built, so the report is the one that
        // finish_staging returns.
        auto finishing = transfer::import::finish_staging(*session);
        auto report = co_await std::move(finishing);
        // Tested after the cleanup. A step that failed because of a cancel, or a cancel that
        // arrived during the cleanup, is thus reported as closed and not as an error.
        if (transfer::is_cancelled(cancel)) {
            end.line = boost::json::object{{"type", "archiveImportClosed"}, {"report", library_copy::report_json(report)}};
        } else {
            end.line = result_json(error, false, report);
        }
        // Moves `end` out of the enclosing function, so this may run once only and nothing may use
        // `end` afterwards.
        co_return std::move(end);
    };
    std::optional<zezuz::error::ZezuzError> failure;
    transfer::NativeEndpoint& host = session->endpoint;
    transfer::inspection::InspectedSave listing;
    transfer::import::ArchiveEvidence evidence = archive_evidence(package.manifest);
    std::optional<transfer::CopyRequest> restore_request;
    std::optional<transfer::import::MemberDestination> decisions;
    // The block runs once; it gives the steps a common exit. Each one that fails stores its error
    // and breaks, and the cleanup is awaited in a single place behind the block.
    do {
        // Comes before the staging is created, so a policy that does not fit the package is
        // refused without putting anything on the host.
        if (request.member_container_policy && package.manifest.kind != fmt::SelectionKind::Members) {
            failure = transfer::invalid_input("Source-file creation policy requires a members package");
            break;
        }
        if (auto created = co_await transfer::native::create_staging(host, record, cancel); !created) {
            failure = std::move(created.error());
            break;
        }
        if (auto phase = transfer::report_phase(transfer::TransferPhase::Transferring, cancel, record, progress);
            !phase) {
            failure = std::move(phase.error());
            break;
        }
        // The descriptor stays owned by the package's temporary file; the caller keeps that file
        // alive while this coroutine runs.
        auto uploading = upload_save_file(host, package.save_file->fd(), package.manifest.archive_bytes,
                                          package.manifest.archive_sha256, cancel, record, progress);
        if (auto uploaded = co_await std::move(uploading); !uploaded) {
            failure = std::move(uploaded.error());
            break;
        }
        if (auto phase = transfer::report_phase(transfer::TransferPhase::Importing, cancel, record, progress);
            !phase) {
            failure = std::move(phase.error());
            break;
        }
        auto archive = transfer::native::staging_archive_path(host);
        if (!archive) {
            failure = std::move(archive.error());
            break;
        }
        // Turns the uploaded stream file into a save file in QTEMP. No character conversion,
        // fixed-length records without line ends and no tab expansion together keep the binary
        // content unaltered. QTEMP belongs to the job that runs the command, so the later steps
        // have to use the same command connection.
        auto copying = transfer::native::run_copy_command(
            host,
            "QSYS/CPYFRMSTMF FROMSTMF('" + *archive + "') TOMBR('/QSYS.LIB/QTEMP.LIB/" + host.save_file_name +
                ".FILE') MBROPT(*REPLACE) CVTDTA(*NONE) ENDLINFMT(*FIXED) TABEXPN(*NO)",
            record);
        if (auto copied = co_await std::move(copying); !copied) {
            failure = std::move(copied.error());
            break;
        }
        if (auto phase = transfer::report_phase(transfer::TransferPhase::CheckingArchive, cancel, record, progress);
            !phase) {
            failure = std::move(phase.error());
            break;
        }
        // The page source is named: the listing holds it by reference.
        const auto pages = transfer::inspection::host_page_source();
        auto listing_task = transfer::inspection::list_save_file(host, cancel, pages);
        auto listed = co_await std::move(listing_task);
        if (!listed) {
            failure = std::move(listed.error());
            break;
        }
        listing = std::move(*listed);
        // The translation takes a 16-bit CCSID. 65535 still enters this branch; a larger value
        // skips it, and the names stay as the manifest has them.
        if (host.command_ccsid <= 0xFFFF) {
            auto translated =
                transfer::import::translate_evidence_names(evidence, static_cast<std::uint16_t>(host.command_ccsid));
            if (!translated) {
                failure = std::move(translated.error());
                break;
            }
            evidence = std::move(*translated);
        }
        // Has to follow the translation, so that the manifest's names and those the host listed
        // are compared in the same form.
        if (auto proven = transfer::import::check_native_provenance(evidence, listing); !proven) {
            failure = std::move(proven.error());
            break;
        }
        transfer::import::ImportOptions options{.destination = request.destination,
                                                .overwrite = request.overwrite,
                                                .member_container_policy = request.member_container_policy,
                                                .library_creation_policy = request.library_creation_policy};
        // Built from the translated evidence, so the restore asks for names as the destination job
        // writes them.
        auto built = transfer::import::build_restore_request(evidence, options);
        if (!built) {
            failure = std::move(built.error());
            break;
        }
        restore_request = std::move(*built);
        auto deciding = transfer::import::prepare_member_destination(host, *restore_request, record);
        auto decided = co_await std::move(deciding);
        if (!decided) {
            failure = std::move(decided.error());
            break;
        }
        decisions = std::move(*decided);
        // The destination as seen now: the execution refuses a library that
        // appeared, went or changed in between.
        transfer::destination_library::record_preview_snapshot(*restore_request, decisions->library.description);
        // A cancel that came in while the destination was being examined ends here in the closing
        // line, before a preview is assembled.
        if (auto checked = transfer::check_cancelled(cancel); !checked) {
            failure = std::move(checked.error());
            break;
        }
    } while (false);
    // The coroutine reaches its captures through the `fail` object, so it must be awaited while
    // that object exists, as it is here.
    if (failure) co_return co_await fail(std::move(*failure));

    bool any_exists = false;
    boost::json::array items;
    for (const auto& item : decisions->items) {
        any_exists = any_exists || item.exists;
        items.push_back(item_json(item));
    }
    // With three items of which one exists, the preview can run only if overwriting was requested;
    // with none existing it can run either way.
    const bool executable = request.overwrite || !any_exists;
    const auto& library = decisions->library;
    // Taken as a string of its own, because the decisions are moved into the plan before the
    // preview line is built. Without a path from the decision, a library MYLIB gives
    // "/QSYS.LIB/MYLIB.LIB".
    const std::string library_path =
        library.path.empty() ? "/QSYS.LIB/" + restore_request->destination_library + ".LIB" : library.path;
    // Stays null when there is no decision about a source file, so the key is present in every
    // preview.
    boost::json::value container = nullptr;
    if (decisions->container) {
        const auto& c = *decisions->container;
        container = decision_json(c.path, c.exists, c.create, c.creation_enabled);
    }
    // Copies are stored because the listing is still needed for the preview line. This has to
    // happen before the next statement moves the session away.
    session->pinned = transfer::import::PinnedArchive{evidence, listing};
    Prepared prepared{.session = std::move(session),
                      .plan = transfer::import::RestorePlan{.session_id = *operation_id,
                                                            .generation = 1,
                                                            .request = std::move(*restore_request),
                                                            .destination = std::move(*decisions)},
                      .executable = executable};
    const bool members = package.manifest.kind == fmt::SelectionKind::Members;
    end.line = boost::json::object{
        {"type", "archiveImportPreview"},
        {"operationId", *operation_id},
        {"packageId", package.id},
        {"canExecute", executable},
        {"overwrite", request.overwrite},
        {"destination", request.destination.empty() ? boost::json::value(nullptr)
                                                    : boost::json::value(request.destination)},
        {"items", std::move(items)},
        {"destinationLibrary",
         decision_json(library_path, library.exists, library.create, library.creation_allowed)},
        {"memberContainer", std::move(container)},
        {"pendingChecks", pending_checks(members)},
        {"inspection", inspection_json(listing)}};
    // Handed on even when the preview is not executable: the staging then stays until a cancel, a
    // close or the end of input lets run_session finish it.
    end.prepared = std::move(prepared);
    co_return end;
}

}  // namespace import_mode_detail

Awaitable<base::Result<void>> run_session(SessionInputs inputs) {
    using Result = base::Result<void>;
    RequestQueue& queue = *inputs.requests;
    Output out{inputs.writer};
    // The first request chooses the job.
    auto first = co_await queue.recv();
    if (!first) co_return Result(std::unexpected(refusal("An open, browse or preview request is required")));
    if (!*first) co_return Result(std::unexpected(refusal("Invalid request: " + first->error())));
    const Input request = std::move(**first);
    auto cancel = transfer::new_cancel_flag();
    switch (request.type) {
    case Input::Type::Browse: co_return co_await browse(inputs, request.path);
    case Input::Type::Execute:
    case Input::Type::Cancel:
    case Input::Type::Close:
        co_return Result(std::unexpected(refusal("Open or preview the package before execution")));
    case Input::Type::Preview:
        // The form of the id is checked before the package is opened, so a preview without a
        // usable id costs no reading.
        if (!is_package_id(request.expected_package_id)) {
            co_return Result(std::unexpected(refusal("Open and validate the package before requesting a preview")));
        }
        break;
    case Input::Type::Open: break;
    }

    // Validating, on the blocking pool, while requests are answered.
    auto reading = std::make_shared<bool>(true);
    std::optional<std::string> expected;
    // Set for a preview only, so the package must be the one that was opened before; an open
    // request has no earlier id to compare with.
    if (request.type == Input::Type::Preview) expected = request.expected_package_id;
    auto validating = validate(request.path, request.maximum_archive_bytes, expected, cancel, inputs.temp_directory);
    auto validation = co_await while_serving<base::Result<Validated>>(std::move(validating), queue, out, cancel,
                                                                      kValidating, reading, nullptr);
    // An error is passed on even if a cancel was requested; the closing line below is for a
    // validation that completed although the flag was set.
    if (!validation) co_return Result(std::unexpected(std::move(validation.error())));
    if (transfer::is_cancelled(cancel)) {
        co_return out.write(boost::json::object{{"type", "archiveImportClosed"}, {"cancelled", true}});
    }
    // An open request ends the session here, before any destination value is needed. A preview
    // comes in a session of its own and validates the package again.
    if (request.type == Input::Type::Open) {
        co_return out.write(boost::json::object{{"type", "archiveImportOpened"}, {"package", validation->description}});
    }

    // Inspecting on the destination.
    auto password = destination_values(inputs.destination);
    if (!password) co_return Result(std::unexpected(std::move(password.error())));
    // One channel serves both the preview and the restore, because the prepared session keeps its
    // pointer to this sender.
    auto [sender, receiver] = base::async::watch(transfer::ProgressSnapshot{});
    auto previewing = run_preview(request, *validation, std::move(*password), inputs.destination, cancel, &sender,
                                      out);
    auto previewed = co_await while_serving<PreviewEnd>(std::move(previewing), queue, out, cancel, kInspecting,
                                                        reading, &receiver);
    if (previewed.error) co_return Result(std::unexpected(std::move(*previewed.error)));
    // Without a prepared session the staging has already been finished, so writing the line is all
    // that is left.
    if (!previewed.prepared) co_return out.write(*previewed.line);
    Prepared& prepared = *previewed.prepared;
    // Ends the prepared operation: finishes the staging, then reports. The id is added only once
    // the preview line has been sent.
    auto close_operation = [&](bool with_id) -> Awaitable<Result> {
        auto finishing = transfer::import::finish_staging(*prepared.session);
        auto report = co_await std::move(finishing);
        boost::json::object closed{{"type", "archiveImportClosed"}, {"report", library_copy::report_json(report)}};
        if (with_id) closed["operationId"] = prepared.plan.session_id;
        co_return out.write(closed);
    };
    // Catches a cancel that arrived between the last test in run_preview and the end of its
    // reader. The session is live by then, so its staging has to be finished here.
    if (transfer::is_cancelled(cancel)) co_return co_await close_operation(false);
    // If the preview cannot be delivered, nobody can confirm it: the staging is finished and the
    // write error becomes the session's result.
    if (auto written = out.write(*previewed.line); !written) {
        auto finishing = transfer::import::finish_staging(*prepared.session);
        (void)co_await std::move(finishing);
        co_return written;
    }

    // Waiting for the confirmation of this preview.
    for (;;) {
        std::optional<RequestItem> item;
        if (*reading) item = co_await queue.recv();
        // No item, whether the input ended or reading had stopped before, is treated like a cancel
        // or close.
        if (!item || (*item && ((**item).type == Input::Type::Cancel || (**item).type == Input::Type::Close))) {
            co_return co_await close_operation(true);
        }
        // An execute counts only with this preview's id and only if the preview may run. Anything
        // else, an execute with another id or an unreadable line included, gets the notice and the
        // wait goes on.
        if (*item && (**item).type == Input::Type::Execute && (**item).operation_id == prepared.plan.session_id &&
            prepared.executable) {
            break;
        }
        if (!out.write(boost::json::object{{"type", "archiveImportNotice"}, {"message", kConfirm}})) {
            // With the output gone no confirmation can be asked for, so the staging is finished
            // and the session ends without an error.
            auto finishing = transfer::import::finish_staging(*prepared.session);
            (void)co_await std::move(finishing);
            co_return Result{};
        }
    }

    // Restoring.
    auto restoring = transfer::import::execute_restore_plan(*prepared.session, prepared.plan);
    // The same cancel flag and progress channel are used as for the preview; a cancel from here on
    // reaches the running restore.
    auto restored = co_await while_serving<transfer::import::RestoreOutcome>(std::move(restoring), queue, out, cancel,
                                                                            kRestoring, reading, &receiver);
    std::optional<zezuz::error::ZezuzError> error;
    if (!restored.result) error = restored.result.error();
    // Success needs three things: no error, a destination state of Verified, and each item
    // verified. One unverified item among three makes `ok` false although `error` stays null.
    bool ok = !error && restored.receipt.destination_state == transfer::DestinationState::Verified;
    for (const auto& item : restored.receipt.items) ok = ok && item.verified;
    co_return out.write(result_json(error, ok, restored.receipt));
}

base::Result<void> run(ModeOptions options) {
    // Declared before the runtime and so destroyed after it, which keeps the writer in existence
    // for tasks that still refer to it.
    tool_lines::MessageWriter writer(options.out_fd);
    auto queue = std::make_shared<RequestQueue>();
    const int in_fd = options.in_fd;
    // Detached because the thread may be blocked reading when the session ends, and joining it
    // would wait for more input. Its own shared pointer keeps the queue alive for as long as it
    // runs.
    std::thread([queue, in_fd] { read_requests(in_fd, *queue); }).detach();
    base::async::Runtime runtime({.worker_threads = 2});
    SessionInputs inputs{.requests = queue.get(), .destination = std::move(options.destination), .writer = &writer};
    auto result = runtime.block_on(run_session(std::move(inputs)));
    // The session takes no more requests from here on, while the reading thread may still be
    // running.
    queue->leave();
    // Covers errors that did not become a result line, such as a refused request or a failed
    // sign-on. A failure of this write is ignored, since the caller receives the error anyway.
    if (!result) {
        (void)writer.write(boost::json::object{{"type", "archiveImportError"},
                                               {"category", zezuz::error::to_string(category_of(result.error()))},
                                               {"error", result.error()->display()}});
    }
    return result;
}

}  // namespace voduzo::archive_import
