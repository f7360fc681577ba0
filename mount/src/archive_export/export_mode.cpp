/*
 * Runs one archive export per process and talks to its client in JSON messages. run() checks the
 * options and environment, starts a thread that feeds parsed requests into a queue, and blocks on
 * run_session, which takes the first request, prepares destination, staging file and selection,
 * and then awaits run_export beside two helper tasks: one relays progress, the other answers later
 * requests. These share the message writer and the cancel flag, while a lock and a flag decide
 * when byte progress ends. A failure before the engine's export call surfaces as an
 * archiveExportError line; a failed export or packaging step after it gives an archiveExportResult
 * with ok false and a report.
 */
#include "mount/src/archive_export/export_mode.hpp"

#include "mount/src/archive_export/evidence.hpp"
#include "mount/src/archive_export/mode_start.hpp"
#include "mount/src/archive_export/package/temp_file.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "rudiv/src/service/connect.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace voduzo::archive_export {

using base::async::Awaitable;
namespace transfer = rudiv::transfer;

namespace export_mode_detail {

constexpr std::string_view kRequestRequired = "An export request is required";
constexpr std::string_view kNotRepeated = "Export already started; request was not repeated";
constexpr std::string_view kOtherSource = "Select an item on the expected source mount";
constexpr std::string_view kSelectionChanged = "The source selection changed; reopen Save to file";
constexpr std::string_view kNoReceipt = "Export did not return a verified receipt";
constexpr std::string_view kSelectionKinds = "Select one library, objects from one library, or members from one source file";

base::BoxedError text_failure(std::string_view text) { return base::text_error(std::string(text)); }

// Equal byte for byte, ASCII letters matched regardless of case.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Must come before the loop, which indexes b with positions taken from a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Adds 32 to A-Z, so 'Q' (81) becomes 'q' (113). Working on unsigned bytes, without the C
        // locale, leaves the bytes of non-ASCII text as they are, so those must match exactly.
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The staging save file as the engine's archive output, written to the
// descriptor at once. The file is new (created exclusively, owner only) and
// written by nothing else, so it gives its bytes back for the verify read to
// compare with the host's.
class StagingOutput final : public transfer::stream::HeldFileOutput {
public:
    explicit StagingOutput(int fd) : HeldFileOutput(fd) {}
    // Reports success without doing anything: the bytes are forced to disk once, by the fsync in
    // run_export after the engine has finished, not at each flush the engine asks for.
    Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
};

std::string_view phase_name(transfer::TransferPhase phase) { return transfer::to_string(phase); }

// Shares its type with the success message, so a client has to look at ok to tell them apart. The
// report goes along because commands may already have run on the host and left cleanup warnings
// worth showing.
boost::json::object failure_result(std::string error, boost::json::object report) {
    return {{"type", "archiveExportResult"}, {"ok", false}, {"error", std::move(error)}, {"report", std::move(report)}};
}

boost::json::object file_json(const package::PackageFile& file) {
    return {{"archiveBytes", file.archive_bytes},
            {"packageBytes", file.package_bytes},
            {"path", file.path},
            {"sha256", file.sha256}};
}

// Closes what the engine did not take over: the sessions of an endpoint
// that never reached the export.
void close_sessions(transfer::NativeEndpoint& endpoint) {
    // Resetting an empty optional does nothing, so this also serves the path where the command
    // session is open but the file service could not be reached.
    endpoint.command.reset();
    endpoint.files.reset();
}

}  // namespace export_mode_detail

using namespace export_mode_detail;

