/*
 * Copies members, selected objects or a whole library between two IBM i hosts: the source saves
 * into a save file, which becomes a stream file, crosses in blocks and is turned back into a save
 * file to restore from. Previewing validates a request and ties the resulting plan to the endpoint
 * pair's session identity; running refuses a plan with another identity. The two endpoints and the
 * operation record are passed down through the stages and changed on the way, so they hold how far
 * a copy got. Failures travel up as results, and staging on both hosts is cleaned up after success
 * and failure alike.
 */
#include "rudiv/src/transfer/copy.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "base/error.hpp"

#include <tuple>
#include <utility>
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/members/creation.hpp"
#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/restore.hpp"
#include "rudiv/src/transfer/stream.hpp"

namespace rudiv::transfer::stream {

namespace {

using base::async::Awaitable;

// T cannot be deduced from the error, so callers name it, as in `fail<void>(...)`.
template <class T>
zezuz::Result<T> fail(zezuz::error::ZezuzError e) {
    return std::unexpected(std::move(e));
}

// The block read into `into` (an empty buffer of the digest's, so that
// nothing is allocated or cleared per block).
Awaitable<zezuz::Result<ChunkBuffer>> read_block(NativeEndpoint& source, const std::string& path,
                                                 std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                                                 ChunkBuffer into) {
    // `room` refers to space inside `into`, and the step's lambda captures it by reference, so
    // `into` must not be moved or grown until the read has been awaited.
    const auto room = into.room(length);
    auto read = run_file_service_step(source, [&](ifs::FileServiceSession& files) {
        return ifs::read::read_at_into(files, path, offset, handle, length, room);
    });
    auto got = co_await std::move(read);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Only the bytes that arrived are counted in, which may be fewer than `length`. A short block
    // is not an error here; copy_chunks compares the size with what it asked for.
    into.grow(*got);
    co_return std::move(into);
}

// Returns the number of bytes the host reports as written, and the caller must compare it with the
// block's length. `bytes` is held by reference, so the block has to stay in place until this has
// been awaited.
Awaitable<zezuz::Result<std::uint64_t>> write_block(NativeEndpoint& destination, const std::string& path,
                                                    std::uint32_t handle, std::uint64_t offset,
                                                    const ChunkBuffer& bytes) {
    auto write = run_file_service_step(destination, [&](ifs::FileServiceSession& files) {
        return ifs::write::write_file(files, bytes.data(), path, offset, handle);
    });
    co_return co_await std::move(write);
}

// A copy read back on its host and checked against what passed.
Awaitable<zezuz::Result<void>> read_back(NativeEndpoint& endpoint, const std::string& path, std::uint64_t size,
                                         const CancelFlag& cancel, OperationRecord& record,
                                         const ArchiveProof& proof) {
    // There are three outcomes: the check could not be carried out (its own error is passed on),
    // it ran and the archive differs (a data error), or it matches.
    auto same = co_await verify_archive(endpoint, path, size, cancel, record, proof);
    if (!same) co_return fail<void>(std::move(same.error()));
    if (!*same) co_return fail<void>(data_error("source/destination archive SHA-256 mismatch"));
    co_return zezuz::Result<void>{};
}

// Only reports how the close went. Callers hand that result, together with the result of the work
// done on the handle, to close_archive_handle, which yields the single result they return.
Awaitable<zezuz::Result<void>> close_handle(NativeEndpoint& endpoint, const std::string& path, std::uint32_t handle) {
    auto step = run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::close_file(files, path, handle); });
    co_return co_await std::move(step);
}

