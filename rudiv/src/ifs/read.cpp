/*
 * Fetches file content through a session's connection. An open yields a size and a handle, and
 * byte ranges are then requested through that handle. The vector and caller-buffer readers meet in
 * receive_range, which cuts the range into chunks and hands them to read_chunk, where requests go
 * out and reply chains are followed. read_source_document strings open, read, close and decoding
 * together, and its retrying form starts over from the open. Failures travel as results; a
 * malformed read reply also marks the session incomplete, because its position in the reply stream
 * can no longer be relied on.
 */
#include "rudiv/src/ifs/read.hpp"

#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>

namespace rudiv::ifs::read {

using boost::asio::awaitable;

namespace {

// Marks the session before building the error. Replies of the same chain may still be unread, and
// a later request would take them for its own.
base::BoxedError protocol_failure(FileServiceSession& session, std::string message) {
    session.mark_incomplete();
    return base::box<zezuz::ZezuzError>(zezuz::error::with_category(
        zezuz::ErrorCategory::Protocol, base::IoError(base::IoErrorKind::InvalidData, std::move(message))));
}

// For sizes refused on this side. Unlike protocol_failure it leaves the session's state alone, so
// the connection stays usable for the next request.
base::BoxedError invalid_input(std::string message) {
    return io_failure(base::IoError(base::IoErrorKind::InvalidInput, std::move(message)));
}

// Sends one open request and parses the reply.
awaitable<base::Result<OpenedFile>> open_normalized(FileServiceSession& session, const std::string& normalized) {
    // The datastream level sent here is also needed to parse the reply, so both steps take it from
    // the session.
    FileServerRequest request_10 = protocol::OpenFile{normalized, session.preferred_ccsid, session.datastream_level};
    if (auto sent = co_await send_packet(session, std::move(request_10)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(io_failure(frame.error()));
    auto reply = protocol::parse_open_reply(*frame, session.datastream_level, normalized);
    if (!reply) co_return std::unexpected(reply_failure(reply.error()));
    co_return opened_file(*reply);
}

// One request of up to 1 MiB and its chain of replies. The data of the replies
// is read straight into the front of the span `room()` gives (room for at
// least `chunk` bytes), asked for once the request is out; the count of bytes
// received. Nothing else of that span is written. `sent`, when given, runs
// once the request is out, before anything is received.
awaitable<base::Result<std::size_t>> read_chunk(FileServiceSession& session, std::string_view path,
                                                std::uint64_t position, std::uint32_t handle, std::uint32_t chunk,
                                                bool require_full_length,
                                                const std::function<std::span<std::uint8_t>()>& room,
                                                const std::function<void()>& sent) {
    FileServerRequest request_11 = protocol::ReadFile{position, handle, chunk, session.datastream_level};
    if (auto written = co_await send_packet(session, std::move(request_11)); !written)
        co_return std::unexpected(io_failure(written.error()));
    // Reached after a successful send; when the send fails, neither `sent` nor `room` is called.
    if (sent) sent();
    // The room for the data is made once the request is out, so that a buffer
    // the caller grows (and fills with zeros) is ready while the host reads.
    const std::span<std::uint8_t> out = room();
    std::size_t received = 0;
    // Holds the first bad status while the loop goes on. Returning at once would leave the rest of
    // the chain unread and the exchange pending.
    std::optional<std::uint16_t> failure;
    // The replies' heads are read into the session's reply storage, reused from
    // reply to reply; only a read reply's head is looked at before its data.
    Frame& frame = session.reply_buffer;
    for (;;) {
        // The head alone is taken first, because the id in it decides where the rest goes: file
        // data into the caller's span, other replies into the session's storage.
        auto length = co_await receive_packet_head(session, frame, protocol::kReadReplyHead);
        if (!length) co_return std::unexpected(io_failure(length.error()));
        auto id = protocol::read_u16_at(frame, 18);
        if (!id) co_return std::unexpected(protocol_failure(session, id.error()));
        std::optional<std::uint16_t> status;
        std::uint16_t chain = 0;
        if (*id == protocol::kReplyRead) {
            auto data = protocol::parse_read_reply_head(frame, *length);
            if (!data) co_return std::unexpected(protocol_failure(session, data.error()));
            // Compares with what is still free instead of adding up, so nothing can wrap; this
            // check also keeps `received` from passing `chunk`. With a chunk of 1048576 and
            // 1000000 bytes received, 48576 remain, and a reply announcing 48577 is refused before
            // its data reaches the span.
            if (data->length > chunk - received)
                co_return std::unexpected(
                    protocol_failure(session, "file read reply exceeds requested length " + std::to_string(chunk)));
            // Dereferenced unchecked, which relies on the parsed head covering bytes 20 and 21. It
            // must be copied out here, as the frame may be overwritten below.
            chain = *protocol::read_u16_at(frame, 20);
            auto into = out.subspan(received, data->length);
            if (auto ok = co_await receive_packet_rest(session, into); !ok)
                co_return std::unexpected(io_failure(ok.error()));
            received += data->length;
            // Bytes after the data item (a host sends none) are read past.
            if (const std::size_t after = session.connection.rest_of_frame(); after != 0) {
                // Reuses the head's storage as a place to drop the surplus. Unread, these bytes
                // would be taken for the start of the next reply.
                frame.resize_for_overwrite(after);
                if (auto ok = co_await receive_packet_rest(session, frame.writable()); !ok)
                    co_return std::unexpected(io_failure(ok.error()));
            }
        } else {
            // Completes the frame first, since the checks below look beyond its head.
            if (auto ok = co_await receive_packet_remainder(session, frame); !ok)
                co_return std::unexpected(io_failure(ok.error()));
            if (*id == protocol::kReplyReturnCode) {
                // The 24 bytes asked for cover the two-byte status at offset 22, which is why the
                // next read is dereferenced without a check.
                if (auto ok = protocol::check_reply_header(frame, protocol::kReplyReturnCode, 24); !ok)
                    co_return std::unexpected(protocol_failure(session, ok.error()));
                status = *protocol::read_u16_at(frame, 22);
            } else {
                co_return std::unexpected(
                    protocol_failure(session, fmt::format("unexpected file read reply 0x{:04X}", *id)));
            }
            auto chain_field = protocol::read_u16_at(frame, 20);
            if (!chain_field) co_return std::unexpected(protocol_failure(session, chain_field.error()));
            chain = *chain_field;
        }
        // The lowest chain bit announces another reply: 1 continues, 0 ends. ends_exchange tests
        // the same bit, and the two must agree, or this loop would wait for a reply after the
        // connection considers the exchange finished.
        const bool end_of_chain = (chain & 1) == 0;
        QV_DEBUG(kLogTarget, "validated file read reply", {"reply_id", fmt::format("0x{:04X}", *id)},
                 {"status", status ? std::to_string(*status) : std::string("none")}, {"end_of_chain", end_of_chain},
                 {"requested_length", chunk}, {"actual_length", received});
        // Status 22 is let through like 0: the bytes received so far, possibly none, become the
        // result, and require_full_length decides whether a short count is acceptable. Later
        // failures do not replace the first.
        if (status && *status != 0 && *status != 22 && !failure) failure = *status;
        if (end_of_chain) break;
    }
    if (failure) co_return std::unexpected(zezuz_failure(request_failure(*failure, path)));
    // With 300 of 1000 bytes received, this is an error when the full length is required;
    // otherwise the caller gets 300.
    if (require_full_length && received != chunk)
        co_return std::unexpected(
            text_failure(fmt::format("file-service returned {} of {} requested bytes for {}", received, chunk, path)));
    co_return received;
}

}  // namespace

OpenedFile opened_file(const protocol::OpenReply& reply) {
    OpenedFile out;
    out.size = reply.size;
    out.handle = reply.handle;
    // Leaving the field empty is what later makes read_source_document ask for a member's object
    // CCSID.
    if (reply.data_ccsid != 0xFFFF) out.data_ccsid = reply.data_ccsid;
    return out;
}

// The caller owns the handle in the result and has to close it. The path is checked before
// anything is sent, so a refused path leaves no handle open.
awaitable<base::Result<OpenedFile>> open_for_read(FileServiceSession& session, std::string_view path) {
    const auto normalized = normalize_remote_path(path);
    if (auto ok = reject_qsys_object_read(normalized, false); !ok) co_return std::unexpected(io_failure(ok.error()));
    co_return co_await open_normalized(session, normalized);
}

namespace {

// The range's bytes received chunk by chunk, each into `room(got, chunk)`
// (the `chunk` bytes after the `got` received so far), asked for once that
// chunk's request is out; their count. `sent` runs once the first request is
// out.
template <class Room>
awaitable<base::Result<std::size_t>> receive_range(FileServiceSession& session, std::string_view path,
                                                   std::uint64_t offset, std::uint32_t handle, std::uint32_t length,
                                                   bool require_full_length, Room room,
                                                   const std::function<void()>& sent) {
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) co_return std::unexpected(text_failure(max.error()));
    // The limit applies to one range, not to the file, so a larger file can still be read through
    // several calls.
    if (length > *max) co_return std::unexpected(invalid_input("file read range exceeds maximum size"));
    std::size_t got = 0;
    // A length of 0 sends no request, never runs `sent` and gives 0.
    while (got < length) {
        // A range of 2500000 bytes becomes chunks of 1048576, 1048576 and 402848.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(length - got, kChunkSize));
        // Subtracts from the maximum so that `offset + got` below cannot wrap.
        if (offset > std::numeric_limits<std::uint64_t>::max() - got)
            co_return std::unexpected(text_failure("read offset overflow"));
        // An lvalue of the same type as `sent`, so the choice below binds a reference without
        // copying. read_chunk keeps that reference across suspensions, and a static outlives them.
        static const std::function<void()> nothing;
        const std::function<std::span<std::uint8_t>()> room_for_chunk = [&room, got, chunk] { return room(got, chunk); };
        auto received = co_await read_chunk(session, path, offset + got, handle, chunk, require_full_length,
                                            room_for_chunk, got == 0 ? sent : nothing);
        if (!received) co_return std::unexpected(received.error());
        got += *received;
        // A short chunk is taken as the end of the file, which saves a further request. When the
        // full length is required, read_chunk has already failed.
        if (*received < chunk) break;
    }
    co_return got;
}

// Checks both ends of the range before any request goes out. Offset 10 with length 5 ends at byte
// 14, so that is the second offset checked. Length 0 has no last byte, and `length - 1` would wrap
// to 4294967295, hence the guard.
base::Result<void> check_read_offsets(const FileServiceSession& session, std::uint64_t offset, std::uint32_t length) {
    if (auto ok = check_offset_datastream_level(offset, session.datastream_level); !ok)
        return std::unexpected(text_failure(ok.error()));
    if (length > 0) {
        if (offset > std::numeric_limits<std::uint64_t>::max() - (length - 1))
            return std::unexpected(text_failure("read offset overflow"));
        if (auto ok = check_offset_datastream_level(offset + (length - 1), session.datastream_level); !ok)
            return std::unexpected(text_failure(ok.error()));
    }
    return {};
}

}  // namespace

// Takes the offset as given, without the datastream-level check that read_at makes first.
awaitable<base::Result<std::vector<std::uint8_t>>> read_range(FileServiceSession& session, std::string_view path,
                                                              std::uint64_t offset, std::uint32_t handle,
                                                              std::uint32_t length, bool require_full_length) {
    // One buffer for the whole range, grown a chunk at a time; every chunk's
    // data is received into it.
    std::vector<std::uint8_t> out;
    // Runs after receive_range has checked the length, so a range above the limit allocates
    // nothing. Reserving the full length on the first chunk keeps later resizes from moving the
    // bytes already received.
    const auto grown = [&out, length](std::size_t got, std::uint32_t chunk) {
        if (got == 0) out.reserve(length);
        out.resize(got + chunk);
        return std::span(out).subspan(got, chunk);
    };
    auto read = co_await receive_range(session, path, offset, handle, length, require_full_length, grown, {});
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Cuts the zero-filled tail of a short read: with 1000 bytes requested and 300 received, the
    // vector shrinks from 1000 to 300.
    out.resize(*read);
    co_return out;
}

awaitable<base::Result<std::vector<std::uint8_t>>> read_at(FileServiceSession& session, std::string_view path,
                                                           std::uint64_t offset, std::uint32_t handle,
                                                           std::uint32_t length) {
    if (auto ok = check_read_offsets(session, offset, length); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await read_range(session, path, offset, handle, length, false);
}

awaitable<base::Result<std::size_t>> read_at_into(FileServiceSession& session, std::string_view path,
                                                  std::uint64_t offset, std::uint32_t handle, std::uint32_t length,
                                                  std::span<std::uint8_t> out, std::function<void()> sent) {
    if (auto ok = check_read_offsets(session, offset, length); !ok) co_return std::unexpected(std::move(ok.error()));
    // Needed by `room` below, because subspan past the end of a span is undefined. Refused before
    // sending, so no reply is left waiting.
    if (out.size() < length) co_return std::unexpected(invalid_input("file read buffer is shorter than its range"));
    const auto room = [out](std::size_t got, std::uint32_t chunk) { return out.subspan(got, chunk); };
    co_return co_await receive_range(session, path, offset, handle, length, false, room, sent);
}

// Expects the size from the open reply. A file that has shrunk since then gives an error instead
// of a truncated result; bytes added since then are not read. Size 0 gives an empty vector without
// a request.
awaitable<base::Result<std::vector<std::uint8_t>>> read_whole_file(FileServiceSession& session, std::string_view path,
                                                                   std::uint64_t size, std::uint32_t handle) {
    if (size > std::numeric_limits<std::uint32_t>::max())
        co_return std::unexpected(invalid_input("file is too large for one file-service read: " + std::string(path)));
    co_return co_await read_range(session, path, 0, handle, static_cast<std::uint32_t>(size), true);
}

awaitable<base::Result<SourceDocument>> read_source_document(std::optional<std::uint64_t> record_length,
                                                             FileServiceSession& session, std::string_view path,
                                                             std::uint64_t cap) {
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) co_return std::unexpected(text_failure(max.error()));
    // The smaller limit governs twice: the stored size before reading and the UTF-8 size after
    // decoding.
    const std::uint64_t limit = std::min(*max, cap);
    const auto normalized = normalize_remote_path(path);
    const bool member = is_qsys_member_path(normalized);
    if (auto ok = reject_qsys_object_read(normalized, record_length.has_value()); !ok)
        co_return std::unexpected(io_failure(ok.error()));
    auto opened = co_await open_normalized(session, normalized);
    if (!opened) co_return std::unexpected(opened.error());

    // Three layers: whether the object was asked at all, whether that query succeeded, and whether
    // it yielded a CCSID.
    std::optional<base::Result<std::optional<std::uint16_t>>> object;
    if (member && !opened->data_ccsid) object = co_await object_ccsid(session, normalized, opened->handle);
    auto object_text = [&] {
        if (!object) return std::string("none");
        if (!*object) return (*object).error()->display();
        return **object ? std::to_string(***object) : std::string("none");
    };
    QV_DEBUG(kLogTarget, "resolved file data CCSIDs", {"path", normalized},
             {"data_ccsid", opened->data_ccsid.value_or(0xFFFF)}, {"object_ccsid", object_text()});

    // A placeholder that one of the three branches below replaces. Failures are kept here instead
    // of returned, so that the handle is closed first.
    base::Result<std::vector<std::uint8_t>> content = std::unexpected(base::BoxedError{});
    if (opened->size > limit) {
        content = std::unexpected(
            invalid_input(fmt::format("file is {} bytes; configured read limit is {} bytes", opened->size, limit)));
    } else if (object && !*object) {
        content = std::unexpected((*object).error());
    } else {
        content = co_await read_whole_file(session, normalized, opened->size, opened->handle);
    }
    if (auto closed = co_await close_file(session, normalized, opened->handle); !closed)
        co_return std::unexpected(closed.error());
    if (!content) co_return std::unexpected(content.error());
    if (!member) co_return SourceDocument{std::move(*content), std::nullopt};

    // The CCSID from the open reply wins; the object's is the fallback. If the open gave none and
    // the object reports 37, the records are decoded as 37.
    std::optional<std::uint16_t> ccsid = opened->data_ccsid;
    if (!ccsid && object && *object) ccsid = **object;
    if (!ccsid) co_return std::unexpected(text_failure("ZID i did not report a CCSID for the source member"));
    // The unchecked `*record_length` relies on reject_qsys_object_read having refused a member
    // that came without one.
    auto text = source_member::decode_source_records(*content, *ccsid, *record_length);
    if (!text) co_return std::unexpected(text_failure(text.error()));
    // Checked again because decoding can enlarge the content: a character stored in one byte may
    // take two or more in UTF-8.
    if (text->size() > limit) co_return std::unexpected(invalid_input("UTF-8 source document exceeds maximum size"));
    co_return SourceDocument{std::vector<std::uint8_t>(text->begin(), text->end()), ccsid};
}

Task<SourceDocument> read_source_document_retrying(std::optional<std::uint64_t> record_length,
                                                   FileServiceSession& session, std::string_view path,
                                                   std::uint64_t cap, base::async::Clock& clock) {
    for (int attempt = 1;; ++attempt) {
        auto doc = co_await read_source_document(record_length, session, path, cap);
        // The in-use case is recognised by the error's displayed text, so rewording that message
        // can stop the retries. `doc` is tested first because error() may be used on a failed
        // result alone.
        if (doc || attempt >= write::kInUseAttempts || !source_write::is_file_in_use_failure(doc.error()->display()))
            co_return doc;
        // The wait grows by one step per attempt: one step after the first, two after the second,
        // so three failed attempts followed by a fourth wait six steps in total.
        co_await clock.sleep_for(attempt * write::kInUseStep);
    }
}

}  // namespace rudiv::ifs::read
