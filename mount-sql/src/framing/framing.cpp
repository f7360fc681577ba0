#include "mount-sql/src/framing/framing.hpp"

#include "base/json/writer.hpp"

namespace mount_sql::framing {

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

void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

base::Result<std::string> frame_line(const boost::json::value& value) {
    auto text = base::json::write_sorted(value);
    if (!text) return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, text.error().display()));
    if (text->size() > MAX_WRITTEN_TEXT_BYTES) return std::unexpected(text_too_long_error());
    text->push_back('\n');
    return std::move(*text);
}

}  // namespace mount_sql::framing
