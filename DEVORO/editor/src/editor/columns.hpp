#pragma once
// The JSON object of one result column or parameter marker.

#include "DEVORO/database/src/sql/types/types.hpp"

#include <boost/json/object.hpp>

namespace devoro::editor {

// name, nativeType, byteLength, precision, scale, ccsid, encodingCcsid,
// nullable, dataType (the column class's name).
boost::json::object column_to_json(const sql::SqlColumnDescriptor& column);

}  // namespace devoro::editor
