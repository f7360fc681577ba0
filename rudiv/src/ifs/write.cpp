/*
 * Opens files for writing on the host's file service, sends data in blocks and updates source
 * members by rewriting only the records that changed. Each packet sent is answered before the next
 * one goes out, so a session carries one exchange at a time. open_for_write leaves its handle with
 * the caller, who must close it, while the functions that open and finish within one call close
 * theirs even when a write fails. Checks on path, size and permissions come before the open, so
 * refused input causes no traffic.
 */
#include "rudiv/src/ifs/write.hpp"

#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace rudiv::ifs::write {

using boost::asio::awaitable;

// The combined case must be tested first, or create with overwrite would fall into the create-only
// answer. Create alone gives 4 here and in replace_open_option; the other two values differ
// between the tables, so they cannot be swapped.
std::optional<std::uint16_t> positioned_open_option(bool create, bool overwrite) {
    if (create && overwrite) return 1;
    if (create) return 4;
    if (overwrite) return 8;
    return std::nullopt;
}

std::optional<std::uint16_t> replace_open_option(bool create, bool overwrite) {
    if (create && overwrite) return 2;
    if (create) return 4;
    if (overwrite) return 16;
    return std::nullopt;
}

namespace {

// Expects a normalized path and an option already chosen by the caller. Transport failures are
// wrapped by io_failure and bad replies by reply_failure; write_source_member needs that
// difference to decide whether another attempt makes sense.
awaitable<base::Result<OpenedFile>> send_open_for_write(FileServiceSession& session, const std::string& normalized,
                                                        std::uint16_t option) {
    FileServerRequest request_13 =
        protocol::OpenFileForWrite{normalized, session.preferred_ccsid, session.datastream_level, option};
    if (auto sent = co_await send_packet(session, std::move(request_13)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(io_failure(frame.error()));
    auto reply = protocol::parse_open_reply(*frame, session.datastream_level, normalized);
    if (!reply) co_return std::unexpected(reply_failure(reply.error()));
    co_return read::opened_file(*reply);
}

bool is_io(const base::BoxedError& e) { return e && e->as<base::IoError>() != nullptr; }

}  // namespace

// Works on the normalized path throughout, so the root and member checks see the same name that is
// sent to the host. The root check comes first, then the member check, then the permissions.
awaitable<base::Result<OpenedFile>> open_for_write(FileServiceSession& session, std::string_view path, bool create,
                                                   bool overwrite) {
    const auto normalized = normalize_remote_path(path);
    if (auto ok = refuse_root_modification(normalized); !ok) co_return std::unexpected(text_failure(ok.error()));
    if (is_qsys_member_path(normalized))
        co_return std::unexpected(text_failure("persistent handles are unavailable for QSYS members"));
    const auto option = positioned_open_option(create, overwrite);
    if (!option) co_return std::unexpected(text_failure("write handles require create or overwrite to be enabled"));
    co_return co_await send_open_for_write(session, normalized, *option);
}

// With a block of 4 and 10 bytes at offset 100, sends 4, 4 and 2 bytes at 100, 104 and 108 and
// returns 10 when each block is confirmed in full. The result is the sum of the counts the server
// reported, which lets a caller compare it with what it asked for. Empty data sends nothing and
// returns 0.
awaitable<base::Result<std::uint64_t>> write_at(FileServiceSession& session, std::span<const std::uint8_t> data,
                                                std::string_view path, std::uint64_t offset, std::uint32_t handle) {
    // A block of 0 would never shrink the remaining data, and the loop would not end.
    const std::size_t block = session.server_word == 0 ? 1 : session.server_word;
    std::uint64_t position = offset;
    auto rest = data;
    while (!rest.empty()) {
        const std::size_t n = std::min(block, rest.size());
        FileServerRequest request_14 = protocol::WriteFile{rest.first(n), position, handle, session.datastream_level};
        if (auto sent = co_await send_packet(session, std::move(request_14)); !sent)
            co_return std::unexpected(io_failure(sent.error()));
        auto frame = co_await receive_packet(session);
        if (!frame) co_return std::unexpected(io_failure(frame.error()));
        auto count = protocol::parse_write_reply(*frame, n, path);
        if (!count) co_return std::unexpected(reply_failure(count.error()));
        // Tested before the addition, because an unsigned sum would wrap silently to a low offset.
        if (position > std::numeric_limits<std::uint64_t>::max() - *count)
            co_return std::unexpected(text_failure("write offset overflow"));
        position += *count;
        rest = rest.subspan(n);
    }
    co_return position - offset;
}

// Meant for a handle that is already open; it neither opens nor closes. All checks run before the
// first block, so a refused write has changed nothing in the file.
awaitable<base::Result<std::uint64_t>> write_file(FileServiceSession& session, std::span<const std::uint8_t> data,
                                                  std::string_view path, std::uint64_t offset, std::uint32_t handle) {
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) co_return std::unexpected(text_failure(max.error()));
    if (data.size() > *max) co_return std::unexpected(text_failure("file write exceeds maximum size"));
    if (auto ok = check_offset_datastream_level(offset, session.datastream_level); !ok)
        co_return std::unexpected(text_failure(ok.error()));
    if (!data.empty()) {
        // Measures up to the last byte rather than one past it, so a write ending exactly at the
        // 64-bit maximum passes. The enclosing test for empty data keeps size() - 1 from wrapping.
        if (offset > std::numeric_limits<std::uint64_t>::max() - (data.size() - 1))
            co_return std::unexpected(text_failure("write offset overflow"));
        // The first offset may suit the datastream level while the last does not, so both are
        // checked: 10 bytes at offset 100 test 100 and 109.
        if (auto ok = check_offset_datastream_level(offset + (data.size() - 1), session.datastream_level); !ok)
            co_return std::unexpected(text_failure(ok.error()));
    }
    co_return co_await write_at(session, data, path, offset, handle);
}

// Calls write_at directly, since the size is checked here and the offset is 0. No size change is
// sent after the write. The close is awaited before either error is returned, and the write error
// is reported first.
awaitable<base::Result<std::uint64_t>> replace_file_content(FileServiceSession& session, std::string_view path,
                                                            std::span<const std::uint8_t> data, bool create,
                                                            bool overwrite) {
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) co_return std::unexpected(text_failure(max.error()));
    if (data.size() > *max) co_return std::unexpected(text_failure("file write exceeds maximum size"));
    const auto normalized = normalize_remote_path(path);
    if (auto ok = refuse_root_modification(normalized); !ok) co_return std::unexpected(text_failure(ok.error()));
    const auto option = replace_open_option(create, overwrite);
    if (!option) co_return std::unexpected(text_failure("ifs/write requires create or overwrite to be enabled"));
    auto opened = co_await send_open_for_write(session, normalized, *option);
    if (!opened) co_return std::unexpected(opened.error());
    auto written = co_await write_at(session, data, normalized, 0, opened->handle);
    auto closed = co_await close_file(session, normalized, opened->handle);
    if (!written) co_return std::unexpected(written.error());
    if (!closed) co_return std::unexpected(closed.error());
    co_return *written;
}

