#pragma once
// The entry interface in a PCML document, as ILE modules compiled with
// program-interface information carry it: the one `program` element that
// describes the program's own entry, and one parameter definition per `data`
// child. Bounded before the XML reader sees the text (1 MiB, no document type
// declaration) and while it builds the tree (4,096 nodes); at most 16
// parameters. Namespaces are ignored: elements and attributes match by local
// name. What is wrong with one parameter stays in its definition.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::interface::discovery {

inline constexpr std::size_t kMaxPcmlBytes = 1048576;
inline constexpr std::size_t kMaxPcmlNodes = 4096;
inline constexpr std::size_t kMaxPcmlParameters = 16;

// None when the document does not single out the entry of the program
// /QSYS.LIB/<library>.LIB/<program>.PGM; else its definitions in document
// order. Protocol errors: "PCML exceeds budget or declares a DTD", "invalid
// PCML XML", "PCML root required", "unsupported PCML entry structure or
// parameter limit".
Result<std::optional<std::vector<boost::json::object>>> parse_pcml(std::string_view text, std::string_view library,
                                                                    std::string_view program);

}  // namespace zoredidaruv::debugger::dap::interface::discovery