// Copies the archive into the destination, every block handed to `digest`
// (recording the proof the read-backs are checked against); once the last
// block is written and the source probed past its end, the digest finishes
// behind (the caller takes it).
Awaitable<zezuz::Result<void>> copy_chunks(NativeEndpoint& source, NativeEndpoint& destination,
                                           const std::string& source_path, const ifs::OpenedFile& from,
                                           const std::string& destination_path, std::uint64_t byte_budget,
                                           const CancelFlag& cancel, OperationRecord& record,
                                           ProgressSender* progress, PipelinedSha256& digest) {
    // The destination file is opened before anything is read from the source, so a path that
    // cannot be opened costs no transfer.
    auto open = run_file_service_step(destination, [&](ifs::FileServiceSession& files) {
        return ifs::write::open_for_write(files, destination_path, true, false);
    });
    auto to = co_await std::move(open);
    if (!to) {
        co_return fail<void>(std::move(to.error()));
    }
    // The path is listed only after the open succeeded, so a file this copy did not open never
    // enters the list through here.
    destination.stream_files.push_back(destination_path);
    // The body is a lambda so that each `co_return` in it, error or not, still leads to the close
    // below. The lambda is a named local because its coroutine reaches the captures through it and
    // needs it alive until the await ends.
    const auto copy_body = [&]() -> Awaitable<zezuz::Result<std::string>> {
        // The bytes are written from offset 0 up, so content already in the file could survive
        // behind a shorter archive.
        if (to->size != 0) {
            co_return fail<std::string>(data_error("exclusive destination archive was not empty"));
        }
        const std::uint64_t size = from.size;
        // The source's chunk size sets the block length for both hosts. The lower bound of 1
        // matters: with a chunk of 0, `done` would never advance and the loop would not end.
        const std::uint32_t chunk = std::clamp<std::uint32_t>(source.chunk_size, 1, kMaxChunk);
        // Block i is written to the destination while block i + 1 is read
        // from the source; the digest runs one block behind on its own
        // thread and records the proof the read-backs are checked against.
        const auto length_at = [&](std::uint64_t at) {
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(size - at, chunk));
        };
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return fail<std::string>(std::move(checked.error()));
        }
        // The first block is read alone, since there is nothing to write yet. Its error, like that
        // of later reads, is looked at on top of the loop.
        auto bytes = co_await read_block(source, source_path, from.handle, 0, length_at(0), digest.buffer());
        std::uint64_t done = 0;
        while (done < size) {
            if (!bytes) {
                co_return fail<std::string>(std::move(bytes.error()));
            }
            const std::uint32_t length = length_at(done);
            // A read that returns fewer bytes than asked for inside the size seen at open means
            // the archive shrank. Going on would leave a gap, as the next offset is computed from
            // the expected length.
            if (bytes->size() != length) {
                co_return fail<std::string>(data_error("save archive became short during transfer"));
            }
            // Cancellation is looked at once per block, before its write starts; a write and read
            // already under way are awaited first.
            if (auto checked = check_cancelled(cancel); !checked) {
                co_return fail<std::string>(std::move(checked.error()));
            }
            const std::uint64_t next = done + length;
            zezuz::Result<std::uint64_t> written = 0;
            // On the last block nothing is read, so this stays an empty buffer. It is moved into
            // `bytes` below but never used, because `done` has then reached `size`.
            zezuz::Result<ChunkBuffer> following = ChunkBuffer();
            // With size 10 and chunk 4, the block at 0 is written while 4 is read, the block at 4
            // while 8 is read, and the block at 8 is written alone. Both operations have ended
            // before either result is looked at, so a failed write leaves no read running.
            if (next < size) {
                std::tie(written, following) =
                    co_await side_by_side(write_block(destination, destination_path, to->handle, done, *bytes),
                                          read_block(source, source_path, from.handle, next, length_at(next),
                                                     digest.buffer()));
            } else {
                written = co_await write_block(destination, destination_path, to->handle, done, *bytes);
            }
            // The write's error wins over one from the read beside it. A failed read is kept in
            // `following` and reported on the next round, after this block has been counted.
            if (!written) {
                co_return fail<std::string>(std::move(written.error()));
            }
            if (*written != length) {
                co_return fail<std::string>(data_error("destination save archive write was incomplete"));
            }
            // The block is given away only now, because write_block was reading from it until its
            // await ended. Blocks must be added in offset order, and only those written in full
            // get here, so the digest covers what the destination accepted.
            digest.add(std::move(*bytes));
            done = next;
            record.bytes_copied += length;
            record.publish(TransferPhase::Transferring, size, progress);
            bytes = std::move(following);
        }
        // Asks for one byte at the offset just past the size seen at open. For size 10 that is
        // offset 10: an empty answer means the archive still ends there, any byte means it grew
        // while being copied.
        auto probe = run_file_service_step(source, [&](ifs::FileServiceSession& files) {
            return ifs::read::read_at(files, source_path, size, from.handle, 1);
        });
        auto beyond = co_await std::move(probe);
        if (!beyond) {
            co_return fail<std::string>(std::move(beyond.error()));
        }
        if (!beyond->empty()) {
            co_return fail<std::string>(data_error("save archive grew during transfer"));
        }
        // Reached only when every block was written and the source's end was confirmed; on the
        // error paths the digest is not told to finish. The string returned next carries nothing
        // and is there for the result type close_archive_handle is given.
        digest.finish_behind();
        co_return std::string();
    };
    auto copy_task = copy_body();
    auto copied = co_await std::move(copy_task);
    // Runs whether or not the body succeeded, so the destination handle does not stay open after a
    // failed copy. It also comes before the read-back in transfer_archive, which reopens nothing
    // through this handle but goes by path.
    auto closed = co_await close_handle(destination, destination_path, to->handle);
    auto merged = close_archive_handle(std::move(copied), std::move(closed), destination_path, record);
    if (!merged) co_return fail<void>(std::move(merged.error()));
    co_return zezuz::Result<void>{};
}

}  // namespace

