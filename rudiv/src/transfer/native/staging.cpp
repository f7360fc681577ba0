/*
 * Prepares an endpoint's work area on the host, reads report text out of it and removes it again.
 * create_staging makes a directory, then a save file and an output file in QTEMP;
 * fetch_report_text runs a query into a QTEMP table, exports that to a stream file and reads it
 * back over the file service. What was made is noted in the endpoint's staging_directory,
 * stream_files and qtemp_files, and cleanup_staging works from these notes. QTEMP belongs to one
 * job, so an endpoint's commands must all run on the same command session.
 */
#include "rudiv/src/transfer/native/staging.hpp"

#include "ZEZUZ/src/limits/limits.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "base/error.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <algorithm>

namespace rudiv::transfer::native {

namespace {

using base::async::Awaitable;

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Reads exactly the size seen at open and then tests that the file still ends there. It does not
// close the handle, on success or on failure; that is left to export_and_read.
Awaitable<zezuz::Result<std::string>> read_export(NativeEndpoint& endpoint, const std::string& path,
                                                  std::uint64_t limit, const ifs::OpenedFile& opened) {
    // Tested before the reserve below, so an oversized report is refused before memory is taken
    // for it.
    if (opened.size > limit) {
        co_return std::unexpected(zezuz::error::from_io_error(
            base::IoError(base::IoErrorKind::InvalidInput, "native report is " + std::to_string(opened.size) +
                                                               " bytes; configured read limit is " +
                                                               std::to_string(limit) + " bytes")));
    }
    // The lower bound of 1 matters: a chunk_size of 0 would otherwise ask for nothing in each
    // round and the loop would never advance.
    const std::uint32_t chunk = std::clamp<std::uint32_t>(endpoint.chunk_size, 1, stream::kMaxChunk);
    std::string text;
    text.reserve(opened.size);
    while (text.size() < opened.size) {
        const std::uint64_t offset = text.size();
        // The bytes already held give the offset. A file of 2500 bytes with a chunk of 1000 is
        // read as 1000, 1000 and 500.
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, opened.size - offset));
        auto step = stream::run_file_service_step(endpoint, [&](ifs::FileServiceSession& files) {
            return ifs::read::read_at(files, path, offset, opened.handle, length);
        });
        auto bytes = co_await std::move(step);
        if (!bytes) {
            co_return std::unexpected(std::move(bytes.error()));
        }
        // length never reaches past the size seen at open, so a shorter answer means the file
        // shrank. It ends the read, as a cut report must not reach the parser.
        if (bytes->size() != length) {
            co_return std::unexpected(data_error("native report became short during read"));
        }
        text.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
    // One byte is requested just past the end: an empty answer shows that the file did not grow
    // meanwhile. A report of size 0 skips the loop but is still probed.
    const std::uint64_t end = opened.size;
    auto probe = stream::run_file_service_step(endpoint, [&](ifs::FileServiceSession& files) {
        return ifs::read::read_at(files, path, end, opened.handle, 1);
    });
    auto beyond = co_await std::move(probe);
    if (!beyond) {
        co_return std::unexpected(std::move(beyond.error()));
    }
    if (!beyond->empty()) {
        co_return std::unexpected(data_error("native report grew during read"));
    }
    co_return text;
}

// Steps 4 to 10 of a fetch: export, open, read, close.
Awaitable<zezuz::Result<std::string>> export_and_read(NativeEndpoint& endpoint, const std::string& table,
                                                      const std::string& path, OperationRecord& record) {
    // Each row becomes one line of UTF-8 (CCSID 1208) ended by a line feed, with character fields
    // left unquoted. The path stands between CL apostrophes and so must contain none itself.
    auto exported = co_await run_copy_command(
        endpoint,
        "QSYS/CPYTOIMPF FROMFILE(QTEMP/" + table + ") TOSTMF('" + path +
            "') MBROPT(*REPLACE) RCDDLM(*LF) DTAFMT(*DLM) STRDLM(*NONE) STMFCCSID(1208)",
        record);
    if (!exported) {
        co_return std::unexpected(std::move(exported.error()));
    }
    // Read before the file is opened, so that a failure here leaves no handle behind.
    const auto limit = zezuz::limits::max_file_size_bytes();
    if (!limit) {
        co_return std::unexpected(zezuz::error::from_message(limit.error()));
    }
    auto open = stream::run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::read::open_for_read(files, path); });
    auto opened = co_await std::move(open);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto text = co_await read_export(endpoint, path, *limit, *opened);
    const std::uint32_t handle = opened->handle;
    // The close runs also when the read failed, and both outcomes are then handed on together. It
    // is a separate file service step, so it can fail on its own after a good read.
    auto close = stream::run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::close_file(files, path, handle); });
    auto closed = co_await std::move(close);
    co_return stream::close_archive_handle(std::move(text), std::move(closed), path, record);
}

}  // namespace