// With a width of 4, a 12-byte previous and a 16-byte next whose second record differs, the result
// is {4, 8} and {12, 16}: the last record has no counterpart and counts as changed. Neighbouring
// changed records merge into one range. Records that exist only in previous produce no range, so
// the caller has to shorten the file itself. next is expected to hold whole records.
std::vector<ByteRangeHalfOpen> changed_ranges(std::span<const std::uint8_t> previous,
                                              std::span<const std::uint8_t> next, std::size_t width) {
    std::vector<ByteRangeHalfOpen> out;
    if (width == 0) width = 1;
    std::optional<std::size_t> run;
    for (std::size_t at = 0; at + width <= next.size(); at += width) {
        const bool same = at + width <= previous.size() &&
                          std::equal(next.begin() + at, next.begin() + at + width, previous.begin() + at);
        if (!same && !run) run = at;
        if (same && run) {
            out.push_back({*run, at});
            run.reset();
        }
    }
    // A run that reaches the last record is not closed inside the loop.
    if (run) out.push_back({*run, next.size()});
    return out;
}

// Encodes the old and new text the same way, compares them record by record, writes the differing
// ranges and finally cuts off surplus records. previous_text must match what the member holds now,
// because records that look unchanged are not sent.
awaitable<base::Result<std::uint64_t>> write_source_member(FileServiceSession& session, std::string_view path,
                                                           std::string_view text, std::string_view previous_text,
                                                           std::uint64_t record_length, std::uint16_t ccsid,
                                                           base::async::Clock& clock) {
    const auto normalized = normalize_remote_path(path);
    if (!is_qsys_member_path(normalized))
        co_return std::unexpected(text_failure("source-member writes require a QSYS .MBR path"));
    const auto normalized_text = qsys::source_file::normalize_source_text(text);
    auto previous = source_write::encode_source_lines(previous_text, ccsid, record_length);
    if (!previous) co_return std::unexpected(text_failure(previous.error()));
    auto next = source_write::encode_source_lines(normalized_text, ccsid, record_length);
    if (!next) co_return std::unexpected(text_failure(next.error()));
    // Compared after encoding, so texts that differ only in ways the encoding removes cause no
    // open. The result is the length of the caller's text, not of the encoded bytes.
    if (*previous == *next) co_return text.size();
    // A record_length of 112 gives a comparison width of 100, so ranges start at multiples of 100
    // and can serve directly as file offsets.
    const auto ranges = changed_ranges(*previous, *next, record_length - 12);

    base::Result<OpenedFile> opened = std::unexpected(base::BoxedError{});
    // The wait grows by 50 ms per attempt: 50, 100 and so on up to 450, which is 2250 ms over nine
    // waits before the tenth and last try.
    for (int attempt = 1;; ++attempt) {
        // 8 is what positioned_open_option gives for overwrite without create.
        opened = co_await send_open_for_write(session, normalized, 8);
        // An I/O error ends the loop at once; only an in-use answer from the host is worth waiting
        // for.
        if (opened || is_io(opened.error())) break;
        if (attempt >= kInUseAttempts || !is_file_in_use(*opened.error())) break;
        co_await clock.sleep_for(attempt * kInUseStep);
    }
    if (!opened) co_return std::unexpected(opened.error());

    // Kept aside instead of returned, so that the handle is closed before the error leaves the
    // function.
    std::optional<base::BoxedError> failure;
    for (const auto& range : ranges) {
        const auto expected = range.end - range.start;
        auto written = co_await write_at(session, std::span(*next).subspan(range.start, expected), normalized,
                                         range.start, opened->handle);
        if (!written) {
            failure = written.error();
            break;
        }
        // A short count is an error even though the exchange succeeded, since part of the range
        // would still hold old records.
        if (*written != expected) {
            failure = text_failure(
                fmt::format("file-service wrote {} of {} encoded source bytes to {}", *written, expected, normalized));
            break;
        }
    }
    auto closed = co_await close_file(session, normalized, opened->handle);
    if (failure) co_return std::unexpected(*failure);
    if (!closed) co_return std::unexpected(closed.error());

    // Going from 500 encoded bytes to 300 leaves 200 old bytes behind the new text, which no range
    // covers. The cut names the path instead of a handle and runs after the close.
    if (next->size() < previous->size()) {
        const std::uint64_t size = next->size();
        // Has its own count of attempts with the same growing waits. An error returned from here
        // comes after the changed records were already stored.
        for (int attempt = 1;; ++attempt) {
            base::Result<void> changed;
            const auto again = normalize_remote_path(normalized);
            if (auto ok = refuse_root_modification(again); !ok) {
                changed = std::unexpected(text_failure(ok.error()));
            } else if (size >= 0x80000000ULL && session.datastream_level < 16) {
                changed = std::unexpected(text_failure(
                    fmt::format("file size {} requires file-service data stream level 16 or newer", size)));
            } else {
                FileServerRequest request_15 =
                    protocol::Truncate{again, size, session.preferred_ccsid, session.datastream_level};
                changed = co_await simple_request(session, std::move(request_15), again);
            }
            if (changed) break;
            if (attempt >= kInUseAttempts || !is_file_in_use(*changed.error()))
                co_return std::unexpected(changed.error());
            co_await clock.sleep_for(attempt * kInUseStep);
        }
    }
    co_return text.size();
}

