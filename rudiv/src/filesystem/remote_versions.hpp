#pragma once
// The current version of remote entries (existence, modification time and,
// for a source member, the host's last-change stamp), which the drive compares
// with the version its buffered or cached copies are based on; and the listing
// of a QSYS directory with its members' metadata.

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/filesystem/listing_filters.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::filesystem {

struct RemoteVersion {
    std::string path;  // as the caller gave it
    bool exists = false;
    bool directory = false;             // an IFS directory (file-service object type 2)
    std::optional<std::uint64_t> size;  // IFS entries only
    std::uint64_t modified_unix_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    // A member's last source change as the member list gives it (CYYMMDDHHMMSS).
    std::optional<std::string> change_token;
    friend bool operator==(const RemoteVersion&, const RemoteVersion&) = default;
};

// The version of an entry that was not found.
RemoteVersion missing_version(std::string_view path);

// One version per path, in input order. Members of one source file cost one
// member list and one file-service listing together, whatever their number;
// each other path costs one attribute request. Any failure other than a
// missing IFS entry ends the whole batch.
boost::asio::awaitable<zezuz::Result<std::vector<RemoteVersion>>> remote_versions(qsys::CommandFileSessionPair pair,
                                                                                  std::vector<std::string> paths);

// The version of one path: for a member two requests (its entry and its
// description) however many members its source file holds, else one
// attribute request; the same answer remote_versions gives for it.
boost::asio::awaitable<zezuz::Result<RemoteVersion>> remote_version(qsys::CommandFileSessionPair pair,
                                                                    std::string path);

// A member's last-change stamp alone (one description request), for a caller
// that has just taken the member's entry attributes; absent when the host
// left it blank or the path names no member.
boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> member_change_stamp(
    qsys::CommandFileSessionPair pair, std::string path);

// The entries of a directory with the metadata of its source members (the
// drive's listing step); a failure of the listing keeps its text's category.
boost::asio::awaitable<zezuz::Result<enrichment::ListingResult>> list_with_member_metadata(
    std::string path, qsys::CommandFileSessionPair pair, const ListingFilters& filters, bool extended_names);

}  // namespace rudiv::filesystem
