#pragma once
// The file name under which the drive shows a listed entry: QSYS container
// extensions dropped, a member's source type as its extension, an object's
// attribute and type as extensions, and with extended names a title made from
// the description text. Pure.

#include "rudiv/src/ifs/protocol.hpp"

#include <string>
#include <string_view>

namespace rudiv::enrichment {

std::string friendly_entry_name(std::string_view directory, const ifs::AttributeEntry& entry, bool extended_names);

}  // namespace rudiv::enrichment