// Copies an opened archive, then has both hosts read their copy back, and returns the SHA-256 of
// the bytes that passed. The source handle opened here stays open over the copy and both
// read-backs and is closed on each path after the open succeeded.
Awaitable<zezuz::Result<std::string>> transfer_archive(NativeEndpoint& source, NativeEndpoint& destination,
                                                       const std::string& source_path,
                                                       const std::string& destination_path, std::uint64_t byte_budget,
                                                       const CancelFlag& cancel, OperationRecord& record,
                                                       ProgressSender* progress) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Both passes are locals of the outer coroutine, so they are held until the source handle has
    // been closed, not just for the copy.
    FileRequestPass source_pass(source, ex);
    FileRequestPass destination_pass(destination, ex);
    auto from = co_await open_archive_to_read(source, source_path);
    if (!from) {
        co_return fail<std::string>(std::move(from.error()));
    }
    // As in copy_chunks, the work sits in a named lambda so that its early returns still pass
    // through the close of the source handle.
    const auto transfer_body = [&]() -> Awaitable<zezuz::Result<std::string>> {
        const std::uint64_t size = from->size;
        // The size is judged before copy_chunks runs, so a refused archive creates no file on the
        // destination.
        if (refused_archive_size(size, byte_budget)) {
            co_return fail<std::string>(archive_size_refused());
        }
        // Declared before the digest that records it and the checks that
        // read it, so that it outlives them.
        ArchiveProof proof;
        PipelinedSha256 digest(proof, size);
        auto copied = co_await copy_chunks(source, destination, source_path, *from, destination_path, byte_budget,
                                           cancel, record, progress, digest);
        if (!copied) {
            co_return fail<std::string>(std::move(copied.error()));
        }
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return fail<std::string>(std::move(checked.error()));
        }
        record.phase = TransferPhase::CheckingArchive;
        record.publish(TransferPhase::CheckingArchive, size, progress);
        // Both copies are read back at the same time, each on its own host,
        // and checked against what passed: they start while the digest
        // finishes, each segment's check waiting for the states it records.
        auto [at_destination, at_source] =
            co_await side_by_side(read_back(destination, destination_path, size, cancel, record, proof),
                                  read_back(source, source_path, size, cancel, record, proof));
        // Both read-backs have ended by now. If both failed, the destination's error is the one
        // reported.
        if (!at_destination) {
            co_return fail<std::string>(std::move(at_destination.error()));
        }
        if (!at_source) {
            co_return fail<std::string>(std::move(at_source.error()));
        }
        // The read-backs' verdicts waited for the proof to be final.
        std::string whole = digest.finish();
        // The digest goes into the record only when both copies matched, so a filled value stands
        // for a verified archive.
        record.archive_sha256 = whole;
        co_return whole;
    };
    auto transfer_task = transfer_body();
    auto result = co_await std::move(transfer_task);
    auto closed = co_await close_handle(source, source_path, from->handle);
    co_return close_archive_handle(std::move(result), std::move(closed), source_path, record);
}

}  // namespace rudiv::transfer::stream