// The role keeps the two sides apart when both are on one host, and the operation id keeps
// parallel operations apart.
std::string staging_directory_for(const OperationRecord& record, const NativeEndpoint& endpoint) {
    return "/tmp/zezuz-copy-" + record.operation_id + "-" + endpoint.role;
}

zezuz::Result<std::string> staging_archive_path(const NativeEndpoint& endpoint) {
    // The directory is unset until create_staging has a confirmed CRTDIR, and again once
    // cleanup_staging has taken it.
    if (!endpoint.staging_directory) {
        return std::unexpected(data_error("staging is prepared before transfer"));
    }
    return *endpoint.staging_directory + "/archive.savf";
}

std::string runsql_command(std::string_view sql) {
    std::string quoted;
    quoted.reserve(sql.size() + 8);
    // The statement stands inside a quoted CL string, so each apostrophe is doubled: A='X' is sent
    // as A=''X''. The 8 extra bytes reserved are no limit; more apostrophes just make the string
    // grow.
    for (const char c : sql) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    return "QSYS/RUNSQL SQL('" + quoted + "') COMMIT(*NONE)";
}

Awaitable<zezuz::Result<void>> create_staging(NativeEndpoint& endpoint, OperationRecord& record,
                                              const CancelFlag& cancel) {
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    const std::string directory = staging_directory_for(record, endpoint);
    auto created = co_await run_copy_command(
        endpoint, "QSYS/CRTDIR DIR('" + directory + "') DTAAUT(*EXCLUDE) OBJAUT(*NONE)", record);
    if (!created) {
        // A clear flag means the exchange did not complete, so the host may or may not have made
        // the directory, and the path is noted for that reason. A failure with the flag set is an
        // answer from the host and needs no note. In both cases staging_directory stays unset, so
        // cleanup does not try to remove it.
        if (!endpoint.command_transport_usable) {
            record.cleanup_warnings.push_back(endpoint.role + " staging creation outcome unknown for " + directory);
            record_unknown_outcome(record, directory);
        }
        co_return created;
    }
    // Set before the next step, so that cleanup finds the directory even when creating the QTEMP
    // files fails or is cancelled.
    endpoint.staging_directory = directory;
    co_return co_await save_restore_outfile_step(endpoint, record, cancel);
}

// Cancel is tested between the commands, and each file enters qtemp_files as soon as its creation
// is confirmed. A stop at any of these points therefore leaves the list matching what was
// confirmed.
Awaitable<zezuz::Result<void>> save_restore_outfile_step(NativeEndpoint& endpoint, OperationRecord& record,
                                                         const CancelFlag& cancel) {
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    auto savf = co_await run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/" + endpoint.save_file_name + ")",
                                          record);
    if (!savf) {
        co_return savf;
    }
    endpoint.qtemp_files.push_back(endpoint.save_file_name);
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    // The model gives the output file its record format, and DATA(*NO) copies it without rows.
    // Every role other than source gets the restore model, the same split that native_step uses to
    // choose the parser.
    const std::string model = endpoint.role == "source" ? "QASAVOBJ" : "QASRRSTO";
    auto outfile = co_await run_copy_command(endpoint,
                                             "QSYS/CRTDUPOBJ OBJ(" + model +
                                                 ") FROMLIB(QSYS) OBJTYPE(*FILE) TOLIB(QTEMP) NEWOBJ(" +
                                                 endpoint.outfile_name + ") DATA(*NO)",
                                             record);
    if (!outfile) {
        co_return outfile;
    }
    endpoint.qtemp_files.push_back(endpoint.outfile_name);
    // A cancel that came during the last command still ends staging with an error. Both files
    // exist by then and stay listed for cleanup.
    co_return check_cancelled(cancel);
}

