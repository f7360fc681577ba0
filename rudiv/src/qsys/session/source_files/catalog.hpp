#pragma once
// The names of all source physical files of one library with a fixed number of
// host commands: the catalog rows go into a private QTEMP table, the table into
// a private UTF-8 stream file, which is read back and parsed; both temporary
// objects are removed again whatever happened.

#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace rudiv::qsys::source_file {

// "CREATE TABLE QTEMP.<table> AS (... SYSTABLES WHERE SYSTEM_TABLE_SCHEMA = '<library>' AND FILE_TYPE = 'S') WITH
// DATA".
std::string catalog_export_sql(std::string_view table, std::string_view library);
// The exported text: one "0" sentinel line and "1"+hex(UTF-8 name) lines.
std::expected<std::set<std::string>, std::string> parse_source_file_catalog(std::string_view text);

}  // namespace rudiv::qsys::source_file

namespace rudiv::qsys::session::source_files {

struct CatalogNames {
    std::string table;        // "IF" + first 8 hex digits of the token
    std::string stream_path;  // "/tmp/zezuz-source-files-<16 hex digits>.txt"
};
CatalogNames catalog_names(std::uint64_t token);

// Runs its commands through the pair's command session (so the session's
// metadata cache is emptied like after any command) and its file transfers on
// the pair's file-service session.
boost::asio::awaitable<zezuz::Result<std::set<std::string>>> query_source_file_catalog(CommandFileSessionPair pair,
                                                                                       std::string library);
// The same with a given token instead of one from the system's random source.
boost::asio::awaitable<zezuz::Result<std::set<std::string>>> query_source_file_catalog_with_token(
    CommandFileSessionPair pair, std::string library, std::uint64_t token);

}  // namespace rudiv::qsys::session::source_files