namespace rudiv::transfer::native {

namespace {

using base::async::Awaitable;

template <class T>
zezuz::Result<T> fail(zezuz::error::ZezuzError e) {
    return std::unexpected(std::move(e));
}


// Runs the identity query on the endpoint and parses its report text, so that two endpoints can be
// compared by the partition they reach and not by how they were addressed.
Awaitable<zezuz::Result<PartitionIdentity>> partition_of(NativeEndpoint& endpoint, OperationRecord& record) {
    auto text = co_await fetch_report_text(endpoint, std::string(kPartitionIdentityQuery), record);
    if (!text) {
        co_return fail<PartitionIdentity>(std::move(text.error()));
    }
    co_return endpoint_partition_identity(*text);
}

}  // namespace

// Checks that need no staging: both hosts' command CCSIDs, then the selection on the source, then
// the destination. Returns what was found for each destination item; whether an existing one is
// acceptable is left to check_native_selection.
Awaitable<zezuz::Result<import::MemberDestination>> preflight_copy_source(NativeEndpoint& source,
                                                                          NativeEndpoint& destination,
                                                                          const CopyRequest& request,
                                                                          OperationRecord& record) {
    for (const NativeEndpoint* endpoint : {&source, &destination}) {
        // The range is tested before the cast to 16 bits below. Without it, 65573 (0x10025) would
        // be cut to 37 and pass as a different, valid CCSID.
        if (endpoint->command_ccsid > 0xFFFF) {
            co_return fail<import::MemberDestination>(data_error("endpoint reported an invalid command CCSID"));
        }
        if (auto codec = zezuz::ccsid::codec_for(static_cast<std::uint16_t>(endpoint->command_ccsid)); !codec) {
            co_return fail<import::MemberDestination>(data_error(codec.error()));
        }
    }
    // The source side of a copy is validated by the same code as an export, so the request's
    // source fields are put into the form of an export plan.
    const export_::ExportPlan plan{"", ExportRequest{request.source_library, request.target_release,
                                                     request.selection, request.max_archive_bytes}};
    // This flag is local and nothing here sets it, so cancelling the copy does not interrupt the
    // validation; run_native_copy sees the request at its next phase change.
    const CancelFlag uninterrupted = new_cancel_flag();
    if (auto valid = co_await export_::validate_selection(source, plan, uninterrupted, record); !valid) {
        co_return fail<import::MemberDestination>(std::move(valid.error()));
    }
    co_return co_await import::prepare_member_destination(destination, request, record);
}

// Used by the preview through copy_step_b and again at the start of run_native_copy, so a
// destination that changed in between is noticed.
Awaitable<zezuz::Result<void>> check_native_selection(NativeEndpoint& source, NativeEndpoint& destination,
                                                      const CopyRequest& request, OperationRecord& record) {
    auto prepared = co_await preflight_copy_source(source, destination, request, record);
    if (!prepared) {
        co_return fail<void>(std::move(prepared.error()));
    }
    // Overwriting skips only the existence test. The preflight above has already run and can still
    // refuse the copy.
    if (request.overwrite) {
        co_return zezuz::Result<void>{};
    }
    const bool library_copy = std::holds_alternative<LibrarySelection>(request.selection);
    // One existing item refuses the whole request: if two of three members are new and the third
    // exists, none is copied.
    for (const auto& item : prepared->items) {
        // A whole library is restored into a library it creates; an existing one refuses it there.
        if (item.exists && !library_copy) {
            co_return fail<void>(zezuz::error::from_io_error(
                base::IoError(base::IoErrorKind::AlreadyExists, "a requested copy destination already exists")));
        }
    }
    co_return zezuz::Result<void>{};
}

// Runs the phases in a fixed order, each relying on what the one before left on the hosts:
// validate, save, export, transfer, import, restore. It returns at the first failure without
// tidying up; execute_native_copy does that afterwards.
Awaitable<zezuz::Result<void>> run_native_copy(NativeEndpoint& source, NativeEndpoint& destination,
                                               const CopyRequest& request, const CancelFlag& cancel,
                                               OperationRecord& record, ProgressSender* progress) {
    if (auto phase = report_phase(TransferPhase::Validating, cancel, record, progress); !phase) {
        co_return phase;
    }
    if (auto checked = co_await check_native_selection(source, destination, request, record); !checked) {
        co_return checked;
    }
    // Makes both jobs answer inquiry messages with the default reply. It must precede the save and
    // restore commands, which could otherwise wait for an operator's answer.
    for (NativeEndpoint* endpoint : {&source, &destination}) {
        if (auto changed = co_await run_copy_command(*endpoint, "QSYS/CHGJOB INQMSGRPY(*DFT)", record); !changed) {
            co_return changed;
        }
    }
    // The library's description is needed twice: its attribute is checked here, and its text goes
    // to the restore that creates the destination library.
    auto describe = run_native_command(source, [&](qsys::CommandSession& session) {
        return qsys::session::object_description(session, "QSYS", request.source_library, "LIB");
    });
    auto library = co_await std::move(describe);
    if (!library) {
        co_return fail<void>(std::move(library.error()));
    }
    if (library->attribute != "PROD" && library->attribute != "TEST") {
        co_return fail<void>(data_error("unsupported source library attribute"));
    }
    for (NativeEndpoint* endpoint : {&source, &destination}) {
        if (auto staged = co_await create_staging(*endpoint, record, cancel); !staged) {
            co_return staged;
        }
    }
    const auto* members = std::get_if<MemberItems>(&request.selection);
    // Names alone decide whether source and destination could coincide. Copying from APPLIB to
    // APPLIB qualifies for objects or a library; for members it does so only if the file is the
    // same too, so file A to file B in one library is no candidate.
    const bool candidates = request.source_library == request.destination_library &&
                            (!members || members->source_file == members->destination_file);
    if (candidates) {
        auto here = co_await partition_of(source, record);
        if (!here) {
            co_return fail<void>(std::move(here.error()));
        }
        auto there = co_await partition_of(destination, record);
        if (!there) {
            co_return fail<void>(std::move(there.error()));
        }
        // Equal names on different partitions are different objects and may be copied. On the same
        // partition the copy would restore over its own source, so it stops before the save.
        if (*here == *there) {
            co_return fail<void>(invalid_input("source and destination refer to the same native objects or members"));
        }
    }
    if (auto phase = report_phase(TransferPhase::Saving, cancel, record, progress); !phase) {
        co_return phase;
    }
    if (auto saved = co_await run_copy_command(
            source, savobj_select_command(request, source.save_file_name, source.outfile_name), record);
        !saved) {
        co_return saved;
    }
    auto report = co_await native_step(source, request, {}, record);
    if (!report) {
        co_return fail<void>(std::move(report.error()));
    }
    // The save's own report is compared with the request before any bytes move, so a save that
    // left something out ends the copy here. Only a report that passed becomes the saved
    // inventory.
    if (auto matches = reports::check_save_report(report->objects, request.selection); !matches) {
        co_return matches;
    }
    record.saved_inventory.assign(report->objects.begin(), report->objects.end());

    if (auto phase = report_phase(TransferPhase::Exporting, cancel, record, progress); !phase) {
        co_return phase;
    }
    auto source_archive = staging_archive_path(source);
    auto destination_archive = staging_archive_path(destination);
    if (!source_archive || !destination_archive) {
        co_return fail<void>(data_error("staging is prepared before transfer"));
    }
    // Listed before the command runs, so the path is on the list even if the command fails after
    // creating the file.
    source.stream_files.push_back(*source_archive);
    // QTEMP belongs to one job, so this must run in the same job as the save that filled the save
    // file. STMFOPT(*NONE) refuses a stream file that already exists instead of replacing it.
    if (auto copied = co_await run_copy_command(source,
                                                "QSYS/CPYTOSTMF FROMMBR('/QSYS.LIB/QTEMP.LIB/" + source.save_file_name +
                                                    ".FILE') TOSTMF('" + *source_archive + "') STMFOPT(*NONE)",
                                                record);
        !copied) {
        co_return copied;
    }
    if (auto phase = report_phase(TransferPhase::Transferring, cancel, record, progress); !phase) {
        co_return phase;
    }
    auto digest = co_await stream::transfer_archive(source, destination, *source_archive, *destination_archive,
                                                    request.max_archive_bytes, cancel, record, progress);
    if (!digest) {
        co_return fail<void>(std::move(digest.error()));
    }
    if (auto phase = report_phase(TransferPhase::Importing, cancel, record, progress); !phase) {
        co_return phase;
    }
    // The archive is binary save file data, so nothing may be reinterpreted: CVTDTA(*NONE) turns
    // off character conversion, ENDLINFMT(*FIXED) keeps line-end bytes from splitting records, and
    // TABEXPN(*NO) leaves tab bytes alone.
    if (auto imported = co_await run_copy_command(
            destination,
            "QSYS/CPYFRMSTMF FROMSTMF('" + *destination_archive + "') TOMBR('/QSYS.LIB/QTEMP.LIB/" +
                destination.save_file_name + ".FILE') MBROPT(*REPLACE) CVTDTA(*NONE) ENDLINFMT(*FIXED) TABEXPN(*NO)",
            record);
        !imported) {
        co_return imported;
    }
    if (auto phase = report_phase(TransferPhase::Restoring, cancel, record, progress); !phase) {
        co_return phase;
    }
    zezuz::Result<void> restored;
    if (members) {
        // Keeps three cases apart: empty when the preview recorded nothing, true when it found the
        // destination file, false when it found none. An empty value must not be read as false.
        const std::optional<bool> container =
            request.member_container_at_preview == PreviewExistence::NotRecorded
                ? std::nullopt
                : std::optional<bool>(request.member_container_at_preview == PreviewExistence::Existing);
        const members::MemberCreationInput input{request, report->objects, report->owners, false, container};
        restored = co_await members::create_members(destination, input, cancel, record, progress);
    } else if (std::holds_alternative<LibrarySelection>(request.selection)) {
        const restore::SavedLibrary saved{report->objects, report->owners, library->text};
        restored = co_await restore::restore_into_new_library(destination, request, saved, cancel, record, progress);
    } else {
        // For selected objects the library is prepared first, and the snapshot this yields is what
        // the closing step after the restore is given to compare or work with.
        auto reserved =
            co_await native::prepare_selected_library(destination, request, cancel, record, progress);
        if (!reserved) {
            co_return fail<void>(std::move(reserved.error()));
        }
        const restore::SavedLibrary saved{report->objects, report->owners, library->text};
        restored = co_await restore::restore_into_new_library(destination, request, saved, cancel, record, progress);
        if (restored) {
            const std::optional<ObjectSnapshot> recorded(std::move(*reserved));
            auto closing =
                co_await destination_library::prepare_destination_library(destination, request, recorded, record);
            if (!closing) {
                // The restore has already succeeded at this point, so objects are on the
                // destination although the copy is reported as failed; the state says so.
                record.destination_state = DestinationState::RestoreAttempted;
                co_return fail<void>(std::move(closing.error()));
            }
        }
    }
    if (!restored) {
        co_return restored;
    }
    // Reached only on success. Every failure returns earlier and leaves the recovery path in the
    // record, for a library this copy created.
    if (record.created_destination_library) {
        clear_recovery_path(record, *record.created_destination_library);
    }
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::transfer::native

namespace rudiv::transfer {

namespace {

// Takes at most eight characters and raises only ASCII letters: "3fa9c2e1-77" becomes "3FA9C2E1".
// With a two-letter prefix that gives ten characters, the longest object name IBM i allows.
std::string upper8(const std::string& id) {
    std::string out = id.substr(0, 8);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// QTEMP names of an endpoint that are not the saved source file's.
zezuz::Result<void> keep_staging_names_clear(NativeEndpoint& endpoint, const std::string& source_file) {
    // Loops because a fresh name could hit the source file's name as well. Fresh names start with
    // IA here and IO below, so two of them cannot equal each other.
    while (endpoint.save_file_name == source_file) {
        auto id = new_operation_id();
        if (!id) return std::unexpected(std::move(id.error()));
        endpoint.save_file_name = "IA" + upper8(*id);
    }
    while (endpoint.outfile_name == source_file) {
        auto id = new_operation_id();
        if (!id) return std::unexpected(std::move(id.error()));
        endpoint.outfile_name = "IO" + upper8(*id);
    }
    return {};
}

}  // namespace

// Works on its own copy of the request, adds what it finds on the destination and moves it into
// the plan. New staging names go to the pair's endpoints, not into the plan, so the plan has to be
// run on this same pair.
base::async::Awaitable<zezuz::Result<CopyPlan>> check_copy_destinations(CopyRequest request, EndpointPair& pair,
                                                                       OperationRecord& record) {
    if (const auto* members = std::get_if<MemberItems>(&request.selection)) {
        for (NativeEndpoint* endpoint : {&pair.source, &pair.destination}) {
            if (auto clear = keep_staging_names_clear(*endpoint, members->source_file); !clear) {
                co_return std::unexpected(std::move(clear.error()));
            }
        }
    }
    if (auto checked = co_await copy_step_b(pair, request, record); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto library = co_await restore::object_exists(pair.destination, "QSYS", request.destination_library, "LIB", record);
    if (!library) {
        co_return std::unexpected(std::move(library.error()));
    }
    destination_library::record_preview_snapshot(request, *library);
    // The file is looked up only if its library exists. Otherwise the container field keeps the
    // value the request came with.
    if (const auto* members = std::get_if<MemberItems>(&request.selection); members && *library) {
        auto container = co_await restore::check_object_exists(pair.destination, request.destination_library,
                                                               members->destination_file, "FILE", record);
        if (!container) {
            co_return std::unexpected(std::move(container.error()));
        }
        request.member_container_at_preview = *container ? PreviewExistence::Existing : PreviewExistence::Missing;
    }
    co_return CopyPlan{pair.session_identity, std::move(request)};
}

base::async::Awaitable<zezuz::Result<void>> copy_step_b(EndpointPair& pair, const CopyRequest& request,
                                                       OperationRecord& record) {
    co_return co_await native::check_native_selection(pair.source, pair.destination, request, record);
}

namespace {

using Started = zezuz::Result<startup::ServiceSessions>;

// The start-up's outcome in an optional (co_spawn needs a default value).
base::async::Awaitable<std::optional<Started>> carried(ServicesStart start) { co_return co_await std::move(start); }

// The exception is tested first because the optional holds a value only when the coroutine ended
// normally.
Started outcome_of(std::exception_ptr& failure, std::optional<Started>& result) {
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace

// Starts both endpoints' sessions at the same time and waits for both, so one failed start does
// not cancel the other. The two results come back separately, which lets the caller see that just
// one side is up.
base::async::Awaitable<std::pair<Started, Started>> join_endpoint_sessions(ServicesStart source,
                                                                          ServicesStart destination) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto source_start = carried(std::move(source));
    auto destination_start = carried(std::move(destination));
    auto both = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(source_start), asio::deferred),
                                                        asio::co_spawn(ex, std::move(destination_start), asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // `order` tells only which start ended first; the results keep their places, source before
    // destination, whatever the order.
    auto [order, source_failure, source_result, destination_failure, destination_result] = co_await std::move(both);
    (void)order;
    auto first = outcome_of(source_failure, source_result);
    auto second = outcome_of(destination_failure, destination_result);
    co_return std::pair<Started, Started>{std::move(first), std::move(second)};
}

// Closes both endpoints' sessions side by side under a single time limit, taken with its clock
// from the source endpoint.
base::async::Awaitable<zezuz::Result<void>> close_copy_sessions(EndpointPair& pair) {
    auto& clock = *pair.source.limits.clock;
    const auto limit = pair.source.limits.close;
    auto closing = base::async::timeout(
        clock, limit,
        stream::side_by_side(export_::join_session_closes(pair.source),
                             export_::join_session_closes(pair.destination)));
    auto closed = co_await std::move(closing);
    // The sessions are dropped only after the wait, since the closes use them, and also when it
    // timed out. Clearing the identity makes run_copy_plan refuse a plan made under the earlier
    // one.
    pair.source.command.reset();
    pair.source.files.reset();
    pair.destination.command.reset();
    pair.destination.files.reset();
    pair.session_identity.clear();
    if (!closed) {
        co_return std::unexpected(zezuz::error::from_io_error(
            base::IoError(base::IoErrorKind::TimedOut, "library-copy session close timed out")));
    }
    // Each endpoint gives a pair of outcomes, four in all. The first failure is returned, the
    // source's before the destination's; later ones are not reported.
    for (auto* outcome : {&closed->first.first, &closed->first.second, &closed->second.first, &closed->second.second}) {
        if (!*outcome) co_return std::move(*outcome);
    }
    co_return zezuz::Result<void>{};
}

// Closes sessions that never became part of a pair. They are put into a temporary endpoint because
// join_session_closes works on one, and the outcome is dropped.
base::async::Awaitable<void> copy_step_a(startup::ServiceSessions sessions) {
    NativeEndpoint endpoint;
    endpoint.command.emplace(std::move(sessions.command));
    endpoint.files.emplace(std::move(sessions.files));
    (void)co_await export_::join_session_closes(endpoint);
}

base::async::Awaitable<CopyOutcome> run_copy_plan(EndpointPair& pair, const CopyPlan& plan, const CancelFlag& cancel,
                                                  ProgressSender* progress) {
    CopyOutcome outcome{OperationRecord{}, zezuz::Result<void>{}};
    OperationRecord& record = outcome.record;
    const CopyRequest& request = plan.request;
    record.operation_id = pair.session_identity;
    // The job names are taken at the start, while the sessions are there, and stay blank in the
    // record for an endpoint without a command session.
    if (pair.source.command) record.source_job = pair.source.command->channel.job_name();
    if (pair.destination.command) record.destination_job = pair.destination.command->channel.job_name();
    for (const auto& item : selection_items(request)) {
        record.items.push_back(PlacedItem{item.source_path, item.destination_path, false, false});
    }
    // On a mismatch no copy command is sent, but staging is still cleaned up on both endpoints.
    // The library names are set here because execute_native_copy, which otherwise sets them, is
    // not reached.
    if (plan.session_identity != pair.session_identity) {
        record.source_library = request.source_library;
        record.destination_library = request.destination_library;
        outcome.result = std::unexpected(invalid_input("copy plan belongs to different endpoint sessions"));
        record.publish(TransferPhase::CleaningUp, std::nullopt, progress);
        co_await native::cleanup_staging(pair.source, record);
        co_await native::cleanup_staging(pair.destination, record);
        co_return outcome;
    }
    outcome.result = co_await execute_native_copy(pair.source, pair.destination, request, cancel, record, progress);
    co_return outcome;
}

// Wraps run_native_copy with what must happen however it ends: judge whether the remote outcome is
// known, note staging that may be left behind, then clean up both hosts.
base::async::Awaitable<zezuz::Result<void>> execute_native_copy(NativeEndpoint& source, NativeEndpoint& destination,
                                                               const CopyRequest& request, const CancelFlag& cancel,
                                                               OperationRecord& record, ProgressSender* progress) {
    record.bytes_copied = 0;
    record.source_library = request.source_library;
    record.destination_library = request.destination_library;
    auto copied = co_await native::run_native_copy(source, destination, request, cancel, record, progress);
    if (!copied) {
        const auto category = copied.error().category();
        // When the connection or protocol broke, a command may have run on the host without its
        // reply arriving, so failure here does not prove that nothing changed.
        if (category == zezuz::error::ErrorCategory::Connection || category == zezuz::error::ErrorCategory::Protocol ||
            !source.command_transport_usable || !destination.command_transport_usable) {
            record.remote_outcome_unknown = true;
        }
    }
    // Done even after a successful copy and before the cleanup: without a working transport the
    // cleanup cannot be relied on to remove the directory, so its path is recorded first.
    for (NativeEndpoint* endpoint : {&source, &destination}) {
        if (!endpoint->command_transport_usable || !endpoint->file_transport_usable) {
            if (endpoint->staging_directory) record_unknown_outcome(record, *endpoint->staging_directory);
        }
    }
    record.publish(TransferPhase::CleaningUp, std::nullopt, progress);
    // Cleanup gets the record, not the result, so what is returned is still the copy's own
    // outcome.
    co_await native::cleanup_staging(source, record);
    co_await native::cleanup_staging(destination, record);
    co_return copied;
}

}  // namespace rudiv::transfer