// Turns one line into a request or an error text. For example, an export with outputPath "/tmp/a",
// maximumArchiveBytes 1000000 and targetRelease "*CURRENT" gives an Input with those three values
// and overwrite false.
RequestItem parse_input(std::string_view line) {
    auto object = request_object(line);
    if (!object) return std::unexpected(std::move(object.error()));
    const std::string_view type = (*object)["type"].as_string();
    Input input;
    // cancel and close return before the field checks below, so the other members of Input keep
    // their defaults and must not be relied on for these types.
    if (type == "cancel") {
        input.type = Input::Type::Cancel;
        return input;
    }
    if (type == "close") {
        input.type = Input::Type::Close;
        return input;
    }
    if (type != "export") {
        return std::unexpected("unknown variant `" + std::string(type) + "`, expected one of `export`, `cancel`, `close`");
    }
    RecordFields fields(*object, "export");
    // Unlisted keys are refused before the values are read, so a misspelt "overwriteFile" ends in
    // an error instead of passing for an absent overwrite.
    if (auto others = fields.no_others({"outputPath", "maximumArchiveBytes", "targetRelease", "overwrite"}); !others)
        return std::unexpected(std::move(others.error()));
    auto path = fields.text("outputPath");
    if (!path) return std::unexpected(std::move(path.error()));
    auto bytes = fields.count("maximumArchiveBytes");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto release = fields.text("targetRelease");
    if (!release) return std::unexpected(std::move(release.error()));
    auto overwrite = fields.flag("overwrite");
    if (!overwrite) return std::unexpected(std::move(overwrite.error()));
    input.output_path = std::move(*path);
    input.maximum_archive_bytes = *bytes;
    input.target_release = std::move(*release);
    // overwrite is the one optional field: the outer layer of the result was checked above, the
    // inner one is empty when the key is absent, and absent counts as no permission to replace.
    input.overwrite = overwrite->value_or(false);
    return input;
}

// Runs on the detached thread that run() starts and meets the session through the queue alone;
// parse_input runs here too, so it must stay free of session state.
void read_requests(int fd, RequestQueue& queue) {
    const tool_lines::LineRules rules{.limit_text = std::string(kLimitText),
                                      .after_limit = tool_lines::AfterLimit::NextLine};
    tool_lines::read_requests<Input>(fd, queue, rules, parse_input);
}

// The result has two layers: no value at all is treated by the callers as the end of input, while
// a value may still hold the error text of a line that did not parse.
Awaitable<std::optional<RequestItem>> next_request(RequestQueue& queue) { co_return co_await queue.recv(); }

base::Result<void> write_message(tool_lines::MessageWriter& writer, const boost::json::value& message) {
    return writer.write(message);
}

// Keeps the commands and their messages in the order they were recorded; with no commands the
// report carries an empty array, not a missing key.
boost::json::array command_outcomes_json(const std::vector<transfer::CommandRecord>& commands) {
    boost::json::array out;
    for (const auto& record : commands) {
        boost::json::array messages;
        for (const auto& m : record.reply.messages) {
            messages.push_back(boost::json::object{{"id", m.id}, {"severity", m.severity}, {"text", m.text}});
        }
        out.push_back(boost::json::object{
            {"command", record.command}, {"messages", std::move(messages)}, {"returnCode", record.reply.return_code}});
    }
    return out;
}

// Reads the record and the warnings but never outcome.result, so it can be called for a failed
// export as well as a finished one.
boost::json::object report_json(const transfer::export_::ExportOutcome& outcome) {
    boost::json::array warnings;
    for (const auto& w : outcome.warnings) warnings.push_back(boost::json::string(w));
    boost::json::array cleanup;
    for (const auto& w : outcome.record.cleanup_warnings) cleanup.push_back(boost::json::string(w));
    return {{"bytesExported", outcome.record.bytes_copied},
            {"cleanupWarnings", std::move(cleanup)},
            {"commands", command_outcomes_json(outcome.record.commands)},
            {"operationId", outcome.record.operation_id},
            {"phase", phase_name(outcome.record.phase)},
            {"remoteOutcomeUnknown", outcome.remote_outcome_unknown},
            {"sourceJob", outcome.record.source_job},
            {"warnings", std::move(warnings)}};
}

zezuz::Result<transfer::ExportRequest> request_from_selection(const CopySelection& selection,
                                                             std::uint64_t maximum_archive_bytes,
                                                             std::string_view target_release) {
    // Starts out as the refusal, which is what an unknown kind returns unchanged; the three known
    // kinds overwrite it.
    zezuz::Result<transfer::ExportRequest> request = std::unexpected(transfer::invalid_input(std::string(kSelectionKinds)));
    if (selection.kind == "library") {
        // A library selection has exactly one path. Without this test front() would read from an
        // empty vector, and with two paths the second would be dropped in silence.
        if (selection.paths.size() != 1) return std::unexpected(transfer::invalid_input(std::string(kSelectionKinds)));
        request = transfer::export_request_for_container(selection.paths.front(), maximum_archive_bytes);
    } else if (selection.kind == "objects") {
        request = transfer::object_export_request(selection.paths, maximum_archive_bytes);
    } else if (selection.kind == "members") {
        request = transfer::member_export_request(selection.paths, maximum_archive_bytes);
    } else {
        return request;
    }
    if (!request) return request;
    // The release is applied last and in one place, so the three kinds treat it alike, and a
    // request that was already refused does not get this far.
    return transfer::with_target_release(std::move(*request), target_release);
}