// The order is fixed by what depends on what: stream files go before the directory, since RMVDIR
// with SUBTREE(*NONE) removes only an empty one, and the command session ends last because every
// removal needs it. A failed step becomes a warning and the next one is still tried.
Awaitable<void> cleanup_staging(NativeEndpoint& endpoint, OperationRecord& record) {
    auto& clock = *endpoint.limits.clock;
    const std::string& role = endpoint.role;
    if (endpoint.files) {
        auto closing = base::async::timeout(clock, endpoint.limits.close, ifs::close_connection(*endpoint.files));
        auto closed = co_await std::move(closing);
        // The outer test catches the time-out, the inner one a close that failed by itself. Both
        // give the same warning, as does an endpoint without a file session.
        if (!closed || !*closed) {
            record.cleanup_warnings.push_back(role + " file session close failed");
        }
    } else {
        record.cleanup_warnings.push_back(role + " file session close failed");
    }
    endpoint.files.reset();
    endpoint.file_transport_usable = false;

    // The list is emptied before the first await, so a repeated cleanup does not send the same
    // removals again. If the transport is lost at one file, the gate refuses the following
    // commands at once, and each remaining path still gets its warning and recovery entry.
    const auto stream_files = std::exchange(endpoint.stream_files, {});
    for (const auto& path : stream_files) {
        auto removed = co_await run_cleanup_command(endpoint, "QSYS/RMVLNK OBJLNK('" + path + "')", "CPFA0A9", record);
        if (!removed) {
            record.cleanup_warnings.push_back(role + " retained file " + path + ": " + removed.error().display());
            // It may still be on the host (also when the request went and its
            // reply was lost): it is named for recovery. QTEMP objects end
            // with the job and need no such note.
            add_recovery_path(record, path);
        }
    }
    if (const auto directory = std::exchange(endpoint.staging_directory, std::nullopt)) {
        auto removed = co_await run_cleanup_command(
            endpoint, "QSYS/RMVDIR DIR('" + *directory + "') SUBTREE(*NONE)", "CPFA0A9", record);
        if (!removed) {
            record.cleanup_warnings.push_back(role + " retained staging directory " + *directory + ": " +
                                              removed.error().display());
            add_recovery_path(record, *directory);
        }
    }
    const auto qtemp_files = std::exchange(endpoint.qtemp_files, {});
    // Newest first: report tables left over from a fetch go before the output file, and the save
    // file goes last.
    for (auto it = qtemp_files.rbegin(); it != qtemp_files.rend(); ++it) {
        auto removed = co_await run_cleanup_command(endpoint, "QSYS/DLTF FILE(QTEMP/" + *it + ")", "CPF2105", record);
        if (!removed) {
            record.cleanup_warnings.push_back(role + " QTEMP/" + *it + " cleanup unconfirmed: " +
                                              removed.error().display());
        }
    }
    bool ended = false;
    // The command session is already gone if an earlier step timed out; then no end request is
    // sent and the warning below is written. Otherwise the channel is moved into end_job, so the
    // session cannot be used afterwards and is dropped whatever the result.
    if (endpoint.command) {
        auto ending = base::async::timeout(clock, endpoint.limits.close,
                                           zezuz::remote_command::channel::end_job(std::move(endpoint.command->channel)));
        auto result = co_await std::move(ending);
        ended = result && *result;
    }
    endpoint.command.reset();
    endpoint.command_transport_usable = false;
    if (!ended) {
        record.cleanup_warnings.push_back(role + " command session close failed");
    }
}

