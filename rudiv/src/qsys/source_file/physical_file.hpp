#pragma once
// Whether a database file is a source physical file, before member commands
// (ADDPFM, RMVM, RNMM, CHGPFM) act on it. Answers from the channel's
// description cache when it holds a fresh description.

#include "rudiv/src/qsys/source_file/metadata.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace rudiv::qsys::source_file {

// A cache of another channel: InvalidInput before any exchange. A file
// without the source flag: "database file is not a source physical file".
boost::asio::awaitable<zezuz::Result<void>> require_source_physical_file(RemoteCommandChannel& channel,
                                                                         SourceFileMetadataCache& cache,
                                                                         std::string library, std::string file);

}  // namespace rudiv::qsys::source_file
