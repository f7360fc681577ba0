#pragma once
// Describes one remote path (a QSYS member, object or library, the QSYS root or
// an IFS path, possibly a link into QSYS) as a listing item with its host
// metadata. Metadata that cannot be read becomes a warning; only failing to
// identify or reach the path fails.

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace rudiv::enrichment {

// On success exactly one item, with warnings for metadata the host would not
// give. Metadata lost to a failure of the sessions fails the description: an
// object whose kind was never learnt is not shown as a plain file. The error
// value is kept so a caller can tell a fault of this one entry from a failure
// of the sessions. `ordinary_folder`: the caller knows the path's folder (or
// the path itself, a folder) to be an ordinary IFS folder reached through no
// link, so an entry that is no link itself is an ordinary entry: its
// attributes alone describe it, and a missing one costs one request.
boost::asio::awaitable<zezuz::Result<ListingResult>> describe_linked_entry(qsys::CommandFileSessionPair pair,
                                                                           std::string path, bool extended_names,
                                                                           bool ordinary_folder = false);

// The same with the error's text alone.
boost::asio::awaitable<std::expected<ListingResult, std::string>> enrich_directory_entries(
    qsys::CommandFileSessionPair pair, std::string path, bool extended_names, bool ordinary_folder = false);

// A lost connection or a broken exchange (error category Connection or
// Protocol): a failure of the session, not of the path it was about.
bool is_session_failure(const zezuz::ZezuzError& error);

}  // namespace rudiv::enrichment