Awaitable<zezuz::Result<std::string>> run_native_query(NativeEndpoint& endpoint, OperationRecord& record,
                                                       std::string query, const std::string& table,
                                                       const std::string& path) {
    auto created = co_await run_copy_command(
        endpoint, runsql_command("CREATE TABLE QTEMP." + table + " AS (" + query + ") WITH DATA"), record);
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    // Both names are listed before the export runs, because a failed or interrupted export may
    // already have left a stream file. If it did not, the removal meets a tolerated message id and
    // counts as done.
    endpoint.qtemp_files.push_back(table);
    endpoint.stream_files.push_back(path);
    co_return co_await export_and_read(endpoint, table, path, record);
}

Awaitable<zezuz::Result<std::string>> fetch_report_text(NativeEndpoint& endpoint, std::string query,
                                                        OperationRecord& record) {
    if (!endpoint.staging_directory) {
        co_return std::unexpected(data_error("staging is prepared before transfer"));
    }
    auto id = new_operation_id();
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    // IX and 8 hexadecimal digits make 10 characters, the most an unquoted name may have: an id
    // starting 0a1b2c3d gives IX0A1B2C3D. Each fetch draws a new id, so its table and file do not
    // collide with those of an earlier report.
    const std::string table = "IX" + upper(id->substr(0, 8));
    const std::string path = *endpoint.staging_directory + "/" + table + ".txt";
    auto text = co_await run_native_query(endpoint, record, std::move(query), table, path);

    std::optional<zezuz::error::ZezuzError> removal_error;
    struct Artefact {
        std::string name;
        std::string command;
        std::string_view tolerated;
        std::vector<std::string>* list;
    };
    const Artefact artefacts[] = {
        {table, "QSYS/DLTF FILE(QTEMP/" + table + ")", "CPF2105", &endpoint.qtemp_files},
        {path, "QSYS/RMVLNK OBJLNK('" + path + "')", "CPFA0A9", &endpoint.stream_files},
    };
    for (const auto& artefact : artefacts) {
        // A name missing from its list was never confirmed as started: when CREATE TABLE fails,
        // neither entry is there and no removal is sent.
        if (!contains(*artefact.list, artefact.name)) {
            continue;
        }
        auto removed = co_await run_cleanup_command(endpoint, artefact.command, artefact.tolerated, record);
        if (removed) {
            // Only a confirmed removal takes the name off the list. After a failure it stays, and
            // cleanup_staging tries again.
            std::erase(*artefact.list, artefact.name);
            continue;
        }
        record.cleanup_warnings.push_back(endpoint.role + " report artifact cleanup failed for " + artefact.name +
                                          ": " + removed.error().display());
        if (!removal_error) {
            removal_error = std::move(removed.error());
        }
    }
    // The fetch's own error goes first, as it explains why there is no report. With a good text, a
    // failed removal still fails the fetch and the text is dropped; if both removals failed, the
    // first error is returned and the second is found only in the warnings.
    if (!text) {
        co_return text;
    }
    if (removal_error) {
        co_return std::unexpected(std::move(*removal_error));
    }
    co_return text;
}

Awaitable<zezuz::Result<NativeReport>> read_native_report(NativeEndpoint& endpoint, bool restore,
                                                          const CopyRequest& request,
                                                          const std::set<ObjectKey>& tolerated,
                                                          OperationRecord& record) {
    // The rows come from the endpoint's output file in QTEMP, so the save or restore command must
    // have filled it on this same session before. The restore flag selects the query and the
    // parser together, and the two must agree.
    const auto query = reports::outfile_rows_sql(restore ? reports::ReportKind::Restore : reports::ReportKind::Save,
                                                 endpoint.command_ccsid, endpoint.outfile_name);
    auto text = co_await fetch_report_text(endpoint, query, record);
    if (!text) {
        co_return std::unexpected(std::move(text.error()));
    }
    co_return reports::parse_copy_report(*text, restore, request, tolerated);
}

Awaitable<zezuz::Result<NativeReport>> native_step(NativeEndpoint& endpoint, const CopyRequest& request,
                                                   const std::set<ObjectKey>& tolerated, OperationRecord& record) {
    // The output file that staging made for the endpoint decides the report:
    // the saving side holds a save report, every other side a restore report.
    co_return co_await read_native_report(endpoint, endpoint.role != "source", request, tolerated, record);
}

}  // namespace rudiv::transfer::native
