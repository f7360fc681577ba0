#pragma once
// Describes one remote path (a QSYS member, object or library, the QSYS root or
// an IFS path, possibly a link into QSYS) as a listing item with its host
// metadata. Metadata that cannot be read becomes a warning; only failing to
// identify or reach the path fails.

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace rudiv::enrichment {

// On success exactly one item.
boost::asio::awaitable<std::expected<ListingResult, std::string>> enrich_directory_entries(
    qsys::CommandFileSessionPair pair, std::string path, bool extended_names);

}  // namespace rudiv::enrichment
