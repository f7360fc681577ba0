/*
 * Gives a request its log name and its path, the latter read from whichever payload it holds.
 */
#include "mount/src/filesystem/content_session/request.hpp"

namespace voduzo::filesystem::content_session {

std::string_view kind_name(ContentRequestKind kind) {
    switch (kind) {
        case ContentRequestKind::Directory:
            return "directory";
        case ContentRequestKind::QsysDirectory:
            return "qsys_directory";
        case ContentRequestKind::Range:
            return "range";
        case ContentRequestKind::BufferedRead:
            return "buffered_read";
        case ContentRequestKind::Open:
            return "open";
        case ContentRequestKind::HandleRead:
            return "handle_read";
        case ContentRequestKind::Close:
            return "close";
        case ContentRequestKind::Health:
            return "health";
        case ContentRequestKind::CacheFill:
            return "cache_fill";
    }
    // Reached only by a value outside the enum; with no default case, a compiler can warn when a
    // new kind has no name.
    return "unknown";
}

std::string_view ContentRequest::path() const {
    return std::visit(
        [](const auto& request) -> std::string_view {
            // The view points into the payload's own string, so it must not outlive the request.
            // HealthRequest has no path member and yields an empty view.
            if constexpr (requires { request.path; }) return request.path;
            else return {};
        },
        payload);
}

}  // namespace voduzo::filesystem::content_session
