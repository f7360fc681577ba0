/*
 * Returns at the first key outside the four accepted names; keys are compared exactly, so case
 * counts, and an empty object gives false.
 */
#include "zoredidaruv/src/debugger/dap/arguments/source_keys.hpp"

#include <string_view>

namespace zoredidaruv::debugger::dap::arguments {

bool has_unknown_source_key(const boost::json::object& zezuz) {
    for (const auto& member : zezuz) {
        const std::string_view key = member.key();
        if (key != "contractVersion" && key != "sourceBinding" && key != "language" && key != "presentation") return true;
    }
    return false;
}

}  // namespace zoredidaruv::debugger::dap::arguments
