#pragma once
// The listing of one folder of the drive: the file service's entries, filtered
// by the mount's listing filters and completed with host metadata by the kind of
// folder (a source file's members, a library's objects, the QSYS root's
// libraries, links into QSYS in an IFS directory).

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/filesystem/listing_filters.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace rudiv::qsys::session {

boost::asio::awaitable<std::expected<enrichment::ListingResult, std::string>> list_source_file_entries(
    CommandFileSessionPair pair, std::string path, const filesystem::ListingFilters& filters, bool extended_names);

}  // namespace rudiv::qsys::session