zezuz::Result<transfer::ExportRequest> plan_export(const CopySelection& selection, const Input& request) {
    return request_from_selection(selection, request.maximum_archive_bytes, request.target_release);
}

Awaitable<base::Result<boost::json::object>> run_export(ExportRun run) {
    using Result = base::Result<boost::json::object>;
    // The source, resolver, writer and progress sender are pointers into run_session's frame. They
    // stay valid because run_session awaits this coroutine to its end.
    const SourceConnection& source = *run.source;
    // 1. Sign-on.
    auto signing_on = zezuz::authentication::connect_signon(source.host, source.user, source.password.clone(),
                                                            source.ports);
    auto signed_on = co_await std::move(signing_on);
    if (!signed_on) co_return Result(std::unexpected(base::box<zezuz::error::ZezuzError>(std::move(signed_on.error()))));
    // 2. The operation id.
    auto operation_id = transfer::new_operation_id();
    // Made before a service session is opened, so a failure here has nothing to close. The same id
    // goes into the started message and to the engine.
    if (!operation_id) co_return Result(std::unexpected(base::box<zezuz::error::ZezuzError>(std::move(operation_id.error()))));
    // 3. The command and file services.
    transfer::NativeEndpoint endpoint;
    endpoint.role = "source";
    endpoint.save_file_name = "IRARCHIVE";
    endpoint.outfile_name = "SAVEOUT";
    {
        auto connecting = rudiv::service::connect_command_service(*signed_on, source.ports);
        auto command = co_await std::move(connecting);
        if (!command) co_return Result(std::unexpected(base::box<zezuz::error::ZezuzError>(std::move(command.error()))));
        // Read before the next line moves the command session away.
        endpoint.command_ccsid = command->channel.job_ccsid();
        endpoint.command.emplace(std::move(*command));
        auto opening = rudiv::service::connect_file_service(*signed_on, source.ports);
        auto files = co_await std::move(opening);
        if (!files) {
            // From here until the engine is called, each early return has to close the sessions
            // itself; the command session is already open at this point.
            close_sessions(endpoint);
            co_return Result(std::unexpected(base::box<zezuz::error::ZezuzError>(std::move(files.error()))));
        }
        endpoint.files.emplace(std::move(*files));
    }
    // 5. Announced.
    if (auto started = write_message(*run.writer, boost::json::object{{"type", "archiveExportStarted"},
                                                                      {"operationId", *operation_id},
                                                                      {"path", run.output_path.string()}});
        !started) {
        // A client that cannot be told about the start ends the run while the engine has not been
        // asked to save anything.
        close_sessions(endpoint);
        co_return Result(std::unexpected(std::move(started.error())));
    }
    // 7. The selection must still be the one the request was checked against.
    {
        auto resolving = (*run.resolve)(run.source_mount_id, run.ticket);
        auto again = co_await std::move(resolving);
        // Sign-on and two connections have taken time since run_session first resolved the ticket,
        // so the answer is fetched again and compared field by field. Order counts: paths {A, B}
        // then {B, A} is a change. A resolver error gives the same message, and its own text is
        // not passed on.
        if (!again || !(*again == run.selection)) {
            close_sessions(endpoint);
            co_return Result(std::unexpected(text_failure(kSelectionChanged)));
        }
    }
    // 8. The export: save, transfer, verification.
    StagingOutput output(run.staging_fd);
    // The export call below takes over the endpoint, which is why no return after it calls
    // close_sessions.
    const transfer::export_::ExportPlan plan{*operation_id, run.request};
    auto exporting =
        transfer::export_::export_selection(endpoint, *operation_id, plan, output, run.cancel, run.progress);
    auto outcome = co_await std::move(exporting);
    // From here on failures are returned as a message, not as an error: run_session writes it as
    // the last line, and run() reports success if that write works. A caller therefore learns of a
    // failed export from ok, not from run()'s return value.
    if (!outcome.result) {
        co_return failure_result(outcome.result.error().display(), report_json(outcome));
    }
    // 9. The staging file on the disk.
    const int fd = run.staging_fd;
    // fsync can block for long, and run() gives the runtime two workers, so it goes to a blocking
    // thread; progress and cancel requests are still served meanwhile. errno is read inside the
    // task because it belongs to the thread that made the call.
    auto flushing = base::async::spawn_blocking([fd]() -> base::Result<void> {
        if (::fsync(fd) != 0) return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
        return {};
    });
    if (auto flushed = co_await std::move(flushing); !flushed) {
        co_return failure_result(flushed.error()->display(), report_json(outcome));
    }
    // 10. The receipt.
    auto receipt = transfer::export_::verified_receipt(outcome);
    // A result without an error is not enough: the package is built from the receipt's evidence,
    // size and digest, so without a receipt there is nothing to describe the archive with.
    if (!receipt) co_return failure_result(std::string(kNoReceipt), report_json(outcome));
    // 11. No more byte progress; the packaging line.
    if (run.close_progress) run.close_progress();
    // Unlike the relayed progress lines, this one carries no bytesCopied or totalBytes, so a
    // client must accept archiveExportProgress without them.
    if (auto packaging = write_message(*run.writer, boost::json::object{{"type", "archiveExportProgress"},
                                                                        {"phase", "Packaging"}});
        !packaging) {
        co_return failure_result(packaging.error()->display(), report_json(outcome));
    }
    // 12. The package.
    const package::VerifiedExport verified{.request = run.request,
                                           .evidence = receipt->evidence,
                                           .command_ccsid = outcome.command_ccsid,
                                           .archive_bytes = receipt->size,
                                           .archive_sha256 = receipt->sha256};
    // The creation time is taken now, after the transfer, and not when the request arrived.
    const auto manifest =
        package::build_manifest(verified, package::unix_seconds(std::chrono::system_clock::now()));
    // The closure owns copies of the paths, the snapshot and the manifest, so the blocking thread
    // does not reach into this coroutine's frame. The cancel flag goes along too, so the packaging
    // step receives the same flag that a cancel request sets.
    auto writing = base::async::spawn_blocking(
        [staging = run.staging, destination = run.output_path, snapshot = run.destination, manifest,
         cancel = run.cancel] { return package::write_package(staging, destination, snapshot, manifest, *cancel); });
    auto written = co_await std::move(writing);
    if (!written) co_return failure_result(written.error()->display(), report_json(outcome));
    co_return boost::json::object{
        {"type", "archiveExportResult"}, {"ok", true}, {"file", file_json(*written)}, {"report", report_json(outcome)}};
}

