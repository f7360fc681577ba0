#include "mount-sql/src/framing/framing.hpp"

#include "base/json/writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace mount_sql::framing {

void widen_stream_buffer(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return;
    if (S_ISFIFO(info.st_mode)) {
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
    if (text->size() > MAX_WRITTEN_TEXT_BYTES) return std::unexpected(text_too_long_error());
    text->push_back('\n');
    return std::move(*text);
}

}  // namespace mount_sql::framing
