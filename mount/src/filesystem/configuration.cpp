/*
 * Turns away unusable start-up values and picks the content cache's budget from the arguments
 * alone: nothing is stored and no host is contacted.
 */
#include "mount/src/filesystem/configuration.hpp"

#include "mount/src/filesystem/paths/remote_path.hpp"

namespace voduzo::filesystem {

base::Result<void> check_configuration(const ServicePorts& ports, std::uint8_t directory_session_count,
                                       std::uint8_t qsys_directory_workers) {
    if (ports.signon == 0 || ports.command == 0 || ports.file == 0) {
        return std::unexpected(paths::invalid_input("service ports must be between 1 and 65535"));
    }
    // The upper bound keeps session ids apart: index 3, the fourth session, gets id 2 + 3 = 5, and
    // a fifth would take the source session's 6.
    if (directory_session_count < 1 || directory_session_count > kMaxDirectorySessions) {
        return std::unexpected(paths::invalid_input("directory session count must be between 1 and 4"));
    }
    if (qsys_directory_workers < 1 || qsys_directory_workers > kMaxQsysDirectoryWorkers) {
        return std::unexpected(paths::invalid_input("QSYS directory workers must be between 1 and 4"));
    }
    return {};
}

std::optional<ContentCacheBudget> content_cache_budget(bool content_cache, bool small_file_cache) {
    // The larger budget wins when both switches are set.
    if (content_cache) return kContentCacheBudget;
    if (small_file_cache) return kSmallFileCacheBudget;
    return std::nullopt;
}

}  // namespace voduzo::filesystem