Awaitable<base::Result<void>> run_session(SessionInputs inputs) {
    using Result = base::Result<void>;
    RequestQueue& requests = *inputs.requests;
    // 1. The first request must be an export.
    auto first = co_await next_request(requests);
    // End of input, a line that did not parse, a cancel and a close all get the same text here;
    // the parser's own message is not reported.
    if (!first || !*first || (**first).type != Input::Type::Export) {
        co_return Result(std::unexpected(text_failure(kRequestRequired)));
    }
    const Input request = std::move(**first);
    // 2.-3. The package path and what is there now.
    auto output = package::export_destination(request.output_path, inputs.mount_table);
    if (!output) co_return Result(std::unexpected(std::move(output.error())));
    // Taken before the export, which may run for long, and handed unchanged to write_package at
    // the end together with the path.
    auto destination = package::destination_state(*output);
    if (!destination) co_return Result(std::unexpected(std::move(destination.error())));
    // 4. Replacing needs the user's word.
    if (destination->present && !request.overwrite) {
        co_return Result(std::unexpected(text_failure("The destination exists; confirm replacement or choose another name")));
    }
    // 5.-6. The staging save file beside the package.
    const auto directory = output->parent_path();
    // parent_path is empty for a bare name such as "out.pkg"; that is refused instead of falling
    // back to the working directory.
    if (directory.empty()) co_return Result(std::unexpected(text_failure("Missing output directory")));
    // Created before the ticket is resolved and before sign-on, so a directory that cannot be
    // written to ends the run without contacting the host. The object stays in this frame because
    // run_export uses its path and descriptor until the package is written.
    auto staging = voduzo::package::TempFile::create(directory, ".quovanta-savf-", ".partial");
    if (!staging) co_return Result(std::unexpected(std::move(staging.error())));
    // 7.-8. The selection, from the expected source.
    auto resolving = inputs.resolve(inputs.source_mount_id, inputs.ticket);
    auto selection = co_await std::move(resolving);
    if (!selection) co_return Result(std::unexpected(std::move(selection.error())));
    // The mount answers for the ticket, but this process signs on with its own host and user. Both
    // must name the same system and profile, or the paths would be looked up elsewhere. "HOSTA"
    // and "hosta" agree; a short and a full host name do not.
    if (!same_ignoring_ascii_case(selection->host, inputs.source.host) ||
        !same_ignoring_ascii_case(selection->user, inputs.source.user)) {
        co_return Result(std::unexpected(text_failure(kOtherSource)));
    }
    // 9. The export request.
    auto planned = plan_export(*selection, request);
    if (!planned) co_return Result(std::unexpected(base::box<zezuz::error::ZezuzError>(std::move(planned.error()))));

    // 10.-12. The run, its progress and further requests.
    auto cancel = inputs.cancel ? inputs.cancel : transfer::new_cancel_flag();
    auto [sender, receiver] = base::async::watch(transfer::ProgressSnapshot{});
    tool_lines::MessageWriter& writer = *inputs.writer;
    // Byte progress stops for good before the packaging line: the check and
    // the write happen under one lock.
    auto progress_lock = std::make_shared<std::mutex>();
    // Lock and flag are held by shared pointers, since the relay task and the close_progress
    // callback each keep their own copy.
    auto progress_open = std::make_shared<bool>(true);
    const auto executor = co_await boost::asio::this_coro::executor;

    // Captures nothing and takes what it needs as parameters, which the coroutine frame keeps;
    // captures would live in the closure object instead. The writer is still a reference, so the
    // task must have ended before run_session returns.
    auto relay_progress = [](base::async::WatchReceiver<transfer::ProgressSnapshot> values,
                             tool_lines::MessageWriter& out, std::shared_ptr<std::mutex> lock,
                             std::shared_ptr<bool> open, transfer::CancelFlag flag) -> Awaitable<void> {
        while (co_await values.changed()) {
            const auto value = values.borrow();
            std::lock_guard guard(*lock);
            // Skips the value instead of leaving the loop, so the task simply waits for the next
            // change until run_session aborts it.
            if (!*open) continue;
            const boost::json::value total =
                value.total_bytes ? boost::json::value(*value.total_bytes) : boost::json::value(nullptr);
            auto written = write_message(out, boost::json::object{{"type", "archiveExportProgress"},
                                                                  {"phase", phase_name(value.phase)},
                                                                  {"bytesCopied", value.bytes_copied},
                                                                  {"totalBytes", total}});
            // When a progress line cannot be written, the export is cancelled instead of going on
            // with nobody following it.
            if (!written) transfer::cancel(flag);
        }
    };
    auto serve_requests = [](RequestQueue& queue, tool_lines::MessageWriter& out,
                             transfer::CancelFlag flag) -> Awaitable<void> {
        for (;;) {
            // End of input counts as close, so a client that sends its export request and then
            // shuts its end of the pipe cancels its own export. It has to keep the pipe open until
            // the result line.
            auto item = co_await next_request(queue);
            if (!item) break;  // end of input: as close
            // A line that did not parse gets the same notice as a second export, and neither
            // disturbs the running one. The test for an error must come first, because the second
            // half reads the value.
            if (!*item || (**item).type == Input::Type::Export) {
                (void)write_message(out, boost::json::object{{"type", "archiveExportNotice"},
                                                             {"message", kNotRepeated}});
                continue;
            }
            // cancel sets the flag and keeps reading, so later lines are still answered; close
            // sets it and leaves the loop.
            transfer::cancel(flag);
            if ((**item).type == Input::Type::Close) break;
        }
        // Needed for the end of input, which leaves the loop without having set the flag; after a
        // close it is merely set again.
        transfer::cancel(flag);
        queue.leave();
    };
    auto relaying = relay_progress(receiver, writer, progress_lock, progress_open, cancel);
    auto relay = base::async::spawn(executor, std::move(relaying));
    auto serving = serve_requests(requests, writer, cancel);
    auto server = base::async::spawn(executor, std::move(serving));

    // The pointers and the descriptor refer to locals of this frame, while selection, request and
    // destination travel by value, so run_export compares against its own copy of the first
    // answer.
    ExportRun run{.source = &inputs.source,
                  .source_mount_id = inputs.source_mount_id,
                  .ticket = inputs.ticket,
                  .resolve = &inputs.resolve,
                  .selection = *selection,
                  .request = std::move(*planned),
                  .output_path = *output,
                  .destination = *destination,
                  .staging = staging->path(),
                  .staging_fd = staging->fd(),
                  .cancel = cancel,
                  .progress = &sender,
                  .writer = &writer,
                  .close_progress = [progress_lock, progress_open] {
                      // Taking the lock waits for a progress line being written at that moment, so
                      // once this returns no byte progress can follow.
                      std::lock_guard guard(*progress_lock);
                      *progress_open = false;
                  }};
    auto running = run_export(std::move(run));
    auto outcome = co_await std::move(running);
    // The run is over: no more progress or notices, then the last line.
    {
        // Repeated here because the exits of run_export before packaging never call
        // close_progress.
        std::lock_guard guard(*progress_lock);
        *progress_open = false;
    }
    // Abort alone is not enough; both joins are needed before going on. The two tasks hold
    // references to the writer, and notices are not covered by the progress lock, so a task still
    // running could write after the result line.
    relay.abort();
    server.abort();
    (void)co_await relay.join();
    (void)co_await server.join();
    // The server calls leave at its normal end, but it may have been aborted before getting there.
    requests.leave();
    if (!outcome) co_return Result(std::unexpected(std::move(outcome.error())));
    // A message with ok false is written just like a success; the error returned here is that of
    // the write itself.
    co_return write_message(writer, *outcome);
}

