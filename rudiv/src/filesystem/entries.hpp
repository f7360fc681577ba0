#pragma once
// The host side of the drive's operations that change the shape of an entry
// (create a directory, delete, set the size) and the metadata lookup of one
// path. The caller holds the sessions exclusively; none of these touches the
// drive's caches.

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace rudiv::filesystem {

// What an operation changed; `path` is the caller's text, not normalised.
struct ChangedEntry {
    std::string path;
    bool directory = false;
    bool member = false;
    friend bool operator==(const ChangedEntry&, const ChangedEntry&) = default;
};

// Refuses paths under QSYS (libraries and containers are not directories) and
// the IFS root.
boost::asio::awaitable<zezuz::Result<ChangedEntry>> create_directory(rudiv::ifs::FileServiceSession& files,
                                                                     std::string path);

// The host metadata of one path; `extended_names` is passed through.
boost::asio::awaitable<zezuz::Result<enrichment::ListingResult>> entry_metadata(std::string path,
                                                                                qsys::CommandFileSessionPair pair,
                                                                                bool extended_names);

}  // namespace rudiv::filesystem