// Opens the member for reading just to learn its CCSID. The value in the open reply is preferred;
// the object is asked only when the reply has none.
awaitable<base::Result<std::uint16_t>> source_member_ccsid(FileServiceSession& session, std::string_view path) {
    const auto normalized = normalize_remote_path(path);
    FileServerRequest request_16 = protocol::OpenFile{normalized, session.preferred_ccsid, session.datastream_level};
    if (auto sent = co_await send_packet(session, std::move(request_16)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(io_failure(frame.error()));
    auto reply = protocol::parse_open_reply(*frame, session.datastream_level, normalized);
    if (!reply) co_return std::unexpected(reply_failure(reply.error()));
    const auto opened = read::opened_file(*reply);
    // Unset means the question was not asked. Otherwise it holds either a failure or an answer
    // that may itself be empty, hence the layered tests below.
    std::optional<base::Result<std::optional<std::uint16_t>>> object;
    if (!opened.data_ccsid) object = co_await object_ccsid(session, normalized, opened.handle);
    // The object query uses this handle, so the close has to follow it; a failed query is still
    // reported ahead of a failed close.
    auto closed = co_await close_file(session, normalized, opened.handle);
    if (object && !*object) co_return std::unexpected((*object).error());
    if (!closed) co_return std::unexpected(closed.error());
    if (opened.data_ccsid) co_return *opened.data_ccsid;
    if (object && **object) co_return ***object;
    co_return std::unexpected(text_failure("ZID i did not report a CCSID for the source member"));
}

}  // namespace rudiv::ifs::write
