#pragma once
// The reader of the items an installed application puts in the tray: an
// object {"items": [...]} or the array form [items]; each item an object
// {id, label, enabled = true, status = none} or the array of all four
// values [id, label, enabled, status]. Keys beyond those are ignored; a
// wrong type or an unknown status name refuses the whole list.

#include "desktop/src/tray/manager.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tray::commands {

std::expected<std::vector<manager::ApplicationTrayItem>, std::string> read_tray_items(const boost::json::value& request);

}  // namespace tray::commands
