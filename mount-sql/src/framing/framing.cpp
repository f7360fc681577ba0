/*
 * Holds the storage behind the frame reader and prepares outgoing lines. `ReadMemory` starts in a
 * vector and can move to an anonymous mapping, after which `grow` does nothing. `data_` and
 * `size_` describe whichever storage is current, so a pointer taken from `data()` goes stale when
 * that storage is replaced. `used_` tracks how far the mapping was filled, which decides when
 * pages go back.
 */
#include "mount-sql/src/framing/framing.hpp"

#include "base/json/writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mount_sql::framing {

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// With 4096-byte pages, 8193 becomes 12288, while 0 and exact multiples stay as they are.
std::size_t round_up_to_page(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

}  // namespace

ReadMemory::ReadMemory() : small_(READER_BUFFER_BYTES), data_(small_.data()), size_(small_.size()) {}

ReadMemory::~ReadMemory() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

void ReadMemory::grow(std::size_t bytes) {
    if (mapping_ != nullptr || small_.size() >= bytes) return;
    small_.resize(bytes);
    data_ = small_.data();
    size_ = small_.size();
}

base::Result<void> ReadMemory::reserve_in_place(std::size_t bytes, std::size_t keep) {
    // Anonymous memory is only backed once it is written to: a reserved
    // frame of 8 MiB costs what the frames read into it use.
    const std::size_t size = round_up_to_page(bytes);
    void* place = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Nothing has changed yet, so the old storage remains usable after a failure.
    if (place == MAP_FAILED) return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
    auto* fresh = static_cast<char*>(place);
    // `data_` may point into the old mapping, so the copy must come before the unmapping.
    if (keep != 0) std::memcpy(fresh, data_, keep);
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    std::vector<char>().swap(small_);
    mapping_ = fresh;
    mapping_size_ = size;
    used_ = keep;
    data_ = fresh;
    // The requested size, not the rounded one.
    size_ = bytes;
    return {};
}

void ReadMemory::release_beyond(std::size_t keep) {
    if (mapping_ == nullptr) return;
    const std::size_t from = round_up_to_page(keep);
    // Also keeps the subtraction below from wrapping: `used_` lies within the mapping, so `from`
    // does too. With a `keep` of 1 MiB, nothing is released until more than 2 MiB were used.
    if (used_ <= from + LONG_LINE_READ_BYTES) return;  // little to give back
    (void)::madvise(mapping_ + from, mapping_size_ - from, MADV_DONTNEED);
    used_ = from;
}

void widen_stream_buffer(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return;
    if (S_ISFIFO(info.st_mode)) {
        // A failed query gives -1, so the resize is still tried; a larger pipe is never shrunk.
        if (::fcntl(fd, F_GETPIPE_SZ) < PIPE_CAPACITY_BYTES) (void)::fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY_BYTES);
    } else if (S_ISSOCK(info.st_mode)) {
        const int bytes = SOCKET_SEND_BUFFER_BYTES;
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}

base::BoxedError incomplete_frame_error() {
    return base::io_error(base::IoErrorKind::UnexpectedEof, "Incomplete protocol frame");
}

base::BoxedError frame_too_long_error() {
    return base::io_error(base::IoErrorKind::InvalidData, "Protocol frame exceeds limit");
}

base::BoxedError text_too_long_error() {
    return base::io_error(base::IoErrorKind::InvalidData, "Protocol response exceeds limit");
}

base::BoxedError channel_closed_error() { return base::io_error(base::IoErrorKind::Other, "SQL channel closed"); }

base::Result<std::string> frame_line(const boost::json::value& value) {
    auto text = base::json::write_sorted(value);
    if (!text) return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, text.error().display()));
    // Checked before the LF is added: 8388607 bytes of text pass and make a line of exactly
    // `MAX_FRAME_BYTES`.
    if (text->size() > MAX_WRITTEN_TEXT_BYTES) return std::unexpected(text_too_long_error());
    text->push_back('\n');
    return std::move(*text);
}

}  // namespace mount_sql::framing
