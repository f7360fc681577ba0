#pragma once
// The extension keys a DAP `Source` may carry in its `adapterData`.`zezuz`.

#include <boost/json/object.hpp>

namespace zoredidaruv::debugger::dap::arguments {

// True when the object holds a key other than `contractVersion`,
// `sourceBinding`, `language` and `presentation`.
bool has_unknown_source_key(const boost::json::object& zezuz);

}  // namespace zoredidaruv::debugger::dap::arguments