base::Result<void> run(ModeOptions options) {
    tool_lines::MessageWriter writer(options.out_fd);
    // Tells the client and the caller about the same error. If the line itself cannot be written,
    // that second failure is dropped so that the original error is what gets returned.
    auto failed = [&](base::BoxedError error) -> base::Result<void> {
        (void)writer.write(boost::json::object{{"type", "archiveExportError"}, {"error", error->display()}});
        return std::unexpected(std::move(error));
    };
    // These three checks also guard the dereferences of host, user and password where the session
    // inputs are built.
    if (!options.host || options.host->empty()) return failed(text_failure("Source host is required"));
    if (!options.user || options.user->empty()) return failed(text_failure("Source profile is required"));
    if (!usable_password(options.password)) return failed(text_failure("Missing ZEZUZ_PASSWORD"));
    const char* mount_id_text = std::getenv("VODUZO_COPY_SOURCE_MOUNT_ID");
    if (!mount_id_text || !*mount_id_text) return failed(text_failure("Missing VODUZO_COPY_SOURCE_MOUNT_ID"));
    auto mount_id = tool_lines::parse_source_mount_id(mount_id_text);
    if (!mount_id) return failed(text_failure(mount_id.error()));
    const char* ticket = std::getenv("VODUZO_COPY_SELECTION_TICKET");
    if (!ticket || !*ticket) return failed(text_failure("Missing VODUZO_COPY_SELECTION_TICKET"));

    // The reader thread is never joined: the process ends when the session
    // has, whether or not the thread still waits on standard input.
    auto queue = std::make_shared<RequestQueue>();
    const int in_fd = options.in_fd;
    // The thread holds its own share of the queue, because it may still be blocked in a read after
    // this function has returned; the descriptor is copied for the same reason.
    std::thread([queue, in_fd] { read_requests(in_fd, *queue); }).detach();

    // Declared after the writer and the queue, so it is destroyed before them; the session running
    // on it uses both through plain pointers.
    base::async::Runtime runtime({.worker_threads = 2});
    SessionInputs inputs{.requests = queue.get(),
                         .source_mount_id = *mount_id,
                         .ticket = ticket,
                         .source = {.host = *options.host,
                                    .user = *options.user,
                                    .password = std::move(*options.password),
                                    .ports = options.ports},
                         .resolve = options.resolve,
                         .writer = &writer,
                         .mount_table = {}};
    auto result = runtime.block_on(run_session(std::move(inputs)));
    // Several early returns of run_session, such as a refused first request or an existing
    // destination, come before its own call to leave, so it is made here for every outcome.
    queue->leave();
    if (!result) return failed(std::move(result.error()));
    return result;
}

}  // namespace voduzo::archive_export
