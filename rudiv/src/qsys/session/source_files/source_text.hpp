#pragma once
// Source text as it goes into member records, the parameters of the host's
// path-to-QSYS-name conversion, the file-description receiver and the key of
// the source-file metadata cache. Pure functions.

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudiv::qsys::source_file {

// Line ends kept (CR LF stays, a lone CR becomes LF); each line cleaned; a
// first line of exactly "**FREE" makes the text free-format.
std::string normalize_source_text(std::string_view text);
// Appends the line to `out`, in fixed format padded to the 5 columns of the
// sequence area; tabs and control characters are kept.
void clean_source_line(std::string_view line, bool fixed_format, std::string& out);

using FileKey = std::pair<std::string, std::string>;
// (library, file), ASCII upper-cased.
FileKey file_key(std::string_view library, std::string_view file);

}  // namespace rudiv::qsys::source_file

namespace rudiv::qsys::session::path_resolution {

inline constexpr std::string_view kPathRefusal =
    "path resolution requires an absolute literal path without null bytes (maximum 16384 UTF-8 bytes)";

// The 13 parameters of QSYS/QZRUCLSP calling QSYS/QP0LLIB2 Qp0lCvtPathToQSYSObjName.
std::expected<std::vector<zezuz::remote_command::protocol::ProgramParameter>, std::string> path_resolution_request(
    std::string_view path);

}  // namespace rudiv::qsys::session::path_resolution

namespace rudiv::qsys {

// What FILD0100 tells of a database file.
struct FileDescription {
    std::uint64_t record_length = 0;
    bool is_source = false;
    friend bool operator==(const FileDescription&, const FileDescription&) = default;
};

// The FILD0100 receiver of a QDBRTVFD call reply.
std::expected<FileDescription, std::string> parse_file_description(base::ByteSpan frame);

}  // namespace rudiv::qsys
