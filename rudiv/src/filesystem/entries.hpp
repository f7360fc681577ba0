#pragma once
// The host side of the drive's operations that change the shape of an entry
// (create a directory, delete, set the size) and the metadata lookup of one
// path. The caller holds the sessions exclusively; none of these touches the
// drive's caches.

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/filesystem/whole_file.hpp"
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

// An empty IFS file or source member (a new member needs a friendly name with
// a source-type extension); an existing target is refused.
boost::asio::awaitable<zezuz::Result<FileWriteOutcome>> create_empty_file(qsys::CommandFileSessionPair pair,
                                                                          std::string path);

// An empty ordinary IFS file at a path the caller knows to be a new entry of
// an ordinary IFS folder (no link into QSYS on the way): the file service
// alone creates it; an existing entry is refused.
boost::asio::awaitable<zezuz::Result<FileWriteOutcome>> create_empty_ordinary_file(
    ::rudiv::ifs::FileServiceSession& files, std::string path);

// A source member is removed (RMVM); an IFS file or directory is deleted, a
// directory's contents too only when `recursive`; every other QSYS object is
// refused.
boost::asio::awaitable<zezuz::Result<ChangedEntry>> delete_path(std::string path, qsys::CommandFileSessionPair pair,
                                                                bool recursive);

// Sets an IFS file's size, or a member's UTF-8 text to `new_size` bytes (cut,
// or padded with blanks; a cut through a character is refused).
boost::asio::awaitable<zezuz::Result<ChangedEntry>> truncate_file(qsys::CommandFileSessionPair pair, std::string path,
                                                                  std::uint64_t new_size);

// The host metadata of one path; `extended_names` and `ordinary_folder` are
// passed through (see describe_linked_entry).
boost::asio::awaitable<zezuz::Result<enrichment::ListingResult>> entry_metadata(std::string path,
                                                                                qsys::CommandFileSessionPair pair,
                                                                                bool extended_names,
                                                                                bool ordinary_folder = false);

}  // namespace rudiv::filesystem
