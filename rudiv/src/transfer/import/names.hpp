#pragma once
// Native names across CCSIDs: a save keeps a name's bytes, so a name read in
// one CCSID is the name the destination reads from the same bytes. Only
// EBCDIC CCSIDs that give the name alphabet the bytes of CCSID 37 carry names.

#include "ZEZUZ/src/error/error.hpp"
#include "rudiv/src/transfer/import/evidence.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace rudiv::transfer::import {

inline constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.*";

zezuz::Result<void> check_name_ccsid(std::uint16_t ccsid);
// The text the destination reads from the bytes `name` has in the source CCSID.
zezuz::Result<std::string> convert_native_name(std::uint16_t source_ccsid, std::uint16_t destination_ccsid,
                                               std::string_view name);
// A copy of the evidence with every native name (libraries, files, members,
// owners; not types or attributes) as the destination CCSID reads its bytes.
// Unchanged without a source-name CCSID or when both CCSIDs are equal.
zezuz::Result<ArchiveEvidence> translate_evidence_names(const ArchiveEvidence& evidence,
                                                        std::uint16_t destination_ccsid);

}  // namespace rudiv::transfer::import
