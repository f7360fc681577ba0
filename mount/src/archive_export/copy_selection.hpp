#pragma once
// The selection behind a copy ticket, as the mount that issued the ticket
// describes it through its command pipe. The archive modes reach that mount
// through a resolver they are given, so the modes run against any source of
// selections (the command-pipe client in the program, a fixed one in tests).

#include "base/async/core.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace voduzo::archive_export {

struct CopySelection {
    std::string kind;  // "library", "objects" or "members"
    std::string library;
    std::string source_file;
    std::vector<std::string> paths;
    std::vector<std::string> relative_paths;
    std::string host;
    std::string user;
    std::string ticket;
    friend bool operator==(const CopySelection&, const CopySelection&) = default;
};

// The selection of `ticket` at the mount with id `mount_id`, or the error
// whose text ends the mode.
using SelectionResolver =
    std::function<base::async::Awaitable<base::Result<CopySelection>>(std::uint32_t mount_id, std::string ticket)>;

}  // namespace voduzo::archive_export
