#pragma once
// Completes the bare entries of a library folder (or of the QSYS root) from one
// object list of the library: filters them, decides folder or file, attaches
// the object's details. What the host does not tell it becomes a warning; it
// fails only when the sessions fail under the object list or the source-file
// catalog (a lost connection or a broken exchange), since going on by name
// would show a source file as a plain file in a listing a caller may keep.
// The entries are then of no use.

#include "rudiv/src/filesystem/listing_filters.hpp"
#include "rudiv/src/ifs/protocol.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace rudiv::qsys {
// Sets the entry's text to the object's and attaches a copy of the object's
// library, name, type, attribute and text (replacing earlier details).
void attach_details(ifs::AttributeEntry& entry, const ObjectListEntry& object);
}  // namespace rudiv::qsys

namespace rudiv::enrichment {

// `libraries`: the entries are the libraries of the QSYS root (library "QSYS").
boost::asio::awaitable<zezuz::Result<void>> enrich_library_objects(qsys::CommandFileSessionPair pair,
                                                                   std::string library,
                                                                   std::vector<ifs::AttributeEntry>& entries,
                                                                   std::vector<std::string>& warnings,
                                                                   const filesystem::ListingFilters& filters,
                                                                   bool libraries);

}  // namespace rudiv::enrichment
