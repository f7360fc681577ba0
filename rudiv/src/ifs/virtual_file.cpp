/*
 * Serves single reads and writes on a stream file by opening a handle, doing the transfer and
 * closing the handle before answering. Both functions keep their outcome in a local variable and
 * return early only when the open itself fails, so a later error still passes through the close.
 * The transfers run in the read and write namespaces over the same session, one exchange after
 * another.
 */
#include "rudiv/src/ifs/virtual_file.hpp"

#include "ZEZUZ/src/limits/limits.hpp"

#include <limits>

namespace rudiv::ifs::virtual_file {

using boost::asio::awaitable;

awaitable<base::Result<std::vector<std::uint8_t>>> read(FileServiceSession& session, std::string_view path,
                                                        std::optional<ByteRange> range, std::uint64_t cap) {
    auto opened = co_await read::open_for_read(session, path);
    if (!opened) co_return std::unexpected(opened.error());
    // Placeholder error; each branch below replaces it before the close.
    base::Result<std::vector<std::uint8_t>> result = std::unexpected(base::BoxedError{});
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) {
        result = std::unexpected(text_failure(max.error()));
    } else {
        // The smaller bound wins: with a maximum of 1000 and a cap of 400, a range of 500 bytes is
        // refused. For a range the test looks at the requested length, not at the size of the
        // file.
        const std::uint64_t limit = std::min(*max, cap);
        if (range) {
            if (range->length <= limit)
                result = co_await read::read_at(session, path, range->offset, opened->handle, range->length);
            else
                result = std::unexpected(
                    io_failure(base::IoError(base::IoErrorKind::InvalidInput, "file read range exceeds maximum size")));
        } else if (opened->size <= limit) {
            result = co_await read::read_whole_file(session, path, opened->size, opened->handle);
        } else {
            result = std::unexpected(
                io_failure(base::IoError(base::IoErrorKind::InvalidInput, "file exceeds maximum size")));
        }
    }
    if (auto closed = co_await close_file(session, path, opened->handle); !closed)
        co_return std::unexpected(closed.error());
    co_return result;
}

// An offset takes precedence and makes size irrelevant. With a size and no offset the bytes of
// data are not sent; they only determine the returned length.
awaitable<base::Result<std::uint64_t>> write(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> size,
                                             FileServiceSession& session, std::string_view path,
                                             std::span<const std::uint8_t> data, bool create, bool overwrite) {
    auto opened = co_await write::open_for_write(session, path, create, overwrite);
    if (!opened) co_return std::unexpected(opened.error());
    base::Result<std::uint64_t> outcome = data.size();
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) {
        outcome = std::unexpected(text_failure(max.error()));
    } else if (data.size() > *max) {
        outcome = std::unexpected(text_failure("file write exceeds maximum size"));
    } else if (offset) {
        if (data.empty()) {
            outcome = 0;
        } else if (*offset > std::numeric_limits<std::uint64_t>::max() - data.size()) {
            // offset + data.size() would wrap past the 64-bit maximum.
            outcome = std::unexpected(text_failure("write offset overflow"));
        } else {
            auto written = co_await write::write_file(session, data, path, *offset, opened->handle);
            if (!written) outcome = std::unexpected(written.error());
        }
    } else {
        std::uint64_t new_size = 0;
        // Stays true for an explicit size. After a whole-content write it depends on the old
        // length: 10 bytes over a 25-byte file need a cut to 10, while over a file of 10 bytes or
        // fewer nothing is left to cut. A failed write leaves the length alone.
        bool need_size = true;
        if (!size) {
            auto written = co_await write::write_file(session, data, path, 0, opened->handle);
            if (!written) {
                outcome = std::unexpected(written.error());
                need_size = false;
            } else {
                new_size = data.size();
                if (new_size >= opened->size) need_size = false;
            }
        } else {
            new_size = *size;
        }
        if (need_size) {
            // Below level 16 the largest size let through is 0x7FFFFFFF, or 2147483647 bytes.
            if (session.datastream_level < 16 && new_size > 0x7FFFFFFF) {
                outcome = std::unexpected(text_failure("file size requires newer data-stream level"));
            } else {
                FileServerRequest request_12 =
                    protocol::TruncateHandle{new_size, opened->handle, session.datastream_level};
                auto truncated = co_await simple_request(session, std::move(request_12), path);
                if (!truncated) outcome = std::unexpected(truncated.error());
            }
        }
    }
    auto closed = co_await close_file(session, path, opened->handle);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!closed) co_return std::unexpected(closed.error());
    co_return outcome;
}

}  // namespace rudiv::ifs::virtual_file
